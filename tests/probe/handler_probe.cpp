// Serves exactly one loopback connection with the client handler, outside
// the listener, so tests can drive the handler over a real connection.
//   (no argument)  listens on an ephemeral 127.0.0.1 port, reports the port
//                  on stderr, accepts one client and hands it to the handler
//   invalid        hands the handler the invalid socket
//   not-a-socket   hands the handler a handle that is no socket (0), so that
//                  every socket call on it fails, getsockopt included
// Ends through the log's own exit, which writes the buffer out.
#include <cstdio>
#include <string_view>

#include "client/client_handler.h"
#include "log/console_log.h"
#include "platform/platform.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

platform::SOCKET AcceptOneLoopbackClient() {
    const platform::SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    platform::SockLen length = sizeof address;
    if (listener == platform::InvalidSocket ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fputs("handler_probe: cannot listen on loopback\n", stderr);
        return platform::InvalidSocket;
    }
    std::fprintf(stderr, "%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stderr);
    return accept(listener, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    platform::PrepareProcess();
    if (!platform::StartSocketLibrary(0x0101)) {
        return 3;
    }
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "invalid") {
        ClientHandler(platform::InvalidSocket);
    } else if (mode == "not-a-socket") {
        ClientHandler(platform::SOCKET{0});
    } else {
        const platform::SOCKET client = AcceptOneLoopbackClient();
        if (client == platform::InvalidSocket) {
            return 3;
        }
        ClientHandler(client);
    }
#ifdef __SANITIZE_ADDRESS__
    // The log's own exit skips the leak check a normal exit would run, and
    // whatever the handler left allocated is a leak by now.
    __lsan_do_leak_check();
#endif
    EndProcess(0);
}
