// What the benchmark needs from the machine around a server under test: a
// private network namespace, the server's process group, and the kernel's
// own view of sockets, TCP counters and memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;
using namespace std::chrono_literals;

inline constexpr unsigned short Port = 33;

double SecondsSince(Clock::time_point start);

using sandbox::EnterPrivateNetwork;
using sandbox::RaiseDescriptorLimit;
using sandbox::RunOnCpu;
using sandbox::WaitForListening;

// Makes the children a forking server leaves behind this process's own to
// reap when their parent ends.
void AdoptOrphans();

// Starts argv with stdin on /dev/null, stdout on stdoutFd and stderr on
// stderrFd, on the given CPU (-1: any), as the leader of a process group of
// its own, killed when this process dies. Returns the pid, or -1.
//
// With ownSession it gets a session of its own, which is also a scheduling
// group of its own (Linux autogroup): the CPU is then shared between the
// server and the load generator as two programs rather than thread by
// thread. Otherwise the load's eight busy client threads outweigh a
// server's one accept thread eight to one, a cost of running the clients on
// the server's own two cores that clients on other machines do not impose.
pid_t StartServer(const std::vector<std::string>& argv, int stdoutFd, int stderrFd, int cpu, bool ownSession);

// Ends the server's process group: SIGTERM, and SIGKILL to whatever is left
// after the grace time. True when the leader ended within the grace time.
bool StopServer(pid_t server, Milliseconds grace);

// Server-side TCP sockets of the port, from the kernel's socket diagnostics.
struct ServerSockets {
    int open = 0;       // not yet closed by the server: SYN_RECV, ESTABLISHED, CLOSE_WAIT
    int readEmpty = 0;  // ESTABLISHED with every byte read by the server
};
bool CountServerSockets(unsigned short port, ServerSockets& counts);

// TCP counters of this network namespace.
struct TcpCounters {
    long long listenOverflows = 0;
    long long listenDrops = 0;
    long long synRetransmits = 0;
};
TcpCounters ReadTcpCounters();

// Resident memory of the server's process group: the peak (VmHWM) of a
// single process, or the proportional share (Pss) summed over several,
// whose shared pages a sum of peaks would count many times over.
struct Memory {
    std::uint64_t bytes = 0;
    int processes = 0;
};
Memory ServerMemory(pid_t server);

}  // namespace bench
