// A minute of a hundred clients sending random bytes at random sizes and
// pauses: every byte of every client comes back out of the log, in order,
// on whole lines, and the server's memory returns to where it started.
#include <sys/socket.h>

#include <thread>

#include "tests/stress/stress.h"

namespace stress {
namespace {

constexpr int Clients = 100;
constexpr int Senders = Clients + 1;  // and the warm-up
constexpr auto SoakDuration = 45s;
constexpr std::size_t LargestWrite = 8192;
// Once in its run each client writes more than a receive buffer holds, so
// every handler's buffer is filled at least once.
constexpr std::size_t BigWrite = 256 << 10;
constexpr std::size_t BudgetPerClient = 2 << 20;  // bounds the traffic whatever the timing
constexpr auto LongestShortPause = 100ms;
constexpr int LongPauseOneIn = 50;  // now and then a client goes quiet
constexpr auto LongPause = 1500ms;
// The one client that owns 'q' ends with it, alone in a write: the server
// either takes it as a quit chunk or prints it with what came before.
constexpr int QuitOwner = 'q' % Senders;
// Beside the soak, connections that come and go, so that memory kept per
// connection adds up: a few hundred bytes each is over a mebibyte.
constexpr int ChurnAddresses = 50;
constexpr auto ChurnPause = 2ms;
// Measured after a warm-up of the soak's own shape, so that the allocator's
// arenas and the cache of thread stacks have had their first growth.
constexpr long ResidentGrowthAllowedKiB = 1024;

struct SoakClient {
    std::string sent;
    std::string failure;
};

void Soak(int index, SoakClient& client, std::chrono::steady_clock::time_point end) {
    std::mt19937 random((static_cast<unsigned>(index) * 7919U) + 1U);
    const std::string values = OwnByteValues(index, Senders);
    const Fd socket = Connect(ServerPort, ClientAddress(1, index), 10s);
    if (socket.Get() == -1) {
        client.failure = "connect failed";
        return;
    }
    std::uniform_int_distribution<long> shortPause(0, LongestShortPause.count());
    std::uniform_int_distribution<int> longPause(1, LongPauseOneIn);
    std::uniform_int_distribution<long> bigWriteAfter(
        0, std::chrono::duration_cast<Duration>(SoakDuration).count() * 3 / 4);
    auto bigWriteAt = std::chrono::steady_clock::now() + Duration(bigWriteAfter(random));
    while (std::chrono::steady_clock::now() < end && client.sent.size() < BudgetPerClient) {
        std::size_t size = RandomWriteSize(random, LargestWrite);
        if (std::chrono::steady_clock::now() >= bigWriteAt) {
            size = BigWrite;
            bigWriteAt = end;
        }
        const std::string bytes = RandomBytes(random, values, size);
        if (!SendAll(socket.Get(), bytes)) {
            client.failure = "send failed after " + std::to_string(client.sent.size()) + " bytes";
            return;
        }
        client.sent += bytes;
        std::this_thread::sleep_for(longPause(random) == 1 ? LongPause : Duration(shortPause(random)));
    }
    if (index == QuitOwner) {
        std::this_thread::sleep_for(200ms);
        if (!SendAll(socket.Get(), "q")) {
            client.failure = "sending q failed";
            return;
        }
        client.sent += "q";
    }
    ShutdownWrite(socket.Get());
    if (const Ending ending = WaitForServerClose(socket.Get(), 30s); ending != Ending::Closed) {
        client.failure = "server did not close the connection";
    }
}

// As many clients at once as the soak has, each sending more than a receive
// buffer holds, from 127.0.0.1 with the last sender's bytes.
std::string WarmUp() {
    const std::vector<Fd> clients = ConnectAllAtOnce(ServerPort, Clients, 10s);
    const std::string values = OwnByteValues(Clients, Senders);
    std::string bytes;
    while (bytes.size() < BigWrite) {
        bytes += values;
    }
    bytes.resize(BigWrite);
    std::string failure;
    for (const Fd& client : clients) {
        if (!SendAll(client.Get(), bytes)) {
            failure = "warm-up send failed";
        }
        ShutdownWrite(client.Get());
    }
    for (const Fd& client : clients) {
        if (WaitForServerClose(client.Get(), 30s) != Ending::Closed) {
            failure = "warm-up connection not closed";
        }
    }
    return clients.size() == static_cast<std::size_t>(Clients) ? failure : "warm-up connect failed";
}

// Connects and closes at once, over and over, until the end; returns the
// connections made from each address.
std::map<std::string, int> Churn(std::chrono::steady_clock::time_point end, std::string& failure) {
    std::map<std::string, int> made;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const std::string from = ClientAddress(9, i % ChurnAddresses);
        if (Connect(ServerPort, from, 10s).Get() == -1) {
            failure = "churn connect failed";
            break;
        }
        ++made[from];
        std::this_thread::sleep_for(ChurnPause);
    }
    return made;
}

TEST_F(StressTest, HundredClientsForAMinuteEveryByteBackAndMemoryReturns) {
    StartServer();
    const long threadsAtStart = ThreadCount(server.Pid());
    ASSERT_EQ(WarmUp(), "");
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount(server.Pid()) == threadsAtStart; }, 10s));
    const long residentAtStart = ResidentKiB(server.Pid());

    std::vector<SoakClient> clients(Clients);
    const auto end = std::chrono::steady_clock::now() + SoakDuration;
    std::vector<std::thread> threads;
    threads.reserve(Clients);
    for (int i = 0; i < Clients; ++i) {
        threads.emplace_back(Soak, i, std::ref(clients[static_cast<std::size_t>(i)]), end);
    }
    std::string churnFailure;
    std::map<std::string, int> churned;
    std::thread churn([&] { churned = Churn(end, churnFailure); });
    long residentAtPeak = 0;
    while (std::chrono::steady_clock::now() < end) {
        residentAtPeak = std::max(residentAtPeak, ResidentKiB(server.Pid()));
        std::this_thread::sleep_for(500ms);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    churn.join();
    EXPECT_EQ(churnFailure, "");
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount(server.Pid()) == threadsAtStart; }, 10s))
        << "handler threads left: " << ThreadCount(server.Pid()) - threadsAtStart;
    const long residentAtEnd = ResidentKiB(server.Pid());
    std::size_t total = 0;
    for (const SoakClient& client : clients) {
        total += client.sent.size();
    }
    int churnedInAll = 0;
    for (const auto& [address, times] : churned) {
        churnedInAll += times;
    }
    std::printf(
        "soak: %d clients, %zu bytes, %d short connections; server resident KiB after the warm-up %ld, peak %ld, "
        "after %ld\n",
        Clients, total, churnedInAll, residentAtStart, residentAtPeak, residentAtEnd);
    if (ResidentMemoryIsTheServers) {
        EXPECT_LE(residentAtEnd, residentAtStart + ResidentGrowthAllowedKiB) << "memory did not come back";
    }

    const LogTally tally = TallyLog(StopServer());
    ExpectWellFormed(tally);
    std::vector<std::string> mixed;
    const std::vector<std::string> received = BytesBySender(tally.chunks, Senders, mixed);
    EXPECT_TRUE(mixed.empty()) << mixed.size() << " chunks empty or of more than one client";
    EXPECT_EQ(tally.sizeLines, static_cast<std::size_t>((2 * Clients) + churnedInAll));
    EXPECT_EQ(received[Clients].size(), Clients * BigWrite) << "warm-up bytes";
    EXPECT_EQ(tally.Arrivals("127.0.0.1"), Clients) << "warm-up";
    EXPECT_EQ(tally.Departures("127.0.0.1"), Clients) << "warm-up";
    for (int i = 0; i < Clients; ++i) {
        const SoakClient& client = clients[static_cast<std::size_t>(i)];
        const std::string address = ClientAddress(1, i);
        EXPECT_EQ(client.failure, "") << "client " << i;
        EXPECT_EQ(tally.Arrivals(address), 1) << address;
        EXPECT_EQ(tally.Departures(address), 1) << address;
        const std::string& got = received[static_cast<std::size_t>(i)];
        EXPECT_TRUE(got == client.sent)
            << "client " << i << " sent " << client.sent.size() << " bytes, the log holds " << got.size()
            << ", first difference at "
            << std::distance(got.begin(),
                             std::mismatch(got.begin(), got.end(), client.sent.begin(), client.sent.end()).first);
    }
    for (const auto& [address, times] : churned) {
        EXPECT_EQ(tally.Arrivals(address), times) << address;
        EXPECT_EQ(tally.Departures(address), times) << address;
    }
    EXPECT_EQ(tally.arrivals.size(), static_cast<std::size_t>(Clients) + 1 + churned.size());
}

}  // namespace
}  // namespace stress
