// The real server binary, each test in a network namespace of its own with
// port 33 private to it; clients connect over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "tests/support/harness.h"

namespace {

using namespace harness;
using namespace std::string_literals;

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

    // The server writes to standard error only to report a failed write:
    // anything there fails a case that does not look at it itself.
    void TearDown() override {
        server.Kill();
        if (!stderrIsTheCases) {
            EXPECT_EQ(Stderr(), "") << "the server wrote to standard error";
        }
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
    std::string Stderr() const { return OwnStandardError(ReadFile(dir.Path("stderr"))); }

    TempDir dir;
    Fd stdoutFile;
    Fd stderrFile;
    bool stderrIsTheCases = false;
    Terminal terminal;
    Process server;
};

// A client that sends its writes, half-closes, and waits for the server
// to close in turn, which it does only after its departure line.
void Converse(const std::vector<std::string>& writes, const std::string& from = {}) {
    const Fd client = Connect(ServerPort, from);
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

// Clients that each send a chunk of these many bytes again and again, back
// to back, until they are stopped or the server goes: handler threads that
// keep the log's lock in demand.
class SendingClients {
public:
    SendingClients(int count, std::size_t chunkSize) {
        for (int client = 0; client < count; ++client) {
            threads_.emplace_back([this, client, chunkSize] { SendUntilStopped(client, chunkSize); });
        }
    }
    SendingClients(const SendingClients&) = delete;
    SendingClients& operator=(const SendingClients&) = delete;
    ~SendingClients() {
        stop_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    // Whether they have sent this many bytes together within the timeout.
    bool HaveSent(std::size_t bytes, Duration timeout) const {
        return WaitUntil([&] { return sent_ >= bytes; }, timeout);
    }

private:
    void SendUntilStopped(int client, std::size_t chunkSize) {
        const Fd socket = Connect(ServerPort);
        const std::string chunk = PayloadWithoutCR(chunkSize, static_cast<unsigned>(client));
        while (!stop_ && socket.Get() != -1 && SendAll(socket.Get(), chunk)) {
            sent_ += chunk.size();
        }
    }

    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> sent_ = 0;
    std::vector<std::thread> threads_;
};

// ---- start-up ---------------------------------------------------------------

// On a file the 126 bytes of start-up lines wait in the 128-byte buffer
// while the server listens, and are written out when it is ended.
TEST_F(ServerTest, StartupLinesWaitInTheBufferOnAFile) {
    ASSERT_EQ(StartupLines.size(), 126U);
    StartServer();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Stdout(), "");
    EXPECT_EQ(StopServer(), StartupLines);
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
    const TempDir other;
    const Fd out = CreateFile(other.Path("stdout"));
    const Fd err = CreateFile(other.Path("stderr"));
    Launch second;
    second.argv = ServerCommand();
    second.stdoutFd = out.Get();
    second.stderrFd = err.Get();
    Process copy = Start(second);
    const auto status = copy.WaitFor(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
    EXPECT_EQ(ReadFile(other.Path("stdout")), StartupLinesUpTo(4));
    EXPECT_EQ(OwnStandardError(ReadFile(other.Path("stderr"))), "") << "a failed start is reported by its lines alone";
    EXPECT_TRUE(server.Running());
}

// The same failed start with standard output a pipe whose reader has gone:
// its lines wait in the buffer until the end, and that last write-out
// fails; it is reported as any failed write is, and the status stays 1.
TEST_F(ServerTest, SecondCopyWhoseLinesCannotBeWrittenReportsTheWrite) {
    StartServer();
    RefusingStdout output("BrokenPipe");
    const TempDir other;
    const Fd err = CreateFile(other.Path("stderr"));
    Launch second;
    second.argv = ServerCommand();
    second.stdoutFd = output.ChildEnd();
    second.stderrFd = err.Get();
    Process copy = Start(second);
    output.CloseChildEnd();
    const auto status = copy.WaitFor(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
    const std::string report = OwnStandardError(ReadFile(other.Path("stderr")));
    EXPECT_TRUE(IsWriteFailureReport(report, "write: Broken pipe", "WriteFile")) << report;
    EXPECT_TRUE(server.Running());
}

// IPv4 only: a client of [::1] is refused, so that tools that try
// localhost as ::1 first fall back to 127.0.0.1 at once.
TEST_F(ServerTest, ClientOfIPv6LoopbackIsRefused) {
    StartServer();
    const int error = ConnectOverIPv6Loopback(ServerPort);
    if (error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == ENETUNREACH) {
        GTEST_SKIP() << "no IPv6 loopback here: " << std::strerror(error);
    }
    EXPECT_EQ(error, ECONNREFUSED) << (error == 0 ? "connected" : std::strerror(error));
    Converse({"hello"});
    EXPECT_EQ(StopServer(), std::string(StartupLines) + ClientLines("127.0.0.1", {"hello"}));
}

// After the server closed connections (one on "q", one by being ended with
// the client still connected) those linger on port 33, in TIME_WAIT among
// others; a restarted server must still bind at once.
TEST_F(ServerTest, RestartBindsAtOnceWhileClosedConnectionsLinger) {
    StartServerOnTerminal();
    Fd quitter = Connect(ServerPort);
    ASSERT_TRUE(SendAll(quitter.Get(), "q"));
    ASSERT_EQ(WaitForServerClose(quitter.Get(), 10s), Ending::Closed);
    Fd holder = Connect(ServerPort, "127.0.0.2");
    ASSERT_TRUE(SendAll(holder.Get(), "held"));
    const std::string served = ClientLines("127.0.0.1", {"q"}) + "Client accepted, remote address [127.0.0.2].\r\n" +
                               ReceiveSizeLine() + "\r\nReceived from cleint: held\r\n";
    ASSERT_EQ(Shown(served), served);
    server.Signal(EndSignal());
    ASSERT_TRUE(server.WaitFor(10s)) << "server did not end";
    ASSERT_EQ(WaitForServerClose(holder.Get(), 10s), Ending::Closed);
    quitter.Reset();
    holder.Reset();

    StartServer();
    Converse({"after"});
    EXPECT_EQ(StopServer(), std::string(StartupLines) + ClientLines("127.0.0.1", {"after"}));
}

// ---- conversations -----------------------------------------------------------

TEST_F(ServerTest, ClientThatConnectsAndClosesGetsThreeLines) {
    StartServer();
    Converse({});
    EXPECT_EQ(StopServer(), std::string(StartupLines) + ClientLines("127.0.0.1", {}));
}

TEST_F(ServerTest, QuitChunkIsPrintedAndTheServerCloses) {
    StartServer();
    const Fd client = Connect(ServerPort);
    ASSERT_TRUE(SendAll(client.Get(), "q"));
    EXPECT_EQ(WaitForServerClose(client.Get(), 10s), Ending::Closed);
    EXPECT_EQ(StopServer(), std::string(StartupLines) + ClientLines("127.0.0.1", {"q"}));
}

TEST_F(ServerTest, QuitWithLineEndKeepsTheClientConnected) {
    StartServer();
    const Fd client = Connect(ServerPort);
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

// A byte sent as urgent data (telnet's interrupt and synch send their mark
// so) is one of the client's bytes like any other: logged in its place.
TEST_F(ServerTest, UrgentByteIsLoggedInItsPlace) {
    StartServer();
    const Fd client = Connect(ServerPort);
    ASSERT_NE(client.Get(), -1) << "connect failed";
    ASSERT_TRUE(SendAll(client.Get(), "abc"));
    ASSERT_EQ(send(client.Get(), "X", 1, MSG_OOB), 1) << std::strerror(errno);
    ASSERT_TRUE(SendAll(client.Get(), "def"));
    ShutdownWrite(client.Get());
    ASSERT_EQ(WaitForServerClose(client.Get(), 30s), Ending::Closed);
    EXPECT_EQ(Joined(ParseOneClient(StopServer()).chunks), "abcXdef");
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
            for (std::size_t sent = 0, size = 1; sent < BytesEach; sent += size, size = (size * 7 % 9001) + 1) {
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
        } else if (line.starts_with(AcceptedPrefix)) {
            ++arrivals[line.substr(AcceptedPrefix.size())];
        } else if (line.starts_with(DepartedPrefix)) {
            ++departures[line.substr(DepartedPrefix.size())];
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

// How soon after an end from outside a server whose writer is stuck ends:
// the write-out's deadline of about a second, and a margin.
constexpr auto EndOnStalledOutputWithin = 3s;

// Fills a pipe with 'f' bytes until it takes no more, leaving its blocking
// mode as it was; returns how many it took, 0 when it never filled.
std::size_t FillPipe(int writeEnd) {
    const int flags = fcntl(writeEnd, F_GETFL);
    if (flags == -1 || fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return 0;
    }
    const std::string filler(4096, 'f');  // a pipe takes a page whole or not at all
    std::size_t filled = 0;
    for (int tries = 0; tries < 1024 && write(writeEnd, filler.data(), filler.size()) > 0; ++tries) {
        filled += filler.size();
    }
    const bool full = errno == EAGAIN;
    return fcntl(writeEnd, F_SETFL, flags) == 0 && full ? filled : 0;
}

class StdoutFailureTest : public ServerTest, public testing::WithParamInterface<FailedWrite> {};

TEST_P(StdoutFailureTest, EndsWithStatusOneAndAReportOnStandardError) {
    const std::string name = GetParam().name;
    if (TargetIsWindows() && GetParam().notOnWindows != nullptr) {
        GTEST_SKIP() << GetParam().notOnWindows;
    }
    stderrIsTheCases = true;
    RefusingStdout output(name);
    const Fd err = CreateFile(dir.Path("stderr"));
    Launch launch;
    launch.argv = ServerCommand();
    launch.stdoutFd = output.ChildEnd();
    launch.limits = output.Limits();
    launch.stderrFd = err.Get();
    server = Start(launch);
    output.CloseChildEnd();
    // Wine hands a closed descriptor to a Windows program as a handle that
    // fails only when written to, where Windows would give no handle at all.
    if (GetParam().buffered || (name == "StdoutClosed" && TargetIsWindows())) {
        // The start-up lines fit the buffer; a client's lines push it over.
        ASSERT_TRUE(WaitForListening(ServerPort, ListenWait));
        const Fd client = Connect(ServerPort);
        SendAll(client.Get(), std::string(200, 'x'));
    }
    const auto status = server.WaitFor(20s);
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
    EXPECT_TRUE(IsWriteFailureReport(Stderr(), GetParam().report, GetParam().windowsCall)) << Stderr();
}

INSTANTIATE_TEST_SUITE_P(Outputs, StdoutFailureTest, testing::ValuesIn(FailedWrites()),
                         [](const auto& info) { return std::string(info.param.name); });

// Ended from outside with the start-up lines still held, the server's one
// write is the final write-out, and it fails: the report still goes to
// standard error, and the server still ends as the signal would.
class FailedWriteOutAtTheEndTest : public ServerTest, public testing::WithParamInterface<FailedWrite> {};

TEST_P(FailedWriteOutAtTheEndTest, IsReportedAndTheServerEndsAsTheSignalWould) {
    if (TargetIsWindows() && GetParam().notOnWindows != nullptr) {
        GTEST_SKIP() << GetParam().notOnWindows;
    }
    stderrIsTheCases = true;
    RefusingStdout output(GetParam().name);
    Launch launch;
    launch.stdoutFd = output.ChildEnd();
    launch.limits = output.Limits();
    StartServer(launch);
    output.CloseChildEnd();
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(server.Running()) << "a write failed before the end";
    server.Signal(EndSignal());
    const auto status = server.WaitFor(10s);
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_TRUE(EndedFromOutside(*status, EndSignal())) << "wait status " << *status;
    EXPECT_TRUE(IsWriteFailureReport(Stderr(), GetParam().report, GetParam().windowsCall)) << Stderr();
}

// Starts the server with standard output on a pipe whose reader is gone
// and standard error on the pipe's write end, which only the server keeps.
Process StartWithStdoutGoneAndStderrOn(Pipe& err) {
    RefusingStdout output("BrokenPipe");
    Launch launch;
    launch.argv = ServerCommand();
    launch.stdoutFd = output.ChildEnd();
    launch.stderrFd = err.write.Get();
    Process server = Start(launch);
    output.CloseChildEnd();
    err.write.Reset();
    return server;
}

// That report is bound by the write-out's own deadline: a standard error
// that takes nothing (a full pipe nobody reads) does not hold the end.
TEST_F(ServerTest, ReportOfAFailedWriteOutThatCannotBeWrittenDoesNotHoldTheEnd) {
    stderrIsTheCases = true;
    Pipe err = MakePipe();
    ASSERT_NE(FillPipe(err.write.Get()), 0U) << "the pipe never filled";
    server = StartWithStdoutGoneAndStderrOn(err);
    ASSERT_TRUE(WaitForListening(ServerPort, ListenWait));
    server.Signal(EndSignal());
    const auto status = server.WaitFor(EndOnStalledOutputWithin);
    ASSERT_TRUE(status) << "server hung on its report";
    EXPECT_TRUE(EndedFromOutside(*status, EndSignal())) << "wait status " << *status;
}

std::vector<FailedWrite> RefusedOnlyOnceTheBufferIsWritten() {
    std::vector<FailedWrite> cases = FailedWrites();
    std::erase_if(cases, [](const FailedWrite& refusal) { return !refusal.buffered; });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Outputs, FailedWriteOutAtTheEndTest, testing::ValuesIn(RefusedOnlyOnceTheBufferIsWritten()),
                         [](const auto& info) { return std::string(info.param.name); });

// One failed write, one report: the write that fails closes the log, so
// the writers that come after it, waiting for the lock, neither write nor
// report again. Here sixteen clients keep the log busy with lines longer
// than its buffer, so that every line is a write of its own, when the
// standard output pipe's reader goes. One end may come before any other
// writer got the lock, so several are tried.
constexpr int ReaderGoneWriters = 16;
constexpr std::size_t ReaderGoneLine = 1000;
constexpr int ReaderGoneEnds = 10;

TEST_F(ServerTest, ReaderGoneWhileManyWriteGivesOneReport) {
    stderrIsTheCases = true;
    for (int end = 0; end < ReaderGoneEnds; ++end) {
        Pipe pipe = MakePipe();
        Launch launch;
        launch.stdoutFd = pipe.write.Get();
        StartServer(launch);
        pipe.write.Reset();
        std::atomic<bool> reading = true;
        std::thread reader([&] {
            while (reading) {
                ReadAvailable(pipe.read.Get(), 1 << 16, 10ms);
            }
        });
        const SendingClients clients(ReaderGoneWriters, ReaderGoneLine);
        const bool sent = clients.HaveSent(std::size_t{1} << 20, 20s);
        reading = false;
        reader.join();
        pipe.read.Reset();
        const auto status = server.WaitFor(20s);
        ASSERT_TRUE(sent) << "the clients could not send";
        ASSERT_TRUE(status) << "server did not end";
        EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
        ASSERT_TRUE(IsWriteFailureReport(Stderr(), "write: Broken pipe", "WriteFile"))
            << "end " << end << ": " << Stderr();
    }
}

// This process's environment with these variables added.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    environment.insert(environment.end(), added.begin(), added.end());
    return environment;
}

// A write fails most often when the process is short of everything, memory
// included (at its address-space or its cgroup's limit); a supervisor may
// start it short of a standard input. Short of either, a failed write is
// still reported on standard error, and the server still ends as it would
// have: with status 1 on a client's lines, as SIGTERM ends a process on the
// write-out at the end. Memory runs out at a chosen moment
// (tests/shim/no_memory.cpp, preloaded).
struct ShortOfCase {
    const char* name;
    // TCPSINK_NO_MEMORY_AFTER: the call after which nothing is allocated; null: memory to spare.
    const char* noMemoryAfter;
    bool stdinClosed;
    bool endFromOutside;
};

// The preloaded libraries (tests/shim), not built where a sanitizer is.
#ifdef TCPSINK_NO_MEMORY_SHIM_PATH
constexpr const char* NoMemoryShim = TCPSINK_NO_MEMORY_SHIM_PATH;
constexpr const char* FailingAcceptShim = TCPSINK_FAILING_ACCEPT_SHIM_PATH;
#else
constexpr const char* NoMemoryShim = nullptr;
constexpr const char* FailingAcceptShim = nullptr;
#endif

// Why the server cannot be run short of memory here; null where it can.
const char* WhyNoMemoryCannotBeMade() {
    if (NoMemoryShim == nullptr) {
        return "a sanitizer's allocator takes the calls before a preloaded library could refuse them";
    }
    // Another build's server (Windows, or another architecture's, natively
    // or under qemu-user) cannot load this build's library.
    if (std::getenv("TCPSINK_SERVER_CMD") != nullptr) {
        return "the preloaded library is built for the native binary";
    }
    return nullptr;
}

// This process's environment with the library preloaded and these of its
// settings.
std::vector<std::string> EnvironmentShortOfMemory(const std::vector<std::string>& settings) {
    std::vector<std::string> added = {"LD_PRELOAD="s + NoMemoryShim};
    added.insert(added.end(), settings.begin(), settings.end());
    return EnvironmentWith(added);
}

class ShortOfTest : public ServerTest, public testing::WithParamInterface<ShortOfCase> {};

TEST_P(ShortOfTest, FailedWriteIsStillReportedAndTheServerEndsAsItWould) {
    if (GetParam().noMemoryAfter != nullptr) {
        if (const char* why = WhyNoMemoryCannotBeMade()) {
            GTEST_SKIP() << why;
        }
    }
    stderrIsTheCases = true;
    RefusingStdout output("BrokenPipe");
    Launch launch;
    launch.stdoutFd = output.ChildEnd();
    if (GetParam().stdinClosed) {
        launch.stdinFd = Closed;
    }
    if (GetParam().noMemoryAfter != nullptr) {
        launch.environment = EnvironmentShortOfMemory({"TCPSINK_NO_MEMORY_AFTER="s + GetParam().noMemoryAfter});
    }
    StartServer(launch);
    output.CloseChildEnd();
    if (GetParam().endFromOutside) {
        server.Signal(EndSignal());
    } else {
        const Fd client = Connect(ServerPort);
        SendAll(client.Get(), std::string(200, 'x'));  // the start-up lines and these fill a block
    }
    const auto status = server.WaitFor(20s);
    ASSERT_TRUE(status) << "server did not end";
    if (GetParam().endFromOutside) {
        EXPECT_TRUE(EndedFromOutside(*status, EndSignal())) << StatusText(*status);
    } else {
        EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
    }
    EXPECT_TRUE(IsWriteFailureReport(Stderr(), "write: Broken pipe", "WriteFile")) << Stderr();
}

// No memory once the client's handler thread has started (the end's two
// threads come first), or once the server listens, its start-up lines held
// in the buffer. No standard input: what stands in for it must not be put
// over the standard error the server was given too.
INSTANTIATE_TEST_SUITE_P(Starts, ShortOfTest,
                         testing::Values(ShortOfCase{"NoMemoryForClientLines", "pthread_create:3", false, false},
                                         ShortOfCase{"NoMemoryForTheWriteOutAtTheEnd", "listen:1", false, true},
                                         ShortOfCase{"NoStdin", nullptr, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With every allocation refused from the very start, the start-up needs no
// memory: the server listens and shows its five start-up lines, or, if
// something it cannot do without fails, ends with status 1; it never
// aborts. On a terminal, since without memory the end's threads may not
// start, and without them an end from outside loses the buffer.
TEST_F(ServerTest, NoMemoryFromTheStartListensOrEndsWithStatusOne) {
    if (const char* why = WhyNoMemoryCannotBeMade()) {
        GTEST_SKIP() << why;
    }
    terminal = MakeTerminal();
    stderrFile = CreateFile(dir.Path("stderr"));
    Launch launch;
    launch.argv = ServerCommand();
    launch.stdoutFd = terminal.slave.Get();
    launch.stderrFd = stderrFile.Get();
    launch.environment = EnvironmentShortOfMemory({"TCPSINK_NO_MEMORY_AFTER=listen:0"});
    server = Start(launch);
    terminal.slave.Reset();
    ASSERT_TRUE(WaitUntil([&] { return WaitForListening(ServerPort, 0ms) || !server.Running(); }, ListenWait))
        << "neither listened nor ended";
    if (const auto status = server.WaitFor(0ms)) {
        EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
        return;
    }
    EXPECT_EQ(Shown(StartupLines), StartupLines);
    server.Signal(SIGTERM);
    const auto status = server.WaitFor(10s);
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_TRUE(EndedFromOutside(*status, SIGTERM)) << StatusText(*status);
}

// With standard input and standard error closed at start, a client's socket
// could take descriptor 2; the report of a failed write must still never
// reach a client. Wine's loader puts its own wineserver connection on a
// closed descriptor 2, so a Windows program's report goes there, and the
// wineserver may end it for the bytes it did not expect (by their length):
// for Windows only the clients are checked.
TEST_F(ServerTest, FailedWriteReportNeverReachesAClient) {
    RefusingStdout output("BrokenPipe");
    Launch launch;
    launch.argv = ServerCommand();
    launch.stdinFd = Closed;
    launch.stdoutFd = output.ChildEnd();
    launch.stderrFd = Closed;
    server = Start(launch);
    output.CloseChildEnd();
    ASSERT_TRUE(WaitForListening(ServerPort, ListenWait));
    // The first client's arrival line fills the first block, so the server
    // may end before the later clients connect: only the first must.
    std::vector<Fd> clients;
    clients.push_back(Connect(ServerPort));
    ASSERT_NE(clients.front().Get(), -1);
    SendAll(clients.front().Get(), std::string(200, 'x'));
    for (int i = 0; i < 2; ++i) {
        if (Fd client = Connect(ServerPort); client.Get() != -1) {
            clients.push_back(std::move(client));
        }
    }
    const auto status = server.WaitFor(20s);
    ASSERT_TRUE(status) << "server did not end";
    if (!TargetIsWindows()) {
        EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
    }
    for (const Fd& client : clients) {
        EXPECT_NE(WaitForServerClose(client.Get(), 10s), Ending::Data) << "a client was sent the report";
    }
}

// Started with standard input and standard error closed and a soft
// descriptor limit of 1 (the hard one higher), the server must raise the
// limit before it opens what stands in for them: /dev/null could not be had
// for descriptor 2, the listening socket would take it, and a failed
// write's report would go into the socket. A standard error it was given
// still takes the report.
class LowSoftDescriptorLimitTest : public ServerTest, public testing::WithParamInterface<bool> {};

TEST_P(LowSoftDescriptorLimitTest, StandardErrorIsNeverTheListener) {
#ifdef TCPSINK_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime opens files of its own before the program runs, and under this limit "
                    "spins there";
#endif
    if (TargetIsWindows()) {
        GTEST_SKIP() << "Windows has no descriptor limit to set";
    }
    const bool stderrGiven = GetParam();
    stderrIsTheCases = true;
    stderrFile = CreateFile(dir.Path("stderr"));
    RefusingStdout output("BrokenPipe");
    Launch launch;
    launch.argv = ServerCommand();
    launch.stdinFd = Closed;
    launch.stdoutFd = output.ChildEnd();
    launch.stderrFd = stderrGiven ? stderrFile.Get() : Closed;
    launch.limits = {{RLIMIT_NOFILE, 1, 64}};
    server = Start(launch);
    output.CloseChildEnd();
    ASSERT_TRUE(WaitUntil([&] { return WaitForListening(ServerPort, 0ms) || !server.Running(); }, ListenWait));
    ASSERT_TRUE(server.Running()) << "ended before it listened";
    EXPECT_EQ(DescriptorTarget(server.Pid(), 0), "/dev/null");
    EXPECT_EQ(DescriptorTarget(server.Pid(), 2), stderrGiven ? dir.Path("stderr") : "/dev/null");

    const Fd client = Connect(ServerPort);
    ASSERT_NE(client.Get(), -1);
    SendAll(client.Get(), std::string(200, 'x'));  // the start-up lines and these fill a block
    const auto status = server.WaitFor(20s);
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
    EXPECT_NE(WaitForServerClose(client.Get(), 10s), Ending::Data) << "the client was sent the report";
    if (stderrGiven) {
        EXPECT_TRUE(IsWriteFailureReport(Stderr(), "write: Broken pipe", "WriteFile")) << Stderr();
    }
}

INSTANTIATE_TEST_SUITE_P(Stderr, LowSoftDescriptorLimitTest, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Given" : "Closed"); });

// With standard output and standard error both closed at start, the
// /dev/null that stands in for standard error first lands on descriptor 1
// and must be moved to 2: left on 1, it would take the whole log without a
// word, where a closed standard output must end the server.
TEST_F(ServerTest, StdoutAndStderrBothClosedEndWithStatusOne) {
    if (TargetIsWindows()) {
        GTEST_SKIP() << "Wine's loader takes descriptors 1 and 2 when they are closed (its current folder, its "
                        "wineserver socket), so the Windows program is handed those, not closed streams";
    }
    Launch launch;
    launch.argv = ServerCommand();
    launch.stdoutFd = Closed;
    launch.stderrFd = Closed;
    server = Start(launch);
    const auto status = server.WaitFor(20s);
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
}

// Standard error may be left non-blocking too (2>&1 onto the log's own
// non-blocking pipe), and full while its reader lags: the report of a
// failed write then waits for room, as the log does, instead of being lost.
TEST_F(ServerTest, ReportWaitsForRoomOnANonBlockingStandardError) {
    stderrIsTheCases = true;
    Pipe err = MakePipe();
    ASSERT_EQ(fcntl(err.write.Get(), F_SETFL, fcntl(err.write.Get(), F_GETFL) | O_NONBLOCK), 0);
    const std::size_t filled = FillPipe(err.write.Get());
    ASSERT_NE(filled, 0U) << "the pipe never filled";
    server = StartWithStdoutGoneAndStderrOn(err);
    ASSERT_TRUE(WaitForListening(ServerPort, ListenWait));
    const Fd client = Connect(ServerPort);
    SendAll(client.Get(), std::string(200, 'x'));
    EXPECT_FALSE(server.WaitFor(1s)) << "ended without waiting to write its report";
    std::string report = OwnStandardError(ReadToEnd(err.read.Get(), 20s));
    const auto status = server.WaitFor(10s);
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
    ASSERT_GE(report.size(), filled);
    EXPECT_EQ(report.substr(0, filled), std::string(filled, 'f'));
    report.erase(0, filled);
    EXPECT_TRUE(IsWriteFailureReport(report, "write: Broken pipe", "WriteFile")) << report;
}

// A parent may hand over a pipe with O_NONBLOCK set. While its reader lags,
// the server waits for room instead of failing the write, and loses,
// reorders or adds nothing.
TEST_F(ServerTest, NonBlockingStdoutWaitsForItsReaderAndLosesNothing) {
    Pipe pipe = MakePipe();
    ASSERT_EQ(fcntl(pipe.write.Get(), F_SETFL, fcntl(pipe.write.Get(), F_GETFL) | O_NONBLOCK), 0);
    Launch launch;
    launch.stdoutFd = pipe.write.Get();
    StartServer(launch);
    pipe.write.Reset();
    std::string log;
    std::thread reader([&log, fd = pipe.read.Get()] {
        std::this_thread::sleep_for(2s);  // lags while the pipe fills
        log = ReadToEnd(fd, 60s);
    });
    const std::string payload = PayloadWithoutCR(std::size_t{6} << 20, 3);
    Converse({payload});
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(Stderr(), "");
    server.Signal(EndSignal());
    const auto status = server.WaitFor(10s);
    reader.join();
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_TRUE(EndedFromOutside(*status, EndSignal())) << "wait status " << *status;
    const ClientLog parsed = ParseOneClient(log);
    EXPECT_EQ(parsed.accepted, "Client accepted, remote address [127.0.0.1].");
    EXPECT_EQ(parsed.departed, "Client disconnected, remote address [127.0.0.1].");
    EXPECT_TRUE(Joined(parsed.chunks) == payload) << "the chunks do not join up to what the client sent";
    EXPECT_EQ(Stderr(), "");
}

// On Windows a pipe whose write end is set to PIPE_NOWAIT answers a write it
// has no room for with success and nothing written (or part of it). The
// server is started on such a pipe of 4096 bytes that is not read, and a
// client sends 40 writes of 8000 bytes, until the server stops taking them.
class NoWaitPipeTest : public ServerTest {
protected:
    static constexpr int Writes = 40;
    static constexpr std::size_t WriteBytes = 8000;

    void SetUp() override {
        ServerTest::SetUp();
        if (!TargetIsWindows()) {
            GTEST_SKIP() << "PIPE_NOWAIT is Windows's; NonBlockingStdoutWaitsForItsReaderAndLosesNothing is its "
                            "POSIX form";
        }
        Launch launch;
        launch.argv = ProgramCommand("TCPSINK_NOWAIT_PIPE_CMD", "");
        launch.argv.push_back(WindowsPathOf(ServerCommand().back()));
        launch.stdinFd = drain.read.Get();
        StartServer(launch);
        drain.read.Reset();
        client = Connect(ServerPort);
        ASSERT_NE(client.Get(), -1) << "connect failed";
        sender = std::thread([this] {
            for (std::size_t at = 0; at < payload.size(); at += WriteBytes) {
                SendAll(client.Get(), std::string_view(payload).substr(at, WriteBytes));
            }
            sent = true;
        });
        // Counted while the connection is open: the client half-closes only later.
        ASSERT_TRUE(WaitUntilSteady([] { return UnreadByServer(ServerPort); }, 0, 30s))
            << "the server never stopped taking the client's bytes";
        ASSERT_TRUE(WaitForListening(ServerPort, 0ms)) << "the server ended while the pipe was full";
    }

    void TearDown() override {
        if (sender.joinable()) {
            // Shut down, not closed, while the sender may still be in send on it.
            shutdown(client.Get(), SHUT_RDWR);
            sender.join();
        }
        ServerTest::TearDown();
    }

    // From now on the helper copies whatever comes through the pipe.
    void StartDraining() const { WriteAll(drain.write.Get(), "d"); }

    Pipe drain = MakePipe();  // a byte here, or its end, and the pipe is read from then on
    const std::string payload = PayloadWithoutCR(Writes * WriteBytes, 5);
    Fd client;
    std::atomic<bool> sent = false;
    std::thread sender;
};

constexpr int CtrlCEvent = 0;  // CTRL_C_EVENT

// While the reader lags, the server waits instead of failing the write,
// offering less after each answer of nothing, since a pipe with less room
// than a write may take none of it; once the reader drains the pipe every
// byte arrives, in order, and the server serves on.
TEST_F(NoWaitPipeTest, IsWaitedOnAndLosesNothing) {
    StartDraining();
    ASSERT_TRUE(WaitUntil([this] { return sent.load(); }, 30s)) << "the client could not send its bytes";
    ShutdownWrite(client.Get());
    ASSERT_EQ(WaitForServerClose(client.Get(), 60s), Ending::Closed);
    Converse({"after"});
    ASSERT_EQ(SendConsoleEvent(CtrlCEvent), "") << "Ctrl+C was not delivered";
    const auto status = server.WaitFor(20s);
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_TRUE(EndedFromOutside(*status, SIGINT)) << "wait status " << *status;
    const std::string log = Stdout();
    const std::string after = ClientLines("127.0.0.1", {"after"});
    ASSERT_TRUE(log.ends_with(after)) << "the second client's lines are not the log's last";
    const ClientLog parsed = ParseOneClient(log.substr(0, log.size() - after.size()));
    EXPECT_EQ(parsed.accepted, "Client accepted, remote address [127.0.0.1].");
    EXPECT_EQ(parsed.departed, "Client disconnected, remote address [127.0.0.1].");
    EXPECT_TRUE(Joined(parsed.chunks) == payload) << "the chunks do not join up to what the client sent";
}

// A writer waiting there for a reader that never comes does not hold the
// end from outside past its deadline.
TEST_F(NoWaitPipeTest, NobodyReadingDoesNotHoldCtrlCPastItsDeadline) {
    ASSERT_EQ(SendConsoleEvent(CtrlCEvent), "") << "Ctrl+C was not delivered";
    EXPECT_TRUE(WaitUntil([] { return !WaitForListening(ServerPort, 0ms); }, EndOnStalledOutputWithin))
        << "the server still listens after Ctrl+C";
    drain.write.Reset();  // the helper may end too, once the pipe is drained
    const auto status = server.WaitFor(20s);
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_TRUE(EndedFromOutside(*status, SIGINT)) << "wait status " << *status;
}

// ---- terminal safety ------------------------------------------------------------

struct TerminalCase {
    const char* name;
    std::string sent;
    std::string shown;
};

class TerminalTest : public ServerTest, public testing::WithParamInterface<TerminalCase> {};

// What a client sends, as the operator's terminal shows it: controls in a
// visible form, text as it came.
TEST_P(TerminalTest, ShowsClientBytesSafely) {
    if (TargetIsWindows() && std::string_view(GetParam().name) == "TextAsItCame") {
        GTEST_SKIP()
            << "a Windows console shows the bytes in its own code page, not as UTF-8 "
               "(\"caf\xc3\xa9\" as \"caf\xe2\x94\x9c\xe2\x8c\x90\"): the program leaves the code page as it finds it";
    }
    StartServerOnTerminal();
    Converse({GetParam().sent});
    const std::string expected = ArrivalLine("127.0.0.1") + ReceiveSizeLine() + "\r\n" + std::string(ReceivedPrefix) +
                                 GetParam().shown + "\r\n" + DepartureLine("127.0.0.1");
    EXPECT_EQ(Shown(expected), expected);
}

INSTANTIATE_TEST_SUITE_P(
    ClientBytes, TerminalTest,
    testing::Values(
        TerminalCase{"ControlsVisibly", "\x1b]0;owned\x07\x1b[2J\x1b[31mred\xc2\x9b\t\x7f",
                     "^[]0;owned^G^[[2J^[[31mred<U+009B>\t^?"},
        TerminalCase{
            "TextAsItCame",
            "caf\xc3\xa9, na\xc3\xafve, \xce\xb5\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac \xe2\x82\xac",
            "caf\xc3\xa9, na\xc3\xafve, \xce\xb5\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac "
            "\xe2\x82\xac"}),
    [](const auto& info) { return std::string(info.param.name); });

// On a terminal a chunk of control bytes is shown two to four times its
// size. With the address space nearly used up, forming that in memory would
// fail and take the server down; it is shown whole, piece by piece, and the
// server goes on serving with nothing on standard error.
TEST_F(ServerTest, LargeChunkOfControlsIsShownWholeWithNoMemoryToSpare) {
#ifdef TCPSINK_TEST_SANITIZED
    GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer's shadow memory";
#endif
    if (TargetIsWindows()) {
        GTEST_SKIP() << "address-space limits apply to the native binary only";
    }
    constexpr std::size_t ReceiveSize = std::size_t{16} << 20;
    ASSERT_TRUE(SetNetworkSysctl("net/ipv4/tcp_rmem", "4096 16777216 16777216"));
    StartServerOnTerminal();
    // Room for one connection's thread and receive buffer, and 4 MiB more.
    const rlim_t room = (static_cast<rlim_t>(AddressSpaceKiB(server.Pid())) << 10) + ReceiveSize + (4 << 20);
    const rlimit limit{room, room};
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_AS, &limit, nullptr), 0);

    const std::string controls(std::size_t{8} << 20, '\x01');
    Fd client = Connect(ServerPort);
    std::atomic<bool> sent = false;
    std::thread sender([&] {
        SendAll(client.Get(), controls);
        ShutdownWrite(client.Get());
        sent = true;
    });
    // The terminal is not read yet: the handler waits on it while the bytes
    // pile up in the socket, to arrive later as one large chunk.
    WaitUntil([&] { return sent.load(); }, 2s);
    const std::string departure = "Client disconnected, remote address [127.0.0.1].\r\n";
    const std::string shown = ReadUntilEndsWith(terminal.master.Get(), departure, 60s);
    sender.join();

    const std::string arrival = "Client accepted, remote address [127.0.0.1].\r\nReceive buffer size [16777216]\r\n";
    ASSERT_TRUE(shown.starts_with(arrival) && shown.ends_with(departure)) << shown.size() << " bytes shown";
    std::vector<std::string> lines =
        SplitLines(std::string_view(shown).substr(arrival.size(), shown.size() - arrival.size() - departure.size()));
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    std::string body;
    for (const std::string& line : lines) {
        ASSERT_TRUE(line.starts_with(ReceivedPrefix));
        body.append(line, ReceivedPrefix.size());
    }
    std::string expected;
    expected.reserve(2 * controls.size());
    for (std::size_t i = 0; i < controls.size(); ++i) {
        expected += "^A";
    }
    EXPECT_TRUE(body == expected) << "shown " << body.size() << " bytes of the chunks' " << expected.size();
    EXPECT_GT(lines.size(), 0U);

    Converse({"hello"});
    const std::string next = ClientLines("127.0.0.1", {"hello"});
    EXPECT_EQ(Shown(next), next);
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(Stderr(), "");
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

// The end waits for the write-out only as long as it takes: with the log on
// a file that is at once, not the whole deadline of about a second. One
// end may be caught in a pause of a loaded machine, so several are timed
// together, each signal alike.
constexpr int PromptEnds = 6;
constexpr auto PromptEndsWithin = PromptEnds * 600ms;

TEST_F(ServerTest, EndFromOutsideComesOnceTheWriteOutIsDone) {
    // Wine ends a Windows program at once on SIGTERM and SIGHUP, seeing no event.
    const std::vector<int> signals = TargetIsWindows() ? std::vector{SIGINT} : std::vector{SIGINT, SIGTERM, SIGHUP};
    std::chrono::steady_clock::duration took{};
    for (int end = 0; end < PromptEnds; ++end) {
        StartServer();
        const int signal = signals[static_cast<std::size_t>(end) % signals.size()];
        const auto signalled = std::chrono::steady_clock::now();
        server.Signal(signal);
        const auto status = server.WaitFor(10s);
        took += std::chrono::steady_clock::now() - signalled;
        ASSERT_TRUE(status) << "server did not end";
        EXPECT_TRUE(EndedFromOutside(*status, signal)) << "wait status " << *status;
    }
    const auto tookMs = std::chrono::duration_cast<Duration>(took);
    EXPECT_LT(tookMs, PromptEndsWithin) << PromptEnds << " ends took " << tookMs.count() << " ms";
    std::printf("%d ends took %lld ms\n", PromptEnds, static_cast<long long>(tookMs.count()));
}

// An end from outside while handler threads compete for the log's lock: a
// writer that takes the lock after the end began hands it on to the end's
// write-out, so the end comes once the line being written is out, not at
// its deadline of a second, and the log ends on a whole line. On a file the
// lock is rarely in demand; here eight clients send at once and standard
// output is a pipe, read as it fills. Several ends are tried, since one may
// come while no writer waits.
constexpr int CompetingWriters = 8;
constexpr std::size_t CompetingLine = 200;
constexpr int ContendedEnds = 5;
constexpr auto ContendedEndWithin = 500ms;

TEST_F(ServerTest, EndWhileWritersCompeteForTheLogComesAtOnceOnAWholeLine) {
    Duration slowest{};
    for (int end = 0; end < ContendedEnds; ++end) {
        Pipe pipe = MakePipe();
        Launch launch;
        launch.stdoutFd = pipe.write.Get();
        StartServer(launch);
        pipe.write.Reset();
        std::string log;
        std::thread reader([&] { log = ReadToEnd(pipe.read.Get(), 20s); });
        bool sent = false;
        std::optional<int> status;
        Duration took{};
        {
            const SendingClients clients(CompetingWriters, CompetingLine);
            sent = clients.HaveSent(std::size_t{1} << 20, 20s);
            const auto signalled = std::chrono::steady_clock::now();
            server.Signal(EndSignal());
            status = server.WaitFor(10s);
            took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - signalled);
        }
        reader.join();
        ASSERT_TRUE(sent) << "the clients could not send";
        ASSERT_TRUE(status) << "server did not end";
        EXPECT_TRUE(EndedFromOutside(*status, EndSignal())) << StatusText(*status);
        EXPECT_LT(took, ContendedEndWithin) << "end " << end << " came " << took.count() << " ms after the signal";
        slowest = std::max(slowest, took);
        EXPECT_TRUE(log.starts_with(StartupLines) && log.ends_with("\r\n"))
            << "end " << end << ": the log of " << log.size() << " bytes does not end on a whole line";
    }
    std::printf("the slowest of %d ends came %lld ms after its signal\n", ContendedEnds,
                static_cast<long long>(slowest.count()));
}

// A writer that was already waiting for the log's lock when the end began,
// and takes it after, writes nothing: the log ends on the line that held
// the lock. Here the first client's arrival line holds it, stuck on a pipe
// filled before the server started, while the second client's arrival line
// waits for it; the end is taken (its watcher has left sigwait, and its
// write-out waits for the lock too) before the pipe is read. The lock then
// goes to the second client's line, which waited longest, or to the first
// client's next line: each must hand it on.
TEST_F(ServerTest, LineWaitingForTheLockWhenTheEndBeganIsNotWritten) {
    if (TargetIsWindows() || std::getenv("TCPSINK_SERVER_CMD") != nullptr) {
        GTEST_SKIP() << "watches the native server's threads in /proc";
    }
    Pipe pipe = MakePipe();
    const std::size_t filled = FillPipe(pipe.write.Get());
    ASSERT_NE(filled, 0U) << "the pipe never filled";
    Launch launch;
    launch.stdoutFd = pipe.write.Get();
    StartServer(launch);
    pipe.write.Reset();
    const pid_t pid = server.Pid();
    const Fd first = Connect(ServerPort);
    ASSERT_TRUE(WaitUntil([&] { return ThreadsInSystemCall(pid, SYS_writev) == 1 && AllThreadsAsleep(pid); }, 10s))
        << "the first client's arrival line never got stuck on the full pipe";
    const long threads = ThreadCount(pid);
    const Fd second = Connect(ServerPort);
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount(pid) > threads && AllThreadsAsleep(pid); }, 10s))
        << "the second client's handler never waited for the lock";
    server.Signal(SIGTERM);
    ASSERT_TRUE(
        WaitUntil([&] { return ThreadsInSystemCall(pid, SYS_rt_sigtimedwait) == 0 && AllThreadsAsleep(pid); }, 10s))
        << "the end signal was never taken";
    const std::string log = ReadToEnd(pipe.read.Get(), 10s);
    const auto status = server.WaitFor(10s);
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_TRUE(EndedFromOutside(*status, SIGTERM)) << StatusText(*status);
    const std::string expected = std::string(filled, 'f') + std::string(StartupLines) + ArrivalLine("127.0.0.1");
    EXPECT_TRUE(log == expected) << "the log after the filler: " << log.substr(std::min(log.size(), filled), 400);
}

// Windows's console control events. Ctrl+C, Ctrl+Break, closing the console
// and shutdown write out the buffer and end the server as the system's own
// handler would; a logoff, which reaches only a process run as a service
// and says that some user logged off, leaves it serving.
struct ConsoleEvent {
    const char* name;
    int event;
    bool ends;
};

class ConsoleEventTest : public ServerTest, public testing::WithParamInterface<ConsoleEvent> {};

TEST_P(ConsoleEventTest, EndsTheServerAfterWritingOutOrLetsItServeOn) {
    if (!TargetIsWindows()) {
        GTEST_SKIP() << "console control events are Windows's";
    }
    StartServer();
    Converse({"hello"});
    ASSERT_EQ(SendConsoleEvent(GetParam().event), "") << "the event was not delivered";
    const std::string hello = std::string(StartupLines) + ClientLines("127.0.0.1", {"hello"});
    if (GetParam().ends) {
        const auto status = server.WaitFor(10s);
        ASSERT_TRUE(status) << "server did not end";
        EXPECT_TRUE(EndedFromOutside(*status, SIGINT)) << "wait status " << *status;
        EXPECT_EQ(Stdout(), hello);
    } else {
        EXPECT_FALSE(server.WaitFor(1s)) << "ended by the event";
        Converse({"after"});
        EXPECT_EQ(StopServer(), hello + ClientLines("127.0.0.1", {"after"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleEventTest,
                         testing::Values(ConsoleEvent{"CtrlC", 0, true}, ConsoleEvent{"CtrlBreak", 1, true},
                                         ConsoleEvent{"Close", 2, true}, ConsoleEvent{"Logoff", 5, false},
                                         ConsoleEvent{"Shutdown", 6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started with an end signal set to "ignore" (nohup ignores SIGHUP, a shell
// ignores SIGINT for a job it starts in the background), the server keeps
// ignoring it and goes on serving; another end signal still ends it after
// writing out the buffer.
class IgnoredEndSignalTest : public ServerTest, public testing::WithParamInterface<int> {};

TEST_P(IgnoredEndSignalTest, StaysIgnoredAndTheServerGoesOnServing) {
    if (TargetIsWindows()) {
        GTEST_SKIP() << "Windows keeps an inherited ignore of Ctrl+C itself, calling no handler; a Windows program "
                        "inherits no signal actions, and under Wine, Wine's own handler takes SIGINT";
    }
    Launch launch;
    launch.ignoredSignals = {GetParam()};
    StartServer(launch);
    Converse({"before"});
    server.Signal(GetParam());
    EXPECT_FALSE(server.WaitFor(500ms)) << "ended by a signal it was started to ignore";
    Converse({"after"});
    const int other = GetParam() == SIGTERM ? SIGINT : SIGTERM;
    EXPECT_EQ(StopServer(other),
              std::string(StartupLines) + ClientLines("127.0.0.1", {"before"}) + ClientLines("127.0.0.1", {"after"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredEndSignalTest, testing::Values(SIGHUP, SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(strsignal(info.param)).substr(0, 4); });

// End signals that arrive together, before the server has taken any of
// them, cannot be told apart by when they came: SIGTERM decides, then
// SIGINT, then SIGHUP, whatever their order. Sent back to back in that
// order, the first sent decides whether or not the server took it before
// the next came. In the other order they are sent while the server is
// stopped, so that all are waiting at once when it goes on. Each case is
// tried several times: back to back, the server may or may not take the
// first before the next comes.
struct TogetherCase {
    const char* name;
    std::vector<int> sent;
    bool whileStopped;
    int decides;
};

class EndSignalsTogetherTest : public ServerTest, public testing::WithParamInterface<TogetherCase> {};

constexpr int TogetherTries = 5;

TEST_P(EndSignalsTogetherTest, EndAsTheSignalOfHighestPrecedence) {
    if (TargetIsWindows()) {
        GTEST_SKIP() << "no console event: Wine ends the process at once on SIGTERM and SIGHUP";
    }
    for (int attempt = 0; attempt < TogetherTries; ++attempt) {
        StartServer();
        if (GetParam().whileStopped) {
            ASSERT_TRUE(server.StopAll(10s)) << "the server did not stop";
        }
        for (const int signal : GetParam().sent) {
            server.Signal(signal);
        }
        if (GetParam().whileStopped) {
            server.Signal(SIGCONT);
        }
        const auto status = server.WaitFor(10s);
        ASSERT_TRUE(status) << "server did not end";
        ASSERT_TRUE(EndedFromOutside(*status, GetParam().decides)) << StatusText(*status) << ", try " << attempt + 1;
        EXPECT_EQ(Stdout(), StartupLines);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignalsTogetherTest,
                         testing::Values(TogetherCase{"TermThenHup", {SIGTERM, SIGHUP}, false, SIGTERM},
                                         TogetherCase{"TermThenInt", {SIGTERM, SIGINT}, false, SIGTERM},
                                         TogetherCase{"IntThenHup", {SIGINT, SIGHUP}, false, SIGINT},
                                         TogetherCase{"HupThenTermWhileStopped", {SIGHUP, SIGTERM}, true, SIGTERM},
                                         TogetherCase{"IntThenTermWhileStopped", {SIGINT, SIGTERM}, true, SIGTERM},
                                         TogetherCase{"HupThenIntWhileStopped", {SIGHUP, SIGINT}, true, SIGINT},
                                         TogetherCase{
                                             "AllThreeWhileStopped", {SIGHUP, SIGINT, SIGTERM}, true, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed write calls on the end's watcher thread with SIGURG, which
// nothing else sends the server; one sent from outside, with no write
// failed, changes nothing: the server goes on serving and an end signal
// still ends it.
TEST_F(ServerTest, UrgentDataSignalFromOutsideChangesNothing) {
    if (TargetIsWindows()) {
        GTEST_SKIP() << "a POSIX signal; Windows has none of that meaning";
    }
    StartServer();
    Converse({"before"});
    server.Signal(SIGURG);
    EXPECT_FALSE(server.WaitFor(500ms)) << "ended by a SIGURG from outside";
    Converse({"after"});
    EXPECT_EQ(StopServer(),
              std::string(StartupLines) + ClientLines("127.0.0.1", {"before"}) + ClientLines("127.0.0.1", {"after"}));
}

// A client that sends these bytes until the server stops taking them, its
// writer stuck on an output that takes no more. Shut down, not closed, once
// the case is over, while the sender may still be in send on it.
class StalledSender {
public:
    explicit StalledSender(std::string bytes = std::string(4 << 20, 'x'))
        : bytes_(std::move(bytes)),
          client_(Connect(ServerPort)),
          sender_([this] { SendAll(client_.Get(), bytes_); }),
          stalled_(WaitUntilSteady([] { return UnreadByServer(ServerPort); }, 0, 20s)) {}
    StalledSender(const StalledSender&) = delete;
    StalledSender& operator=(const StalledSender&) = delete;
    ~StalledSender() {
        shutdown(client_.Get(), SHUT_RDWR);
        sender_.join();
    }
    bool Stalled() const { return stalled_; }

private:
    const std::string bytes_;
    Fd client_;
    std::thread sender_;
    bool stalled_;
};

// A writer blocked on an output that takes nothing must not keep the
// process alive: a pipe nobody reads, or a terminal whose output was
// stopped with Ctrl+S. The write-out at the end is given about a second.
enum class Stalled { Pipe, Terminal };

class StalledOutputTest : public ServerTest, public testing::WithParamInterface<Stalled> {};

TEST_P(StalledOutputTest, EndingDoesNotHang) {
    Pipe pipe = MakePipe();
    if (GetParam() == Stalled::Pipe) {
        Launch launch;
        launch.stdoutFd = pipe.write.Get();
        StartServer(launch);
        pipe.write.Reset();
    } else {
        StartServerOnTerminal();
        ASSERT_TRUE(StopTerminalOutput(terminal.master.Get(), true));
    }
    const StalledSender sender;
    const auto signalled = std::chrono::steady_clock::now();
    server.Signal(EndSignal());
    const auto status = server.WaitFor(EndOnStalledOutputWithin);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(sender.Stalled()) << "the server never stopped taking the client's bytes";
    ASSERT_TRUE(status) << "server hung on its stalled output";
    EXPECT_TRUE(EndedFromOutside(*status, EndSignal())) << "wait status " << *status;
    std::printf("ended %lld ms after the signal\n",
                static_cast<long long>(std::chrono::duration_cast<Duration>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(Outputs, StalledOutputTest, testing::Values(Stalled::Pipe, Stalled::Terminal),
                         [](const auto& info) {
                             return std::string(info.param == Stalled::Pipe ? "Pipe" : "Terminal");
                         });

// Whether a signal sent to the process still waits, taken by none of its
// threads (/proc/PID/status's ShdPnd).
bool SignalWaiting(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("ShdPnd:")) {
            return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1U) != 0;
        }
    }
    return false;
}

// An end signal that comes while the write-out for an earlier one is under
// way (a service manager's SIGHUP right after its SIGTERM, the hang-up of a
// terminal closed after Ctrl+C) changes nothing: the end stays the
// earlier's, and only that signal is let through to end the process. Here
// the write-out waits out its deadline behind a writer stuck on a pipe
// nobody reads, and the later signal is sent once the earlier one has been
// taken.
struct LaterSignal {
    const char* name;
    int first;
    int later;
};

class LaterSignalTest : public ServerTest, public testing::WithParamInterface<LaterSignal> {};

TEST_P(LaterSignalTest, DuringTheWriteOutLeavesTheEndTheFirsts) {
    if (TargetIsWindows()) {
        GTEST_SKIP() << "no console event: Wine ends the process at once on SIGTERM and SIGHUP";
    }
    Pipe pipe = MakePipe();
    Launch launch;
    launch.stdoutFd = pipe.write.Get();
    StartServer(launch);
    pipe.write.Reset();
    const StalledSender sender;
    ASSERT_TRUE(sender.Stalled()) << "the server never stopped taking the client's bytes";
    server.Signal(GetParam().first);
    ASSERT_TRUE(WaitUntil([&] { return !SignalWaiting(server.Pid(), GetParam().first); }, 10s))
        << "the end signal was never taken";
    server.Signal(GetParam().later);
    const auto status = server.WaitFor(EndOnStalledOutputWithin);
    ASSERT_TRUE(status) << "server hung on its stalled output";
    EXPECT_TRUE(EndedFromOutside(*status, GetParam().first)) << StatusText(*status);
}

INSTANTIATE_TEST_SUITE_P(Signals, LaterSignalTest,
                         testing::Values(LaterSignal{"HupAfterTerm", SIGTERM, SIGHUP},
                                         LaterSignal{"IntAfterTerm", SIGTERM, SIGINT},
                                         LaterSignal{"HupAfterInt", SIGINT, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer given up at the deadline may be in the middle of its line: the
// log then holds every line before it whole and that line as far as the
// writer got, without its CR LF, so a reader can tell it was cut short; no
// line after it. Here the client's 300 KB stall on a pipe nobody reads
// until the server has ended.
TEST_F(ServerTest, LogGivenUpAtTheDeadlineEndsInTheStuckWritersLine) {
    Pipe pipe = MakePipe();
    Launch launch;
    launch.stdoutFd = pipe.write.Get();
    StartServer(launch);
    pipe.write.Reset();
    const std::string payload = PayloadWithoutCR(300 << 10, 7);
    const StalledSender sender(payload);
    server.Signal(EndSignal());
    const auto status = server.WaitFor(EndOnStalledOutputWithin);
    ASSERT_TRUE(sender.Stalled()) << "the server never stopped taking the client's bytes";
    ASSERT_TRUE(status) << "server hung on its stalled output";
    EXPECT_TRUE(EndedFromOutside(*status, EndSignal())) << "wait status " << *status;

    const std::string log = ReadToEnd(pipe.read.Get(), 10s);
    const std::string head = std::string(StartupLines) + ArrivalLine("127.0.0.1") + ReceiveSizeLine() + "\r\n";
    ASSERT_TRUE(log.starts_with(head)) << "the lines before the client's bytes are not whole";
    std::vector<std::string> lines = SplitLines(std::string_view(log).substr(head.size()));
    const std::string cut = lines.back();  // after the last CR LF
    lines.pop_back();
    std::string received;
    for (const std::string& line : lines) {
        ASSERT_TRUE(line.starts_with(ReceivedPrefix)) << "not a whole chunk line: " << line.substr(0, 40);
        received.append(line, ReceivedPrefix.size());
    }
    // Cut exactly at a line end, the log would end on the whole line before.
    if (cut.size() <= ReceivedPrefix.size()) {
        EXPECT_TRUE(ReceivedPrefix.starts_with(cut)) << "the cut line is not the stuck writer's: " << cut;
    } else {
        ASSERT_TRUE(cut.starts_with(ReceivedPrefix)) << "the cut line is not the stuck writer's: " << cut.substr(0, 40);
        received.append(cut, ReceivedPrefix.size());
    }
    EXPECT_TRUE(received.size() < payload.size() && payload.starts_with(received))
        << received.size() << " bytes of the client's are not the start of what it sent";
}

// A writer is stuck on a pipe nobody reads (`tcpsink | less` at its
// prompt) when the server is ended from outside, and the pipe's reader goes
// away within the end's second. The stuck write fails: it is reported, and
// the server still ends as the signal would, not with a failed write's
// status 1. The reader goes at the same moment, as when Ctrl+C reaches the
// whole pipeline, maybe before the server has taken the signal (for
// Windows, before its console handler has run: Windows tells of an event
// no sooner); or once the event has had time to reach the server. An
// attempt whose deadline came before the reader went, so that the write
// never failed, is tried again.
constexpr int ReaderGoneAttempts = 3;

class ReaderGoneTest : public ServerTest, public testing::WithParamInterface<Duration> {};

TEST_P(ReaderGoneTest, WriteThatFailsDuringTheEndIsReportedAndTheEndStaysTheSignals) {
    stderrIsTheCases = true;
    std::optional<int> status;
    for (int attempt = 0; attempt < ReaderGoneAttempts; ++attempt) {
        Pipe pipe = MakePipe();
        Launch launch;
        launch.stdoutFd = pipe.write.Get();
        StartServer(launch);
        pipe.write.Reset();
        const StalledSender sender;
        server.Signal(EndSignal());
        std::this_thread::sleep_for(GetParam());
        pipe.read.Reset();
        status = server.WaitFor(EndOnStalledOutputWithin);
        ASSERT_TRUE(sender.Stalled()) << "the server never stopped taking the client's bytes";
        ASSERT_TRUE(status) << "server hung after its write failed";
        if (!EndedFromOutside(*status, EndSignal()) || !Stderr().empty()) {
            break;
        }
        std::printf("attempt %d: the end's deadline came before the reader went\n", attempt + 1);
    }
    EXPECT_TRUE(EndedFromOutside(*status, EndSignal())) << StatusText(*status);
    EXPECT_TRUE(IsWriteFailureReport(Stderr(), "write: Broken pipe", "WriteFile")) << Stderr();
}

INSTANTIATE_TEST_SUITE_P(ReaderGoes, ReaderGoneTest, testing::Values(0ms, 400ms), [](const auto& info) {
    return info.param == 0ms ? std::string("AtOnce") : "After" + std::to_string(info.param.count()) + "ms";
});

// A writer stuck on a pipe nobody reads fails when the pipe's reader goes.
// With an end signal sent just before, the end is the signal's, and comes
// at once: the failed writer lets go of the log's lock, so the end's
// write-out does not wait out its second for it. The watcher, the thread
// that takes end signals, may take the signal first, or the failed write's
// call to it first with the signal still waiting: held by
// tests/shim/held_watcher.cpp, preloaded, it takes nothing until both
// wait, every time. With no end signal the failed write ends the server
// with status 1, at once. Each case is tried a few times, and its fastest
// end timed: a loaded machine may pause any one of them.
struct FailedWriteEndCase {
    const char* name;
    int endSignal;  // sent just before the reader goes; 0: none
    bool watcherHeld;
};

#ifdef TCPSINK_HELD_WATCHER_SHIM_PATH
constexpr const char* HeldWatcherShim = TCPSINK_HELD_WATCHER_SHIM_PATH;
#else
constexpr const char* HeldWatcherShim = nullptr;
#endif

constexpr int FailedWriteEndTries = 3;
constexpr auto FailedWriteEndsWithin = 600ms;  // the end's deadline is a second

class FailedWriteEndTest : public ServerTest, public testing::WithParamInterface<FailedWriteEndCase> {};

TEST_P(FailedWriteEndTest, IsTheSignalsOrStatusOneAndComesAtOnce) {
    if (TargetIsWindows()) {
        GTEST_SKIP() << "POSIX signals; Windows's console events are the Windows tests'";
    }
    if (GetParam().watcherHeld && (HeldWatcherShim == nullptr || std::getenv("TCPSINK_SERVER_CMD") != nullptr)) {
        GTEST_SKIP() << "the preloaded library is built for the native binary, where no sanitizer is";
    }
    stderrIsTheCases = true;
    Duration fastest = 1h;
    for (int attempt = 0; attempt < FailedWriteEndTries; ++attempt) {
        Pipe pipe = MakePipe();
        Launch launch;
        launch.stdoutFd = pipe.write.Get();
        if (GetParam().watcherHeld) {
            launch.environment = EnvironmentWith({"LD_PRELOAD="s + HeldWatcherShim, "TCPSINK_HOLD_WATCHER=1"});
        }
        StartServer(launch);
        pipe.write.Reset();
        const StalledSender sender;
        ASSERT_TRUE(sender.Stalled()) << "the server never stopped taking the client's bytes";
        if (GetParam().endSignal != 0) {
            server.Signal(GetParam().endSignal);
        }
        const auto gone = std::chrono::steady_clock::now();
        pipe.read.Reset();
        const auto status = server.WaitFor(EndOnStalledOutputWithin);
        const auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - gone);
        ASSERT_TRUE(status) << "server did not end";
        if (GetParam().endSignal != 0) {
            ASSERT_TRUE(EndedFromOutside(*status, GetParam().endSignal))
                << StatusText(*status) << ", try " << attempt + 1;
        } else {
            ASSERT_TRUE(EndedWith(*status, 1)) << StatusText(*status) << ", try " << attempt + 1;
        }
        ASSERT_TRUE(IsWriteFailureReport(Stderr(), "write: Broken pipe", "WriteFile"))
            << "try " << attempt + 1 << ": " << Stderr();
        fastest = std::min(fastest, took);
    }
    EXPECT_LT(fastest, FailedWriteEndsWithin)
        << "the fastest end came " << fastest.count() << " ms after the reader went";
    std::printf("the fastest of %d ends came %lld ms after the reader went\n", FailedWriteEndTries,
                static_cast<long long>(fastest.count()));
}

INSTANTIATE_TEST_SUITE_P(ReaderGoes, FailedWriteEndTest,
                         testing::Values(FailedWriteEndCase{"JustAfterAnEndSignal", SIGTERM, false},
                                         FailedWriteEndCase{"WhileTheEndSignalWaitsWithItsCall", SIGTERM, true},
                                         FailedWriteEndCase{"WhileAnInterruptWaitsWithItsCall", SIGINT, true},
                                         FailedWriteEndCase{"WithNoEndSignal", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An end signal that comes after the watcher took another, before it has
// decided the end, is weighed with it: the one of higher precedence
// decides (SIGTERM, then SIGINT, then SIGHUP), whichever was taken. The
// preloaded library holds the taken signal until the later one waits, so
// the two meet every time, not only when they race that way.
class SignalAfterOneTakenTest : public ServerTest, public testing::WithParamInterface<TogetherCase> {};

TEST_P(SignalAfterOneTakenTest, EndAsTheSignalOfHighestPrecedence) {
    if (TargetIsWindows()) {
        GTEST_SKIP() << "no console event: Wine ends the process at once on SIGTERM and SIGHUP";
    }
    if (HeldWatcherShim == nullptr || std::getenv("TCPSINK_SERVER_CMD") != nullptr) {
        GTEST_SKIP() << "the preloaded library is built for the native binary, where no sanitizer is";
    }
    const int first = GetParam().sent.front();
    Launch launch;
    launch.environment = EnvironmentWith({"LD_PRELOAD="s + HeldWatcherShim, "TCPSINK_HOLD_WATCHER=later"});
    StartServer(launch);
    server.Signal(first);
    ASSERT_TRUE(WaitUntil([&] { return !SignalWaiting(server.Pid(), first); }, 10s)) << "the signal was never taken";
    server.Signal(GetParam().sent.back());
    const auto status = server.WaitFor(10s);
    ASSERT_TRUE(status) << "server did not end";
    EXPECT_TRUE(EndedFromOutside(*status, GetParam().decides)) << StatusText(*status);
    EXPECT_EQ(Stdout(), StartupLines);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAfterOneTakenTest,
                         testing::Values(TogetherCase{"HupAfterTerm", {SIGTERM, SIGHUP}, false, SIGTERM},
                                         TogetherCase{"HupAfterInt", {SIGINT, SIGHUP}, false, SIGINT},
                                         TogetherCase{"TermAfterHup", {SIGHUP, SIGTERM}, false, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// The end's write-out deadline is on the monotonic clock, whose value is
// the time since boot, or whatever a time namespace (a container, a
// checkpoint restored elsewhere) makes it. Past 2^31 seconds it no longer
// fits a 32-bit time_t, the default of Debian 12 armhf: the deadline must
// still give a writer stuck on a full pipe its second, neither ending the
// process at once (losing the line it was writing) nor never.
class ClockValueTest : public ServerTest, public testing::WithParamInterface<long long> {};

TEST_P(ClockValueTest, EndWaitsItsSecondForAStalledWriter) {
    if (TargetIsWindows()) {
        GTEST_SKIP() << "Wine's programs take the clock through Wine's own calls";
    }
    const std::string offset = std::to_string(GetParam());
    Launch launch;
    launch.argv = {"unshare", "--time", "--monotonic", offset, "--boottime", offset};
    for (const std::string& word : ServerCommand()) {
        launch.argv.push_back(word);
    }
    Pipe pipe = MakePipe();
    launch.stdoutFd = pipe.write.Get();
    StartServer(launch);
    pipe.write.Reset();

    const StalledSender sender;
    server.Signal(EndSignal());
    // A deadline already past would end it at once.
    const bool endedAtOnce = server.WaitFor(300ms).has_value();
    const std::string log = ReadToEnd(pipe.read.Get(), 10s);
    const auto status = server.WaitFor(10s);
    ASSERT_TRUE(sender.Stalled()) << "the server never stopped taking the client's bytes";
    EXPECT_FALSE(endedAtOnce) << "ended without waiting for the stalled writer";
    ASSERT_TRUE(status) << "did not end once its output was read";
    EXPECT_TRUE(EndedFromOutside(*status, EndSignal())) << "wait status " << *status;
    EXPECT_TRUE(log.starts_with(StartupLines) && log.ends_with("\r\n")) << "the log does not end on a whole line";
}

// Boot's own clock; just past 2^31 seconds; just past 2^32.
INSTANTIATE_TEST_SUITE_P(MonotonicOffsets, ClockValueTest, testing::Values(0LL, (1LL << 31) + 600, (1LL << 32) + 600),
                         [](const auto& info) { return "Plus" + std::to_string(info.param); });

// ---- resources ---------------------------------------------------------------------

// With descriptors for only two clients, the others wait without the
// accept loop spinning, and each is served as soon as a descriptor comes
// back: the loop rests 50 ms between tries. One recovery may catch the loop
// at any point of its rest, so it is the recoveries together that are timed.
// For Windows, Wine's wineserver holds the sockets and each thread's pipes,
// so it is its descriptors that are used up, once the two are served; it
// spins too while the loop does, answering every try.
constexpr auto AcceptRest = 50ms;
constexpr int DescriptorWaiters = 5;
constexpr auto RecoveriesWithin = DescriptorWaiters * AcceptRest + 2s;

TEST_F(ServerTest, OutOfDescriptorsTheServerWaitsWithoutSpinning) {
    Launch launch;
    if (!TargetIsWindows()) {
        launch.limits = {{RLIMIT_NOFILE, 6, 6}};  // 0-2, the listener, two clients
    }
    StartServerOnTerminal(launch);

    const std::string sizeLine = ReceiveSizeLine() + "\r\n";
    const auto address = [](int client) { return "127.0.0." + std::to_string(2 + client); };
    const auto arrival = [&](int client) { return ArrivalLine(address(client)); };
    std::vector<Fd> clients;
    for (int served = 0; served < 2; ++served) {
        clients.push_back(Connect(ServerPort, address(served)));
        const std::string expected = arrival(served) + sizeLine;
        ASSERT_EQ(Shown(expected), expected);
    }
    Process holder;
    if (TargetIsWindows()) {
        ASSERT_EQ(UseUpWineServerDescriptors(holder), "");
    }

    for (int waiter = 2; waiter < 2 + DescriptorWaiters; ++waiter) {
        clients.push_back(Connect(ServerPort, address(waiter)));
        ASSERT_NE(clients.back().Get(), -1);
        ASSERT_TRUE(SendAll(clients.back().Get(), "late"));
    }
    // The server's, and for Windows its wineserver's and the holder's.
    std::map<pid_t, long> before;
    for (const pid_t pid : OtherProcessesOfThisNetwork()) {
        before[pid] = CpuTicks(pid);
    }
    std::this_thread::sleep_for(1s);
    long used = 0;
    std::string uses;
    for (const auto& [pid, ticks] : before) {
        const long now = CpuTicks(pid);
        if (now != -1 && ticks != -1) {
            used += now - ticks;
            uses += " " + ProcessName(pid) + " " + std::to_string(now - ticks);
        }
    }
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "accept loop spun while out of descriptors (ticks:" << uses << ")";
    EXPECT_EQ(BytesWaiting(terminal.master.Get()), 0U) << "a waiting client was served too early";

    const auto served = [&](int waiter) {
        return std::vector<std::string>{arrival(waiter), sizeLine, "Received from cleint: late\r\n"};
    };
    Duration recovering{0};
    if (TargetIsWindows()) {
        // A client's departure gives back its socket's descriptor before its
        // thread's, and a try between the two would take the socket and find
        // none for the thread: the holder's end gives back all at once.
        const auto given = std::chrono::steady_clock::now();
        holder.Kill();
        std::multiset<std::string> expected;
        for (int waiter = 2; waiter < 2 + DescriptorWaiters; ++waiter) {
            for (const std::string& line : served(waiter)) {
                expected.insert(line.substr(0, line.size() - 2));
            }
        }
        const std::vector<std::string> shown = ReadShownLines(terminal.master.Get(), expected.size(), 10s);
        recovering = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - given);
        EXPECT_EQ(std::multiset<std::string>(shown.begin(), shown.end()), expected);
    } else {
        // Each client that leaves lets the next waiter in.
        for (int leaving = 0; leaving < DescriptorWaiters; ++leaving) {
            const auto left = std::chrono::steady_clock::now();
            clients[static_cast<std::size_t>(leaving)].Reset();
            std::string expected = DepartureLine(address(leaving));
            for (const std::string& line : served(leaving + 2)) {
                expected += line;
            }
            ASSERT_EQ(Shown(expected), expected) << "after client " << leaving << " left";
            recovering += std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - left);
        }
    }
    EXPECT_LE(recovering, RecoveriesWithin) << "waiting clients were served late";
}

// Accept fails for want of resources (descriptors, buffers, memory), or
// for one connection's sake (aborted before it was taken, or a signal).
// The first kind is rested on, 50 ms a failure: tried again at once, accept
// would only fail again, at a full core, until something is freed. The
// second is retried at once, so the clients queued behind it wait for
// nothing. Here accept fails so many times with a client queued
// (tests/shim/failing_accept.cpp): rested on, the client is served only
// after all the rests; retried, at once. Half the rests tells the two apart
// with room either way on a loaded machine: a rest is never cut short, and
// failures retried at once take microseconds.
struct AcceptFailure {
    const char* name;
    int error;
    bool rested;
};

constexpr int AcceptFailures = 20;
constexpr auto RestedOrNot = AcceptFailures * AcceptRest / 2;

// Why accept cannot be made to fail here; null where it can.
const char* WhyAcceptCannotBeFailed() {
    if (FailingAcceptShim == nullptr) {
        return "the preloaded libraries are built without a sanitizer, whose runtime must be loaded first";
    }
    if (std::getenv("TCPSINK_SERVER_CMD") != nullptr) {
        return "the preloaded library is built for the native binary";
    }
    return nullptr;
}

class AcceptFailureTest : public ServerTest, public testing::WithParamInterface<AcceptFailure> {};

TEST_P(AcceptFailureTest, WantOfResourcesIsRestedOnAndAnyOtherFailureRetriedAtOnce) {
    if (const char* why = WhyAcceptCannotBeFailed()) {
        GTEST_SKIP() << why;
    }
    Launch launch;
    launch.environment = EnvironmentWith(
        {"LD_PRELOAD="s + FailingAcceptShim,
         "TCPSINK_ACCEPT_FAILURES=" + std::to_string(GetParam().error) + ":" + std::to_string(AcceptFailures)});
    StartServer(launch);
    const auto queued = std::chrono::steady_clock::now();
    Converse({"queued"});
    const auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - queued);
    if (GetParam().rested) {
        EXPECT_GE(took, RestedOrNot) << "served " << took.count() << " ms after " << AcceptFailures
                                     << " failures: the accept loop did not rest";
    } else {
        EXPECT_LT(took, RestedOrNot) << "served " << took.count() << " ms after " << AcceptFailures
                                     << " failures: the accept loop rested";
    }
    std::printf("served %lld ms after %d failures\n", static_cast<long long>(took.count()), AcceptFailures);
    EXPECT_EQ(StopServer(), std::string(StartupLines) + ClientLines("127.0.0.1", {"queued"}));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, AcceptFailureTest,
    testing::Values(AcceptFailure{"OutOfDescriptors", EMFILE, true},
                    AcceptFailure{"OutOfSystemDescriptors", ENFILE, true}, AcceptFailure{"OutOfBuffers", ENOBUFS, true},
                    AcceptFailure{"OutOfMemory", ENOMEM, true}, AcceptFailure{"ConnectionAborted", ECONNABORTED, false},
                    AcceptFailure{"ProtocolError", EPROTO, false}, AcceptFailure{"Interrupted", EINTR, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Started with a soft descriptor limit below the hard one, as a login
// shell may start it, the server raises its own and serves more clients at
// once than the soft limit would let it.
TEST_F(ServerTest, SoftDescriptorLimitBelowTheHardOneIsRaised) {
    if (TargetIsWindows()) {
        GTEST_SKIP() << "Windows has no descriptor limit to set";
    }
    constexpr rlim_t Soft = 16;
    constexpr rlim_t Hard = 256;
    constexpr int Clients = 40;
    Launch launch;
    launch.limits = {{RLIMIT_NOFILE, Soft, Hard}};
    StartServer(launch);
    const long threadsAtStart = ThreadCount(server.Pid());
    const std::vector<Fd> clients = ConnectAllAtOnce(ServerPort, Clients, 10s);
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(Clients));
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount(server.Pid()) == threadsAtStart + Clients; }, 10s))
        << ThreadCount(server.Pid()) - threadsAtStart << " of " << Clients << " clients served at once";
}

// A copy of the server that an unprivileged user may run, for the tests
// that need limits root would ignore.
std::string UnprivilegedCopy(const TempDir& dir) {
    std::string copy = dir.Path("tcpsink");
    std::filesystem::copy_file(ServerCommand().front(), copy);
    chmod(copy.c_str(), 0755);
    return copy;
}

// Runs the server as a user of its own, so that the limit on a user's
// threads counts the server's threads alone, and lets it start no more
// threads than it runs now.
class ThreadLimitTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (TargetRunsUnderQemu()) {
            GTEST_SKIP() << "qemu-user starts a thread of its own before the server runs, which a thread limit "
                            "used up forbids: qemu aborts";
        }
        if (!sandbox::CanTakeUserId(user) || std::getenv("TCPSINK_SERVER_CMD") != nullptr) {
            GTEST_SKIP() << "needs root (not a normal user's user namespace) and the native binary to run the "
                            "server as a user with a thread limit";
        }
        ASSERT_TRUE(SetNetworkSysctl("net/ipv4/ip_unprivileged_port_start", "0"));
        chmod(dir.Path("").c_str(), 0755);
        Launch launch;
        launch.argv = {UnprivilegedCopy(dir)};
        launch.runAs = user;
        StartServer(launch);
    }

    // Set by a process of the server's own user: root here may lack the
    // capability to change another user's limits.
    void StopStartingThreads() const {
        const auto running = static_cast<rlim_t>(ThreadCount(server.Pid()));
        const pid_t setter = fork();
        if (setter == 0) {
            const rlimit limit{running, running};
            _exit(setgid(user) == 0 && setuid(user) == 0 && prlimit(server.Pid(), RLIMIT_NPROC, &limit, nullptr) == 0
                      ? 0
                      : 1);
        }
        Process process(setter);
        const auto status = process.WaitFor(10s);
        ASSERT_TRUE(status && ExitCode(*status) == 0) << "cannot limit the server's threads";
    }

    const uid_t user = static_cast<uid_t>(200000 + getpid());  // no other process has it
};

// When no handler thread can be started, the client is closed at once
// rather than left connected to nobody. The loop then rests as it does when
// out of descriptors, instead of taking every client still queued only to
// close it: those are served once threads come back.
TEST_F(ThreadLimitTest, ClientIsClosedWhenNoHandlerThreadCanStartAndQueuedOnesWaitForOne) {
    const long idle = ThreadCount(server.Pid());
    Fd first = Connect(ServerPort, "127.0.0.2");
    Fd second = Connect(ServerPort, "127.0.0.3");
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount(server.Pid()) == idle + 2; }, 10s));
    StopStartingThreads();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Fd client = Connect(ServerPort);
        ASSERT_NE(client.Get(), -1);
        EXPECT_EQ(WaitForServerClose(client.Get(), 10s), Ending::Closed) << "attempt " << attempt;
    }

    constexpr int Queued = 20;
    const auto address = [](int index) { return "127.0.1." + std::to_string(index + 1); };
    std::vector<Fd> queued;
    const auto queuing = std::chrono::steady_clock::now();
    for (int index = 0; index < Queued; ++index) {
        queued.push_back(Connect(ServerPort, address(index)));
        ASSERT_NE(queued.back().Get(), -1);
    }
    // Resting 50 ms after each thread that would not start, the loop can
    // have closed no more than one client per rest so far; without the rest
    // it closes the whole queue within a few milliseconds.
    std::this_thread::sleep_for(300ms);
    const auto closed = std::ranges::count_if(
        queued, [](const Fd& client) { return WaitForServerClose(client.Get(), 0ms) != Ending::Timeout; });
    const auto rests = (std::chrono::steady_clock::now() - queuing) / 50ms;
    EXPECT_LE(closed, rests + 1) << "closed " << closed << " queued clients within " << rests << " rests";
    first.Reset();  // two threads come back
    second.Reset();
    for (int index = 0; index < Queued; ++index) {
        SendAll(queued[index].Get(), "late " + std::to_string(index));
        ShutdownWrite(queued[index].Get());
    }
    for (const Fd& client : queued) {
        EXPECT_NE(WaitForServerClose(client.Get(), 20s), Ending::Timeout);
    }
    EXPECT_TRUE(server.Running());

    const std::string log = StopServer();
    int served = 0;
    for (int index = 0; index < Queued; ++index) {
        const bool seen =
            log.find("Client accepted, remote address [" + address(index) + "].\r\n") != std::string::npos;
        served += seen ? 1 : 0;
        if (seen) {
            EXPECT_NE(log.find("Received from cleint: late " + std::to_string(index) + "\r\n"), std::string::npos);
            EXPECT_NE(log.find("Client disconnected, remote address [" + address(index) + "].\r\n"), std::string::npos);
        }
    }
    // Taken and closed one by one at once, the queue would be gone long
    // before the threads came back. (A client may still be dropped now and
    // then: a thread that has closed its client may not yet have ended.)
    EXPECT_GT(served, 0) << "every client queued was dropped";
}

// The write-out at an end from outside needs no thread started then: with
// none able to start, the lines the buffer holds still reach the file.
TEST_F(ThreadLimitTest, EndFromOutsideWritesOutTheBufferWhenNoThreadCanStart) {
    const long idle = ThreadCount(server.Pid());
    Converse({"hello"});
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount(server.Pid()) == idle; }, 10s));
    StopStartingThreads();
    const Fd refused = Connect(ServerPort);
    ASSERT_EQ(WaitForServerClose(refused.Get(), 10s), Ending::Closed) << "a handler thread could still start";
    EXPECT_EQ(StopServer(), std::string(StartupLines) + ClientLines("127.0.0.1", {"hello"}));
}

// A client taken while no memory is left, so that not even the record of its
// thread's start can be had, is closed at once rather than held by nobody;
// the server goes on and serves the next client once memory is back. Here
// nothing can be allocated from the first accept until the second.
TEST_F(ServerTest, ClientTakenWithNoMemoryLeftIsClosedAndTheNextIsServedOnceMemoryIsBack) {
    if (const char* why = WhyNoMemoryCannotBeMade()) {
        GTEST_SKIP() << why;
    }
    Launch launch;
    launch.environment =
        EnvironmentShortOfMemory({"TCPSINK_NO_MEMORY_AFTER=accept:1", "TCPSINK_MEMORY_BACK_AFTER=accept:2"});
    StartServer(launch);
    const Fd refused = Connect(ServerPort, "127.0.0.2");
    ASSERT_NE(refused.Get(), -1);
    EXPECT_EQ(WaitForServerClose(refused.Get(), 10s), Ending::Closed) << "kept open with nobody to serve it";
    Converse({"after"}, "127.0.0.3");
    EXPECT_EQ(StopServer(), std::string(StartupLines) + ClientLines("127.0.0.3", {"after"}));
}

// A receive buffer too large to allocate ends that connection as a receive
// error would, and the server lives on.
TEST_F(ServerTest, ReceiveBufferThatCannotBeAllocatedEndsOnlyThatConnection) {
#ifdef TCPSINK_TEST_SANITIZED
    GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer's shadow memory";
#endif
    if (TargetIsWindows()) {
        GTEST_SKIP() << "an address-space limit set for Wine binds Wine itself, not the Windows program's allocations";
    }
    if (TargetIs32Bit() && TargetRunsUnderQemu()) {
        GTEST_SKIP() << "qemu-user reserves the 32-bit program's whole 4 GiB at its start, which the limit forbids; "
                        "HeldConnectionsUseUpTheAddressSpace runs out of the real one";
    }
    ASSERT_TRUE(SetNetworkSysctl("net/ipv4/tcp_rmem", "4096 1073741824 1073741824"));
    // Below the 1 GiB buffer, so no buffer can ever be had, and far above
    // what the server needs otherwise. Under qemu-user the limit binds the
    // emulator and the server together: the emulator's own mappings (its
    // translation cache, a malloc arena per thread) need room too, which
    // qemu-ppc64le now and then lacks at 512 MiB.
    constexpr rlim_t AddressSpace = rlim_t{768} << 20;
    Launch launch;
    launch.limits = {{RLIMIT_AS, AddressSpace, AddressSpace}};
    StartServer(launch);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Fd client = Connect(ServerPort);
        ASSERT_NE(client.Get(), -1);
        EXPECT_EQ(WaitForServerClose(client.Get(), 10s), Ending::Closed) << "attempt " << attempt;
    }
    const std::string one =
        "Client accepted, remote address [127.0.0.1].\r\nReceive buffer size [1073741824]\r\n"
        "Client disconnected, remote address [127.0.0.1].\r\n";
    EXPECT_EQ(StopServer(), std::string(StartupLines) + one + one);
}

// A 32-bit server runs out of address space before descriptors or tasks:
// each held connection maps its receive buffer and its thread's stack. With
// every buffer 8 MiB a few hundred connections use the 4 GiB up. From then
// on a client whose buffer cannot be mapped ends as on a receive error, with
// its departure line, and one whose thread cannot start is closed with
// nothing logged; the held clients stay served, and once some leave the
// server takes new clients again.
class AddressSpaceTest : public ServerTest {
protected:
    static std::string Address(int client) {
        return "127.1." + std::to_string(client / 200) + "." + std::to_string((client % 200) + 1);
    }
    static std::string Held(int client) { return "held " + std::to_string(client); }

    // Connects one more client, which sends its text, and waits until the
    // server has either read it or closed the connection.
    static Fd ConnectOneMore(int client) {
        Fd socket = Connect(ServerPort, Address(client));
        EXPECT_NE(socket.Get(), -1) << "client " << client << " could not connect";
        if (socket.Get() != -1) {
            EXPECT_TRUE(SendAll(socket.Get(), Held(client)));
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return UnreadByServer(ServerPort) == 0 || WaitForServerClose(socket.Get(), 0ms) != Ending::Timeout;
                },
                20s))
                << "client " << client << " was neither served nor closed";
        }
        return socket;
    }

    // What the log shows of the numbered clients, of the one from
    // 127.0.0.2 (served after the others) and of anything else.
    struct ClientsSeen {
        std::set<int> arrived;
        std::set<int> departed;
        std::set<int> received;
        long sizeLines = 0;
        bool after = false;
    };

    static ClientsSeen ReadLog(const std::string& log, int clients, const std::string& size) {
        ClientsSeen seen;
        EXPECT_TRUE(log.starts_with(StartupLines));
        std::vector<std::string> lines = SplitLines(std::string_view(log).substr(StartupLines.size()));
        EXPECT_EQ(lines.back(), "");
        lines.pop_back();
        std::map<std::string, int> clientOf;
        for (int client = 0; client < clients; ++client) {
            clientOf[Address(client)] = client;
        }
        const auto clientIn = [&](const std::string& line, std::string_view prefix) {
            if (!line.starts_with(prefix) || !line.ends_with(AddressEnd)) {
                return -1;
            }
            const auto found =
                clientOf.find(line.substr(prefix.size(), line.size() - prefix.size() - AddressEnd.size()));
            return found == clientOf.end() ? -1 : found->second;
        };
        const std::string sizeLine = "Receive buffer size [" + size + "]";
        const std::string heldPrefix = std::string(ReceivedPrefix) + "held ";
        for (const std::string& line : lines) {
            if (line == sizeLine) {
                ++seen.sizeLines;
            } else if (line == "Received from cleint: after") {
                seen.after = true;
            } else if (line.starts_with(heldPrefix)) {
                EXPECT_TRUE(seen.received.insert(std::stoi(line.substr(heldPrefix.size()))).second) << line;
            } else if (const int arrived = clientIn(line, AcceptedPrefix); arrived != -1) {
                EXPECT_TRUE(seen.arrived.insert(arrived).second) << line;
            } else if (const int departed = clientIn(line, DepartedPrefix); departed != -1) {
                EXPECT_TRUE(seen.departed.insert(departed).second) << line;
            } else if (line != "Client accepted, remote address [127.0.0.2]." &&
                       line != "Client disconnected, remote address [127.0.0.2].") {
                ADD_FAILURE() << "unexpected line: " << line;
            }
        }
        return seen;
    }
};

constexpr std::size_t LargeReceiveSize = std::size_t{8} << 20;
// Sixteen times what 4 GiB of such buffers hold: the limit comes first.
constexpr int MostClients = 2000;
// So many refused in a row: the address space is used up, not only torn.
constexpr int RefusedInARow = 10;

TEST_F(AddressSpaceTest, HeldConnectionsUseUpTheAddressSpace) {
    if (!TargetIs32Bit()) {
        GTEST_SKIP() << "a 64-bit address space outlasts the descriptors and tasks of any machine";
    }
    rlimit descriptors{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    descriptors.rlim_cur = descriptors.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &descriptors), 0);
    ASSERT_GT(descriptors.rlim_cur, rlim_t{MostClients + 100}) << "too few descriptors for the clients";
    const std::string size = std::to_string(LargeReceiveSize);
    ASSERT_TRUE(SetNetworkSysctl("net/ipv4/tcp_rmem", "4096 " + size + " " + size));
    StartServer();
    const long idleThreads = ThreadCount(server.Pid());

    std::vector<Fd> clients;
    int inARow = 0;
    while (inARow < RefusedInARow && std::ssize(clients) < MostClients) {
        clients.push_back(ConnectOneMore(static_cast<int>(clients.size())));
        ASSERT_NE(clients.back().Get(), -1);
        const bool refused = WaitForServerClose(clients.back().Get(), 0ms) != Ending::Timeout;
        inARow = refused ? inARow + 1 : 0;
    }
    ASSERT_EQ(inARow, RefusedInARow) << "the address space never ran out";
    // Every refusal has arrived by now.
    std::set<int> held;
    for (int client = 0; client < std::ssize(clients); ++client) {
        if (WaitForServerClose(clients[static_cast<std::size_t>(client)].Get(), 0ms) == Ending::Timeout) {
            held.insert(client);
        }
    }
    const auto heldCount = static_cast<long>(held.size());
    std::printf("%ld connections held with %zu-byte receive buffers, %zu refused\n", heldCount, LargeReceiveSize,
                clients.size() - held.size());
    EXPECT_GT(heldCount * static_cast<long>(LargeReceiveSize >> 20), 2048L)
        << "refused before 2 GiB of buffers were mapped: something other than the address space ran out";
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount(server.Pid()) == idleThreads + heldCount; }, 20s))
        << "the held clients' threads are not all running, or a refused one's is";

    // Every other held client leaves: its buffer and its stack come back.
    std::set<int> left;
    for (const int client : held) {
        if (client % 2 == 0) {
            clients[static_cast<std::size_t>(client)].Reset();
            left.insert(client);
        }
    }
    const auto stillHeld = heldCount - static_cast<long>(left.size());
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount(server.Pid()) == idleThreads + stillHeld; }, 20s));
    Converse({"after"}, "127.0.0.2");
    EXPECT_TRUE(server.Running());

    const ClientsSeen seen = ReadLog(StopServer(), static_cast<int>(clients.size()), size);
    EXPECT_TRUE(seen.after) << "the client after the others left was not served";
    EXPECT_EQ(seen.sizeLines, std::ssize(seen.arrived) + 1) << "a client arrived without its receive size line";
    EXPECT_EQ(seen.received, held) << "exactly the held clients had their bytes printed";
    int bufferRefused = 0;
    for (int client = 0; client < std::ssize(clients); ++client) {
        const bool wasHeld = held.contains(client);
        if (wasHeld) {
            EXPECT_TRUE(seen.arrived.contains(client)) << "held client " << client << " has no arrival line";
            EXPECT_EQ(seen.departed.contains(client), left.contains(client)) << "client " << client;
        } else {
            // Without a buffer: arrival and departure; without a thread:
            // neither.
            EXPECT_EQ(seen.arrived.contains(client), seen.departed.contains(client)) << "refused client " << client;
            bufferRefused += seen.arrived.contains(client) ? 1 : 0;
        }
    }
    std::printf("%d refused for want of a buffer, %zu for want of a thread\n", bufferRefused,
                clients.size() - held.size() - static_cast<std::size_t>(bufferRefused));
}

// ---- calls made to fail or fall short ----------------------------------------------

// Preloaded libraries (tests/shim) that make a call of the start fail, the
// first thread starts fail, or standard output take a few bytes a call;
// built and skipped where the others are.
#ifdef TCPSINK_FAILING_START_SHIM_PATH
constexpr const char* FailingStartShim = TCPSINK_FAILING_START_SHIM_PATH;
constexpr const char* FailingThreadStartShim = TCPSINK_FAILING_THREAD_START_SHIM_PATH;
constexpr const char* ShortWritesShim = TCPSINK_SHORT_WRITES_SHIM_PATH;
#else
constexpr const char* FailingStartShim = nullptr;
constexpr const char* FailingThreadStartShim = nullptr;
constexpr const char* ShortWritesShim = nullptr;
#endif

// Why this preloaded library cannot be used here; null where it can.
const char* WhyCannotPreload(const char* shim) {
    if (shim == nullptr) {
        return "the preloaded libraries are built without a sanitizer, whose runtime must be loaded first";
    }
    if (std::getenv("TCPSINK_SERVER_CMD") != nullptr) {
        return "the preloaded library is built for the native binary";
    }
    return nullptr;
}

// This process's environment with the library preloaded and its setting.
std::vector<std::string> EnvironmentPreloading(const char* shim, const std::string& setting) {
    return EnvironmentWith({"LD_PRELOAD="s + shim, setting});
}

// A start that fails ends with status 1 and the lines written before the
// failure was seen, no more: socket's result is looked at only after line
// 3, listen's after line 4 (bind's failure is a second copy's, above). The
// lines wait in the buffer and are written out at the end, to a file as to
// a pipe.
struct FailedStart {
    const char* name;
    const char* call;  // TCPSINK_FAILING_START
    int lines;
    bool stdoutAPipe;
};

class FailedStartTest : public ServerTest, public testing::WithParamInterface<FailedStart> {};

TEST_P(FailedStartTest, EndsWithStatusOneAfterTheLinesBeforeTheFailure) {
    if (const char* why = WhyCannotPreload(FailingStartShim)) {
        GTEST_SKIP() << why;
    }
    Launch launch;
    launch.argv = ServerCommand();
    launch.environment = EnvironmentPreloading(FailingStartShim, "TCPSINK_FAILING_START="s + GetParam().call);
    Pipe output;
    if (GetParam().stdoutAPipe) {
        output = MakePipe();
        launch.stdoutFd = output.write.Get();
    } else {
        stdoutFile = CreateFile(dir.Path("stdout"));
        launch.stdoutFd = stdoutFile.Get();
    }
    stderrFile = CreateFile(dir.Path("stderr"));
    launch.stderrFd = stderrFile.Get();
    server = Start(launch);
    output.write.Reset();
    const auto status = server.WaitFor(10s);
    ASSERT_TRUE(status) << "the server did not end";
    EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
    const std::string written = GetParam().stdoutAPipe ? ReadToEnd(output.read.Get(), 10s) : Stdout();
    EXPECT_EQ(written, StartupLinesUpTo(GetParam().lines));
}

INSTANTIATE_TEST_SUITE_P(Calls, FailedStartTest,
                         testing::Values(FailedStart{"SocketOnAFile", "socket", 3, false},
                                         FailedStart{"SocketOnAPipe", "socket", 3, true},
                                         FailedStart{"ListenOnAFile", "listen", 4, false},
                                         FailedStart{"ListenOnAPipe", "listen", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two threads that carry out an end from outside, the write-out's and
// then the end signals' watcher, are the first the server starts. When
// either cannot start, the end signals are unblocked again and nothing
// waits for a thread that is not there: an end signal ends the server at
// once, by its default action, and a failed write with status 1 and its one
// report. Clients are served all the same, on threads started later. Here
// the first or the second thread start fails
// (tests/shim/failing_thread_start.cpp).
struct EndThreadsMissing {
    const char* name;
    int failingThreadStart;  // 1: the write-out's thread; 2: the watcher
    bool failedWrite;        // the end: a failed write, or an end signal
};

// Less than the second a watcher gives the write-out: an end that waited
// for a write-out thread that never started takes longer.
constexpr auto EndAtOnce = 1s;

class EndThreadsMissingTest : public ServerTest, public testing::WithParamInterface<EndThreadsMissing> {};

TEST_P(EndThreadsMissingTest, ClientsAreServedAndTheEndComesAsForAnyProcess) {
    if (const char* why = WhyCannotPreload(FailingThreadStartShim)) {
        GTEST_SKIP() << why;
    }
    Launch launch;
    launch.environment = EnvironmentPreloading(
        FailingThreadStartShim, "TCPSINK_FAILING_THREAD_START=" + std::to_string(GetParam().failingThreadStart));
    if (GetParam().failedWrite) {
        stderrIsTheCases = true;
        RefusingStdout output("BrokenPipe");
        launch.stdoutFd = output.ChildEnd();
        StartServer(launch);
        output.CloseChildEnd();
        const Fd client = Connect(ServerPort);
        SendAll(client.Get(), std::string(200, 'x'));  // the start-up lines and these fill a block
        const auto status = server.WaitFor(20s);
        ASSERT_TRUE(status) << "server did not end";
        EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
        EXPECT_TRUE(IsWriteFailureReport(Stderr(), "write: Broken pipe", "WriteFile")) << Stderr();
        return;
    }
    StartServerOnTerminal(launch);
    Converse({"hello"});
    const std::string served = ClientLines("127.0.0.1", {"hello"});
    EXPECT_EQ(Shown(served), served);
    const auto signalled = std::chrono::steady_clock::now();
    server.Signal(SIGTERM);
    const auto status = server.WaitFor(10s);
    ASSERT_TRUE(status) << "server did not end: the end signals stayed blocked";
    const auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - signalled);
    EXPECT_TRUE(EndedFromOutside(*status, SIGTERM)) << StatusText(*status);
    EXPECT_LT(took, EndAtOnce) << "ended " << took.count() << " ms after the signal";
}

INSTANTIATE_TEST_SUITE_P(Threads, EndThreadsMissingTest,
                         testing::Values(EndThreadsMissing{"NoWriteOutThreadEndSignal", 1, false},
                                         EndThreadsMissing{"NoWriteOutThreadFailedWrite", 1, true},
                                         EndThreadsMissing{"NoWatcherEndSignal", 2, false},
                                         EndThreadsMissing{"NoWatcherFailedWrite", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write call may take fewer bytes than it was given, down to one: the log
// goes on from the first byte not taken, and only a call that takes nothing
// is a failure. Here standard output takes a few bytes a call
// (tests/shim/short_writes.cpp): one at a time, or a run of sizes that ends
// a call now inside a slice, now at its end, now in the next. The start-up
// lines, a client's lines with a chunk larger than the stage copies (it goes
// out as a slice of its own, between two of the stage's) and the write-out
// at the end all arrive whole, and the server ends only when it is ended.
// Where a long log first differs from the one expected: the offset, and a
// few bytes of each from there.
std::string FirstDifference(std::string_view log, std::string_view expected) {
    const auto at = static_cast<std::size_t>(std::ranges::mismatch(log, expected).in1 - log.begin());
    return "the log's " + std::to_string(log.size()) + " bytes differ from the " + std::to_string(expected.size()) +
           " expected at byte " + std::to_string(at) + ": " + testing::PrintToString(std::string(log.substr(at, 32))) +
           " where " + testing::PrintToString(std::string(expected.substr(at, 32))) + " was expected";
}

struct ShortWrites {
    const char* name;
    const char* takes;  // TCPSINK_STDOUT_TAKES
};

class ShortWritesTest : public ServerTest, public testing::WithParamInterface<ShortWrites> {};

TEST_P(ShortWritesTest, LogArrivesWholeAndTheServerGoesOn) {
    if (const char* why = WhyCannotPreload(ShortWritesShim)) {
        GTEST_SKIP() << why;
    }
    Launch launch;
    launch.environment = EnvironmentPreloading(ShortWritesShim, "TCPSINK_STDOUT_TAKES="s + GetParam().takes);
    StartServer(launch);
    const std::string chunk = PayloadWithoutCR(5000, 42);
    Converse({chunk});
    Converse({"hello"}, "127.0.0.2");
    EXPECT_TRUE(server.Running());
    const std::string log = StopServer();
    const std::string expected =
        std::string(StartupLines) + ClientLines("127.0.0.1", {chunk}) + ClientLines("127.0.0.2", {"hello"});
    EXPECT_TRUE(log == expected) << FirstDifference(log, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShortWritesTest,
                         testing::Values(ShortWrites{"OneByteACall", "1"},
                                         ShortWrites{"FewBytesACall", "3,1,4,1,5,9,2,6"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
