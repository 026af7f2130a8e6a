// POSIX implementation of the platform layer (Linux).
#include "platform/platform.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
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

constexpr int EndSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t EndSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : EndSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

struct EndWatch {
    EndRoutine flush = nullptr;
    sem_t flushed{};
};

EndWatch gEndWatch;

void* RunFlush(void*) {
    gEndWatch.flush();
    sem_post(&gEndWatch.flushed);
    return nullptr;
}

// The flush runs on a thread of its own so that a writer stuck on a full
// pipe cannot hold the process past the deadline.
void FlushWithDeadline() {
    pthread_t flusher{};
    if (pthread_create(&flusher, nullptr, RunFlush, nullptr) != 0) {
        return;
    }
    pthread_detach(flusher);
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    while (sem_timedwait(&gEndWatch.flushed, &deadline) == -1 && errno == EINTR) {
    }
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

void* WaitForEndSignal(void*) {
    const sigset_t set = EndSignalSet();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    FlushWithDeadline();
    EndAsSignalWould(signal);
}

// Handler threads are many and short-lived, and their routine needs a few
// KiB of stack. With stacks this small glibc's stack cache (40 MiB) holds
// hundreds of them, so starting a thread reuses a stack instead of mapping,
// protecting and faulting in a fresh 8 MiB one on the accept loop's time.
constexpr std::size_t SocketThreadStackSize = std::size_t{64} * 1024;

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

Failure WriteAll(iovec* next, std::size_t used) {
    while (used != 0) {
        const ssize_t written = writev(StdoutFd, next, static_cast<int>(used));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {"write", errno};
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
// glibc itself keeps for reuse.
constexpr std::size_t KeptBlocks = 16;
std::array<std::atomic<char*>, KeptBlocks> gKept{};
std::atomic<std::size_t> gKeptSize{0};

std::size_t PageSize() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

char* TakeKept(std::size_t size) {
    if (gKeptSize.load(std::memory_order_relaxed) != size) {
        return nullptr;
    }
    for (std::atomic<char*>& slot : gKept) {
        if (char* const block = slot.exchange(nullptr, std::memory_order_acquire)) {
            return block;
        }
    }
    return nullptr;
}

bool Keep(char* block, std::size_t size) {
    std::size_t keptSize = 0;
    if (!gKeptSize.compare_exchange_strong(keptSize, size, std::memory_order_relaxed) && keptSize != size) {
        return false;
    }
    for (std::atomic<char*>& slot : gKept) {
        char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void PrepareProcess() {
    KeepDescriptorOpen(StdinFd);
    KeepDescriptorOpen(StderrFd);
    RaiseDescriptorLimit();
    // A reader that went away must show up as a failed write, not as a
    // silent death by SIGPIPE.
    (void)std::signal(SIGPIPE, SIG_IGN);
}

bool StartSocketLibrary(std::uint16_t) { return true; }

void PrepareListeningSocket(SOCKET listener) {
    // Lets a restarted server bind while old connections linger in
    // TIME_WAIT; Linux still refuses a second listener on the port.
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void CloseSocket(SOCKET socket) { close(socket); }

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
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, SocketThreadStackSize);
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
    struct stat status {};
    if (fstat(StdoutFd, &status) == -1) {
        return {"fstat", errno};
    }
    opened.characterDevice = S_ISCHR(status.st_mode);
    opened.terminal = isatty(StdoutFd) == 1;
    return {};
}

Failure WriteStandardOutput(const Bytes* slices, std::size_t count) {
    constexpr std::size_t MaxSlices = 8;
    while (count != 0) {
        iovec pending[MaxSlices];
        std::size_t used = 0;
        for (; count != 0 && used < MaxSlices; ++slices, --count) {
            if (slices->size != 0) {
                pending[used++] = {const_cast<char*>(slices->data), slices->size};
            }
        }
        if (const Failure failure = WriteAll(pending, used)) {
            return failure;
        }
    }
    return {};
}

void ReportOnStandardError(const char* text, std::size_t size) {
    while (size != 0) {
        const ssize_t written = write(StderrFd, text, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

const char* ErrorText(int error) {
    // strerror may hand every thread the same buffer; this one is the
    // thread's own (GNU strerror_r returns either it or a constant text).
    thread_local std::array<char, 256> text{};
    return strerror_r(error, text.data(), text.size());
}

void OnEndFromOutside(EndRoutine flush) {
    gEndWatch.flush = flush;
    if (sem_init(&gEndWatch.flushed, 0, 0) != 0) {
        return;
    }
    // Blocked here, before any other thread exists, so every thread inherits
    // the mask and only the watcher ever receives these signals.
    const sigset_t set = EndSignalSet();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return;
    }
    pthread_t watcher{};
    if (pthread_create(&watcher, nullptr, WaitForEndSignal, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    pthread_detach(watcher);
}

}  // namespace platform
