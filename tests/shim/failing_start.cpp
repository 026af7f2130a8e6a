// LD_PRELOAD library for tests: one call of the server's start fails, as
// it does when the process has no descriptor left for its listening socket,
// or when another socket took the port between bind and listen.
//   TCPSINK_FAILING_START=socket   socket(AF_INET, SOCK_STREAM, ...) fails
//                                  with EMFILE
//   TCPSINK_FAILING_START=listen   listen fails with EADDRINUSE
// Every other call, and every other value, is left alone.
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string_view>

namespace {

using SocketCall = int (*)(int, int, int);
using ListenCall = int (*)(int, int);
SocketCall gSocket = nullptr;
ListenCall gListen = nullptr;
bool gSocketFails = false;
bool gListenFails = false;

// Read once at load, before the program's own code runs.
__attribute__((constructor)) void ReadFailingCall() {
    gSocket = reinterpret_cast<SocketCall>(dlsym(RTLD_NEXT, "socket"));
    gListen = reinterpret_cast<ListenCall>(dlsym(RTLD_NEXT, "listen"));
    const char* value = std::getenv("TCPSINK_FAILING_START");
    const std::string_view call = value != nullptr ? value : "";
    gSocketFails = call == "socket";
    gListenFails = call == "listen";
}

bool IsIPv4Stream(int domain, int type) {
    return domain == AF_INET && (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM;
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
    if (gSocketFails && IsIPv4Stream(domain, type)) {
        errno = EMFILE;
        return -1;
    }
    return gSocket != nullptr ? gSocket(domain, type, protocol) : (errno = ENOSYS, -1);
}

extern "C" int listen(int socket, int backlog) {
    if (gListenFails) {
        errno = EADDRINUSE;
        return -1;
    }
    return gListen != nullptr ? gListen(socket, backlog) : (errno = ENOSYS, -1);
}
