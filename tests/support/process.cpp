#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/harness.h"

namespace harness {

std::vector<std::string> ProgramCommand(const char* variable, const char* builtIn) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        return {builtIn};
    }
    std::vector<std::string> words;
    std::istringstream split(value);
    for (std::string word; split >> word;) {
        words.push_back(word);
    }
    return words;
}

std::vector<std::string> ServerCommand() { return ProgramCommand("TCPSINK_SERVER_CMD", TCPSINK_SERVER_PATH); }
std::vector<std::string> LogProbeCommand() { return ProgramCommand("TCPSINK_LOG_PROBE_CMD", TCPSINK_LOG_PROBE_PATH); }
std::vector<std::string> HandlerProbeCommand() {
    return ProgramCommand("TCPSINK_HANDLER_PROBE_CMD", TCPSINK_HANDLER_PROBE_PATH);
}

namespace {

// In a sanitized build the programs under test write their sanitizer
// reports to files named by their pid instead of to standard error, which
// most tests send to /dev/null or compare byte for byte. When a child ends,
// the test that started it fails with the report.
#ifdef TCPSINK_SANITIZER_REPORTS_DIR
const std::string SanitizerReportsDir = TCPSINK_SANITIZER_REPORTS_DIR;
#else
const std::string SanitizerReportsDir;
#endif

constexpr const char* SanitizerOptionVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

// Readable and writable by any uid: some children drop privilege.
void MakeReportsDir() {
    mkdir(SanitizerReportsDir.c_str(), 0777);
    chmod(SanitizerReportsDir.c_str(), 01777);
}

// A child that drops privilege may not reach the build folder at all (a
// clone under a home only its owner may enter), and newer sanitizer
// runtimes make the report folder when they start and stop there when they
// cannot. Such a child's reports go to a folder of this driver's under the
// system's temporary folder instead, which any uid can reach; it goes when
// the driver ends.
std::optional<TempDir> otherUsersReports;

std::string SanitizerReportPrefix(bool otherUser) {
    if (!otherUser) {
        MakeReportsDir();
        return SanitizerReportsDir + "/report";
    }
    if (!otherUsersReports) {
        otherUsersReports.emplace();
        const std::string path = otherUsersReports->Path("");
        if (chmod(path.c_str(), 01777) != 0) {
            throw std::runtime_error("chmod " + path + ": " + strerror(errno));
        }
    }
    return otherUsersReports->Path("report");
}

// The environment asked for (the parent's unless set) with log_path added
// to each sanitizer's options, after any options already set so that it wins.
std::vector<std::string> ChildEnvironment(const Launch& launch) {
    std::vector<std::string> environment;
    if (launch.environment) {
        environment = *launch.environment;
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
    }
    if (SanitizerReportsDir.empty()) {
        return environment;
    }
    const std::string logPath = "log_path=" + SanitizerReportPrefix(launch.runAs.has_value());
    for (const char* variable : SanitizerOptionVariables) {
        const std::string prefix = std::string(variable) + "=";
        const auto found = std::find_if(environment.begin(), environment.end(),
                                        [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (found == environment.end()) {
            environment.push_back(prefix + logPath);
        } else {
            *found += ":" + logPath;
        }
    }
    return environment;
}

// The report a child left, if any, read and removed.
std::optional<std::string> TakeReport(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string report;
    char chunk[4096];
    // A short read is the end of the file (or a failed read): no more after it.
    for (std::size_t got = sizeof chunk; got == sizeof chunk;) {
        got = std::fread(chunk, 1, sizeof chunk, file);
        report.append(chunk, got);
    }
    std::fclose(file);
    std::remove(path.c_str());
    return report;
}

void FailOnSanitizerReport(pid_t pid) {
    if (SanitizerReportsDir.empty()) {
        return;
    }
    const std::string suffix = "." + std::to_string(pid);
    std::optional<std::string> report = TakeReport(SanitizerReportsDir + "/report" + suffix);
    if (!report && otherUsersReports) {
        report = TakeReport(otherUsersReports->Path("report") + suffix);
    }
    if (report) {
        ADD_FAILURE() << "sanitizer report from child " << pid << ":\n" << *report;
    }
}

}  // namespace

Process Start(const Launch& launch) {
    Launch child = launch;
    child.environment = ChildEnvironment(launch);
    return Process(sandbox::StartChild(child));
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Kill();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

Process::~Process() { Kill(); }

std::optional<int> Process::WaitFor(Duration timeout) {
    if (status_ || pid_ <= 0) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            FailOnSanitizerReport(pid_);
            return status_;
        }
        if (done == -1 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool Process::Running() { return pid_ > 0 && !WaitFor(0ms); }

void Process::Signal(int signal) const {
    if (pid_ > 0 && !status_) {
        kill(pid_, signal);
    }
}

// A stop is reported only once the whole process has stopped.
bool Process::StopAll(Duration timeout) {
    if (pid_ <= 0 || status_ || kill(pid_, SIGSTOP) != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (done == pid_) {
            if (WIFSTOPPED(status)) {
                return true;
            }
            status_ = status;
            FailOnSanitizerReport(pid_);
            return false;
        }
        if (done == -1 || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
}

void Process::Kill() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        WaitFor(10s);
    }
}

int ExitCode(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }
int TermSignal(int waitStatus) { return WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0; }

std::string StatusText(int waitStatus) {
    if (TermSignal(waitStatus) != 0) {
        return std::string("signal ") + strsignal(TermSignal(waitStatus));
    }
    return "exit status " + std::to_string(ExitCode(waitStatus));
}

}  // namespace harness
