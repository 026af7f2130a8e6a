// Opens sockets until the system refuses one, and holds them until it is
// ended, so that no descriptor is left for anything else. Under Wine the
// wineserver opens a descriptor of its own for each socket of every program
// in its prefix: with its descriptor limit lowered, this fills every one it
// has left, however many there were. Descriptors that other programs give
// back later (Wine's services end idle threads a few seconds after their
// start-up, each thread's pipes a descriptor apiece) are taken too, until
// none has come back for QUIET milliseconds.
//   hold_sockets QUIET
// Writes "holding N error E" on standard output once it holds N sockets
// and the last refusal was Winsock error E; exit status 1 when the socket
// library could not be started or not one socket was had.
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Far more than a lowered limit leaves; the most this takes.
constexpr int MostSockets = 1 << 16;
constexpr DWORD RetryMilliseconds = 10;

// Takes sockets until one is refused; returns how many it took.
int TakeSockets(int& held) {
    int taken = 0;
    while (held < MostSockets && socket(AF_INET, SOCK_STREAM, 0) != INVALID_SOCKET) {
        ++held;
        ++taken;
    }
    return taken;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: hold_sockets QUIET\n", stderr);
        return 2;
    }
    const auto quiet = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    WSADATA library{};
    if (WSAStartup(0x0202, &library) != 0) {
        std::fputs("hold_sockets: WSAStartup failed\n", stderr);
        return 1;
    }
    int held = 0;
    TakeSockets(held);
    int error = WSAGetLastError();
    for (DWORD still = 0; still < quiet; still += RetryMilliseconds) {
        Sleep(RetryMilliseconds);
        if (TakeSockets(held) != 0) {
            still = 0;
        }
        error = WSAGetLastError();
    }
    std::printf("holding %d error %d\n", held, error);
    std::fflush(stdout);
    if (held == 0) {
        return 1;
    }
    for (;;) {
        Sleep(INFINITE);
    }
}
