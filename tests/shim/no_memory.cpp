// LD_PRELOAD library for tests: every allocation fails from a chosen moment
// on, as it does for a process at its address-space or cgroup limit.
//   TCPSINK_NO_MEMORY_AFTER=NAME:N  allocations fail once the Nth call of
//                                    NAME has returned; NAME is listen (the
//                                    server is listening) or pthread_create
//                                    (a thread has been started)
// The real calls are glibc's own (__libc_malloc and the like), so nothing
// here allocates on the way to them. An unset or unknown value changes
// nothing.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

enum class Trigger { None, Listen, ThreadStart };

Trigger gTrigger = Trigger::None;
long gCallsBeforeFailing = 0;
std::atomic<long> gCallsMade = 0;
std::atomic<bool> gFailing = false;

using ListenCall = int (*)(int, int);
using ThreadStartCall = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
ListenCall gListen = nullptr;
ThreadStartCall gThreadStart = nullptr;

// Read once at load, before the program's own code runs.
__attribute__((constructor)) void ReadTrigger() {
    gListen = reinterpret_cast<ListenCall>(dlsym(RTLD_NEXT, "listen"));
    gThreadStart = reinterpret_cast<ThreadStartCall>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* value = std::getenv("TCPSINK_NO_MEMORY_AFTER");
    if (value == nullptr) {
        return;
    }
    const char* colon = std::strchr(value, ':');
    if (colon == nullptr) {
        return;
    }
    const std::size_t nameSize = static_cast<std::size_t>(colon - value);
    if (nameSize == std::strlen("listen") && std::strncmp(value, "listen", nameSize) == 0) {
        gTrigger = Trigger::Listen;
    } else if (nameSize == std::strlen("pthread_create") && std::strncmp(value, "pthread_create", nameSize) == 0) {
        gTrigger = Trigger::ThreadStart;
    }
    gCallsBeforeFailing = std::strtol(colon + 1, nullptr, 10);
}

void Returned(Trigger call) {
    if (call == gTrigger && ++gCallsMade >= gCallsBeforeFailing) {
        gFailing = true;
    }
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
    Returned(Trigger::Listen);
    return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    const int result = gThreadStart != nullptr ? gThreadStart(thread, attributes, routine, argument) : ENOSYS;
    Returned(Trigger::ThreadStart);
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
