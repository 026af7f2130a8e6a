// The console log seen from outside its process: what reaches standard
// output, and when, on a file, a pipe and a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <utility>

#include "tests/support/harness.h"

namespace {

using namespace harness;
using namespace std::string_literals;

// Long enough for a Windows program's start under Wine and its console
// host; a read that gets its bytes ends at once.
constexpr auto ReadTimeout = 20s;

std::vector<std::string> ProbeArgs(std::initializer_list<std::string> args) {
    std::vector<std::string> argv = LogProbeCommand();
    argv.insert(argv.end(), args);
    return argv;
}

// A stream socket is what a service manager's log collector hands over.
enum class Target { File, Pipe, Socket, Terminal };

std::string TargetName(Target target) {
    switch (target) {
        case Target::File:
            return "File";
        case Target::Pipe:
            return "Pipe";
        case Target::Socket:
            return "Socket";
        case Target::Terminal:
            return "Terminal";
    }
    return "?";
}

// Where the probe's standard output goes, and how many bytes reached it.
struct Output {
    explicit Output(Target target) : target(target) {
        if (target == Target::File) {
            file = CreateFile(dir.Path("stdout"));
        } else if (target == Target::Pipe) {
            pipe = MakePipe();
        } else if (target == Target::Socket) {
            socket = MakeStreamSocket();
        } else {
            terminal = MakeTerminal();
        }
    }

    int ChildEnd() const {
        switch (target) {
            case Target::File:
                return file.Get();
            case Target::Pipe:
                return pipe.write.Get();
            case Target::Socket:
                return socket.theirs.Get();
            case Target::Terminal:
                return terminal.slave.Get();
        }
        return -1;
    }

    int ReadEnd() const {
        if (target == Target::Pipe) {
            return pipe.read.Get();
        }
        return target == Target::Socket ? socket.mine.Get() : terminal.master.Get();
    }

    void CloseChildEnd() {
        pipe.write.Reset();
        socket.theirs.Reset();
        terminal.slave.Reset();
    }

    // Everything handed over so far; a terminal's bytes may trail the
    // write a little, so wait for as many as expected.
    std::size_t HandedOver(std::size_t expected) {
        if (target == Target::File) {
            struct stat status = {};
            fstat(file.Get(), &status);
            return static_cast<std::size_t>(status.st_size);
        }
        if (target == Target::Terminal && received.size() < expected) {
            received += ReadAvailable(ReadEnd(), expected - received.size(), ReadTimeout);
        }
        return received.size() + BytesWaiting(ReadEnd());
    }

    std::string All() const {
        if (target == Target::File) {
            return ReadFile(dir.Path("stdout"));
        }
        const std::string all = received + ReadToEnd(ReadEnd(), ReadTimeout);
        return OnConsoleScreen() ? ScreenFromConsoleHost(all) : all;
    }

    // A Windows program's terminal output is a console screen, drawn.
    bool OnConsoleScreen() const { return target == Target::Terminal && TargetIsWindows(); }

    // What All() should give for these log bytes.
    std::string AsShown(const std::string& logBytes) const { return OnConsoleScreen() ? ScreenOf(logBytes) : logBytes; }

    // Whether the screen shows these log bytes within the read timeout.
    bool ScreenShows(const std::string& logBytes) {
        const std::string wanted = ScreenOf(logBytes);
        const auto deadline = std::chrono::steady_clock::now() + ReadTimeout;
        while (ScreenFromConsoleHost(received) != wanted && std::chrono::steady_clock::now() < deadline) {
            received += ReadAvailable(terminal.master.Get(), 1, 10ms);
        }
        return ScreenFromConsoleHost(received) == wanted;
    }

    Target target;
    TempDir dir;
    Fd file;
    Pipe pipe;
    StreamSocket socket;
    Terminal terminal;
    std::string received;
};

std::string LineOf(std::size_t size, std::size_t index) {
    return std::string(size, static_cast<char>('a' + (index % 26)));
}

class HandOverTest : public testing::TestWithParam<Target> {};

// Lines of 0, 10, 100, 12, 128, 200, 1 and 127 bytes: after each, a file,
// pipe or socket holds only whole 128-byte buffers, a terminal every byte so far.
TEST_P(HandOverTest, HandsOverWholeBuffersOrEveryLine) {
    const std::vector<std::size_t> sizes{0, 10, 100, 12, 128, 200, 1, 127};
    const std::vector<std::size_t> buffered{0, 0, 0, 128, 256, 384, 384, 512};
    const std::vector<std::size_t> perLine{2, 14, 116, 130, 260, 462, 465, 594};
    const std::vector<std::size_t>& expected = GetParam() == Target::Terminal ? perLine : buffered;

    Output output(GetParam());
    Pipe control = MakePipe();
    Pipe progress = MakePipe();
    Launch launch;
    launch.argv = ProbeArgs({"lines"});
    for (const std::size_t size : sizes) {
        launch.argv.push_back(std::to_string(size));
    }
    launch.stdinFd = control.read.Get();
    launch.stdoutFd = output.ChildEnd();
    launch.stderrFd = progress.write.Get();
    Process probe = Start(launch);
    output.CloseChildEnd();
    control.read.Reset();
    progress.write.Reset();

    std::string lines;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_EQ(ReadLine(progress.read.Get(), ReadTimeout), std::to_string(i));
        lines += LineOf(sizes[i], i) + "\r\n";
        if (output.OnConsoleScreen()) {
            EXPECT_TRUE(output.ScreenShows(lines)) << "after line " << i;
        } else {
            EXPECT_EQ(output.HandedOver(expected[i]), expected[i]) << "after line " << i;
        }
        WriteAll(control.write.Get(), "n");
    }
    const auto status = probe.WaitFor(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(EndedWith(*status, 0)) << StatusText(*status);
    EXPECT_EQ(output.All(), output.AsShown(lines));
}

INSTANTIATE_TEST_SUITE_P(Targets, HandOverTest,
                         testing::Values(Target::File, Target::Pipe, Target::Socket, Target::Terminal),
                         [](const auto& info) { return TargetName(info.param); });

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

RunResult RunProbe(std::initializer_list<std::string> args, Target target = Target::Pipe) {
    Output output(target);
    const TempDir dir;
    const Fd err = CreateFile(dir.Path("stderr"));
    Launch launch;
    launch.argv = ProbeArgs(args);
    launch.stdoutFd = output.ChildEnd();
    launch.stderrFd = err.Get();
    Process probe = Start(launch);
    output.CloseChildEnd();
    const std::string out = output.All();
    const auto status = probe.WaitFor(20s);
    return {status ? *status : -1, target == Target::File ? output.All() : out,
            OwnStandardError(ReadFile(dir.Path("stderr")))};
}

TEST(ConsoleLog, EmptyLineIsJustTheLineEnd) {
    const RunResult run = RunProbe({"line", "0"});
    EXPECT_EQ(run.out, "\r\n");
}

TEST(ConsoleLog, LineLongerThanTheBufferArrivesWholeAndInOrder) {
    const RunResult run = RunProbe({"line", "1048576"});
    EXPECT_TRUE(EndedWith(run.status, 0)) << StatusText(run.status);
    EXPECT_EQ(run.out, std::string(1048576, 'a') + "\r\n");
}

struct CountedCase {
    const char* name;
    Target target;
    std::size_t before;  // bytes of a short line still in the buffer
};

class WriteCallsTest : public testing::TestWithParam<CountedCase> {};

// A line of 1 MiB goes out in a gathered write or two with the bytes still
// buffered before it, not in one write per 128 bytes; the short tail stays.
TEST_P(WriteCallsTest, LongLineTakesAtMostTwoWriteCalls) {
    if (TargetIsWindows()) {
        GTEST_SKIP() << "the write-call count comes from Linux's /proc/self/io; WriteFile has no gathered form";
    }
    constexpr std::size_t Size = 1048576;
    const CountedCase& counted = GetParam();
    const RunResult run = RunProbe({"counted", std::to_string(counted.before), std::to_string(Size)}, counted.target);
    ASSERT_TRUE(EndedWith(run.status, 0)) << StatusText(run.status);
    ASSERT_NE(run.err, "writes -1\n") << "the kernel keeps no count of write calls";
    const std::regex report("writes ([0-9]+)\n");
    std::smatch calls;
    ASSERT_TRUE(std::regex_match(run.err, calls, report)) << run.err;
    EXPECT_GE(std::stoi(calls[1]), 1);
    EXPECT_LE(std::stoi(calls[1]), 2);
    EXPECT_EQ(run.out, LineOf(counted.before, 0) + "\r\n" + LineOf(Size, 1) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Targets, WriteCallsTest,
                         testing::Values(CountedCase{"PipeFromEmptyBuffer", Target::Pipe, 0},
                                         CountedCase{"PipeAfterBufferedLine", Target::Pipe, 100},
                                         CountedCase{"FileAfterBufferedLine", Target::File, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// Eight threads at once: every line whole, each writer's lines in its order.
TEST(ConsoleLog, LinesOfManyThreadsNeverInterleave) {
    constexpr int Writers = 8;
    constexpr int Lines = 2000;
    const RunResult run = RunProbe({"threads", std::to_string(Writers), std::to_string(Lines)}, Target::File);
    ASSERT_TRUE(EndedWith(run.status, 0)) << StatusText(run.status);
    std::vector<std::string> lines = SplitLines(run.out);
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Writers * Lines));
    const std::regex form("w([0-9]+) n([0-9]+) ([A-Z]*)");
    std::map<int, int> nextOfWriter;
    for (const std::string& line : lines) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, form)) << line.substr(0, 80);
        const int writer = std::stoi(parts[1]);
        const int number = std::stoi(parts[2]);
        const std::string run3 = parts[3];
        ASSERT_EQ(number, nextOfWriter[writer]) << "writer " << writer;
        ++nextOfWriter[writer];
        EXPECT_EQ(run3, std::string(static_cast<std::size_t>((writer * 31 + number * 17) % 300),
                                    static_cast<char>('A' + writer)));
    }
    EXPECT_EQ(nextOfWriter.size(), static_cast<std::size_t>(Writers));
}

class FailedWriteTest : public testing::TestWithParam<FailedWrite> {};

// A write that cannot be done ends the process with status 1 and one line
// on standard error that names the failed call.
TEST_P(FailedWriteTest, EndsWithStatusOneAndAReportOnStandardError) {
    if (TargetIsWindows() && GetParam().notOnWindows != nullptr) {
        GTEST_SKIP() << GetParam().notOnWindows;
    }
    const TempDir dir;
    const Fd err = CreateFile(dir.Path("stderr"));
    RefusingStdout output(GetParam().name);
    Launch launch;
    launch.argv = ProbeArgs({"line", "300"});
    launch.stdoutFd = output.ChildEnd();
    launch.stderrFd = err.Get();
    launch.limits = output.Limits();
    Process probe = Start(launch);
    output.CloseChildEnd();
    const auto status = probe.WaitFor(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(EndedWith(*status, 1)) << StatusText(*status);
    const std::string report = OwnStandardError(ReadFile(dir.Path("stderr")));
    EXPECT_TRUE(IsWriteFailureReport(report, GetParam().report, GetParam().windowsCall)) << report;
}

INSTANTIATE_TEST_SUITE_P(Outputs, FailedWriteTest, testing::ValuesIn(FailedWrites()),
                         [](const auto& info) { return std::string(info.param.name); });

std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : bytes) {
        hex.push_back(digits[static_cast<unsigned char>(byte) >> 4]);
        hex.push_back(digits[static_cast<unsigned char>(byte) & 15]);
    }
    return hex;
}

// Client bytes are made safe only for a terminal; a pipe gets them raw.
TEST(ConsoleLog, ClientControlsAreVisibleOnATerminalAndRawElsewhere) {
    const std::string bytes = "\x1b]0;owned\x07\x1b[2J\xc2\x85 and\t\0end"s;
    const RunResult onTerminal = RunProbe({"client", Hex(bytes)}, Target::Terminal);
    const std::string shown = "Received from cleint: ^[]0;owned^G^[[2J<U+0085> and\t^@end\r\n";
    EXPECT_EQ(onTerminal.out, TargetIsWindows() ? ScreenOf(shown) : shown);
    const RunResult onPipe = RunProbe({"client", Hex(bytes)}, Target::Pipe);
    EXPECT_EQ(onPipe.out, "Received from cleint: " + bytes + "\r\n");
}

// A chunk whose shown form is longer than what the log gathers for one
// write call: long plain runs, caret forms and a C1 form come out whole and
// in order, however the pieces fall around the gathering. The second chunk
// alternates runs too long to copy with caret forms, so that one line needs
// more slices than one write call takes, again and again.
TEST(ConsoleLog, LongChunkIsShownWholeAndInOrderOnATerminal) {
    std::string carets;
    for (int i = 0; i < 1500; ++i) {
        carets += "^A";
    }
    // The probe takes its chunk in hex on its command line, which Windows
    // caps at 32767 characters: there the runs are fewer and shorter, still
    // too long to copy and more slices than one write call takes.
    const int runs = TargetIsWindows() ? 6 : 12;
    const std::size_t runLength = TargetIsWindows() ? 2100 : 3000;
    std::string manyRuns;
    std::string manyRunsShown;
    for (char run = 'c'; run < 'c' + runs; ++run) {
        manyRuns += std::string(runLength, run) + "\x1b";
        manyRunsShown += std::string(runLength, run) + "^[";
    }
    const std::vector<std::pair<std::string, std::string>> chunks{
        {std::string(3000, 'a') + "\x1b" + std::string(5000, 'b') + "\xc2\x85" + std::string(1500, '\x01') + "end",
         std::string(3000, 'a') + "^[" + std::string(5000, 'b') + "<U+0085>" + carets + "end"},
        {manyRuns, manyRunsShown},
    };
    for (const auto& [bytes, form] : chunks) {
        const std::string shown = "Received from cleint: " + form + "\r\n";
        const RunResult onTerminal = RunProbe({"client", Hex(bytes)}, Target::Terminal);
        EXPECT_TRUE(EndedWith(onTerminal.status, 0)) << StatusText(onTerminal.status);
        EXPECT_TRUE(onTerminal.out == (TargetIsWindows() ? ScreenOf(shown) : shown))
            << onTerminal.out.size() << " bytes of " << shown.size();
    }
}

// Where every line is handed over at once, a line of up to a few KiB goes
// out in one write call, as an empty line does, not in one per piece of it
// (on Windows each WriteFile is a round trip to the console). The probe's
// write calls are counted from outside, as the kernel counts them, over a
// few rounds: the fewest a line took leaves out calls of the OS's own. Each
// count is read with the probe asleep, waiting for its next line, so that
// the report it has just written is in it.
TEST(ConsoleLog, LineOfUpToAFewKiBTakesOneWriteCallOnACharacterDevice) {
    const std::vector<std::size_t> sizes{0, 5, 3000};
    constexpr int Rounds = 5;
    Pipe control = MakePipe();
    Pipe progress = MakePipe();
    Launch launch;
    launch.argv = ProbeArgs({"lines", "0"});  // the first line opens standard output
    for (int round = 0; round < Rounds; ++round) {
        for (const std::size_t size : sizes) {
            launch.argv.push_back(std::to_string(size));
        }
    }
    launch.stdinFd = control.read.Get();
    launch.stderrFd = progress.write.Get();  // and standard output on /dev/null, a character device
    Process probe = Start(launch);
    control.read.Reset();
    progress.write.Reset();

    const auto countOnceAsleep = [&probe] {
        EXPECT_TRUE(WaitUntil([&probe] { return AllThreadsAsleep(probe.Pid()); }, 10s)) << "the probe never slept";
        return WriteCallCount(probe.Pid());
    };
    ASSERT_EQ(ReadLine(progress.read.Get(), 10s), "0");
    std::map<std::size_t, long long> fewest;
    for (std::size_t line = 1; line <= Rounds * sizes.size(); ++line) {
        const long long before = countOnceAsleep();
        WriteAll(control.write.Get(), "n");
        ASSERT_EQ(ReadLine(progress.read.Get(), 10s), std::to_string(line));
        const long long calls = countOnceAsleep() - before;  // the line's, and the report's on stderr
        const std::size_t size = sizes[(line - 1) % sizes.size()];
        fewest[size] = fewest.contains(size) ? std::min(fewest[size], calls) : calls;
    }
    WriteAll(control.write.Get(), "n");
    ASSERT_TRUE(probe.WaitFor(10s));
    ASSERT_GT(WriteCallCount(getpid()), 0) << "the kernel keeps no count of write calls";
    EXPECT_EQ(fewest[5], fewest[0]) << "write calls of a 5-byte line, against an empty one's";
    EXPECT_EQ(fewest[3000], fewest[0]) << "write calls of a 3000-byte line, against an empty one's";
}

}  // namespace
