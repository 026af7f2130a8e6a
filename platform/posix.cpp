// POSIX implementation of the platform layer (Linux on every Debian architecture).
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int StdinFd = 0;
constexpr int StdoutFd = 1;
constexpr int StderrFd = 2;

// A closed stdin or stderr would let socket() hand out descriptor 0 or 2,
// and a later report on "stderr" would then go to a client. Stdout is left
// alone: a closed stdout must stay a fatal write error.
void KeepDescriptorOpen(int fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
        return;
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null == -1 || null == fd) {
        return;
    }
    dup2(null, fd);
    close(null);
}

// The default soft limit of 1024 would cap the clients held at once far
// below what the machine allows.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// In order of precedence. End signals that wait together cannot be told
// apart by when they came (the kernel hands out the lowest-numbered first),
// so the first of this order decides: a service manager that stops a
// service sends SIGTERM and right after it SIGHUP, and a hang-up that
// follows an interrupt or a termination is its consequence.
constexpr int EndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Fills `set` with the end signals this process was not started with set
// to "ignore"; false when there are none. One that is ignored (nohup ignores
// SIGHUP, a shell ignores SIGINT for a job it starts in the background)
// stays ignored: were it blocked for the watcher, Linux would still queue
// it, and the watcher would end the process.
bool WatchableEndSignals(sigset_t& set) {
    sigemptyset(&set);
    bool any = false;
    for (const int signal : EndSignals) {
        struct sigaction current = {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) {
            sigaddset(&set, signal);
            any = true;
        }
    }
    return any;
}

// The monotonic clock counts from boot, or from whatever a time namespace
// sets; a 32-bit time_t would fail to read it past 2^31 seconds
// (platform/CMakeLists.txt asks for 64 bits).
static_assert(sizeof(time_t) >= 8, "a 64-bit time_t (_TIME_BITS=64 on 32-bit Linux)");

// How long an end from outside waits for the log to be written out.
constexpr time_t FlushDeadlineSeconds = 1;

// The flush runs on a thread of its own, started with the watcher, so that
// a writer stuck on a full pipe cannot hold the process past the deadline,
// and so that the end needs no thread that could not be started by then.
// The deadline is on the monotonic clock: a step of the wall clock must not
// stretch or cut it. The watcher, the one thread that takes end signals,
// also decides how a failed write ends the process (EndAfterFailedWrite).
struct EndWatch {
    EndRoutine flush = nullptr;
    sigset_t watched{};
    sigset_t taken{};       // the watched signals and a failed write's call
    bool watching = false;  // the watcher runs, with the end signals blocked everywhere
    pthread_t watcher{};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed{};
    bool requested = false;
    bool flushed = false;
    bool failedWrite = false;
};

EndWatch gEndWatch;

// How a failed write calls on the watcher: a signal whose default is to be
// ignored, and that nothing sends this process otherwise (no socket here
// has an owner for out-of-band data), so that one sent from outside still
// changes nothing.
constexpr int FailedWriteCall = SIGURG;

void* FlushWhenRequested(void*) {
    pthread_mutex_lock(&gEndWatch.lock);
    while (!gEndWatch.requested) {
        pthread_cond_wait(&gEndWatch.changed, &gEndWatch.lock);
    }
    pthread_mutex_unlock(&gEndWatch.lock);
    gEndWatch.flush();
    pthread_mutex_lock(&gEndWatch.lock);
    gEndWatch.flushed = true;
    pthread_cond_broadcast(&gEndWatch.changed);
    pthread_mutex_unlock(&gEndWatch.lock);
    return nullptr;
}

// Without a reading of the clock the deadline is counted in short rests.
constexpr unsigned FlushRestMilliseconds = 10;
constexpr unsigned FlushRests = FlushDeadlineSeconds * 1000 / FlushRestMilliseconds;

void FlushWithDeadline() {
    timespec deadline{};
    const bool clockRead = clock_gettime(CLOCK_MONOTONIC, &deadline) == 0;
    deadline.tv_sec += FlushDeadlineSeconds;
    pthread_mutex_lock(&gEndWatch.lock);
    gEndWatch.requested = true;
    pthread_cond_broadcast(&gEndWatch.changed);
    if (clockRead) {
        // Ends on ETIMEDOUT, and on any other failure rather than spin.
        while (!gEndWatch.flushed && pthread_cond_timedwait(&gEndWatch.changed, &gEndWatch.lock, &deadline) == 0) {
        }
    } else {
        for (unsigned rest = 0; rest < FlushRests && !gEndWatch.flushed; ++rest) {
            pthread_mutex_unlock(&gEndWatch.lock);
            PauseMilliseconds(FlushRestMilliseconds);
            pthread_mutex_lock(&gEndWatch.lock);
        }
    }
    pthread_mutex_unlock(&gEndWatch.lock);
}

// A condition variable whose timed waits run on the monotonic clock.
bool InitMonotonicCondition(pthread_cond_t& condition) {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) {
        return false;
    }
    const bool made =
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return made;
}

bool StartDetachedThread(void* (*routine)(void*), pthread_t& thread) {
    if (pthread_create(&thread, nullptr, routine, nullptr) != 0) {
        return false;
    }
    pthread_detach(thread);
    return true;
}

[[noreturn]] void EndAsSignalWould(int signal) {
    (void)std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    (void)raise(signal);
    _exit(128 + signal);  // only if the default action did not end us
}

// The end signal of highest precedence sent to the process and not yet
// taken, or 0.
int PendingEndSignal() {
    sigset_t pending;
    if (sigemptyset(&pending) != 0 || sigpending(&pending) != 0) {
        return 0;
    }
    const auto* const found = std::find_if(std::begin(EndSignals), std::end(EndSignals), [&pending](int signal) {
        return sigismember(&gEndWatch.watched, signal) == 1 && sigismember(&pending, signal) == 1;
    });
    return found != std::end(EndSignals) ? *found : 0;
}

// Where an end signal stands in EndSignals: lower comes first.
std::ptrdiff_t Precedence(int signal) {
    return std::find(std::begin(EndSignals), std::end(EndSignals), signal) - std::begin(EndSignals);
}

// The end signal taken, or one of higher precedence still waiting with it.
int DecidingEndSignal(int taken) {
    const int pending = PendingEndSignal();
    return pending != 0 && Precedence(pending) < Precedence(taken) ? pending : taken;
}

bool WriteHasFailed() {
    pthread_mutex_lock(&gEndWatch.lock);
    const bool failed = gEndWatch.failedWrite;
    pthread_mutex_unlock(&gEndWatch.lock);
    return failed;
}

// Takes the next end signal; of several waiting together, the one of
// highest precedence decides. A failed write's call ends the process with
// status 1, unless an end signal sent to the process before it is still
// waiting here (Ctrl+C reaches a whole pipeline at once, so its reader may
// be gone before this thread has run): then the end is that signal's. An
// end signal already taken is this thread's to carry out, and the call is
// then never taken.
int TakeEndSignal() {
    for (;;) {
        int signal = 0;
        if (sigwait(&gEndWatch.taken, &signal) != 0) {
            continue;
        }
        if (signal != FailedWriteCall) {
            return DecidingEndSignal(signal);
        }
        if (!WriteHasFailed()) {
            continue;  // sent from outside, where it would have been ignored
        }
        if (const int pending = PendingEndSignal(); pending != 0) {
            return pending;
        }
        std::_Exit(1);
    }
}

void* WaitForEndSignal(void*) {
    const int signal = TakeEndSignal();
    FlushWithDeadline();
    EndAsSignalWould(signal);
}

// Handler threads are many and short-lived, and their routine needs a few
// KiB of stack. With stacks this small glibc's stack cache (40 MiB) holds
// hundreds of them, so starting a thread reuses a stack instead of mapping,
// protecting and faulting in a fresh 8 MiB one on the accept loop's time.
constexpr std::size_t WantedSocketThreadStackSize = std::size_t{64} * 1024;

std::size_t RoundUpToMultiple(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// The page size, or 0 where the system does not say.
std::size_t PageSize() {
    static const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

// The wanted size, raised to the system's minimum where that is larger
// (128 KiB on glibc for arm64 and ppc64el, where a smaller request is
// refused) and rounded up to whole pages (4, 16 or 64 KiB on arm64 and
// ppc64el kernels).
std::size_t SocketThreadStackSize() {
    const long minimum = sysconf(_SC_THREAD_STACK_MIN);
    std::size_t size = WantedSocketThreadStackSize;
    if (minimum > 0) {
        size = std::max(size, static_cast<std::size_t>(minimum));
    }
    if (const std::size_t page = PageSize(); page != 0) {
        size = RoundUpToMultiple(size, page);
    }
    return size;
}

// Attributes for a detached handler thread with a small stack. A stack size
// the system refuses leaves its default: a larger stack still serves the
// client, where refusing the thread would not.
bool PrepareSocketThreadAttributes(pthread_attr_t& attributes) {
    static const std::size_t stackSize = SocketThreadStackSize();
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    if (pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&attributes);
        return false;
    }
    (void)pthread_attr_setstacksize(&attributes, stackSize);
    return true;
}

struct ThreadStart {
    SocketRoutine routine;
    SOCKET socket;
};

void* RunSocketRoutine(void* argument) {
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    delete static_cast<ThreadStart*>(argument);
    start.routine(start.socket);
    return nullptr;
}

// A standard stream left non-blocking by whoever started the server takes
// no more while its reader lags; that is a wait, not a failed write.
Failure WaitUntilItTakesMore(int fd) {
    pollfd output{fd, POLLOUT, 0};
    while (poll(&output, 1, -1) == -1) {
        if (errno != EINTR) {
            return {"poll", errno};
        }
    }
    return {};
}

// The one write loop, for standard output and standard error alike: over
// short writes, retrying an interrupted call, waiting while a non-blocking
// stream takes no more.
Failure WriteAll(int fd, iovec* next, std::size_t used) {
    while (used != 0) {
        const ssize_t written = writev(fd, next, static_cast<int>(used));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (const Failure failure = WaitUntilItTakesMore(fd)) {
                    return failure;
                }
                continue;
            }
            return {"write", errno};
        }
        if (written == 0) {
            return {"write", EIO};  // took nothing of a non-empty request
        }
        auto left = static_cast<std::size_t>(written);
        while (used != 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --used;
        }
        if (used != 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return {};
}

using ErrorTextBuffer = decltype(ErrorText::text);

// strerror_r comes in two forms, and the C library declares one of them.
// GNU: returns the text, in the buffer or a constant one of its own.
[[maybe_unused]] const char* StrerrorResult(const char* text, int, ErrorTextBuffer&) { return text; }

// XSI: returns 0 with the text in the buffer, or an error number and leaves
// the buffer unspecified; the text is then glibc's for an unknown code.
[[maybe_unused]] const char* StrerrorResult(int result, int error, ErrorTextBuffer& text) {
    if (result != 0) {
        (void)std::snprintf(text.data(), text.size(), "Unknown error %d", error);
    }
    return text.data();
}

// MAP_STACK: since Linux 6.7 it also keeps transparent huge pages out, as
// for thread stacks. So a buffer never becomes resident 2 MiB at a time,
// and the kernel can merge it with the stack mapped next to it: one map a
// connection fewer, when vm.max_map_count caps the connections held.
char* MapUntouched(std::size_t size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

// Blocks kept mapped with only their first page resident, all of one size
// (the receive size every connection gets unless something changes it).
// Few, so what they hold stays a small fixed amount, well below the stacks
// glibc itself keeps for reuse. A plain mutex: held for a few loads and
// stores, it is never the bottleneck, and it needs nothing beyond POSIX.
constexpr std::size_t KeptBlocks = 16;
struct KeptBlockStore {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::array<char*, KeptBlocks> blocks{};
    std::size_t count = 0;
    std::size_t size = 0;  // 0 until the first block is kept
};
KeptBlockStore gKept;

char* TakeKept(std::size_t size) {
    char* block = nullptr;
    pthread_mutex_lock(&gKept.lock);
    if (gKept.size == size && gKept.count > 0) {
        block = gKept.blocks[--gKept.count];
    }
    pthread_mutex_unlock(&gKept.lock);
    return block;
}

bool Keep(char* block, std::size_t size) {
    pthread_mutex_lock(&gKept.lock);
    if (gKept.size == 0) {
        gKept.size = size;
    }
    const bool kept = gKept.size == size && gKept.count < KeptBlocks;
    if (kept) {
        gKept.blocks[gKept.count++] = block;
    }
    pthread_mutex_unlock(&gKept.lock);
    return kept;
}

}  // namespace

void PrepareProcess() {
    // First: under a soft limit below 3, /dev/null could not be had for
    // descriptor 2, and the listening socket would take it instead.
    RaiseDescriptorLimit();
    KeepDescriptorOpen(StdinFd);
    KeepDescriptorOpen(StderrFd);
    // A reader that went away, or a file grown to the file-size limit
    // (ulimit -f, LimitFSIZE=), must show up as a failed write, not as a
    // silent death by SIGPIPE or SIGXFSZ.
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
}

bool StartSocketLibrary(std::uint16_t) { return true; }

void PrepareListeningSocket(SOCKET listener) {
    // Lets a restarted server bind while old connections linger in
    // TIME_WAIT; Linux still refuses a second listener on the port.
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void PrepareConnectedSocket(SOCKET connected) {
    // Urgent data still raises SIGURG for a socket with an owner
    // (F_SETOWN); none here has one, so it never calls on the watcher.
    const int on = 1;
    setsockopt(connected, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
}

void CloseSocket(SOCKET socket) { close(socket); }

// inet_ntoa may keep its text in one buffer for every thread; this one is
// the caller's.
DottedAddress FormDottedAddress(const in_addr& address) {
    static_assert(sizeof(DottedAddress::text) >= INET_ADDRSTRLEN);
    DottedAddress dotted;
    if (inet_ntop(AF_INET, &address, dotted.text.data(), dotted.text.size()) == nullptr) {
        dotted.text.fill('\0');  // an empty text, never unspecified bytes
    }
    return dotted;
}

bool LastAcceptFailedForWantOfResources() {
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
}

void PauseMilliseconds(unsigned milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
    }
}

char* AllocateUntouched(std::size_t size) {
    char* const kept = TakeKept(size);
    return kept != nullptr ? kept : MapUntouched(size);
}

void ReleaseUntouched(char* block, std::size_t size, std::size_t written) {
    if (block == nullptr || (written <= PageSize() && Keep(block, size))) {
        return;
    }
    munmap(block, size);
}

bool StartSocketThread(SocketRoutine routine, SOCKET socket) {
    auto* start = new (std::nothrow) ThreadStart{routine, socket};
    if (start == nullptr) {
        return false;
    }
    pthread_attr_t attributes;
    if (!PrepareSocketThreadAttributes(attributes)) {
        delete start;
        return false;
    }
    pthread_t thread{};
    const int result = pthread_create(&thread, &attributes, RunSocketRoutine, start);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete start;
        return false;
    }
    return true;
}

Failure OpenStandardOutput(StandardOutput& opened) {
    struct stat status = {};
    if (fstat(StdoutFd, &status) == -1) {
        return {"fstat", errno};
    }
    opened.characterDevice = S_ISCHR(status.st_mode);
    opened.terminal = isatty(StdoutFd) == 1;
    return {};
}

Failure WriteStandardOutput(const Bytes* slices, std::size_t count) {
    while (count != 0) {
        std::array<iovec, MaxSlices> pending{};
        std::size_t used = 0;
        for (; count != 0 && used < MaxSlices; ++slices, --count) {
            if (slices->size != 0) {
                pending[used++] = {const_cast<char*>(slices->data), slices->size};
            }
        }
        if (const Failure failure = WriteAll(StdoutFd, pending.data(), used)) {
            return failure;
        }
    }
    return {};
}

void ReportOnStandardError(const char* text, std::size_t size) {
    iovec report{const_cast<char*>(text), size};
    (void)WriteAll(StderrFd, &report, size != 0 ? 1 : 0);  // nowhere left to say it failed
}

ErrorText FormErrorText(int error) {
    ErrorText formed;
    // strerror may hand every thread the same buffer; this one is the
    // caller's. The GNU form may answer with a text of its own instead.
    const char* text = StrerrorResult(strerror_r(error, formed.text.data(), formed.text.size()), error, formed.text);
    if (text != formed.text.data()) {
        const std::size_t size = std::min(std::strlen(text), formed.text.size() - 1);
        std::memmove(formed.text.data(), text, size);
        formed.text[size] = '\0';
    }
    return formed;
}

// The watcher decides, being the one thread that knows of every end signal
// sent so far: one taken, or one still waiting to be.
void EndAfterFailedWrite() {
    if (gEndWatch.watching) {
        pthread_mutex_lock(&gEndWatch.lock);
        gEndWatch.failedWrite = true;
        const bool ending = gEndWatch.requested;
        pthread_mutex_unlock(&gEndWatch.lock);
        if (ending || pthread_kill(gEndWatch.watcher, FailedWriteCall) == 0) {
            for (;;) {
                PauseMilliseconds(1000);  // the watcher ends the process
            }
        }
    }
    std::_Exit(1);
}

void OnEndFromOutside(EndRoutine flush) {
    gEndWatch.flush = flush;
    if (!WatchableEndSignals(gEndWatch.watched) || !InitMonotonicCondition(gEndWatch.changed)) {
        return;
    }
    gEndWatch.taken = gEndWatch.watched;
    sigaddset(&gEndWatch.taken, FailedWriteCall);
    // Blocked here, before any other thread exists, so every thread inherits
    // the mask and only the watcher ever receives these signals.
    if (pthread_sigmask(SIG_BLOCK, &gEndWatch.taken, nullptr) != 0) {
        return;
    }
    pthread_t flusher{};
    if (!StartDetachedThread(FlushWhenRequested, flusher) ||
        !StartDetachedThread(WaitForEndSignal, gEndWatch.watcher)) {
        pthread_sigmask(SIG_UNBLOCK, &gEndWatch.taken, nullptr);
        return;
    }
    gEndWatch.watching = true;
}

void PrepareConsole() {
    // A terminal holds no write while the user selects text in it.
}

void EndNow(int status) { std::_Exit(status); }

}  // namespace platform
