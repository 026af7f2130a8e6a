#include "client/client_handler.h"

#include <algorithm>

#include "log/console_log.h"

namespace {

constexpr std::string_view AcceptedTemplate = "Client accepted, remote address [%s].";
constexpr std::string_view ReceiveSizeTemplate = "Receive buffer size [%d]";
constexpr std::string_view ReceivedTemplate = "Received from cleint: %s";
constexpr std::string_view DisconnectedTemplate = "Client disconnected, remote address [%s].";

sockaddr_in PeerAddress(platform::SOCKET socket) {
    sockaddr_in peer{};  // shows as 0.0.0.0 if getpeername fails
    platform::SockLen length = sizeof peer;
    getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length);
    return peer;
}

void LogAddressLine(std::string_view lineTemplate, const platform::DottedAddress& peer) {
    LogFormedLine(lineTemplate, peer.text.data());
}

std::int32_t ReceiveSize(platform::SOCKET socket) {
    std::int32_t size = 0;
    platform::SockLen length = sizeof size;
    const int result = getsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length);
    return ReceiveSizeToUse(result == 0 && length == sizeof size, size);
}

bool IsQuit(std::string_view chunk) { return chunk == QuitText; }

// Returns the largest chunk: how far into the buffer the receives wrote.
std::size_t PrintChunksUntilEnd(platform::SOCKET socket, char* buffer, std::int32_t size) {
    std::size_t largest = 0;
    for (;;) {
        const auto received = recv(socket, buffer, size, 0);
        if (received <= 0) {
            return largest;
        }
        const std::string_view chunk(buffer, static_cast<std::size_t>(received));
        largest = std::max(largest, chunk.size());
        LogClientLine(ReceivedTemplate, chunk);
        if (IsQuit(chunk)) {
            return largest;
        }
    }
}

}  // namespace

std::int32_t ReceiveSizeToUse(bool filledIn, std::int32_t reported) {
    return filledIn && reported >= 1 ? reported : FallbackReceiveSize;
}

void ClientHandler(platform::SOCKET socket) {
    if (socket == platform::InvalidSocket) {
        return;
    }
    const platform::DottedAddress peer = platform::FormDottedAddress(PeerAddress(socket).sin_addr);
    LogAddressLine(AcceptedTemplate, peer);

    const std::int32_t size = ReceiveSize(socket);
    LogFormedLine(ReceiveSizeTemplate, size);

    // Straight from the OS, not the heap: an idle connection's buffer costs
    // no memory, and a filled one's goes back to the OS when it ends.
    const auto bufferSize = static_cast<std::size_t>(size);
    char* const buffer = platform::AllocateUntouched(bufferSize);
    std::size_t written = 0;
    if (buffer != nullptr) {
        written = PrintChunksUntilEnd(socket, buffer, size);
    }

    LogAddressLine(DisconnectedTemplate, peer);
    platform::ReleaseUntouched(buffer, bufferSize, written);
    platform::CloseSocket(socket);
}
