#include "bench/loads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

namespace bench {
namespace {

constexpr Milliseconds SynRetry = 1000ms;  // the first SYN retransmission comes after a second
constexpr Milliseconds SlowConnect = SynRetry / 2;
// Longer than a few SYN retries: a client not connected by then is waiting
// for a server that does not accept.
constexpr Milliseconds ConnectTimeout = 8s;

sockaddr_in ServerAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A blocking connect bounded by the send timeout; -1 on failure.
int ConnectToServer(Milliseconds timeout) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client == -1) {
        return -1;
    }
    sandbox::SetSocketTimeouts(client, timeout);
    const sockaddr_in server = ServerAddress();
    if (connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        close(client);
        return -1;
    }
    return client;
}

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// Printable bytes in lines of 64, so a log of them stays readable.
std::string PatternBlock(std::size_t size) {
    std::string block(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        block[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + (i % 26));
    }
    return block;
}

std::string SendStream(int socket, const std::string& block, std::uint64_t bytes) {
    while (bytes != 0) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, block.size()));
        std::size_t offset = 0;
        while (offset < size) {
            const ssize_t sent = send(socket, block.data() + offset, size - offset, MSG_NOSIGNAL);
            if (sent <= 0) {
                return std::string("send: ") + (sent == 0 ? "nothing sent" : std::strerror(errno));
            }
            offset += static_cast<std::size_t>(sent);
        }
        bytes -= size;
    }
    return {};
}

// Waits for the server to close its end; bytes it sends are skipped.
std::string WaitForServerClose(int socket, Clock::time_point deadline) {
    char skipped[4096];
    for (;;) {
        pollfd wait{socket, POLLIN, 0};
        const int ready = poll(&wait, 1, MillisecondsLeft(deadline));
        if (ready == 0) {
            return "the server never closed the connection";
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::string("poll: ") + std::strerror(errno);
        }
        const ssize_t got = recv(socket, skipped, sizeof skipped, MSG_DONTWAIT);
        if (got == 0) {
            return {};
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            return std::string("recv: ") + std::strerror(errno);
        }
    }
}

struct ShortTally {
    std::mutex lock;
    int made = 0;
    int lost = 0;
    int reset = 0;
    int slow = 0;
    double slowestMs = 0;
};

bool IsReset(int error) { return error == ECONNRESET || error == EPIPE; }

enum class ShortEnd { Made, Lost, Reset };

ShortEnd FailedWith(int error) { return IsReset(error) ? ShortEnd::Reset : ShortEnd::Lost; }

// The client's FIN, then the server's close; bytes the server sends are
// skipped. Each receive is bounded by the socket's receive timeout.
ShortEnd AwaitServerClose(int client) {
    if (shutdown(client, SHUT_WR) != 0) {
        return FailedWith(errno);
    }
    constexpr int MostReceives = 1000;
    char skipped[256];
    for (int i = 0; i < MostReceives; ++i) {
        const ssize_t got = recv(client, skipped, sizeof skipped, 0);
        if (got == 0) {
            return ShortEnd::Made;
        }
        if (got < 0 && errno != EINTR) {
            return FailedWith(errno);
        }
    }
    return ShortEnd::Lost;
}

ShortEnd SendAndEnd(int client, const ShortLoad& load) {
    if (send(client, load.payload.data(), load.payload.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(load.payload.size())) {
        return FailedWith(errno);
    }
    return load.shape == ShortShape::ClosedLoop ? AwaitServerClose(client) : ShortEnd::Made;
}

void ConnectSendClose(const ShortLoad& load, Clock::time_point deadline, std::atomic<int>& next, ShortTally& tally) {
    int made = 0;
    int lost = 0;
    int reset = 0;
    int slow = 0;
    double slowestMs = 0;
    const sockaddr_in server = ServerAddress();
    while (next.fetch_add(1, std::memory_order_relaxed) < load.count && Clock::now() < deadline) {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client == -1) {
            ++lost;
            continue;
        }
        sandbox::SetSocketTimeouts(client, 10s);
        const auto started = Clock::now();
        const int connected = connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        const int connectError = errno;
        const double connectMs = SecondsSince(started) * 1000;
        slowestMs = std::max(slowestMs, connectMs);
        if (connectMs >= static_cast<double>(SlowConnect.count())) {
            ++slow;
        }
        const ShortEnd end = connected != 0 ? FailedWith(connectError) : SendAndEnd(client, load);
        if (end == ShortEnd::Made) {
            ++made;
        } else if (end == ShortEnd::Reset) {
            ++reset;
        } else {
            ++lost;
        }
        close(client);
    }
    const std::lock_guard<std::mutex> guard(tally.lock);
    tally.made += made;
    tally.lost += lost;
    tally.reset += reset;
    tally.slow += slow;
    tally.slowestMs = std::max(tally.slowestMs, slowestMs);
}

// Until every server-side socket of the port is closed by the server.
bool WaitUntilServerClosedAll(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        ServerSockets sockets;
        if (!CountServerSockets(Port, sockets)) {
            return false;
        }
        if (sockets.open == 0) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::uint64_t EventData(int index, int socket) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(index)) << 32) | static_cast<std::uint32_t>(socket);
}

struct HeldState {
    int poller = -1;
    int pending = 0;
    int portsPerAddress = 1;
    HeldOutcome outcome;
};

void Fail(HeldState& state, const char* call, int error, int socket) {
    ++state.outcome.failed;
    if (state.outcome.firstFailure.empty()) {
        state.outcome.firstFailure = std::string(call) + ": " + std::strerror(error);
    }
    if (socket != -1) {
        close(socket);
    }
}

void SendTagOrDrop(HeldState& state, int index, int socket) {
    const std::string tag = Tag(index);
    const ssize_t sent = send(socket, tag.data(), tag.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(tag.size())) {
        ++state.outcome.tagged;
        state.outcome.sockets.push_back(socket);
    } else {
        Fail(state, "send", sent < 0 ? errno : EMSGSIZE, socket);
    }
}

void HandleConnected(HeldState& state, const epoll_event& event) {
    const int index = static_cast<int>(event.data.u64 >> 32);
    const int socket = static_cast<int>(event.data.u64 & 0xffffffffU);
    epoll_ctl(state.poller, EPOLL_CTL_DEL, socket, nullptr);
    --state.pending;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        Fail(state, "connect", error != 0 ? error : errno, socket);
        return;
    }
    SendTagOrDrop(state, index, socket);
}

void HandleEventsUntil(HeldState& state, Clock::time_point until) {
    epoll_event ready[256];
    do {
        const int count = epoll_wait(state.poller, ready, 256, MillisecondsLeft(until));
        for (int i = 0; i < count; ++i) {
            HandleConnected(state, ready[i]);
        }
    } while (Clock::now() < until);
}

// Past the first address's ports, clients come from the next loopback
// address (all of 127/8 is loopback); the port is picked at connect.
bool BindToClientAddress(HeldState& state, int index, int client) {
    const int address = index / state.portsPerAddress;
    if (address == 0) {
        return true;
    }
    const int on = 1;
    setsockopt(client, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(address));
    if (bind(client, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        Fail(state, "bind", errno, client);
        return false;
    }
    return true;
}

void StartConnect(HeldState& state, int index) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client == -1) {
        Fail(state, "socket", errno, -1);
        return;
    }
    if (!BindToClientAddress(state, index, client)) {
        return;
    }
    const sockaddr_in server = ServerAddress();
    if (connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
        SendTagOrDrop(state, index, client);
        return;
    }
    if (errno != EINPROGRESS) {
        Fail(state, "connect", errno, client);
        return;
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = EventData(index, client);
    if (epoll_ctl(state.poller, EPOLL_CTL_ADD, client, &event) != 0) {
        Fail(state, "epoll_ctl", errno, client);
        return;
    }
    ++state.pending;
}

}  // namespace

StreamOutcome StreamFromClients(int clients, std::uint64_t bytesPerClient, std::size_t writeSize, Milliseconds timeout,
                                const std::function<bool()>& outputDone) {
    StreamOutcome outcome;
    std::vector<int> sockets;
    for (int i = 0; i < clients; ++i) {
        const int client = ConnectToServer(ConnectTimeout);
        if (client == -1) {
            outcome.failure = "only " + std::to_string(i) + " of " + std::to_string(clients) +
                              " clients could connect (" + std::strerror(errno) + " after " +
                              std::to_string(ConnectTimeout.count() / 1000) + " s)";
            CloseAll(sockets);
            return outcome;
        }
        sandbox::SetSocketTimeouts(client, timeout);
        sockets.push_back(client);
    }
    const std::string block = PatternBlock(writeSize);
    std::vector<double> doneAt(sockets.size(), 0);
    std::vector<std::string> failures(sockets.size());
    std::latch start(1);
    Clock::time_point started;
    std::vector<std::thread> threads;
    threads.reserve(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        threads.emplace_back([&, i] {
            start.wait();
            const auto deadline = started + timeout;
            failures[i] = SendStream(sockets[i], block, bytesPerClient);
            shutdown(sockets[i], SHUT_WR);
            if (failures[i].empty()) {
                failures[i] = WaitForServerClose(sockets[i], deadline);
            }
            doneAt[i] = SecondsSince(started);
        });
    }
    started = Clock::now();
    start.count_down();
    for (std::thread& thread : threads) {
        thread.join();
    }
    CloseAll(sockets);
    const auto deadline = started + timeout;
    while (!outputDone() && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    const double ended = SecondsSince(started);
    if (!outputDone()) {
        outcome.failure = "the output never reached its full size";
    }
    for (const std::string& failure : failures) {
        if (!failure.empty()) {
            outcome.failure = failure;
        }
    }
    outcome.seconds = std::max(ended, *std::max_element(doneAt.begin(), doneAt.end()));
    outcome.firstDoneShare = *std::min_element(doneAt.begin(), doneAt.end()) / outcome.seconds;
    outcome.bytes = bytesPerClient * static_cast<std::uint64_t>(clients);
    return outcome;
}

ShortOutcome MakeShortConnections(const ShortLoad& load, Milliseconds timeUp, Milliseconds timeout) {
    ShortOutcome outcome;
    ShortTally tally;
    std::atomic<int> next{0};
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(load.threads));
    for (int i = 0; i < load.threads; ++i) {
        workers.emplace_back(ConnectSendClose, std::cref(load), started + timeUp, std::ref(next), std::ref(tally));
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const bool closedAll = WaitUntilServerClosedAll(started + timeout);
    outcome.seconds = SecondsSince(started);
    outcome.made = tally.made;
    outcome.timeUp = tally.made + tally.lost + tally.reset < load.count;
    outcome.lost = tally.lost;
    outcome.reset = tally.reset;
    outcome.slow = tally.slow;
    outcome.slowestConnectMs = tally.slowestMs;
    if (!closedAll) {
        outcome.failure = "the server did not close every connection in time";
    }
    return outcome;
}

HeldOutcome OpenHeldConnections(int count, double perSecond, Milliseconds grace, int portsPerAddress) {
    HeldState state;
    state.portsPerAddress = std::max(1, portsPerAddress);
    state.poller = epoll_create1(EPOLL_CLOEXEC);
    if (state.poller == -1) {
        state.outcome.failed = count;
        return state.outcome;
    }
    const auto started = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto due =
            started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / perSecond));
        HandleEventsUntil(state, due);
        StartConnect(state, i);
    }
    const auto deadline = Clock::now() + grace;
    while (state.pending > 0 && Clock::now() < deadline) {
        HandleEventsUntil(state, std::min(deadline, Clock::now() + 100ms));
    }
    state.outcome.seconds = SecondsSince(started);
    // Connects still waiting at the deadline never got through.
    if (state.pending > 0 && state.outcome.firstFailure.empty()) {
        state.outcome.firstFailure = "connect: not accepted within " + std::to_string(grace.count() / 1000) + " s";
    }
    state.outcome.failed = count - state.outcome.tagged;
    close(state.poller);  // the sockets still pending close with the process
    return state.outcome;
}

void CloseAll(std::vector<int>& sockets) {
    for (const int socket : sockets) {
        close(socket);
    }
    sockets.clear();
}

std::string Tag(int index) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "<t%05d>", index);
    return tag;
}

int CountTags(std::string_view bytes, int count) {
    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    int distinct = 0;
    for (std::size_t at = bytes.find("<t"); at != std::string_view::npos; at = bytes.find("<t", at + 1)) {
        if (at + TagSize > bytes.size() || bytes[at + TagSize - 1] != '>') {
            continue;
        }
        int index = 0;
        bool digits = true;
        for (std::size_t i = at + 2; i < at + TagSize - 1; ++i) {
            digits = digits && bytes[i] >= '0' && bytes[i] <= '9';
            index = (index * 10) + (bytes[i] - '0');
        }
        if (digits && index < count && !seen[static_cast<std::size_t>(index)]) {
            seen[static_cast<std::size_t>(index)] = true;
            ++distinct;
        }
    }
    return distinct;
}

std::size_t CountOccurrences(std::string_view bytes, std::string_view word) {
    std::size_t found = 0;
    for (std::size_t at = bytes.find(word); at != std::string_view::npos; at = bytes.find(word, at + word.size())) {
        ++found;
    }
    return found;
}

}  // namespace bench
