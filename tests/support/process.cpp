#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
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

void PlaceOrNull(int fd, int target) {
    if (fd == -1) {
        fd = open("/dev/null", O_RDWR);
    }
    if (fd != target) {
        dup2(fd, target);
    }
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void BecomeProgram(const Launch& launch, std::vector<char*>& argv) {
    PlaceOrNull(launch.stdinFd, 0);
    PlaceOrNull(launch.stdoutFd, 1);
    PlaceOrNull(launch.stderrFd, 2);
    if (launch.closeStdout) {
        close(1);
    }
    for (int fd = 3; fd < 1024; ++fd) {
        close(fd);
    }
    for (const auto& [resource, value] : launch.limits) {
        const rlimit limit{value, value};
        if (setrlimit(resource, &limit) != 0) {
            _exit(126);
        }
    }
    if (launch.runAs && (setgid(*launch.runAs) != 0 || setuid(*launch.runAs) != 0)) {
        _exit(126);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

}  // namespace

Process Start(const Launch& launch) {
    std::vector<char*> argv;
    for (const auto& word : launch.argv) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        BecomeProgram(launch, argv);
    }
    return Process(pid);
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

void Process::Kill() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        WaitFor(10s);
    }
}

int ExitCode(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }
int TermSignal(int waitStatus) { return WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0; }

}  // namespace harness
