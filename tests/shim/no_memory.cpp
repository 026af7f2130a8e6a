// LD_PRELOAD library for tests: every allocation fails from a chosen moment
// on, as it does for a process at its address-space or cgroup limit, and
// may succeed again from a later one, as when other processes free theirs.
//   TCPSINK_NO_MEMORY_AFTER=NAME:N    allocations fail once the Nth call of
//                                      NAME has returned (N of 0: from the
//                                      moment this library is loaded)
//   TCPSINK_MEMORY_BACK_AFTER=NAME:N  and succeed again once the Nth call
//                                      of NAME has returned
// NAME is listen (the server is listening), pthread_create (a thread has
// been started) or accept (a client has been taken). The real calls are
// glibc's own (__libc_malloc and the like), so nothing here allocates on
// the way to them. An unset or unknown value changes nothing.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

enum class Call { Listen, ThreadStart, Accept, None };

constexpr std::array<std::string_view, 3> CallNames = {"listen", "pthread_create", "accept"};

// The Nth return of a call.
struct Moment {
    Call call = Call::None;
    long returns = 0;
};

Moment gFailFrom;
Moment gBackFrom;
std::array<std::atomic<long>, CallNames.size()> gReturns{};
std::atomic<bool> gFailing = false;

using ListenCall = int (*)(int, int);
using ThreadStartCall = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using AcceptCall = int (*)(int, sockaddr*, socklen_t*);
ListenCall gListen = nullptr;
ThreadStartCall gThreadStart = nullptr;
AcceptCall gAccept = nullptr;

Moment ReadMoment(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) {
        return {};
    }
    const char* colon = std::strchr(value, ':');
    if (colon == nullptr) {
        return {};
    }
    const std::string_view name(value, static_cast<std::size_t>(colon - value));
    for (std::size_t call = 0; call < CallNames.size(); ++call) {
        if (name == CallNames[call]) {
            return {static_cast<Call>(call), std::strtol(colon + 1, nullptr, 10)};
        }
    }
    return {};
}

bool Reached(const Moment& moment) {
    return moment.call != Call::None && gReturns[static_cast<std::size_t>(moment.call)] >= moment.returns;
}

// Read once at load, before the program's own code runs.
__attribute__((constructor)) void ReadMoments() {
    gListen = reinterpret_cast<ListenCall>(dlsym(RTLD_NEXT, "listen"));
    gThreadStart = reinterpret_cast<ThreadStartCall>(dlsym(RTLD_NEXT, "pthread_create"));
    gAccept = reinterpret_cast<AcceptCall>(dlsym(RTLD_NEXT, "accept"));
    gFailFrom = ReadMoment("TCPSINK_NO_MEMORY_AFTER");
    gBackFrom = ReadMoment("TCPSINK_MEMORY_BACK_AFTER");
    gFailing = Reached(gFailFrom) && !Reached(gBackFrom);
}

void Returned(Call call) {
    ++gReturns[static_cast<std::size_t>(call)];
    gFailing = Reached(gFailFrom) && !Reached(gBackFrom);
}

bool Refused() {
    if (!gFailing.load(std::memory_order_relaxed)) {
        return false;
    }
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {

int listen(int socket, int backlog) {
    const int result = gListen != nullptr ? gListen(socket, backlog) : (errno = ENOSYS, -1);
    Returned(Call::Listen);
    return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    const int result = gThreadStart != nullptr ? gThreadStart(thread, attributes, routine, argument) : ENOSYS;
    Returned(Call::ThreadStart);
    return result;
}

int accept(int socket, sockaddr* address, socklen_t* size) {
    const int result = gAccept != nullptr ? gAccept(socket, address, size) : (errno = ENOSYS, -1);
    Returned(Call::Accept);
    return result;
}

void* malloc(std::size_t size) { return Refused() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) { return Refused() ? nullptr : __libc_calloc(count, size); }

void* realloc(void* block, std::size_t size) { return Refused() ? nullptr : __libc_realloc(block, size); }

void* memalign(std::size_t alignment, std::size_t size) {
    return Refused() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    if (Refused()) {
        return ENOMEM;
    }
    *block = __libc_memalign(alignment, size);
    return *block != nullptr ? 0 : ENOMEM;
}

}  // extern "C"
