// The README says what the program and CI really do: its log example is
// what the server prints for the session it describes, and its test
// command is the one CI runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/harness.h"

namespace {

using namespace harness;

std::string SourceFile(const std::string& relative) {
    return ReadFile(std::string(TCPSINK_SOURCE_DIR) + "/" + relative);
}

// The lines of the first fenced block after the marker text, each ending in
// LF; empty when there is none.
std::string FencedBlockAfter(const std::string& text, std::string_view marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t fence = text.find("\n```", at);
    if (fence == std::string::npos) {
        return {};
    }
    const std::size_t body = text.find('\n', fence + 1);
    const std::size_t end = text.find("\n```", body);
    if (body == std::string::npos || end == std::string::npos) {
        return {};
    }
    return text.substr(body + 1, end - body);
}

// What a script runs: its lines that are neither comments nor blank nor
// the shell's own set-up (options, moving to the top of the tree).
std::string CommandsOf(const std::string& script) {
    std::istringstream lines(script);
    std::string commands;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line.starts_with("set ") || line.starts_with("cd ")) {
            continue;
        }
        commands += (commands.empty() ? "" : " && ") + line;
    }
    return commands;
}

TEST(ReadmeTest, TestCommandIsTheOneCiRuns) {
    const std::string command = FencedBlockAfter(SourceFile("README.md"), "Build and run every test");
    ASSERT_NE(command, "") << "README.md has no test command";
    EXPECT_EQ(command, CommandsOf(SourceFile(".ci/run")) + "\n");
}

// The README's prose: its lines outside fenced code blocks and tables.
std::string ProseOf(const std::string& markdown) {
    std::istringstream lines(markdown);
    std::string prose;
    bool inFence = false;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        const std::string_view text = start == std::string::npos ? "" : std::string_view(line).substr(start);
        if (text.starts_with("```")) {
            inFence = !inFence;
        } else if (!inFence && !text.starts_with('|')) {
            prose += line + "\n";
        }
    }
    return prose;
}

// Words are what stands between blanks with a letter or a digit in it, so
// a list's "-" is none and `ss -ltnp` is two.
std::size_t WordsIn(const std::string& text) {
    std::istringstream words(text);
    std::size_t count = 0;
    for (std::string word; words >> word;) {
        if (std::any_of(word.begin(), word.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
            ++count;
        }
    }
    return count;
}

// A two-minute read (CONTRIBUTING.md, "Where each fact goes").
TEST(ReadmeTest, ProseIsAtMostEightHundredWords) { EXPECT_LE(WordsIn(ProseOf(SourceFile("README.md"))), 800U); }

std::string WithLineEnds(std::string_view lines) {
    std::string framed;
    for (const char byte : lines) {
        if (byte == '\n') {
            framed += "\r\n";
        } else {
            framed.push_back(byte);
        }
    }
    return framed;
}

void SendAndWaitForClose(const std::string& from, std::string_view bytes) {
    const Fd client = Connect(ServerPort, from);
    ASSERT_NE(client.Get(), -1) << "connect from " << from << " failed";
    ASSERT_TRUE(SendAll(client.Get(), bytes));
    if (bytes != "q") {
        ShutdownWrite(client.Get());
    }
    EXPECT_EQ(WaitForServerClose(client.Get(), 30s), Ending::Closed);
}

// The session the example describes, with its two client addresses on this
// namespace's loopback and its receive buffer size as the system default.
TEST(ReadmeTest, LogExampleIsWhatTheServerPrints) {
    const std::string example = FencedBlockAfter(SourceFile("README.md"), "## The log");
    ASSERT_NE(example, "") << "README.md has no log example";

    ASSERT_EQ(EnterPrivateNetwork(), "");
    ASSERT_EQ(AddLoopbackAddress("192.168.1.20", 1), "");
    ASSERT_EQ(AddLoopbackAddress("192.168.1.21", 2), "");
    ASSERT_TRUE(SetNetworkSysctl("net/ipv4/tcp_rmem", "4096 131072 6291456"));

    const TempDir dir;
    const Fd stdoutFile = CreateFile(dir.Path("stdout"));
    const Fd stderrFile = CreateFile(dir.Path("stderr"));
    Launch launch;
    launch.argv = ServerCommand();
    launch.stdoutFd = stdoutFile.Get();
    launch.stderrFd = stderrFile.Get();
    Process server;
    const std::string failure = StartListening(launch, server);
    ASSERT_EQ(failure, "");

    SendAndWaitForClose("192.168.1.20", "hello");
    SendAndWaitForClose("192.168.1.21", "q");

    server.Signal(EndSignal());
    ASSERT_TRUE(server.WaitFor(10s)) << "server did not end";
    EXPECT_EQ(ReadFile(dir.Path("stdout")), WithLineEnds(example));
    EXPECT_EQ(ReadFile(dir.Path("stderr")), "");
}

}  // namespace
