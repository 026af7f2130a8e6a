// The client handler on a real loopback connection, outside the listener.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

using namespace harness;
using namespace std::string_literals;

struct Served {
    int status = -1;
    std::string out;
};

enum class End { ClientCloses, ServerCloses, ClientClosesAfterStayingOpen };

struct Conversation {
    const char* name;
    std::vector<std::string> sends;
    End end;
    std::vector<std::string> chunks;
};

class ClientHandlerTest : public testing::TestWithParam<Conversation> {};

TEST_P(ClientHandlerTest, PrintsArrivalSizeEveryChunkAndDeparture) {
    const Conversation& c = GetParam();
    const TempDir dir;
    const Fd out = CreateFile(dir.Path("stdout"));
    Pipe progress = MakePipe();
    Launch launch;
    launch.argv = HandlerProbeCommand();
    launch.stdoutFd = out.Get();
    launch.stderrFd = progress.write.Get();
    Process probe = Start(launch);
    progress.write.Reset();
    const std::string port = ReadLine(progress.read.Get(), 10s);
    ASSERT_FALSE(port.empty());

    const Fd client = Connect(static_cast<unsigned short>(std::stoi(port)));
    ASSERT_NE(client.Get(), -1);
    for (const std::string& bytes : c.sends) {
        ASSERT_TRUE(SendAll(client.Get(), bytes));
    }
    if (c.end == End::ClientClosesAfterStayingOpen) {
        EXPECT_EQ(WaitForServerClose(client.Get(), 300ms), Ending::Timeout) << "closed too early";
    }
    if (c.end != End::ServerCloses) {
        ShutdownWrite(client.Get());
    }
    EXPECT_EQ(WaitForServerClose(client.Get(), 10s), Ending::Closed);

    const auto status = probe.WaitFor(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(EndedWith(*status, 0)) << StatusText(*status);
    EXPECT_EQ(ReadFile(dir.Path("stdout")), ClientLines("127.0.0.1", c.chunks));
}

INSTANTIATE_TEST_SUITE_P(
    Conversations, ClientHandlerTest,
    testing::Values(
        Conversation{"ConnectAndClose", {}, End::ClientCloses, {}},
        Conversation{"Hello", {"hello"}, End::ClientCloses, {"hello"}},
        Conversation{"QuitChunkEndsTheConnection", {"q"}, End::ServerCloses, {"q"}},
        Conversation{"QuitWithLineEndIsOnlyPrinted", {"q\r\n"}, End::ClientClosesAfterStayingOpen, {"q\r\n"}},
        Conversation{"QuitInsideLongerChunkIsOnlyPrinted", {"qq"}, End::ClientClosesAfterStayingOpen, {"qq"}},
        Conversation{"NulBytesKept", {"a\0b\0"s}, End::ClientClosesAfterStayingOpen, {"a\0b\0"s}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Handed {
    const char* name;
    const char* mode;
    const char* lines;
};

class HandedTest : public testing::TestWithParam<Handed> {};

// What the handler makes of a socket that is not a live connection: the
// invalid socket writes nothing; a handle whose socket calls all fail
// (getsockopt included) shows no address and the fallback size, and ends
// as on a receive error.
TEST_P(HandedTest, WritesWhatItCanKnow) {
    const TempDir dir;
    const Fd out = CreateFile(dir.Path("stdout"));
    Launch launch;
    launch.argv = HandlerProbeCommand();
    launch.argv.emplace_back(GetParam().mode);
    launch.stdoutFd = out.Get();
    Process probe = Start(launch);
    const auto status = probe.WaitFor(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(EndedWith(*status, 0)) << StatusText(*status);
    EXPECT_EQ(ReadFile(dir.Path("stdout")), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Sockets, HandedTest,
                         testing::Values(Handed{"InvalidSocketWritesNothing", "invalid", ""},
                                         Handed{"NotASocketGetsTheFallbackSize", "not-a-socket",
                                                "Client accepted, remote address [0.0.0.0].\r\n"
                                                "Receive buffer size [8192]\r\n"
                                                "Client disconnected, remote address [0.0.0.0].\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
