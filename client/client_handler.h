// The client handler: serves one accepted connection on a thread of its
// own. It announces the client, prints every chunk received, and closes the
// connection when the client closes it, the connection fails, or the client
// sends a chunk that is exactly QuitText. It never sends anything.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"

inline constexpr std::string_view QuitText = "q";

// Used when the socket does not report a usable receive buffer size: a
// zero-byte buffer would make recv return 0 and end a live connection.
inline constexpr std::int32_t FallbackReceiveSize = 8192;

// The thread routine. Owns socket from the moment it is called and closes it.
void ClientHandler(platform::SOCKET socket);

// The receive buffer size for a connection, given whether getsockopt filled
// in the size and what it said.
std::int32_t ReceiveSizeToUse(bool filledIn, std::int32_t reported);
