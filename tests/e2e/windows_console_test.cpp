// The Windows server in the consoles and terminals Windows users start it
// from, with the handles a Windows parent hands over: a console opened for
// writing only, the pipes of MSYS2, Git Bash and Cygwin terminals, standard
// error on a console in another language, a console input with QuickEdit
// on, a console host that answers nothing. tests/windows/start_with.exe
// starts tcpsink.exe with each, under Wine, each test in a network
// namespace (and so a Wine prefix) of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tests/support/harness.h"

namespace {

using namespace harness;

constexpr std::size_t BlockSize = 128;
constexpr Duration ShowWait = 10s;
constexpr Duration EndWait = 30s;

std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

class WindowsConsoleTest : public testing::Test {
protected:
    void SetUp() override {
        if (!TargetIsWindows()) {
            GTEST_SKIP() << "Windows consoles and terminals";
        }
        ASSERT_EQ(EnterPrivateNetwork(), "") << "cannot make a private network namespace";
        terminal = MakeTerminal();
        reports = CreateFile(dir.Path("reports"));
    }

    // Starts tcpsink.exe through start_with.exe with these options. The
    // helper's standard output is `output`, by default the terminal, where
    // Wine draws the console they share; its reports (and the server's
    // standard error, unless an option moves it) go to a file.
    void Start(const std::vector<std::string>& options, int output = -1,
               const std::optional<std::vector<std::string>>& environment = {}) {
        Launch launch;
        launch.argv = ServerStartedWith(options);
        ASSERT_FALSE(launch.argv.empty()) << "no TCPSINK_START_WITH_CMD";
        launch.stdoutFd = output == -1 ? terminal.slave.Get() : output;
        launch.stderrFd = reports.Get();
        launch.environment = environment;
        helper = harness::Start(launch);
    }

    void StartListening(const std::vector<std::string>& options, int output = -1) {
        Start(options, output);
        ASSERT_TRUE(WaitUntil([&] { return WaitForListening(ServerPort, 0ms) || !helper.Running(); }, ListenWait) &&
                    WaitForListening(ServerPort, 0ms))
            << "the server did not listen; reports: " << Reports();
    }

    // The server's exit status once it and the helper have ended, as the
    // helper reports it ("exit: HEX"): Wine may lose the helper's own.
    long WaitForEnd() {
        const auto status = helper.WaitFor(EndWait);
        EXPECT_TRUE(status) << "the server did not end";
        const std::string reports = Reports();
        constexpr std::string_view report = "exit: ";
        const std::size_t at = reports.rfind(report);
        if (!status || at == std::string::npos) {
            return -1;
        }
        return std::strtol(reports.c_str() + at + report.size(), nullptr, 16);
    }

    std::string Reports() const { return OwnStandardError(ReadFile(dir.Path("reports"))); }
    bool Reported(const std::string& line) const { return Reports().find(line + "\r\n") != std::string::npos; }

    // What the console shows next, compared as its screen.
    std::string Shown(std::string_view expected) const { return ReadShown(terminal.master.Get(), expected, ShowWait); }

    TempDir dir;
    Terminal terminal;
    Fd reports;
    Process helper;
};

// A client that sends its bytes, half-closes, and waits for the server to
// close in turn, which it does only after its departure line.
void Converse(const std::string& bytes) {
    const Fd client = Connect(ServerPort);
    ASSERT_NE(client.Get(), -1) << "connect failed";
    ASSERT_TRUE(SendAll(client.Get(), bytes));
    ShutdownWrite(client.Get());
    ASSERT_EQ(WaitForServerClose(client.Get(), 30s), Ending::Closed);
}

const std::string ControlBytes = "hello\x1b[31m\x01";
const std::string ControlBytesShown = "hello^[[31m^A";

// ---- a console opened for writing only --------------------------------------

// A parent may open CONOUT$ with write access alone, where GetConsoleMode
// fails: it is still the user's console, and a client must not drive it.
TEST_F(WindowsConsoleTest, ConsoleOpenedForWritingOnlyShowsClientBytesSafely) {
    StartListening({"--stdout=console-write-only"});
    EXPECT_EQ(Shown(StartupLines), StartupLines);
    Converse(ControlBytes);
    const std::string expected = ClientLines("127.0.0.1", {ControlBytesShown});
    EXPECT_EQ(Shown(expected), expected);
}

// ---- the pipes of MSYS2, Git Bash and Cygwin terminals --------------------------

struct PipeCase {
    const char* name;
    const char* pipe;
    bool terminal;
};

class TerminalPipeTest : public WindowsConsoleTest, public testing::WithParamInterface<PipeCase> {};

// A terminal's pipe gets every line at once and client bytes in their
// terminal-safe form; any other pipe the 128-byte blocks and the raw bytes.
TEST_P(TerminalPipeTest, OnlyATerminalsPipeIsWatchedAsAConsole) {
    Pipe output = MakePipe();
    StartListening({std::string("--stdout=pipe:") + GetParam().pipe}, output.write.Get());
    output.write.Reset();
    std::string arrived;
    if (GetParam().terminal) {
        arrived = ReadAvailable(output.read.Get(), StartupLines.size(), ShowWait);
        EXPECT_EQ(arrived, StartupLines) << "the start-up lines are not shown before the first client";
    }
    Converse(ControlBytes);
    const std::string log =
        std::string(StartupLines) + ClientLines("127.0.0.1", {GetParam().terminal ? ControlBytesShown : ControlBytes});
    const std::size_t handedOver = GetParam().terminal ? log.size() : log.size() - (log.size() % BlockSize);
    arrived += ReadAvailable(output.read.Get(), handedOver - arrived.size(), ShowWait);
    arrived += ReadAvailable(output.read.Get(), 1, 500ms);  // and nothing more
    EXPECT_EQ(arrived, log.substr(0, handedOver));
}

INSTANTIATE_TEST_SUITE_P(Names, TerminalPipeTest,
                         testing::Values(PipeCase{"Msys", "msys-1888ae32e00d56aa-pty0-to-master", true},
                                         PipeCase{"Cygwin", "cygwin-e022582115c10879-pty12-to-master", true},
                                         PipeCase{"UpperCaseHex", "msys-1888AE32E00D56AA-pty3-to-master", true},
                                         // Cygwin 3.3 and later, for programs not its own, without a pseudo console.
                                         PipeCase{"MsysNat", "msys-1888ae32e00d56aa-pty0-to-master-nat", true},
                                         PipeCase{"CygwinNat", "cygwin-e022582115c10879-pty12-to-master-nat", true},
                                         PipeCase{"FromMasterNat", "msys-1888ae32e00d56aa-pty0-from-master-nat", false},
                                         PipeCase{"NatCutShort", "msys-1888ae32e00d56aa-pty0-to-master-na", false},
                                         PipeCase{"MoreAfterNat", "msys-1888ae32e00d56aa-pty0-to-master-nat-x", false},
                                         PipeCase{"NatTwice", "msys-1888ae32e00d56aa-pty0-to-master-nat-nat", false},
                                         PipeCase{"FromMaster", "msys-1888ae32e00d56aa-pty0-from-master", false},
                                         PipeCase{"NotHex", "msys-1888ae32e00d56ag-pty0-to-master", false},
                                         PipeCase{"NoHex", "msys--pty0-to-master", false},
                                         PipeCase{"NoNumber", "msys-1888ae32e00d56aa-pty-to-master", false},
                                         PipeCase{"NumberNotDecimal", "msys-1888ae32e00d56aa-ptya-to-master", false},
                                         PipeCase{"MoreAfter", "msys-1888ae32e00d56aa-pty0-to-master-x", false},
                                         PipeCase{"MoreBefore", "xmsys-1888ae32e00d56aa-pty0-to-master", false},
                                         PipeCase{"InAFolder", "tools\\msys-1888ae32e00d56aa-pty0-to-master", false},
                                         PipeCase{"OtherTerminal", "mintty-1888ae32e00d56aa-pty0-to-master", false},
                                         PipeCase{"PlainPipe", "tcpsink-log", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the failure report in another language ------------------------------------

// A French system, as Wine makes one from the Linux locale: its ANSI code
// page is 1252, its consoles' 850. Built here from Debian's locale sources,
// since the machine may have no French locale of its own.
std::optional<std::vector<std::string>> FrenchEnvironment(const TempDir& dir) {
    const std::string locales = dir.Path("locales");
    std::filesystem::create_directory(locales);
    Launch build;
    build.argv = {"localedef", "-i", "fr_FR", "-f", "UTF-8", locales + "/fr_FR.UTF-8"};
    Process localedef = harness::Start(build);
    const auto status = localedef.WaitFor(60s);
    if (!status || ExitCode(*status) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry(*variable);
        if (!entry.starts_with("LANG=") && !entry.starts_with("LC_") && !entry.starts_with("LOCPATH=")) {
            environment.emplace_back(entry);
        }
    }
    environment.insert(environment.end(), {"LOCPATH=" + locales, "LANG=fr_FR.UTF-8", "LC_ALL=fr_FR.UTF-8"});
    return environment;
}

enum class ReportOn { Console, File, TerminalPipe };

struct ReportCase {
    const char* name;
    ReportOn on;
    const char* consolePage;  // set first, as chcp does; null: the system's
};

class FailureReportTest : public WindowsConsoleTest, public testing::WithParamInterface<ReportCase> {};

// "Accès refusé." from a failed write (a console opened for reading only):
// on the console as text, so it shows as written whatever the console's
// code page, even one without these letters (1251, Cyrillic); to a file in
// the console's code page, 850, in which `type` and PowerShell read it; to
// an MSYS2 or Cygwin terminal's pipe in UTF-8, which mintty shows.
TEST_P(FailureReportTest, ReadsAsTheSystemWroteIt) {
    const auto french = FrenchEnvironment(dir);
    ASSERT_TRUE(french) << "localedef could not build fr_FR.UTF-8 (Debian's package locales)";
    std::vector<std::string> options = {"--stdout=console-read-only"};
    if (GetParam().on == ReportOn::Console) {
        options.emplace_back("--stderr=console");
    } else if (GetParam().on == ReportOn::TerminalPipe) {
        options.emplace_back("--stderr=pipe:msys-1888ae32e00d56aa-pty0-to-master-nat");
    }
    if (GetParam().consolePage != nullptr) {
        options.push_back(std::string("--console-page=") + GetParam().consolePage);
    }
    Start(options, -1, french);
    EXPECT_EQ(WaitForEnd(), 1);
    if (GetParam().on == ReportOn::Console) {
        const std::string shown = "tcpsink: WriteFile: Acc\xc3\xa8s refus\xc3\xa9.\r\n";
        EXPECT_EQ(Shown(shown), shown);
    } else if (GetParam().on == ReportOn::TerminalPipe) {
        EXPECT_TRUE(Reports().starts_with("tcpsink: WriteFile: Acc\xc3\xa8s refus\xc3\xa9.\r\n")) << Reports();
    } else {
        EXPECT_TRUE(Reports().starts_with("tcpsink: WriteFile: Acc\x8as refus\x82.\r\n")) << Reports();
    }
}

INSTANTIATE_TEST_SUITE_P(StandardError, FailureReportTest,
                         testing::Values(ReportCase{"Console", ReportOn::Console, nullptr},
                                         ReportCase{"ConsoleInACodePageWithoutTheseLetters", ReportOn::Console, "1251"},
                                         ReportCase{"File", ReportOn::File, nullptr},
                                         ReportCase{"TerminalPipe", ReportOn::TerminalPipe, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- QuickEdit -----------------------------------------------------------------

constexpr unsigned QuickEdit = 0x40;      // ENABLE_QUICK_EDIT_MODE
constexpr unsigned ExtendedFlags = 0x80;  // ENABLE_EXTENDED_FLAGS
// Windows's own default: QuickEdit and insert on, with the line editing keys.
constexpr unsigned DefaultInputMode = 0x1f7;

enum class End { CtrlC, CtrlBreak, Close, Shutdown, FailedStart, FailedWrite };

struct InputModeCase {
    const char* name;
    unsigned mode;
    End end;
    const char* stdinKind = nullptr;  // start_with's --stdin=; null: the console input itself
};

class InputModeTest : public WindowsConsoleTest, public testing::WithParamInterface<InputModeCase> {
protected:
    // The console event that ends the server this way, if one does.
    static std::optional<int> Event(End end) {
        switch (end) {
            case End::CtrlC:
                return 0;
            case End::CtrlBreak:
                return 1;
            case End::Close:
                return 2;
            case End::Shutdown:
                return 6;
            default:
                return std::nullopt;
        }
    }
};

// While the server runs, QuickEdit is off, so that a click cannot start a
// selection that holds every write; at every end the server takes itself,
// the console's input mode is exactly the user's again. Standard input may
// be something else (tcpsink < NUL, a pipe): the console still shows the
// log, so its input is the one changed.
TEST_P(InputModeTest, QuickEditIsOffWhileRunningAndTheModeIsPutBackAtTheEnd) {
    const unsigned mode = GetParam().mode;
    std::vector<std::string> options = {"--stdin-mode=" + Hex(mode)};
    if (GetParam().stdinKind != nullptr) {
        options.push_back(std::string("--stdin=") + GetParam().stdinKind);
    }
    const unsigned running = (mode & QuickEdit) != 0 ? (mode | ExtendedFlags) & ~QuickEdit : mode;
    Process first;
    Fd firstOutput;
    if (GetParam().end == End::FailedStart) {
        // A second copy fails at bind, before anything could be seen.
        Launch launch;
        launch.argv = ServerCommand();
        firstOutput = CreateFile(dir.Path("first"));
        launch.stdoutFd = firstOutput.Get();
        ASSERT_EQ(harness::StartListening(launch, first), "");
        Start(options);
    } else if (GetParam().end == End::FailedWrite) {
        options.emplace_back("--stdout=pipe-without-reader");
        StartListening(options);
    } else {
        StartListening(options);
    }
    if (GetParam().end != End::FailedStart && running != mode) {
        EXPECT_TRUE(WaitUntil([&] { return Reported("mode: " + Hex(running)); }, ShowWait))
            << "QuickEdit is still on while the server runs: " << Reports();
    }
    const auto event = Event(GetParam().end);
    if (event) {
        ASSERT_EQ(SendConsoleEvent(*event), "") << "the event was not delivered";
    } else if (GetParam().end == End::FailedWrite) {
        const Fd client = Connect(ServerPort);
        SendAll(client.Get(), std::string(200, 'x'));  // the start-up lines and these fill a block
    }
    WaitForEnd();
    ASSERT_TRUE(Reported("before: " + Hex(mode))) << Reports();
    EXPECT_TRUE(Reported(event ? "exit: c000013a" : "exit: 1")) << Reports();
    EXPECT_TRUE(Reported("after: " + Hex(mode))) << "the user's input mode is not back: " << Reports();
    if (running == mode) {
        EXPECT_EQ(Reports().find("mode: "), std::string::npos) << "the mode was changed: " << Reports();
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, InputModeTest,
                         testing::Values(InputModeCase{"CtrlC", DefaultInputMode, End::CtrlC},
                                         InputModeCase{"CtrlBreak", DefaultInputMode, End::CtrlBreak},
                                         InputModeCase{"Close", DefaultInputMode, End::Close},
                                         InputModeCase{"Shutdown", DefaultInputMode, End::Shutdown},
                                         InputModeCase{"FailedStart", DefaultInputMode, End::FailedStart},
                                         InputModeCase{"FailedWrite", DefaultInputMode, End::FailedWrite},
                                         // QuickEdit without the flag that says extended flags are set.
                                         InputModeCase{"QuickEditAlone", 0x47, End::CtrlC},
                                         InputModeCase{"QuickEditOffIsLeftAlone", 0x1b7, End::CtrlC},
                                         // tcpsink < NUL, some-command | tcpsink
                                         InputModeCase{"StdinNul", DefaultInputMode, End::CtrlC, "nul"},
                                         InputModeCase{"StdinPipe", DefaultInputMode, End::CtrlC, "pipe"},
                                         InputModeCase{"StdinPipeFailedWrite", DefaultInputMode, End::FailedWrite,
                                                       "pipe"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a console host that answers nothing -------------------------------------

// A console host stuck on its own output answers no request, SetConsoleMode
// and GetConsoleOutputCP among them: here its terminal is not read while
// start_with floods the console, once the server has turned QuickEdit off.
// The log going elsewhere, the server still writes out what it holds at
// Ctrl+C, reports a failed write on a file, and ends, none of it waiting on
// the console for more than the end's second. A failed write's report to
// that console itself (`tcpsink | findstr x` once findstr has ended) is
// lost, and the end comes within that same second, shared with the input
// mode's put-back. The input mode, which that console cannot take back
// meanwhile, is not checked: Wine's console host still takes it once its
// terminal is read again.
struct StuckConsoleCase {
    const char* name;
    End end;
    bool logOnAFile;          // otherwise a pipe whose reader is gone
    bool reportOnTheConsole;  // standard error the stuck console; otherwise a file
    const char* exit;
};

// A failed write's end: its second, Wine's handler thread for the client
// and start_with's poll of the server, with a margin short of a second.
constexpr Duration FailedWriteEndsWithin = 1800ms;

class StuckConsoleTest : public WindowsConsoleTest, public testing::WithParamInterface<StuckConsoleCase> {
protected:
    // The terminal read again, the console answers, and the helper ends.
    void ReadTheTerminalUntilTheHelperEnds() {
        const auto deadline = std::chrono::steady_clock::now() + EndWait;
        while (helper.Running() && std::chrono::steady_clock::now() < deadline) {
            ReadAvailable(terminal.master.Get(), 1 << 16, 100ms);
        }
    }

    // The lines on standard error that start as the server's do.
    std::vector<std::string> ServerReports() const {
        std::vector<std::string> lines;
        const std::string reports = Reports();
        for (std::size_t at = reports.find("tcpsink: "); at != std::string::npos;
             at = reports.find("tcpsink: ", at + 1)) {
            lines.push_back(reports.substr(at, reports.find('\n', at) + 1 - at));
        }
        return lines;
    }
};

TEST_P(StuckConsoleTest, HoldsUpNeitherTheWriteOutNorTheReportNorTheEnd) {
    const std::string log = dir.Path("log");
    std::vector<std::string> options = {
        "--stdin-mode=" + Hex(DefaultInputMode), "--flood-console",
        GetParam().logOnAFile ? "--stdout=file:" + WindowsPathOf(log) : "--stdout=pipe-without-reader"};
    if (GetParam().reportOnTheConsole) {
        options.emplace_back("--stderr=console");
    }
    StartListening(options);
    ASSERT_TRUE(WaitUntil([&] { return Reported("flooding"); }, ShowWait)) << Reports();
    ASSERT_TRUE(WaitUntilSteady([&] { return BytesWaiting(terminal.master.Get()); }, 0, ShowWait))
        << "the console host never stopped drawing";
    const auto ended = [&] { return Reported(std::string("exit: ") + GetParam().exit); };
    if (GetParam().end == End::CtrlC) {
        ASSERT_EQ(SendConsoleEvent(0), "") << "Ctrl+C was not delivered";  // CTRL_C_EVENT
        EXPECT_TRUE(WaitUntil(ended, ShowWait)) << "the server did not end as it should: " << Reports();
    } else {
        const Fd client = Connect(ServerPort);
        const auto sent = std::chrono::steady_clock::now();
        SendAll(client.Get(), std::string(200, 'x'));  // the start-up lines and these fill a block
        EXPECT_TRUE(WaitUntil(ended, ShowWait)) << "the server did not end as it should: " << Reports();
        const auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - sent);
        EXPECT_LE(took, FailedWriteEndsWithin) << "the failed write's end took " << took.count() << " ms";
        std::printf("ended %lld ms after the client's bytes\n", static_cast<long long>(took.count()));
    }
    const std::vector<std::string> reported = ServerReports();
    if (GetParam().logOnAFile) {
        EXPECT_EQ(ReadFile(log), StartupLines) << "the log was not written out whole";
        EXPECT_TRUE(reported.empty()) << Reports();
    } else if (GetParam().reportOnTheConsole) {
        EXPECT_TRUE(reported.empty()) << Reports();
    } else {
        ASSERT_EQ(reported.size(), 1U) << Reports();
        EXPECT_TRUE(IsWriteFailureReport(reported[0], "", "WriteFile")) << reported[0];
    }
    ReadTheTerminalUntilTheHelperEnds();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StuckConsoleTest,
    testing::Values(StuckConsoleCase{"CtrlCWritesOutTheLog", End::CtrlC, true, false, "c000013a"},
                    StuckConsoleCase{"CtrlCReportsAFailedWriteOut", End::CtrlC, false, false, "c000013a"},
                    StuckConsoleCase{"FailedWrite", End::FailedWrite, false, false, "1"},
                    StuckConsoleCase{"FailedWriteReportedOnIt", End::FailedWrite, false, true, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
