// The listener: the program's entry. Starts the socket library, listens on
// TCP port ServerPort of every IPv4 interface and accepts connections for
// ever, each served by a ClientHandler on a thread of its own.
#pragma once

#include <cstdint>

#include "platform/platform.h"

inline constexpr std::uint16_t ServerPort = 33;

// The largest accept queue the platform grants: a short queue drops or
// resets clients that connect in a burst.
inline constexpr int ListenBacklog = platform::LargestListenBacklog;

// How long the accept loop rests when the system is out of descriptors or
// memory, or cannot start a handler thread, so it waits for them to come
// back without spinning a core or dropping every client still queued.
inline constexpr unsigned AcceptRetryPauseMilliseconds = 50;

// Never returns: ends the process with status 1 on a failed start, or
// accepts for ever.
[[noreturn]] void RunServer();
