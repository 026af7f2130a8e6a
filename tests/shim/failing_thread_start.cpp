// LD_PRELOAD library for tests: one thread start fails, as one does for a
// process at its task limit that gets threads again a moment later.
//   TCPSINK_FAILING_THREAD_START=N   the Nth call of pthread_create (1 the
//                                    first) fails with EAGAIN
// The server's first two are the threads that carry out an end from
// outside, the write-out's and then the end signals' watcher, which it
// starts only if the first started; every later one is a client's. An
// unset or malformed value changes nothing.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>

namespace {

using ThreadStartCall = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
ThreadStartCall gThreadStart = nullptr;
long gFailing = 0;
std::atomic<long> gCalls = 0;

// Read once at load, before the program's own code runs.
__attribute__((constructor)) void ReadFailing() {
    gThreadStart = reinterpret_cast<ThreadStartCall>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* value = std::getenv("TCPSINK_FAILING_THREAD_START");
    gFailing = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
    if (gCalls.fetch_add(1) + 1 == gFailing) {
        return EAGAIN;
    }
    return gThreadStart != nullptr ? gThreadStart(thread, attributes, routine, argument) : ENOSYS;
}
