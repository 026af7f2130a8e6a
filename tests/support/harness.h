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
#include "tests/support/bytes.h"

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
    // Stops it (SIGSTOP) and waits until every thread of it has stopped, so
    // that signals sent from now on wait, all pending together, until it is
    // continued (SIGCONT). False when it did not stop within the timeout.
    bool StopAll(Duration timeout);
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
// A wait status in words, for a failed check: "exit status 1", "signal Killed".
std::string StatusText(int waitStatus);

// ---- a running process seen from /proc --------------------------------------

long ThreadCount(pid_t pid);
long OpenDescriptorCount(pid_t pid);
// What the process's descriptor refers to ("/dev/null", "socket:[1234]"),
// empty when it is not open.
std::string DescriptorTarget(pid_t pid, int fd);
long ResidentKiB(pid_t pid);
// Mapped address space, as RLIMIT_AS counts it.
long AddressSpaceKiB(pid_t pid);
// User plus system time, in clock ticks (sysconf(_SC_CLK_TCK) a second).
long CpuTicks(pid_t pid);
// Write system calls so far, all threads together (syscw in /proc/PID/io);
// -1 where the kernel keeps no such count.
long long WriteCallCount(pid_t pid);
// Whether no thread of the process is running or waiting to run. The kernel
// counts a write call only after its bytes have reached the reader, so a
// count read once the reader has the bytes may still lack that call; once
// the writer is seen asleep, the call has returned and is counted.
bool AllThreadsAsleep(pid_t pid);
// How many threads of the process are blocked in this system call
// (SYS_... of <sys/syscall.h>).
long ThreadsInSystemCall(pid_t pid, long number);

// Every process of this network namespace but this one: the programs a
// test started in its namespace, and for a Windows program its wineserver.
std::vector<pid_t> OtherProcessesOfThisNetwork();
// The name the kernel shows for a process (its comm), empty once it is gone.
std::string ProcessName(pid_t pid);

// Polls the condition every 10 ms until it holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& condition, Duration timeout);

// Polls `reading` every 10 ms until it has stayed the same, above `floor`,
// for 300 ms: a writer or reader that has stopped, not one that was only
// descheduled for a moment. False when that does not happen in the timeout.
bool WaitUntilSteady(const std::function<std::size_t()>& reading, std::size_t floor, Duration timeout);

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
// Reads until what arrived ends with `last`, the stream ends, or the
// timeout passes.
std::string ReadUntilEndsWith(int fd, std::string_view last, Duration timeout);
// Reads one LF-terminated line (without the LF); empty on timeout or end.
std::string ReadLine(int fd, Duration timeout);
// Bytes waiting unread in a pipe or terminal.
std::size_t BytesWaiting(int fd);

// Stops or restarts the output of a pseudo-terminal, given its master, as
// Ctrl+S and Ctrl+Q do: a program writing to it blocks while it is stopped.
bool StopTerminalOutput(int master, bool stopped);

// A stream socket whose other end this process keeps, as a service
// manager's log collector hands one over for standard output.
struct StreamSocket {
    Fd mine;
    Fd theirs;
};
StreamSocket MakeStreamSocket();

// ---- standard outputs that refuse the log's writes --------------------------

struct FailedWrite {
    const char* name;
    const char* report;                  // natively, after "tcpsink: "
    const char* windowsCall;             // for Windows: the calls that may be named
    bool buffered;                       // the start-up lines fit the buffer and wait there
    const char* notOnWindows = nullptr;  // why the case cannot be made for Windows, if it cannot
};

// Every way of refusing: a pipe whose reader is gone, a stream socket whose
// collector is gone, a full device, a file past the file-size limit the
// program was started with, no standard output at all.
std::vector<FailedWrite> FailedWrites();

// A standard output that refuses as the named case does.
class RefusingStdout {
public:
    explicit RefusingStdout(std::string_view name);
    // For Launch::stdoutFd.
    int ChildEnd() const { return childEnd_; }
    // For Launch::limits: the limits the child must be started with.
    const std::vector<Limit>& Limits() const { return limits_; }
    // Once the child is started: this process keeps no way in.
    void CloseChildEnd();

private:
    Pipe pipe_;
    StreamSocket socket_;
    Fd device_;
    Fd file_;
    std::vector<Limit> limits_;
    int childEnd_ = Closed;
};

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

// Bytes clients sent that the server's sockets on the port hold unread.
std::size_t UnreadByServer(unsigned short port);

// A client socket connected over loopback, with send and receive timeouts.
// `from` picks the source address (any 127.x.y.z); empty for the default.
Fd Connect(unsigned short port, const std::string& from = {}, Duration timeout = 5s);
// Starts `count` connects without waiting for any, then waits for all:
// a burst as simultaneous as one client can make. Sockets end up blocking,
// with timeouts; one that failed to connect is left out.
std::vector<Fd> ConnectAllAtOnce(unsigned short port, int count, Duration timeout);
// 0 when a client of [::1]:port could connect, otherwise the connect's errno.
int ConnectOverIPv6Loopback(unsigned short port);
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

// The beginnings of the lines the server writes for a client.
inline constexpr std::string_view AcceptedPrefix = "Client accepted, remote address [";
inline constexpr std::string_view SizePrefix = "Receive buffer size [";
inline constexpr std::string_view ReceivedPrefix = "Received from cleint: ";
inline constexpr std::string_view DepartedPrefix = "Client disconnected, remote address [";
inline constexpr std::string_view AddressEnd = "].";

// A client's arrival and departure lines, each with its CR LF.
std::string ArrivalLine(const std::string& address);
std::string DepartureLine(const std::string& address);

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

using test_bytes::EveryByteValue;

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

// Delivers a Windows console control event (CTRL_C_EVENT, CTRL_LOGOFF_EVENT
// and so on) to the Windows server under Wine, as the system delivers one,
// and waits until its handlers have run. Empty once delivered; otherwise
// what went wrong, with what the sender said.
std::string SendConsoleEvent(int event);

// The command that starts the Windows server through
// tests/windows/start_with.exe with these options (handles it is given,
// what it reports), as a Windows parent would start it; empty where there
// is no such program.
std::vector<std::string> ServerStartedWith(const std::vector<std::string>& options);

// Leaves the Windows programs of this network namespace no descriptor for
// another socket or thread. Under Wine their wineserver holds every socket,
// and each thread's pipes, on descriptors of its own, so it is its limit
// that binds them: lowered to a little above what it uses, and what is left
// taken by tests/windows/hold_sockets.exe, started here as `holder`, which
// gives it all back when it ends. Empty once done; otherwise what went wrong.
std::string UseUpWineServerDescriptors(Process& holder);

// A Unix path as Wine's drive Z: shows it to a Windows program.
std::string WindowsPathOf(const std::string& path);

// Whether a wait status shows an end from outside by `signal`: natively a
// death by that signal; for Windows the exit status of a console interrupt
// (STATUS_CONTROL_C_EXIT, whose low byte Wine passes on), unless Wine lost
// it (see ExitStatusLostToWine) or, as Wine 10 may after Ctrl+C, gave 0.
bool EndedFromOutside(int waitStatus, int signal);

// Whether a child ended with this exit status, or is a Windows program
// whose status Wine lost.
bool EndedWith(int waitStatus, int exitCode);

// The wineserver sends SIGKILL to a program's Linux process when it has not
// gone half a second after closing its connection to the wineserver, which
// it does just before its exit handlers run; on a busy machine a Windows
// program that had ended with its own exit code then shows SIGKILL, and only
// the wineserver knew the code. The program did end, and no test sends a
// Windows program SIGKILL before it has seen it end, so such a status passes
// the exit-status checks: the rest of each test still decides it.
bool ExitStatusLostToWine(int waitStatus);

// What a program under test wrote itself to its standard error, read from
// there. A Windows program shares it with Wine's client library, which
// reports there a thread whose wineserver connection broke: "wine client
// error:<thread>: <call>: <reason>", in two writes, so the process may end
// between them. On its way out a program's Linux process closes that
// connection before its other threads are gone, so on a busy machine a
// thread of its own, or one Wine starts in it, that is still starting then
// reports one. Those lines are Wine's, and are left out; natively the text
// is returned as it is.
std::string OwnStandardError(std::string_view written);

// Whether standard error holds exactly the one report of a failed console
// write: natively "tcpsink: <native>\n"; for Windows the failed call must
// match `windowsCall` (a regular expression) and carry the system's text,
// and the line end in CR LF, as every line there does.
bool IsWriteFailureReport(const std::string& report, std::string_view native, std::string_view windowsCall);

// The rows a console screen shows of these log bytes: lines wrapped at 80
// columns, tabs expanded, each UTF-8 character one glyph, and any other
// byte above 0x7F a '?'.
std::string ScreenOf(std::string_view logBytes);

// The rows drawn by a console host's output, in the same form.
std::string ScreenFromConsoleHost(std::string_view drawn);

// Reads a terminal until it shows `expected` or the timeout passes, and
// returns what it shows. Natively the bytes themselves; for Windows, when
// the screen matches, `expected` itself, otherwise the screen's rows.
std::string ReadShown(int fd, std::string_view expected, Duration timeout);

// Reads a terminal until it shows `count` lines or the timeout passes, and
// returns the lines it shows, without their line ends: natively the bytes
// split at CR LF; for Windows the console screen's rows that are not empty.
// For lines of several writers, whose order is not fixed.
std::vector<std::string> ReadShownLines(int fd, std::size_t count, Duration timeout);

}  // namespace harness

// ---- programs built for another Linux architecture ------------------------
//
// With TCPSINK_TARGET naming one of tools/linux-targets' architectures the
// programs under test are that architecture's Linux programs: run natively
// where this machine's kernel runs them (i386 on x86-64), otherwise under
// qemu-user (TCPSINK_TARGET_EMULATOR=qemu-user), which translates their
// system calls one for one but starts a thread of its own in every process,
// before the program's first instruction. TCPSINK_TARGET_BITS gives their
// word size.

namespace harness {

bool TargetRunsUnderQemu();

// A 32-bit program, with a 4 GiB address space at most; under qemu-user
// the emulator reserves all of it when the program starts.
bool TargetIs32Bit();

}  // namespace harness
