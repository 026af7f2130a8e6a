#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

#include "tests/sandbox/sandbox.h"

namespace sandbox {
namespace {

std::vector<char*> NullTerminated(const std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (const std::string& word : words) {
        pointers.push_back(const_cast<char*>(word.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The rest run in the child between fork and exec: only async-signal-safe calls.

void JoinGroup(Group group) {
    if (group == Group::OwnSession && setsid() != -1) {
        return;
    }
    if (group != Group::Inherited) {
        setpgid(0, 0);
    }
}

bool PlaceStream(int fd, int target) {
    if (fd == Closed) {
        return true;
    }
    if (fd == -1) {
        fd = open("/dev/null", O_RDWR);
    }
    return fd != -1 && (fd == target || dup2(fd, target) == target);
}

// Left till the others are in place, so that /dev/null never lands on a
// stream that is to stay closed.
void CloseStream(int fd, int target) {
    if (fd == Closed) {
        close(target);
    }
}

bool SetLimits(const std::vector<Limit>& limits) {
    for (const Limit& limit : limits) {
        const rlimit value{limit.soft, limit.hard};
        if (setrlimit(limit.resource, &value) != 0) {
            return false;
        }
    }
    return true;
}

// An ignored action survives exec, as it does for a program started under
// nohup or in the background by a shell script.
bool IgnoreSignals(const std::vector<int>& signals) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    return std::ranges::all_of(signals, [&ignore](int signal) { return sigaction(signal, &ignore, nullptr) == 0; });
}

[[noreturn]] void BecomeChild(const Child& child, char* const* argv, char* const* environment) {
    JoinGroup(child.group);
    RunOnCpu(child.cpu);
    if (child.diesWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    if (!PlaceStream(child.stdinFd, 0) || !PlaceStream(child.stdoutFd, 1) || !PlaceStream(child.stderrFd, 2)) {
        _exit(126);
    }
    close_range(3, ~0U, 0);
    CloseStream(child.stdinFd, 0);
    CloseStream(child.stdoutFd, 1);
    CloseStream(child.stderrFd, 2);
    if (!SetLimits(child.limits)) {
        _exit(126);
    }
    if (child.runAs && (setgid(*child.runAs) != 0 || setuid(*child.runAs) != 0)) {
        _exit(126);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!IgnoreSignals(child.ignoredSignals)) {
        _exit(126);
    }
    if (environment != nullptr) {
        execvpe(argv[0], argv, environment);
    } else {
        execvp(argv[0], argv);
    }
    _exit(127);
}

}  // namespace

pid_t StartChild(const Child& child) {
    const std::vector<char*> argv = NullTerminated(child.argv);
    std::vector<char*> environment;
    if (child.environment) {
        environment = NullTerminated(*child.environment);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        BecomeChild(child, argv.data(), child.environment ? environment.data() : nullptr);
    }
    return pid;
}

void RunOnCpu(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

std::uint64_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 && getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    return limit.rlim_cur;
}

}  // namespace sandbox
