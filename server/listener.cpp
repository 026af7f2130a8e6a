#include "server/listener.h"

#include "client/client_handler.h"
#include "log/console_log.h"

namespace {

constexpr std::uint16_t SocketLibraryVersion = 0x0101;  // Windows Sockets 1.1

[[noreturn]] void EndFailedStart() { EndProcess(1); }

sockaddr_in ListeningAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ServerPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return address;
}

// One connection: accept it and hand its socket to a handler thread, which
// owns it from then on.
void AcceptNext(platform::SOCKET listener) {
    const platform::SOCKET client = accept(listener, nullptr, nullptr);
    if (client == platform::InvalidSocket) {
        if (platform::LastAcceptFailedForWantOfResources()) {
            platform::PauseMilliseconds(AcceptRetryPauseMilliseconds);
        }
        return;
    }
    // Here, before its thread starts, the first moment the socket is this
    // process's: a client's first bytes may be waiting already.
    platform::PrepareConnectedSocket(client);
    if (!platform::StartSocketThread(ClientHandler, client)) {
        platform::CloseSocket(client);  // nobody would ever serve it
        // Threads come back as connections end; until then every client
        // still queued would be taken only to be closed.
        platform::PauseMilliseconds(AcceptRetryPauseMilliseconds);
    }
}

}  // namespace

void RunServer() {
    platform::PrepareProcess();
    platform::OnEndFromOutside(FlushLogForEnd);
    platform::PrepareConsole();

    LogLine("Starting application...");
    if (!platform::StartSocketLibrary(SocketLibraryVersion)) {
        EndFailedStart();
    }
    LogLine("Using Windows Sockets.");

    const platform::SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    LogFormedLine("Creating socket on port [%d].", static_cast<std::int32_t>(ServerPort));
    if (listener == platform::InvalidSocket) {
        EndFailedStart();
    }
    platform::PrepareListeningSocket(listener);

    const sockaddr_in address = ListeningAddress();
    LogLine("Binding socket...");
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        EndFailedStart();
    }
    if (listen(listener, ListenBacklog) != 0) {
        EndFailedStart();
    }
    LogLine("Socket status: listening.");

    for (;;) {
        AcceptNext(listener);
    }
}
