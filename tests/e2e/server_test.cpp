// The real server binary, each test in a network namespace of its own with
// port 33 private to it; clients connect over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "tests/support/harness.h"

namespace {

using namespace harness;
using namespace std::string_literals;

constexpr std::string_view ReceivedPrefix = "Received from cleint: ";

std::string StartupLinesUpTo(int count) {
    std::string lines;
    std::string_view rest = StartupLines;
    for (int i = 0; i < count; ++i) {
        const std::size_t end = rest.find("\r\n") + 2;
        lines += rest.substr(0, end);
        rest.remove_prefix(end);
    }
    return lines;
}

class ServerTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string failure = EnterPrivateNetwork();
        ASSERT_EQ(failure, "") << "cannot make a private network namespace";
    }

    // Starts the server with stdout on a file (or the launch's own target)
    // and waits until it listens.
    void StartServer(Launch launch = {}) {
        if (launch.argv.empty()) {
            launch.argv = ServerCommand();
        }
        if (launch.stdoutFd == -1) {
            stdoutFile = CreateFile(dir.Path("stdout"));
            launch.stdoutFd = stdoutFile.Get();
        }
        stderrFile = CreateFile(dir.Path("stderr"));
        launch.stderrFd = stderrFile.Get();
        const std::string failure = StartListening(launch, server);
        ASSERT_EQ(failure, "");
    }

    // Starts the server with stdout on a pseudo-terminal, where every line
    // shows at once, and reads its start-up lines.
    void StartServerOnTerminal(Launch launch = {}) {
        terminal = MakeTerminal();
        launch.stdoutFd = terminal.slave.Get();
        StartServer(launch);
        terminal.slave.Reset();
        ASSERT_EQ(Shown(StartupLines), StartupLines);
    }

    // What the terminal shows next: `size` bytes, or less after 10 s.
    std::string Shown(std::size_t size) const { return ReadAvailable(terminal.master.Get(), size, 10s); }
    // Whether the terminal shows `expected` next, within 10 s: `expected`
    // when it does (on a Windows console, as its screen).
    std::string Shown(std::string_view expected) const { return ReadShown(terminal.master.Get(), expected, 10s); }

    // Ends the server from outside and returns what it wrote to its file.
    std::string StopServer(int signal = EndSignal()) {
        server.Signal(signal);
        const auto status = server.WaitFor(10s);
        EXPECT_TRUE(status) << "server did not end";
        if (status) {
            EXPECT_TRUE(EndedFromOutside(*status, signal)) << "wait status " << *status;
        }
        return Stdout();
    }

    std::string Stdout() const { return ReadFile(dir.Path("stdout")); }
    std::string Stderr() const { return ReadFile(dir.Path("stderr")); }

    TempDir dir;
    Fd stdoutFile;
    Fd stderrFile;
    Terminal terminal;
    Process server;
};

// A client that sends its writes, half-closes, and waits for the server
// to close in turn, which it does only after its departure line.
void Converse(const std::vector<std::string>& writes, const std::string& from = {}) {
    Fd client = Connect(ServerPort, from);
    ASSERT_NE(client.Get(), -1) << "connect failed";
    for (const auto& bytes : writes) {
        ASSERT_TRUE(SendAll(client.Get(), bytes));
    }
    ShutdownWrite(client.Get());
    ASSERT_EQ(WaitForServerClose(client.Get(), 30s), Ending::Closed);
}

// The log of one client after the start-up lines: its chunks, checked to
// be framed exactly as the server frames them. Only for payloads with no
// CR LF of their own.
struct ClientLog {
    std::string accepted;
    std::string sizeLine;
    std::vector<std::string> chunks;
    std::string departed;
};

ClientLog ParseOneClient(const std::string& log) {
    ClientLog parsed;
    EXPECT_EQ(log.substr(0, StartupLines.size()), StartupLines);
    std::vector<std::string> lines = SplitLines(std::string_view(log).substr(StartupLines.size()));
    EXPECT_GE(lines.size(), 4U);
    if (lines.size() < 4) {
        return parsed;
    }
    EXPECT_EQ(lines.back(), "");
    parsed.accepted = lines[0];
    parsed.sizeLine = lines[1];
    parsed.departed = lines[lines.size() - 2];
    for (std::size_t i = 2; i + 2 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, ReceivedPrefix.size()), ReceivedPrefix) << "line " << i;
        parsed.chunks.push_back(lines[i].substr(ReceivedPrefix.size()));
    }
    return parsed;
}

std::string Joined(const std::vector<std::string>& chunks) {
    std::string all;
    for (const auto& chunk : chunks) {
        all += chunk;
    }
    return all;
}

// ---- start-up ---------------------------------------------------------------

// On a file the 126 bytes of start-up lines wait in the 128-byte buffer
// while the server listens, and are written out when it is ended.
TEST_F(ServerTest, StartupLinesWaitInTheBufferOnAFile) {
    ASSERT_EQ(StartupLines.size(), 126U);
    StartServer();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Stdout(), "");
    EXPECT_EQ(StopServer(), StartupLines);
    EXPECT_EQ(Stderr(), "");
}

TEST_F(ServerTest, StartupLinesShowAtOnceOnATerminal) { StartServerOnTerminal(); }

TEST_F(ServerTest, ArgumentsChangeNothing) {
    Launch launch;
    launch.argv = ServerCommand();
    for (const char* word : {"-p", "80", "--help", "x"}) {
        launch.argv.emplace_back(word);
    }
    StartServer(launch);
    Converse({"hello"});
    EXPECT_EQ(StopServer(), std::string(StartupLines) + ClientLines("127.0.0.1", {"hello"}));
}

TEST_F(ServerTest, SecondCopyFailsAtBindWithLinesOneToFour) {
    StartServer();
    TempDir other;
    Fd out = CreateFile(other.Path("stdout"));
    Launch second;
    second.argv = ServerCommand();
    second.stdoutFd = out.Get();
    Process copy = Start(second);
    const auto status = copy.WaitFor(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(ExitCode(*status), 1);
    EXPECT_EQ(ReadFile(other.Path("stdout")), StartupLinesUpTo(4));
    EXPECT_TRUE(server.Running());
}

// ---- conversations -----------------------------------------------------------

TEST_F(ServerTest, ClientThatConnectsAndClosesGetsThreeLines) {
    StartServer();
    Converse({});
    EXPECT_EQ(StopServer(), std::string(StartupLines) + ClientLines("127.0.0.1", {}));
}

TEST_F(ServerTest, QuitChunkIsPrintedAndTheServerCloses) {
    StartServer();
    Fd client = Connect(ServerPort);
    ASSERT_TRUE(SendAll(client.Get(), "q"));
    EXPECT_EQ(WaitForServerClose(client.Get(), 10s), Ending::Closed);
    EXPECT_EQ(StopServer(), std::string(StartupLines) + ClientLines("127.0.0.1", {"q"}));
}

TEST_F(ServerTest, QuitWithLineEndKeepsTheClientConnected) {
    StartServer();
    Fd client = Connect(ServerPort);
    ASSERT_TRUE(SendAll(client.Get(), "q\r\n"));
    EXPECT_EQ(WaitForServerClose(client.Get(), 500ms), Ending::Timeout);
    ASSERT_TRUE(SendAll(client.Get(), "q"));
    EXPECT_EQ(WaitForServerClose(client.Get(), 10s), Ending::Closed);
    EXPECT_EQ(StopServer(), std::string(StartupLines) + ClientLines("127.0.0.1", {"q\r\n", "q"}));
}

TEST_F(ServerTest, EveryByteValueIsPrintedRaw) {
    StartServer();
    const std::string payload = EveryByteValue() + "\0\0end"s;
    Converse({payload});
    const ClientLog log = ParseOneClient(StopServer());
    EXPECT_EQ(Joined(log.chunks), payload);
}

TEST_F(ServerTest, MultiMegabytePayloadReassemblesExactly) {
    StartServer();
    const std::string payload = PayloadWithoutCR(8 << 20, 7);
    std::vector<std::string> writes;
    for (std::size_t at = 0; at < payload.size(); at += 65536) {
        writes.push_back(payload.substr(at, 65536));
    }
    Converse(writes);
    const ClientLog log = ParseOneClient(StopServer());
    EXPECT_EQ(log.accepted, "Client accepted, remote address [127.0.0.1].");
    EXPECT_EQ(log.sizeLine, ReceiveSizeLine());
    EXPECT_EQ(log.departed, "Client disconnected, remote address [127.0.0.1].");
    const std::size_t limit = std::stoul(ReceiveSizeLine().substr(21));
    for (const auto& chunk : log.chunks) {
        ASSERT_LE(chunk.size(), limit);
    }
    EXPECT_TRUE(Joined(log.chunks) == payload) << "payload differs";
}

// Twenty clients at once, each from an address of its own and sending only
// its own letter: every line whole, every byte of every client there.
TEST_F(ServerTest, TwentyClientsAtOnceAreEachServedWhole) {
    constexpr int Clients = 20;
    constexpr std::size_t BytesEach = std::size_t{256} * 1024;
    StartServer();
    std::vector<std::thread> clients;
    clients.reserve(Clients);
    for (int i = 0; i < Clients; ++i) {
        clients.emplace_back([i] {
            std::vector<std::string> writes;
            for (std::size_t sent = 0, size = 1; sent < BytesEach; sent += size, size = size * 7 % 9001 + 1) {
                writes.emplace_back(std::min(size, BytesEach - sent), static_cast<char>('A' + i));
            }
            Converse(writes, "127.0.0." + std::to_string(10 + i));
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    const std::string log = StopServer();
    ASSERT_EQ(log.substr(0, StartupLines.size()), StartupLines);
    std::map<std::string, int> arrivals;
    std::map<std::string, int> departures;
    std::map<char, std::size_t> bytes;
    std::vector<std::string> lines = SplitLines(std::string_view(log).substr(StartupLines.size()));
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    const std::string sizeLine = ReceiveSizeLine();
    for (const std::string& line : lines) {
        if (line.starts_with(ReceivedPrefix)) {
            const std::string chunk = line.substr(ReceivedPrefix.size());
            ASSERT_FALSE(chunk.empty());
            ASSERT_EQ(chunk.find_first_not_of(chunk[0]), std::string::npos) << "mixed line";
            bytes[chunk[0]] += chunk.size();
        } else if (line.starts_with("Client accepted, remote address [")) {
            ++arrivals[line.substr(33)];
        } else if (line.starts_with("Client disconnected, remote address [")) {
            ++departures[line.substr(37)];
        } else {
            ASSERT_EQ(line, sizeLine);
        }
    }
    for (int i = 0; i < Clients; ++i) {
        const std::string address = "127.0.0." + std::to_string(10 + i) + "].";
        EXPECT_EQ(arrivals[address], 1) << address;
        EXPECT_EQ(departures[address], 1) << address;
        EXPECT_EQ(bytes[static_cast<char>('A' + i)], BytesEach) << "client " << i;
    }
    EXPECT_EQ(arrivals.size(), static_cast<std::size_t>(Clients));
}

// A burst of simultaneous connects, each sending a tag: every one is
// served, none reset, however short the platform's default queue.
TEST_F(ServerTest, BurstOfConnectsIsServedWithNoneLostOrReset) {
    constexpr int Clients = 300;
    StartServer();
    std::vector<Fd> sockets = ConnectAllAtOnce(ServerPort, Clients, 20s);
    ASSERT_EQ(sockets.size(), static_cast<std::size_t>(Clients));
    for (int i = 0; i < Clients; ++i) {
        const int fd = sockets[static_cast<std::size_t>(i)].Get();
        ASSERT_TRUE(SendAll(fd, "tag-" + std::to_string(i) + ";")) << "client " << i;
        ShutdownWrite(fd);
    }
    std::map<Ending, int> endings;
    for (const Fd& client : sockets) {
        ++endings[WaitForServerClose(client.Get(), 30s)];
    }
    EXPECT_EQ(endings[Ending::Closed], Clients);
    EXPECT_EQ(endings[Ending::Reset], 0);
    const std::string log = StopServer();
    for (int i = 0; i < Clients; ++i) {
        EXPECT_NE(log.find("Received from cleint: tag-" + std::to_string(i) + ";\r\n"), std::string::npos) << i;
    }
}

// The accept queue is the largest the system grants, even where the
// administrator raised the system's limit above the header's SOMAXCONN.
TEST_F(ServerTest, ListenQueueIsTheLargestTheSystemGrants) {
    constexpr int Raised = 10000;
    static_assert(Raised > SOMAXCONN);
    if (!SetNetworkSysctl("net/core/somaxconn", std::to_string(Raised))) {
        GTEST_SKIP() << "net.core.somaxconn cannot be set in this namespace";
    }
    StartServer();
    EXPECT_EQ(ListenQueueLimit(ServerPort), Raised);
}

// ---- standard output failures -------------------------------------------------

struct StdoutFailure {
    const char* name;
    const char* report;
    const char* windowsCall;
};

class StdoutFailureTest : public ServerTest, public testing::WithParamInterface<StdoutFailure> {};

TEST_P(StdoutFailureTest, EndsWithStatusOneAndAReportOnStandardError) {
    const std::string name = GetParam().name;
    Pipe pipe = MakePipe();
    Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    Fd err = CreateFile(dir.Path("stderr"));
    Launch launch;
    launch.argv = ServerCommand();
    launch.stderrFd = err.Get();
    if (name == "StdoutClosed") {
        launch.stdoutFd = Closed;
    } else if (name == "DeviceFull") {
        launch.stdoutFd = full.Get();
    } else {
        pipe.read.Reset();
        launch.stdoutFd = pipe.write.Get();
    }
    server = Start(launch);
    pipe.write.Reset();
    // Wine hands a closed descriptor to a Windows program as a handle that
    // fails only when written to, where Windows would give no handle at all.
    if (name == "BrokenPipe" || (name == "StdoutClosed" && TargetIsWindows())) {
        // The start-up lines fit the buffer; a client's lines push it over.
        ASSERT_TRUE(WaitForListening(ServerPort, ListenWait));
        Fd client = Connect(ServerPort);
        SendAll(client.Get(), std::string(200, 'x'));
    }
    const auto status = server.WaitFor(20s);
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_EQ(TermSignal(*status), 0) << "died of a signal";
    EXPECT_EQ(ExitCode(*status), 1);
    EXPECT_TRUE(IsWriteFailureReport(Stderr(), GetParam().report, GetParam().windowsCall)) << Stderr();
}

INSTANTIATE_TEST_SUITE_P(Outputs, StdoutFailureTest,
                         testing::Values(StdoutFailure{"StdoutClosed", "fstat: Bad file descriptor",
                                                       "GetStdHandle|GetFileType|WriteFile"},
                                         StdoutFailure{"DeviceFull", "write: No space left on device", "WriteFile"},
                                         StdoutFailure{"BrokenPipe", "write: Broken pipe", "WriteFile"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- terminal safety ------------------------------------------------------------

TEST_F(ServerTest, ClientControlBytesAreShownVisiblyOnATerminal) {
    StartServerOnTerminal();
    Converse({"\x1b]0;owned\x07\x1b[2J\x1b[31mred\xc2\x9b caf\xc3\xa9\t\x7f"});
    const std::string expected = "Client accepted, remote address [127.0.0.1].\r\n" + ReceiveSizeLine() +
                                 "\r\n"
                                 "Received from cleint: ^[]0;owned^G^[[2J^[[31mred<U+009B> caf\xc3\xa9\t^?\r\n"
                                 "Client disconnected, remote address [127.0.0.1].\r\n";
    EXPECT_EQ(Shown(expected), expected);
}

// ---- ending from outside ------------------------------------------------------------

class EndSignalTest : public ServerTest, public testing::WithParamInterface<int> {};

TEST_P(EndSignalTest, WritesOutTheBufferThenEndsAsTheSignalWould) {
    if (TargetIsWindows() && GetParam() != SIGINT) {
        GTEST_SKIP() << "no console event: Wine ends the process at once, as TerminateProcess would";
    }
    StartServer();
    Converse({"hello"});
    EXPECT_EQ(StopServer(GetParam()), std::string(StartupLines) + ClientLines("127.0.0.1", {"hello"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(strsignal(info.param)).substr(0, 4); });

// A writer blocked on a pipe nobody reads must not keep the process alive.
TEST_F(ServerTest, EndingDoesNotHangOnAFullPipe) {
    Pipe pipe = MakePipe();
    Launch launch;
    launch.stdoutFd = pipe.write.Get();
    StartServer(launch);
    pipe.write.Reset();
    Fd client = Connect(ServerPort);
    std::thread flood([socket = client.Get()] { SendAll(socket, std::string(4 << 20, 'x')); });
    // Full: well past the start-up lines and no longer growing.
    std::size_t waiting = 0;
    int steady = 0;
    for (int poll = 0; poll < 2000 && steady < 30; ++poll) {
        std::this_thread::sleep_for(10ms);
        const std::size_t now = BytesWaiting(pipe.read.Get());
        steady = now == waiting && now > 32768 ? steady + 1 : 0;
        waiting = now;
    }
    ASSERT_EQ(steady, 30) << "the pipe never filled";
    server.Signal(EndSignal());
    const auto status = server.WaitFor(5s);
    // Shut down, not closed, while the sender may still be in send on it.
    shutdown(client.Get(), SHUT_RDWR);
    flood.join();
    ASSERT_TRUE(status) << "server hung on its full pipe";
    EXPECT_TRUE(EndedFromOutside(*status, EndSignal())) << "wait status " << *status;
}

// ---- resources ---------------------------------------------------------------------

// With descriptors for only two clients, a third waits without the accept
// loop spinning, and is served as soon as a descriptor comes back.
TEST_F(ServerTest, OutOfDescriptorsTheServerWaitsWithoutSpinning) {
    if (TargetIsWindows()) {
        GTEST_SKIP() << "Windows has no descriptor limit to lower; under Wine one would bind Wine's own "
                        "processes, and the wineserver, not the program, holds the sockets";
    }
    Launch launch;
    launch.limits = {{RLIMIT_NOFILE, 6, 6}};  // 0-2, the listener, two clients
    StartServerOnTerminal(launch);

    const std::string sizeLine = ReceiveSizeLine() + "\r\n";
    const auto arrival = [](const std::string& address) {
        return "Client accepted, remote address [" + address + "].\r\n";
    };
    Fd first = Connect(ServerPort, "127.0.0.2");
    Fd second = Connect(ServerPort, "127.0.0.3");
    const std::string two = Shown(2 * (arrival("127.0.0.2").size() + sizeLine.size()));
    EXPECT_NE(two.find(arrival("127.0.0.2")), std::string::npos);
    EXPECT_NE(two.find(arrival("127.0.0.3")), std::string::npos);

    Fd third = Connect(ServerPort, "127.0.0.4");
    ASSERT_NE(third.Get(), -1);
    const long before = CpuTicks(server.Pid());
    std::this_thread::sleep_for(1s);
    const long used = CpuTicks(server.Pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "accept loop spun while out of descriptors";
    EXPECT_EQ(BytesWaiting(terminal.master.Get()), 0U) << "third client served too early";

    first.Reset();
    ASSERT_TRUE(SendAll(third.Get(), "late"));
    const std::string expected = "Client disconnected, remote address [127.0.0.2].\r\n" + arrival("127.0.0.4") +
                                 sizeLine + "Received from cleint: late\r\n";
    EXPECT_EQ(Shown(expected), expected);
}

// A copy of the server that an unprivileged user may run, for the tests
// that need limits root would ignore.
std::string UnprivilegedCopy(const TempDir& dir) {
    std::string copy = dir.Path("tcpsink");
    std::filesystem::copy_file(ServerCommand().front(), copy);
    chmod(copy.c_str(), 0755);
    return copy;
}

// When no handler thread can be started, the client is closed at once
// rather than left connected to nobody, and the server keeps accepting.
TEST_F(ServerTest, ClientIsClosedWhenNoHandlerThreadCanStart) {
    if (geteuid() != 0 || std::getenv("TCPSINK_SERVER_CMD") != nullptr) {
        GTEST_SKIP() << "needs root and the native binary to run the server as an unprivileged user";
    }
    ASSERT_TRUE(SetNetworkSysctl("net/ipv4/ip_unprivileged_port_start", "0"));
    chmod(dir.Path("").c_str(), 0755);
    Launch launch;
    launch.argv = {UnprivilegedCopy(dir)};
    launch.limits = {{RLIMIT_NPROC, 1, 1}};
    launch.runAs = 65534;
    StartServer(launch);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd client = Connect(ServerPort);
        ASSERT_NE(client.Get(), -1);
        EXPECT_EQ(WaitForServerClose(client.Get(), 10s), Ending::Closed) << "attempt " << attempt;
    }
    EXPECT_TRUE(server.Running());
}

// A receive buffer too large to allocate ends that connection as a receive
// error would, and the server lives on.
TEST_F(ServerTest, ReceiveBufferThatCannotBeAllocatedEndsOnlyThatConnection) {
#if defined(TCPSINK_TEST_SANITIZED)
    GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer's shadow memory";
#endif
    if (std::getenv("TCPSINK_SERVER_CMD") != nullptr) {
        GTEST_SKIP() << "address-space limits apply to the native binary only";
    }
    ASSERT_TRUE(SetNetworkSysctl("net/ipv4/tcp_rmem", "4096 1073741824 1073741824"));
    Launch launch;
    launch.limits = {{RLIMIT_AS, rlim_t{512} << 20, rlim_t{512} << 20}};
    StartServer(launch);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd client = Connect(ServerPort);
        ASSERT_NE(client.Get(), -1);
        EXPECT_EQ(WaitForServerClose(client.Get(), 10s), Ending::Closed) << "attempt " << attempt;
    }
    const std::string one =
        "Client accepted, remote address [127.0.0.1].\r\nReceive buffer size [1073741824]\r\n"
        "Client disconnected, remote address [127.0.0.1].\r\n";
    EXPECT_EQ(StopServer(), std::string(StartupLines) + one + one);
}

}  // namespace
