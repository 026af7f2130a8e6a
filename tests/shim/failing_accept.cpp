// LD_PRELOAD library for tests: accept fails with a chosen error a set
// number of times, as it does when the process is short of descriptors or
// memory, or when a queued connection was aborted before it was taken.
//   TCPSINK_ACCEPT_FAILURES=ERRNO:N   the first N calls fail with ERRNO (a
//                                     number)
// Each failure waits, as a real accept would, until a client is queued, and
// leaves it queued: that client is taken by the first call after the
// failures, so how soon it is served shows how the caller met them. An
// unset or malformed value changes nothing.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

using AcceptCall = int (*)(int, sockaddr*, socklen_t*);
AcceptCall gAccept = nullptr;
int gError = 0;
std::atomic<long> gFailuresLeft = 0;

// Read once at load, before the program's own code runs.
__attribute__((constructor)) void ReadFailures() {
    gAccept = reinterpret_cast<AcceptCall>(dlsym(RTLD_NEXT, "accept"));
    const char* value = std::getenv("TCPSINK_ACCEPT_FAILURES");
    const char* colon = value != nullptr ? std::strchr(value, ':') : nullptr;
    if (colon == nullptr) {
        return;
    }
    gError = static_cast<int>(std::strtol(value, nullptr, 10));
    gFailuresLeft = gError > 0 ? std::strtol(colon + 1, nullptr, 10) : 0;
}

// Until a client is queued on the listener, or the wait itself fails.
void WaitForAClient(int listener) {
    pollfd queued{listener, POLLIN, 0};
    while (poll(&queued, 1, -1) == -1 && errno == EINTR) {
    }
}

}  // namespace

extern "C" int accept(int socket, sockaddr* address, socklen_t* size) {
    if (gFailuresLeft.fetch_sub(1) > 0) {
        WaitForAClient(socket);
        errno = gError;
        return -1;
    }
    return gAccept != nullptr ? gAccept(socket, address, size) : (errno = ENOSYS, -1);
}
