// LD_PRELOAD library for tests: holds the thread that takes the server's
// end signals, so that an end signal and a failed write's call to that
// thread (SIGURG) wait for it together, as they do when the two come at
// the same moment.
//   TCPSINK_HOLD_WATCHER=1   the first end signal (SIGTERM, SIGINT, SIGHUP)
//                            sigwait takes is sent to the process again, to
//                            wait as it did, and sigwait takes nothing more
//                            until SIGURG waits too (10 s at most)
//   TCPSINK_HOLD_WATCHER=later  the first end signal sigwait takes is
//                            handed to the server only once another end
//                            signal waits as well (10 s at most), as when a
//                            second comes just after the first was taken
// Unset, it changes nothing.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

using SigwaitCall = int (*)(const sigset_t*, int*);
SigwaitCall gSigwait = nullptr;
enum class Hold { Nothing, UntilUrgentCall, UntilLaterEndSignal };
Hold gHold = Hold::Nothing;
std::atomic<bool> gHeld = false;

constexpr long PollNanoseconds = 1000000;  // 1 ms
constexpr int PollLimit = 10000;           // 10 s of polls

// Read once at load, before the program's own code runs.
__attribute__((constructor)) void ReadSetting() {
    gSigwait = reinterpret_cast<SigwaitCall>(dlsym(RTLD_NEXT, "sigwait"));
    const char* value = std::getenv("TCPSINK_HOLD_WATCHER");
    if (value != nullptr && std::strcmp(value, "1") == 0) {
        gHold = Hold::UntilUrgentCall;
    } else if (value != nullptr && std::strcmp(value, "later") == 0) {
        gHold = Hold::UntilLaterEndSignal;
    }
}

bool IsEndSignal(int signal) { return signal == SIGTERM || signal == SIGINT || signal == SIGHUP; }

bool UrgentCallWaits() {
    sigset_t pending;
    return sigemptyset(&pending) == 0 && sigpending(&pending) == 0 && sigismember(&pending, SIGURG) == 1;
}

bool EndSignalWaits() {
    sigset_t pending;
    if (sigemptyset(&pending) != 0 || sigpending(&pending) != 0) {
        return false;
    }
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1 ||
           sigismember(&pending, SIGHUP) == 1;
}

void WaitUntil(bool (*waits)()) {
    const timespec poll{0, PollNanoseconds};
    for (int polls = 0; polls < PollLimit && !waits(); ++polls) {
        nanosleep(&poll, nullptr);
    }
}

}  // namespace

extern "C" int sigwait(const sigset_t* set, int* signal) {
    if (gSigwait == nullptr) {
        return ENOSYS;
    }
    const int result = gSigwait(set, signal);
    if (result != 0 || gHold == Hold::Nothing || !IsEndSignal(*signal) || gHeld.exchange(true)) {
        return result;
    }
    if (gHold == Hold::UntilLaterEndSignal) {
        WaitUntil(EndSignalWaits);
        return result;
    }
    // Blocked in every thread, the signal sent again waits for the process.
    kill(getpid(), *signal);
    WaitUntil(UrgentCallWaits);
    return gSigwait(set, signal);
}
