// The client side of the benchmark: loads that a server on loopback port 33
// must take, each bounded by a timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/sandbox.h"

namespace bench {

// Clients connect first, then all start at once, send their bytes in writes
// of writeSize, close their sending side and wait for the server to close
// the connection, which it does once it has taken every byte. The run ends
// when the last connection is closed and outputDone() holds.
struct StreamOutcome {
    std::string failure;        // empty when every client got through
    double seconds = 0;         // from the start to the last server close
    double firstDoneShare = 0;  // when the first client was done, as a share of the run
    std::uint64_t bytes = 0;
};
StreamOutcome StreamFromClients(int clients, std::uint64_t bytesPerClient, std::size_t writeSize, Milliseconds timeout,
                                const std::function<bool()>& outputDone);

// Threads that each connect, send payload and close, over and over, until
// count connections are made or the time is up; then the wait until the
// server has closed its end of every one.
//
// In a burst each thread connects again as soon as it has closed, so the
// connections pile up in the server's accept queue. In a closed loop each
// thread first shuts its sending side and waits for the server to close the
// connection: at most one connection per thread is in flight, and the rate
// is set by how fast the server serves one, not by the length of its queue.
enum class ShortShape { Burst, ClosedLoop };
struct ShortOutcome {
    std::string failure;
    double seconds = 0;   // to the last connection closed by the server
    bool timeUp = false;  // stopped before count connections were made
    int made = 0;
    int lost = 0;   // connect failed, the payload could not be sent, or (closed loop) no close from the server
    int reset = 0;  // the server reset the connection
    int slow = 0;   // a connect that took as long as a SYN retry
    double slowestConnectMs = 0;
};
struct ShortLoad {
    int count;
    int threads;
    ShortShape shape;
    std::string_view payload;
};
ShortOutcome MakeShortConnections(const ShortLoad& load, Milliseconds timeUp, Milliseconds timeout);

// Opens count connections at a steady rate, each sending its tag once as
// soon as it is connected, and leaves them open for the caller to close.
// A connect still waiting `grace` after the last one started has failed.
// Each client address has portsPerAddress ephemeral ports towards the
// server, so connection i comes from 127.0.0.(1 + i / portsPerAddress).
struct HeldOutcome {
    std::vector<int> sockets;
    int tagged = 0;  // connections whose tag went out
    int failed = 0;
    std::string firstFailure;  // the call that failed first, and why
    double seconds = 0;        // to the last tag sent
};
HeldOutcome OpenHeldConnections(int count, double perSecond, Milliseconds grace, int portsPerAddress);
void CloseAll(std::vector<int>& sockets);

// The tag connection `index` sends: "<t", five digits, ">".
inline constexpr std::size_t TagSize = 8;
std::string Tag(int index);
// The distinct tags below `count` that appear in bytes.
int CountTags(std::string_view bytes, int count);
std::size_t CountOccurrences(std::string_view bytes, std::string_view word);

}  // namespace bench
