// Test support for driving the real programs: child processes with their
// standard streams on files, pipes or a pseudo-terminal; private network
// namespaces; loopback clients; and waits that always end.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace harness {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// ---- programs under test ------------------------------------------------

// The command that runs a program under test: the environment variable's
// value split on spaces when it is set (e.g. "wine64 /x/tcpsink.exe"),
// otherwise the built-in path.
std::vector<std::string> ProgramCommand(const char* variable, const char* builtIn);
std::vector<std::string> ServerCommand();
std::vector<std::string> LogProbeCommand();
std::vector<std::string> HandlerProbeCommand();

// ---- child processes -----------------------------------------------------

// What to start and how: streams, limits, user (see tests/sandbox).
using Launch = sandbox::Child;
using sandbox::Closed;
using sandbox::Limit;

// A started child. The destructor kills it by its id if it still runs.
class Process {
public:
    Process() = default;
    explicit Process(pid_t pid) : pid_(pid) {}
    Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
    Process& operator=(Process&& other) noexcept;
    ~Process();

    pid_t Pid() const { return pid_; }
    // The wait status once it has ended within the timeout.
    std::optional<int> WaitFor(Duration timeout);
    bool Running();
    void Signal(int signal) const;
    void Kill();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

Process Start(const Launch& launch);

// Exit status of an ended child, or -1 when it ended by a signal.
int ExitCode(int waitStatus);
// The signal that ended a child, or 0.
int TermSignal(int waitStatus);

// ---- a running process seen from /proc --------------------------------------

long ThreadCount(pid_t pid);
long OpenDescriptorCount(pid_t pid);
long ResidentKiB(pid_t pid);
// User plus system time, in clock ticks (sysconf(_SC_CLK_TCK) a second).
long CpuTicks(pid_t pid);

// Polls the condition every 10 ms until it holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& condition, Duration timeout);

// ---- files, pipes, terminals ---------------------------------------------

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int Get() const { return fd_; }
    void Reset();

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};
Pipe MakePipe();

// A pseudo-terminal in raw mode, so bytes pass unchanged both ways.
struct Terminal {
    Fd master;
    Fd slave;
};
Terminal MakeTerminal();

// A fresh directory for one test's files, removed with it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Path(std::string_view name) const;

private:
    std::string path_;
};

Fd CreateFile(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteAll(int fd, std::string_view bytes);

// Reads whatever arrives on fd until it has at least `atLeast` bytes, or
// the timeout, or the end of the stream.
std::string ReadAvailable(int fd, std::size_t atLeast, Duration timeout);
// Reads until the stream ends or the timeout passes.
std::string ReadToEnd(int fd, Duration timeout);
// Reads one LF-terminated line (without the LF); empty on timeout or end.
std::string ReadLine(int fd, Duration timeout);
// Bytes waiting unread in a pipe or terminal.
std::size_t BytesWaiting(int fd);

// Splits on CR LF; the text after the last CR LF is the last element.
std::vector<std::string> SplitLines(std::string_view text);

// ---- network --------------------------------------------------------------

// A network namespace of its own, so port 33 is private to the test.
using sandbox::EnterPrivateNetwork;
// Gives loopback one more address (alias lo:<label>), so clients of this
// namespace can come from it. Returns an error text, empty on success.
std::string AddLoopbackAddress(const std::string& address, int label);
// Sets a sysctl of this process's network namespace, e.g. "net/ipv4/tcp_rmem".
bool SetNetworkSysctl(const std::string& name, const std::string& value);

using sandbox::WaitForListening;
// The accept queue limit the kernel gave the port's listener; -1 if none.
int ListenQueueLimit(unsigned short port);

// True when every TCP socket in this namespace is a listener or in
// TIME_WAIT: no connection is still opening, open or closing on either side.
bool OnlyListenersAndTimeWait();

// A client socket connected over loopback, with send and receive timeouts.
// `from` picks the source address (any 127.x.y.z); empty for the default.
Fd Connect(unsigned short port, const std::string& from = {}, Duration timeout = 5s);
// Starts `count` connects without waiting for any, then waits for all:
// a burst as simultaneous as one client can make. Sockets end up blocking,
// with timeouts; one that failed to connect is left out.
std::vector<Fd> ConnectAllAtOnce(unsigned short port, int count, Duration timeout);
bool SendAll(int socket, std::string_view bytes);
void ShutdownWrite(int socket);

enum class Ending { Closed, Reset, Timeout, Data };
// Waits for the server to close the connection; Data if it sent anything.
Ending WaitForServerClose(int socket, Duration timeout);

// ---- server ------------------------------------------------------------------

inline constexpr unsigned short ServerPort = 33;

inline constexpr std::string_view StartupLines =
    "Starting application...\r\n"
    "Using Windows Sockets.\r\n"
    "Creating socket on port [33].\r\n"
    "Binding socket...\r\n"
    "Socket status: listening.\r\n";

// How long a server may take to listen: Wine's start on a busy machine
// takes seconds; a wait that ends early because it listens costs nothing.
inline constexpr Duration ListenWait = 60s;

// Starts the server and waits until it listens. A Windows program whose
// Wine failed before the program itself ran (it ended with its standard
// output file still empty, where the server always writes its first line
// before any failure) is started again, twice at most; a server that
// failed is never started again. Returns what went wrong, with the exit
// status and what the server left in its standard output and error
// files; empty once it listens.
std::string StartListening(const Launch& launch, Process& server, Duration wait = ListenWait);

// "Client accepted..." etc. for one client, with all its chunks joined.
std::string ClientLines(const std::string& address, const std::vector<std::string>& chunks);

// Receive buffer size line as the server prints it for the sockets here.
std::string ReceiveSizeLine();

// A deterministic byte pattern without CR, so CR LF marks only line ends.
std::string PayloadWithoutCR(std::size_t size, unsigned seed);

// Every byte value once, 0 to 255.
std::string EveryByteValue();

}  // namespace harness

// ---- programs built for Windows ---------------------------------------------
//
// With TCPSINK_TARGET=windows the programs under test are Windows programs
// run under Wine. Windows has no signals: Wine turns SIGINT into the
// console's CTRL_C_EVENT, while SIGTERM and SIGHUP end the process at once,
// as TerminateProcess does, without the program seeing anything. Its
// console output reaches a pseudo-terminal only through Wine's console
// host, which draws a screen: lines wrap at 80 columns, tabs become spaces,
// and cursor and erase sequences of its own come in between.

namespace harness {

bool TargetIsWindows();

// The signal that ends a program under test from outside through its own
// handling: SIGTERM natively, SIGINT (Ctrl+C) for a Windows program.
int EndSignal();

// Whether a wait status shows an end from outside by `signal`: natively a
// death by that signal; for Windows the exit status of a console interrupt
// (STATUS_CONTROL_C_EXIT, whose low byte Wine passes on).
bool EndedFromOutside(int waitStatus, int signal);

// Whether standard error holds exactly the one report of a failed console
// write: natively "tcpsink: <native>\n"; for Windows the failed call must
// match `windowsCall` (a regular expression) and carry the system's text.
bool IsWriteFailureReport(const std::string& report, std::string_view native, std::string_view windowsCall);

// The rows a console screen shows of these log bytes: lines wrapped at 80
// columns, tabs expanded, every byte above 0x7F one glyph, shown as '?'.
std::string ScreenOf(std::string_view logBytes);

// The rows drawn by a console host's output, in the same form.
std::string ScreenFromConsoleHost(std::string_view drawn);

// Reads a terminal until it shows `expected` or the timeout passes, and
// returns what it shows. Natively the bytes themselves; for Windows, when
// the screen matches, `expected` itself, otherwise the screen's rows.
std::string ReadShown(int fd, std::string_view expected, Duration timeout);

}  // namespace harness
