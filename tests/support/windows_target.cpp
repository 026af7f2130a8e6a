#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace harness {
namespace {

constexpr int StatusControlCExitLowByte = 0x3A;  // of 0xC000013A
// Wine 10 (Debian 13, unstable) sometimes ends a program's Linux process
// with status 0 after Ctrl+C: the status of a thread it kills on the way
// out, not the program's (0xC000013A). tcpsink.exe never ends with 0 (its
// server loop does not return), so after Ctrl+C a 0 is Wine's.
constexpr int ExitCodeWineGaveAfterCtrlC = 0;
// Descriptors left to the wineserver for hold_sockets.exe's own start (its
// connection, its threads' pipes, the files it maps) before it takes the
// rest as sockets.
constexpr rlim_t HolderStartRoom = 256;
// How long no descriptor may come back before the holder has them all:
// Wine's thread pool ends a worker five seconds after its last work, and
// Wine's services have some still from the prefix's start.
constexpr Duration HolderQuiet = 7s;
constexpr std::size_t ConsoleColumns = 80;
constexpr std::size_t TabStop = 8;

// A console screen: rows of glyphs and a cursor, enough of one to follow
// what Wine's console host draws. A glyph is the UTF-8 text of one cell.
class Screen {
public:
    void Put(std::string_view glyph) {
        Row().resize(std::max(Row().size(), column_ + 1), " ");
        Row()[column_++] = glyph;
    }
    void CarriageReturn() { column_ = 0; }
    void LineFeed() { ++row_; }
    void Forward(std::size_t columns) { column_ += columns; }
    void EraseToEnd() {
        if (Row().size() > column_) {
            Row().resize(column_);
        }
    }
    void MoveTo(std::size_t row, std::size_t column) {
        row_ = row;
        column_ = column;
    }
    std::size_t Column() const { return column_; }

    std::string Rows() const {
        std::string text;
        for (const std::vector<std::string>& row : rows_) {
            std::string line;
            for (const std::string& glyph : row) {
                line += glyph;
            }
            line.erase(line.find_last_not_of(' ') + 1);
            text += line + "\n";
        }
        while (text.size() >= 2 && text.ends_with("\n\n")) {
            text.pop_back();
        }
        return text == "\n" ? "" : text;
    }

private:
    std::vector<std::string>& Row() {
        if (rows_.size() <= row_) {
            rows_.resize(row_ + 1);
        }
        return rows_[row_];
    }

    std::vector<std::vector<std::string>> rows_;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
};

// Length of the UTF-8 sequence that starts with this byte.
std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    return lead >= 0xC0 ? 2 : 1;
}

// The whole UTF-8 sequence of one character at the start of `bytes`, or
// empty when they do not start with one.
std::string_view Utf8Character(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t length = SequenceLength(lead);
    if (lead < 0xC2 || lead > 0xF4 || bytes.size() < length) {
        return {};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) {
            return {};
        }
    }
    return bytes.substr(0, length);
}

std::size_t Parameter(const std::string& parameters, std::size_t index, std::size_t fallback) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < index && at != std::string::npos; ++i) {
        at = parameters.find(';', at);
        at = at == std::string::npos ? at : at + 1;
    }
    if (at == std::string::npos || at >= parameters.size() || parameters[at] == ';') {
        return fallback;
    }
    return std::strtoul(parameters.c_str() + at, nullptr, 10);
}

// The highest descriptor a process has open; -1 when it cannot be seen.
long HighestOpenDescriptor(pid_t pid) {
    DIR* directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (directory == nullptr) {
        return -1;
    }
    long highest = -1;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') {
            highest = std::max(highest, std::strtol(entry->d_name, nullptr, 10));
        }
    }
    closedir(directory);
    return highest;
}

}  // namespace

bool TargetIsWindows() {
    const char* target = std::getenv("TCPSINK_TARGET");
    return target != nullptr && std::string_view(target) == "windows";
}

int EndSignal() { return TargetIsWindows() ? SIGINT : SIGTERM; }

std::string SendConsoleEvent(int event) {
    const char* command = std::getenv("TCPSINK_CONSOLE_EVENT_CMD");
    if (command == nullptr || *command == '\0') {
        return "no TCPSINK_CONSOLE_EVENT_CMD";
    }
    const TempDir dir;
    const Fd output = CreateFile(dir.Path("said"));
    Launch launch;
    launch.argv = ProgramCommand("TCPSINK_CONSOLE_EVENT_CMD", "");
    launch.argv.push_back(std::to_string(event));
    launch.argv.emplace_back("tcpsink.exe");
    launch.stdoutFd = output.Get();
    launch.stderrFd = output.Get();
    Process sender = Start(launch);
    const auto status = sender.WaitFor(60s);
    if (!status) {
        return "the sender did not end within 60 s";
    }
    const std::string said = ReadFile(dir.Path("said"));
    if (said.find("delivered") != std::string::npos) {
        return "";
    }
    return "the sender ended with " + StatusText(*status) + ": " + said;
}

std::vector<std::string> ServerStartedWith(const std::vector<std::string>& options) {
    const char* command = std::getenv("TCPSINK_START_WITH_CMD");
    if (command == nullptr || *command == '\0') {
        return {};
    }
    std::vector<std::string> argv = ProgramCommand("TCPSINK_START_WITH_CMD", "");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(WindowsPathOf(ServerCommand().back()));
    return argv;
}

std::string UseUpWineServerDescriptors(Process& holder) {
    const char* command = std::getenv("TCPSINK_HOLD_SOCKETS_CMD");
    if (command == nullptr || *command == '\0') {
        return "no TCPSINK_HOLD_SOCKETS_CMD";
    }
    pid_t wineserver = -1;
    for (const pid_t pid : OtherProcessesOfThisNetwork()) {
        if (ProcessName(pid).starts_with("wineserver")) {
            wineserver = pid;
        }
    }
    const long highest = HighestOpenDescriptor(wineserver);
    if (wineserver == -1 || highest == -1) {
        return "no wineserver runs in this network namespace";
    }
    // A descriptor limit bounds the numbers a process may open, not how
    // many; the holder fills every gap below it as well.
    const rlim_t limit = static_cast<rlim_t>(highest) + 1 + HolderStartRoom;
    const rlimit lowered{limit, limit};
    if (prlimit(wineserver, RLIMIT_NOFILE, &lowered, nullptr) != 0) {
        return std::string("prlimit on the wineserver: ") + std::strerror(errno);
    }
    const TempDir dir;
    const Fd said = CreateFile(dir.Path("said"));
    Launch launch;
    launch.argv = ProgramCommand("TCPSINK_HOLD_SOCKETS_CMD", "");
    launch.argv.push_back(std::to_string(HolderQuiet.count()));
    launch.stdoutFd = said.Get();
    launch.stderrFd = said.Get();
    holder = Start(launch);
    const auto holding = [&] { return ReadFile(dir.Path("said")).find("holding ") != std::string::npos; };
    if (!WaitUntil([&] { return holding() || !holder.Running(); }, ListenWait + HolderQuiet) || !holding()) {
        return "hold_sockets.exe took no sockets: " + ReadFile(dir.Path("said"));
    }
    std::printf("hold_sockets.exe: %s", ReadFile(dir.Path("said")).c_str());
    return "";
}

std::string WindowsPathOf(const std::string& path) {
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

bool ExitStatusLostToWine(int waitStatus) { return TargetIsWindows() && TermSignal(waitStatus) == SIGKILL; }

bool EndedFromOutside(int waitStatus, int signal) {
    if (TargetIsWindows()) {
        return signal == SIGINT &&
               (EndedWith(waitStatus, StatusControlCExitLowByte) || ExitCode(waitStatus) == ExitCodeWineGaveAfterCtrlC);
    }
    return TermSignal(waitStatus) == signal;
}

bool EndedWith(int waitStatus, int exitCode) {
    return ExitCode(waitStatus) == exitCode || ExitStatusLostToWine(waitStatus);
}

std::string OwnStandardError(std::string_view written) {
    if (!TargetIsWindows()) {
        return std::string(written);
    }
    static const std::regex wineClientError("wine client error:[0-9a-f]+: [^\n]*\n?");
    std::string own;
    while (!written.empty()) {
        const std::size_t end = written.find('\n');
        const std::string_view line = written.substr(0, end == std::string_view::npos ? end : end + 1);
        if (!std::regex_match(line.begin(), line.end(), wineClientError)) {
            own += line;
        }
        written.remove_prefix(line.size());
    }
    return own;
}

bool IsWriteFailureReport(const std::string& report, std::string_view native, std::string_view windowsCall) {
    if (!TargetIsWindows()) {
        return report == "tcpsink: " + std::string(native) + "\n";
    }
    const std::regex form("tcpsink: (" + std::string(windowsCall) + "): [^\r\n]+\r\n");
    return std::regex_match(report, form);
}

std::string ScreenOf(std::string_view logBytes) {
    Screen screen;
    for (std::size_t i = 0; i < logBytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(logBytes[i]);
        if (byte == '\r') {
            screen.CarriageReturn();
            continue;
        }
        if (byte == '\n') {
            screen.LineFeed();
            continue;
        }
        std::string_view glyph = logBytes.substr(i, 1);
        std::size_t cells = 1;
        if (byte == '\t') {
            glyph = " ";
            cells = TabStop - (screen.Column() % TabStop);
        } else if (byte > 0x7F) {
            glyph = Utf8Character(logBytes.substr(i));
            i += glyph.empty() ? 0 : glyph.size() - 1;
            glyph = glyph.empty() ? "?" : glyph;
        }
        for (std::size_t cell = 0; cell < cells; ++cell) {
            if (screen.Column() == ConsoleColumns) {
                screen.CarriageReturn();
                screen.LineFeed();
            }
            screen.Put(glyph);
        }
    }
    return screen.Rows();
}

std::string ScreenFromConsoleHost(std::string_view drawn) {
    Screen screen;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        const auto byte = static_cast<unsigned char>(drawn[i]);
        if (byte == 0x1B && i + 1 < drawn.size() && drawn[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < drawn.size() && (drawn[end] < 0x40 || drawn[end] > 0x7E)) {
                ++end;
            }
            if (end == drawn.size()) {
                break;
            }
            const std::string parameters(drawn.substr(i + 2, end - i - 2));
            switch (drawn[end]) {
                case 'C':
                    screen.Forward(Parameter(parameters, 0, 1));
                    break;
                case 'K':
                    screen.EraseToEnd();
                    break;
                case 'H':
                    screen.MoveTo(Parameter(parameters, 0, 1) - 1, Parameter(parameters, 1, 1) - 1);
                    break;
                default:
                    break;  // colours, cursor visibility: nothing on the screen
            }
            i = end;
        } else if (byte == '\r') {
            screen.CarriageReturn();
        } else if (byte == '\n') {
            screen.LineFeed();
        } else if (byte > 0x7F) {
            const std::size_t length = std::min(SequenceLength(byte), drawn.size() - i);
            screen.Put(drawn.substr(i, length));
            i += length - 1;
        } else {
            screen.Put(drawn.substr(i, 1));
        }
    }
    return screen.Rows();
}

std::string ReadShown(int fd, std::string_view expected, Duration timeout) {
    if (!TargetIsWindows()) {
        return ReadAvailable(fd, expected.size(), timeout);
    }
    const std::string wanted = ScreenOf(expected);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string drawn;
    for (;;) {
        if (ScreenFromConsoleHost(drawn) == wanted) {
            return std::string(expected);
        }
        const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        const std::string more = ReadAvailable(fd, 1, std::min<Duration>(left, 100ms));
        if (more.empty()) {
            std::this_thread::sleep_for(10ms);  // at the end of the stream too
        }
        drawn += more;
    }
    return "the console shows:\n" + ScreenFromConsoleHost(drawn);
}

std::vector<std::string> ReadShownLines(int fd, std::size_t count, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string arrived;
    std::vector<std::string> lines;
    for (;;) {
        lines.clear();
        if (TargetIsWindows()) {
            const std::string rows = ScreenFromConsoleHost(arrived);
            for (std::size_t at = 0, end = 0; at < rows.size(); at = end + 1) {
                end = rows.find('\n', at);
                if (end != at) {
                    lines.push_back(rows.substr(at, end - at));
                }
            }
        } else {
            lines = SplitLines(arrived);
            lines.pop_back();  // what follows the last line end
        }
        const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (lines.size() >= count || left.count() <= 0) {
            return lines;
        }
        const std::string more = ReadAvailable(fd, 1, std::min<Duration>(left, 100ms));
        if (more.empty()) {
            std::this_thread::sleep_for(10ms);  // at the end of the stream too
        }
        arrived += more;
    }
}

}  // namespace harness
