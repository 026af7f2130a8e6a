// Connections by the thousand, and more clients than the server has
// descriptors for: every client served once, nothing left behind.
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "tests/stress/stress.h"

namespace stress {
namespace {

std::string Tag(const std::string& name, int index) { return name + std::to_string(index) + ";"; }

// Every chunk is one of the tags, each exactly once, and every address
// arrived and departed as often as it connected.
void ExpectEachTagOnce(const LogTally& tally, const std::set<std::string>& tags,
                       const std::map<std::string, int>& connectionsByAddress) {
    std::map<std::string, int> seen;
    for (const std::string& chunk : tally.chunks) {
        ++seen[chunk];
    }
    std::size_t wrong = 0;
    for (const auto& [chunk, times] : seen) {
        if (!tags.contains(chunk) || times != 1) {
            ADD_FAILURE() << "chunk " << testing::PrintToString(chunk.substr(0, 64)) << " seen " << times << " times";
            if (++wrong == 10) {
                break;
            }
        }
    }
    EXPECT_EQ(seen.size(), tags.size()) << "tags missing from the log";
    EXPECT_EQ(tally.arrivals, connectionsByAddress);
    EXPECT_EQ(tally.departures, connectionsByAddress);
}

constexpr int FloodThreads = 4;
constexpr int ConnectionsPerThread = 5000;
// glibc keeps freed thread stacks for reuse, up to 40 MiB of them: about
// 640 of the 64 KiB handler stacks, whose touched pages stay resident. That
// is a few MiB that does not grow with the number of connections. A leak of
// even 400 bytes per connection would pass this after twenty thousand.
constexpr long ResidentGrowthAllowedKiB = 8192;

// Each flooder opens, tags and closes connections back to back, from an
// address of its own; it does not wait for the server's side to end.
void Flood(int flooder, std::string& failure) {
    const std::string from = ClientAddress(2, flooder);
    for (int i = 0; i < ConnectionsPerThread; ++i) {
        const Fd client = Connect(ServerPort, from, 10s);
        if (client.Get() == -1 || !SendAll(client.Get(), Tag("f" + std::to_string(flooder) + "-", i))) {
            failure = "connection " + std::to_string(i) + " failed";
            return;
        }
    }
}

TEST_F(StressTest, FloodOfShortConnectionsLosesNothingAndLeavesNothingBehind) {
    StartServer();
    const long threadsAtStart = ThreadCount(server.Pid());
    const long descriptorsAtStart = OpenDescriptorCount(server.Pid());
    const long residentAtStart = ResidentKiB(server.Pid());

    std::vector<std::string> failures(FloodThreads);
    std::vector<std::thread> flooders;
    flooders.reserve(FloodThreads);
    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < FloodThreads; ++t) {
        flooders.emplace_back(Flood, t, std::ref(failures[static_cast<std::size_t>(t)]));
    }
    for (auto& flooder : flooders) {
        flooder.join();
    }
    const auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }

    // A connection whose handshake outran a full accept queue is completed
    // later by the client's retransmits: wait until none is left anywhere.
    EXPECT_TRUE(WaitUntil(OnlyListenersAndTimeWait, 60s)) << "connections still open";
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount(server.Pid()) == threadsAtStart; }, 30s))
        << "threads left behind: " << ThreadCount(server.Pid()) - threadsAtStart;
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount(server.Pid()) == descriptorsAtStart; }, 30s))
        << "descriptors left behind: " << OpenDescriptorCount(server.Pid()) - descriptorsAtStart;
    const long residentAtEnd = ResidentKiB(server.Pid());
    std::printf("flood: %d connections in %lld ms; server resident KiB before %ld, after %ld\n",
                FloodThreads * ConnectionsPerThread, static_cast<long long>(took.count()), residentAtStart,
                residentAtEnd);
    if (ResidentMemoryIsTheServers) {
        EXPECT_LE(residentAtEnd, residentAtStart + ResidentGrowthAllowedKiB) << "memory grows per connection";
    }

    std::set<std::string> tags;
    std::map<std::string, int> connections;
    for (int t = 0; t < FloodThreads; ++t) {
        for (int i = 0; i < ConnectionsPerThread; ++i) {
            tags.insert(Tag("f" + std::to_string(t) + "-", i));
        }
        connections[ClientAddress(2, t)] = ConnectionsPerThread;
    }
    const LogTally tally = TallyLog(StopServer());
    ExpectWellFormed(tally);
    ExpectEachTagOnce(tally, tags, connections);
}

// With descriptors for a dozen clients, a dozen hold them while many more
// connect and wait: the server rests instead of spinning on accept, and
// serves every one of them once the holders leave.
constexpr rlim_t DescriptorLimit = 16;  // 0-2, the listener, twelve clients
constexpr int Holders = 12;
constexpr int Waiters = 60;
// Each rest of 50 ms lets in at most as many waiters as there are
// descriptors free, so the waiters take five rests at the least.
constexpr auto AcceptRest = 50ms;
constexpr auto WaitersServedWithin = Waiters / Holders * AcceptRest + 2s;

TEST_F(StressTest, OutOfDescriptorsEveryWaitingClientIsServedOnceTheyComeBack) {
    Launch launch;
    launch.limits = {{RLIMIT_NOFILE, DescriptorLimit, DescriptorLimit}};
    StartServer(launch);
    const long threadsAtStart = ThreadCount(server.Pid());

    std::vector<Fd> holders;
    for (int i = 0; i < Holders; ++i) {
        holders.push_back(Connect(ServerPort, ClientAddress(3, i)));
        ASSERT_NE(holders.back().Get(), -1);
        ASSERT_TRUE(SendAll(holders.back().Get(), Tag("h", i)));
    }
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount(server.Pid()) == threadsAtStart + Holders; }, 10s))
        << "holders not all served";
    ASSERT_EQ(OpenDescriptorCount(server.Pid()), static_cast<long>(DescriptorLimit));

    std::vector<Fd> waiters;
    for (int i = 0; i < Waiters; ++i) {
        waiters.push_back(Connect(ServerPort, ClientAddress(4, i)));
        ASSERT_NE(waiters.back().Get(), -1) << "waiter " << i << " could not even queue";
        ASSERT_TRUE(SendAll(waiters.back().Get(), Tag("w", i)));
        ShutdownWrite(waiters.back().Get());
    }
    const long before = CpuTicks(server.Pid());
    std::this_thread::sleep_for(2s);
    const long used = CpuTicks(server.Pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "accept loop spun while out of descriptors";
    EXPECT_EQ(ThreadCount(server.Pid()), threadsAtStart + Holders) << "a waiter was served without a descriptor";

    // Half the holders leave first, then the rest: the server goes in and
    // out of exhaustion as the waiters take the freed descriptors in turn.
    const auto released = std::chrono::steady_clock::now();
    for (int i = 0; i < Holders; ++i) {
        ShutdownWrite(holders[static_cast<std::size_t>(i)].Get());
        if (i == (Holders / 2) - 1) {
            std::this_thread::sleep_for(200ms);
        }
    }
    for (int i = 0; i < Holders; ++i) {
        EXPECT_EQ(WaitForServerClose(holders[static_cast<std::size_t>(i)].Get(), 30s), Ending::Closed)
            << "holder " << i;
    }
    for (int i = 0; i < Waiters; ++i) {
        EXPECT_EQ(WaitForServerClose(waiters[static_cast<std::size_t>(i)].Get(), 30s), Ending::Closed)
            << "waiter " << i;
    }
    const auto served = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - released);
    std::printf("out of descriptors: %d waiters served %lld ms after the holders began to leave\n", Waiters,
                static_cast<long long>(served.count()));
    EXPECT_LE(served, WaitersServedWithin) << "the waiting clients were served late";

    std::set<std::string> tags;
    std::map<std::string, int> connections;
    for (int i = 0; i < Holders; ++i) {
        tags.insert(Tag("h", i));
        connections[ClientAddress(3, i)] = 1;
    }
    for (int i = 0; i < Waiters; ++i) {
        tags.insert(Tag("w", i));
        connections[ClientAddress(4, i)] = 1;
    }
    const LogTally tally = TallyLog(StopServer());
    ExpectWellFormed(tally);
    ExpectEachTagOnce(tally, tags, connections);
}

}  // namespace
}  // namespace stress
