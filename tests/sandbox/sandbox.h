// The machine around a program under test, shared by the tests and the
// benchmark: a private network namespace, the kernel's view of its TCP
// sockets and of a process, and child processes started with exactly the
// streams, limits and descriptors asked for. No test framework here.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

using Duration = std::chrono::milliseconds;

// ---- network namespace ------------------------------------------------------

// Moves this process into a network namespace of its own with loopback up
// (as root; otherwise inside a user namespace, as `unshare -rn` does).
// Returns an error text, empty on success.
std::string EnterPrivateNetwork();

// Writes a /proc or /sys file, e.g. "/proc/sys/net/core/somaxconn".
bool WriteProcFile(const std::string& path, const std::string& value);

// Waits until something in this namespace listens on the TCP port.
bool WaitForListening(unsigned short port, Duration timeout);

// One IPv4 TCP socket of this namespace, from the kernel's socket diagnostics.
struct TcpSocket {
    unsigned state = 0;  // TCP_ESTABLISHED, TCP_LISTEN, ...
    unsigned short localPort = 0;
    std::uint32_t receiveQueue = 0;  // bytes unread; a listener's: connections waiting
    std::uint32_t sendQueue = 0;     // bytes unsent; a listener's: its queue limit
};

// Calls `visit` for every IPv4 TCP socket in one of `states` (a mask of
// 1 << TCP_*). False when the kernel's listing could not be read whole.
bool ForEachTcpSocket(unsigned states, const std::function<void(const TcpSocket&)>& visit);

// Receive and send timeouts on a socket.
void SetSocketTimeouts(int socket, Duration timeout);

// ---- this process ------------------------------------------------------------

// Raises this process's descriptor limit to the hard limit; returns it.
std::uint64_t RaiseDescriptorLimit();

// ---- child processes ---------------------------------------------------------

// A standard stream of the child that is not open at all.
inline constexpr int Closed = -2;

struct Limit {
    int resource = 0;
    rlim_t soft = 0;
    rlim_t hard = 0;
};

enum class Group { Inherited, OwnProcessGroup, OwnSession };

struct Child {
    std::vector<std::string> argv;
    int stdinFd = -1;   // -1: /dev/null; Closed: none
    int stdoutFd = -1;  // -1: /dev/null; Closed: none
    int stderrFd = -1;  // -1: /dev/null; Closed: none
    std::vector<Limit> limits;
    std::optional<uid_t> runAs;                           // drop to this uid and gid
    std::vector<int> ignoredSignals;                      // started with these set to "ignore"
    std::optional<std::vector<std::string>> environment;  // unset: this process's
    Group group = Group::Inherited;
    int cpu = -1;                 // keep it on this CPU; -1: any
    bool diesWithParent = false;  // SIGKILL when this thread ends
};

// Starts the child with only its three standard streams open and every
// signal unblocked. Returns its pid, or -1 when fork failed; a child that
// could not set itself up exits with 126, one that could not run argv[0]
// with 127.
pid_t StartChild(const Child& child);

// Keeps the calling thread (and what it starts later) on one CPU; -1 for any.
void RunOnCpu(int cpu);

// ---- a process seen from /proc ------------------------------------------------

// Field `number` of /proc/PID/stat, counted from 1 as proc(5) does (3 is
// the state, 5 the process group, 14 and 15 the user and system time);
// empty when the process is gone. Fields 1 and 2 are not offered.
std::string StatField(std::string_view pid, int number);

// Whether this process can drop to the user id (Child::runAs): it is root
// and this user namespace maps that id. Root of the namespace a normal
// user's tests make (EnterPrivateNetwork) maps only itself.
bool CanTakeUserId(uid_t uid);

// The number in a "Name: value" line of a /proc file, such as
// /proc/PID/status's "VmRSS:" (in kB) or /proc/PID/io's "syscw:"; -1 when
// the file or the line is missing.
long NamedNumber(const std::string& path, std::string_view name);

}  // namespace sandbox
