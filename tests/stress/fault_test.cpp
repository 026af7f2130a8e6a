// Clients that vanish, a standard output that stalls, and an end from
// outside in the middle of heavy traffic.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <utility>

#include "tests/stress/stress.h"

namespace stress {
namespace {

std::size_t FirstDifference(const std::string& a, const std::string& b) {
    return static_cast<std::size_t>(
        std::distance(a.begin(), std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first));
}

// Sends `total` bytes of the sender's own values in random writes.
bool SendRandom(int socket, std::mt19937& random, const std::string& values, std::size_t total, std::string& sent) {
    while (sent.size() < total) {
        const std::size_t size = std::min(RandomWriteSize(random, 16384), total - sent.size());
        const std::string bytes = RandomBytes(random, values, size);
        if (!SendAll(socket, bytes)) {
            return false;
        }
        sent += bytes;
    }
    return true;
}

void ResetConnection(int socket) {
    const linger abort{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// ---- clients that vanish ----------------------------------------------------------

enum class Vanish { Stays, Resets, HalfCloses };

constexpr int VanishClients = 90;
constexpr int VanishSenders = VanishClients + 1;  // and one client afterwards
constexpr std::size_t BystanderBytes = 256 << 10;

struct VanishClient {
    Vanish kind = Vanish::Stays;
    std::string sent;
    std::string failure;
};

void RunVanishClient(int index, VanishClient& client) {
    std::mt19937 random(static_cast<unsigned>(index) + 17U);
    std::this_thread::sleep_for(Duration(std::uniform_int_distribution<long>(0, 200)(random)));
    const Fd socket = Connect(ServerPort, ClientAddress(5, index), 30s);
    if (socket.Get() == -1) {
        client.failure = "connect failed";
        return;
    }
    const std::string values = OwnByteValues(index, VanishSenders);
    switch (client.kind) {
        case Vanish::Stays:
            if (!SendRandom(socket.Get(), random, values, BystanderBytes, client.sent)) {
                client.failure = "send failed";
                return;
            }
            ShutdownWrite(socket.Get());
            break;
        case Vanish::Resets: {
            // Half of them reset at once, the others with data in flight after a
            // pause in which the server takes what came first.
            if (index % 2 == 0) {
                ResetConnection(socket.Get());
                return;
            }
            std::uniform_int_distribution<std::size_t> burst(1, 128 << 10);
            if (!SendRandom(socket.Get(), random, values, burst(random), client.sent)) {
                client.failure = "send failed";
                return;
            }
            std::this_thread::sleep_for(Duration(std::uniform_int_distribution<long>(0, 100)(random)));
            if (!SendRandom(socket.Get(), random, values, client.sent.size() + burst(random), client.sent)) {
                client.failure = "send failed";
            }
            ResetConnection(socket.Get());
            return;
        }
        case Vanish::HalfCloses:
            // Stops sending but keeps listening, some after sending nothing.
            if (!SendRandom(socket.Get(), random, values,
                            std::uniform_int_distribution<std::size_t>(0, 64 << 10)(random), client.sent)) {
                client.failure = "send failed";
                return;
            }
            ShutdownWrite(socket.Get());
            break;
    }
    if (WaitForServerClose(socket.Get(), 30s) != Ending::Closed) {
        client.failure = "server did not close the connection";
    }
}

TEST_F(StressTest, ClientsThatResetOrHalfCloseEachGetTheirDepartureAndDisturbNoOne) {
    StartServer();
    const long threadsAtStart = ThreadCount(server.Pid());
    const long descriptorsAtStart = OpenDescriptorCount(server.Pid());
    std::vector<VanishClient> clients(VanishClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < VanishClients; ++i) {
        VanishClient& client = clients[static_cast<std::size_t>(i)];
        client.kind = static_cast<Vanish>(i % 3);
        threads.emplace_back(RunVanishClient, i, std::ref(client));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount(server.Pid()) == threadsAtStart; }, 10s))
        << "threads left behind: " << ThreadCount(server.Pid()) - threadsAtStart;
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount(server.Pid()) == descriptorsAtStart; }, 10s))
        << "descriptors left behind: " << OpenDescriptorCount(server.Pid()) - descriptorsAtStart;

    // The server still serves a plain client as before.
    VanishClient after;
    RunVanishClient(VanishClients, after);
    EXPECT_EQ(after.failure, "");

    const LogTally tally = TallyLog(StopServer());
    ExpectWellFormed(tally);
    std::vector<std::string> mixed;
    const std::vector<std::string> received = BytesBySender(tally.chunks, VanishSenders, mixed);
    EXPECT_TRUE(mixed.empty()) << mixed.size() << " chunks empty or of more than one client";
    clients.push_back(after);
    // A connection reset before its handler asks for the peer's address has
    // none left to show: it arrives and departs as 0.0.0.0. Only resetters
    // may be among those, each still with its two lines.
    const int unnamed = tally.Arrivals("0.0.0.0");
    EXPECT_EQ(tally.Departures("0.0.0.0"), unnamed);
    int resetsNamed = 0;
    for (int i = 0; i < VanishSenders; ++i) {
        const VanishClient& client = clients[static_cast<std::size_t>(i)];
        const std::string address = ClientAddress(5, i);
        const std::string& got = received[static_cast<std::size_t>(i)];
        EXPECT_EQ(client.failure, "") << "client " << i;
        const int arrived = tally.Arrivals(address);
        EXPECT_EQ(tally.Departures(address), arrived) << address;
        if (client.kind == Vanish::Resets) {
            EXPECT_LE(arrived, 1) << address;
            resetsNamed += arrived;
        } else {
            EXPECT_EQ(arrived, 1) << address;
        }
        if (client.kind == Vanish::Resets) {
            // A reset may drop what was still in flight, never change it.
            EXPECT_TRUE(got.size() <= client.sent.size() && client.sent.compare(0, got.size(), got) == 0)
                << "client " << i << " got " << got.size() << " of " << client.sent.size() << " bytes, differing at "
                << FirstDifference(got, client.sent);
        } else {
            EXPECT_TRUE(got == client.sent) << "client " << i << " got " << got.size() << " of " << client.sent.size()
                                            << " bytes, differing at " << FirstDifference(got, client.sent);
        }
    }
    EXPECT_EQ(resetsNamed + unnamed, VanishClients / 3) << "resetters missing from the log";
    std::printf("vanish: %d of %d resets came before the handler saw the peer's address\n", unnamed, VanishClients / 3);
}

// ---- a standard output that stalls ----------------------------------------------------

constexpr int SlowStdoutClients = 10;
constexpr int SlowStdoutSenders = SlowStdoutClients + 1;  // and one client afterwards
constexpr std::size_t SlowStdoutBytesEach = 1 << 20;
constexpr auto Stall = 3s;

// A pipe nobody reads for a while, or a terminal whose output is stopped
// (Ctrl+S) and started again (Ctrl+Q).
enum class Stalled { Pipe, Terminal };

class StalledStdoutTest : public StressTest, public testing::WithParamInterface<Stalled> {};

std::size_t PipeCapacity(int fd) { return static_cast<std::size_t>(fcntl(fd, F_GETPIPE_SZ)); }

// What a terminal shows as it came: no C0 control or DEL, and no lead byte
// of a C1 control's UTF-8 form.
std::string ShownAsIs(const std::string& values) {
    std::string kept;
    for (const char value : values) {
        const auto byte = static_cast<unsigned char>(value);
        if (byte >= 0x20 && byte != 0x7F && byte != 0xC2) {
            kept.push_back(value);
        }
    }
    return kept;
}

TEST_P(StalledStdoutTest, StdoutThatStallsForSecondsLosesNothingAndTheServerRecovers) {
    const bool onTerminal = GetParam() == Stalled::Terminal;
    Pipe pipe = MakePipe();
    Terminal terminal = MakeTerminal();
    Launch launch;
    launch.stdoutFd = onTerminal ? terminal.slave.Get() : pipe.write.Get();
    StartServer(launch);
    pipe.write.Reset();
    terminal.slave.Reset();
    const int readEnd = onTerminal ? terminal.master.Get() : pipe.read.Get();
    std::string log;
    if (onTerminal) {
        // The start-up lines show at once; then the output stops.
        log = ReadAvailable(readEnd, StartupLines.size(), 10s);
        ASSERT_TRUE(StopTerminalOutput(readEnd, true));
    }

    std::vector<std::string> sent(SlowStdoutSenders);
    std::vector<std::string> failures(SlowStdoutSenders);
    const auto converse = [&](int index) {
        std::mt19937 random(static_cast<unsigned>(index) + 99U);
        auto& failure = failures[static_cast<std::size_t>(index)];
        std::string values = OwnByteValues(index, SlowStdoutSenders);
        if (onTerminal) {
            values = ShownAsIs(values);
        }
        const Fd socket = Connect(ServerPort, ClientAddress(6, index), 60s);
        if (socket.Get() == -1 ||
            !SendRandom(socket.Get(), random, values, SlowStdoutBytesEach, sent[static_cast<std::size_t>(index)])) {
            failure = "send failed";
            return;
        }
        ShutdownWrite(socket.Get());
        if (WaitForServerClose(socket.Get(), 60s) != Ending::Closed) {
            failure = "server did not close the connection";
        }
    };
    std::vector<std::thread> clients;
    clients.reserve(SlowStdoutClients);
    for (int i = 0; i < SlowStdoutClients; ++i) {
        clients.emplace_back(converse, i);
    }

    // The pipe fills (its pages may hold a little less than its capacity);
    // behind the stopped terminal the server stops taking its clients'
    // bytes. Then nothing must come out for the whole stall.
    const bool stalled = onTerminal
                             ? WaitUntilSteady([] { return UnreadByServer(ServerPort); }, 0, 20s)
                             : WaitUntilSteady([&] { return BytesWaiting(readEnd); }, PipeCapacity(readEnd) / 2, 20s);
    EXPECT_TRUE(stalled) << "the output never stalled";
    const std::size_t waiting = BytesWaiting(readEnd);
    std::this_thread::sleep_for(Stall);
    EXPECT_EQ(BytesWaiting(readEnd), waiting) << "the server wrote while its output took nothing";

    if (onTerminal) {
        ASSERT_TRUE(StopTerminalOutput(readEnd, false));
    }
    std::thread reader([&] { log += ReadToEnd(readEnd, 120s); });
    for (auto& client : clients) {
        client.join();
    }
    converse(SlowStdoutClients);  // served as ever once the stall is over
    server.Signal(SIGTERM);
    const auto status = server.WaitFor(10s);
    reader.join();
    ASSERT_TRUE(status) << "server did not end";

    const LogTally tally = TallyLog(log);
    ExpectWellFormed(tally);
    std::vector<std::string> mixed;
    const std::vector<std::string> received = BytesBySender(tally.chunks, SlowStdoutSenders, mixed);
    EXPECT_TRUE(mixed.empty()) << mixed.size() << " chunks empty or of more than one client";
    for (int i = 0; i < SlowStdoutSenders; ++i) {
        const auto at = static_cast<std::size_t>(i);
        EXPECT_EQ(failures[at], "") << "client " << i;
        EXPECT_TRUE(received[at] == sent[at])
            << "client " << i << " got " << received[at].size() << " of " << sent[at].size() << " bytes, differing at "
            << FirstDifference(received[at], sent[at]);
        EXPECT_EQ(tally.Departures(ClientAddress(6, i)), 1) << "client " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, StalledStdoutTest, testing::Values(Stalled::Pipe, Stalled::Terminal),
                         [](const auto& info) {
                             return std::string(info.param == Stalled::Pipe ? "Pipe" : "Terminal");
                         });

// ---- ending from outside under load ---------------------------------------------------

constexpr int Loaders = 50;
constexpr auto LoadBeforeSignal = 2s;
// Lines up to 16 KiB, so that most of them are written out under the log's
// lock, with short pauses that keep the file from growing past a few tens of
// megabytes a second.
constexpr std::size_t LargestLoaderWrite = 16384;
constexpr auto LongestLoaderPause = 4ms;
constexpr std::size_t LoaderBudget = 4 << 20;  // bounds the traffic whatever the timing
constexpr auto MarkerPause = 10ms;
// The end gives the write-out a second at most; the file takes it at once,
// so its last write comes well within that. The process itself may take
// longer to go, with fifty busy threads on a loaded machine.
constexpr auto LastWriteWithin = 1500ms;
constexpr auto EndWithin = 4s;

// When the file was last written to.
std::chrono::system_clock::time_point LastModified(const std::string& path) {
    struct stat status = {};
    stat(path.c_str(), &status);
    const auto since = std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

TEST_F(StressTest, EndFromOutsideUnderLoadLeavesWholeLinesAndEverythingLoggedBefore) {
    StartServer();
    const long threadsAtStart = ThreadCount(server.Pid());
    std::atomic<bool> signalled = false;
    std::atomic<bool> stop = false;
    std::vector<std::string> sent(Loaders);
    std::vector<std::string> failures(Loaders);
    std::vector<std::thread> loaders;
    loaders.reserve(Loaders);
    for (int i = 0; i < Loaders; ++i) {
        loaders.emplace_back([&, i] {
            std::mt19937 random(static_cast<unsigned>(i) + 1234U);
            const std::string values = OwnByteValues(i, Loaders);
            const Fd socket = Connect(ServerPort, ClientAddress(7, i), 10s);
            std::string& mine = sent[static_cast<std::size_t>(i)];
            if (socket.Get() == -1) {
                failures[static_cast<std::size_t>(i)] = "connect failed";
            }
            std::uniform_int_distribution<long> pause(0, LongestLoaderPause.count());
            while (socket.Get() != -1 && !stop && mine.size() < LoaderBudget) {
                const std::string bytes = RandomBytes(random, values, RandomWriteSize(random, LargestLoaderWrite));
                if (!SendAll(socket.Get(), bytes)) {
                    if (!signalled) {
                        failures[static_cast<std::size_t>(i)] = "send failed before the signal";
                    }
                    break;
                }
                mine += bytes;
                std::this_thread::sleep_for(Duration(pause(random)));
            }
            // Connected to the end: a loader that left would log its departure.
            while (!stop) {
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    // Every loader has its handler, so its arrival is logged long before the signal.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount(server.Pid()) >= threadsAtStart + Loaders; }, 20s))
        << "not every loader was accepted";
    // Whole conversations, back to back with the load: each one that has
    // ended was logged before the signal, departure line included.
    int markersDone = 0;
    const auto loadEnds = std::chrono::steady_clock::now() + LoadBeforeSignal;
    while (std::chrono::steady_clock::now() < loadEnds) {
        const Fd marker = Connect(ServerPort, ClientAddress(8, markersDone), 10s);
        ASSERT_NE(marker.Get(), -1);
        ShutdownWrite(marker.Get());
        ASSERT_EQ(WaitForServerClose(marker.Get(), 10s), Ending::Closed) << "marker " << markersDone;
        ++markersDone;
        std::this_thread::sleep_for(MarkerPause);
    }

    const auto signalledAt = std::chrono::system_clock::now();
    const auto signalledAtSteady = std::chrono::steady_clock::now();
    signalled = true;
    server.Signal(SIGTERM);
    const auto status = server.WaitFor(10s);
    const auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - signalledAtSteady);
    stop = true;
    for (auto& loader : loaders) {
        loader.join();
    }
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_EQ(TermSignal(*status), SIGTERM);
    std::size_t total = 0;
    for (const std::string& bytes : sent) {
        total += bytes.size();
    }
    const auto lastWrite = std::chrono::duration_cast<Duration>(LastModified(dir.Path("stdout")) - signalledAt);
    std::printf("end under load: %zu bytes sent, %d markers, last write %lld ms and end %lld ms after the signal\n",
                total, markersDone, static_cast<long long>(lastWrite.count()), static_cast<long long>(took.count()));
    EXPECT_LE(lastWrite, LastWriteWithin) << "the write-out took longer than its second";
    EXPECT_LE(took, EndWithin);

    const LogTally tally = TallyLog(Stdout());
    ExpectWellFormed(tally);
    std::vector<std::string> mixed;
    const std::vector<std::string> received = BytesBySender(tally.chunks, Loaders, mixed);
    EXPECT_TRUE(mixed.empty()) << mixed.size() << " chunks empty or of more than one client";
    for (int i = 0; i < Loaders; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const std::string address = ClientAddress(7, i);
        EXPECT_EQ(failures[at], "") << "loader " << i;
        EXPECT_TRUE(sent[at].compare(0, received[at].size(), received[at]) == 0 &&
                    received[at].size() <= sent[at].size())
            << "loader " << i << " differs at " << FirstDifference(received[at], sent[at]);
        EXPECT_EQ(tally.Arrivals(address), 1) << address;
        EXPECT_EQ(tally.Departures(address), 0) << address;
    }
    for (int i = 0; i < markersDone; ++i) {
        const std::string address = ClientAddress(8, i);
        EXPECT_EQ(tally.Arrivals(address), 1) << "marker " << address;
        EXPECT_EQ(tally.Departures(address), 1) << "marker " << address;
    }
}

}  // namespace
}  // namespace stress
