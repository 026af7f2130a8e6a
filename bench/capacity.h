// How many connections this machine lets a server with a thread per
// connection hold, and what such a server holds when it stops.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace bench {

// The machine-wide and per-process limits that cap held connections.
struct MachineLimits {
    long long pidMax = 0;       // kernel.pid_max: every thread takes a task ID
    long long tasks = 0;        // tasks (threads) running now, machine-wide
    long long maxMapCount = 0;  // vm.max_map_count: memory maps per process
    long long nrOpen = 0;       // fs.nr_open: the highest descriptor limit root may set
    long long descriptors = 0;  // this process's descriptor hard limit, which its children inherit
};
MachineLimits ReadMachineLimits();

// Task IDs the machine has left for one more server's threads: pid_max less
// the low IDs the kernel keeps for itself, the tasks running now and a
// margin for what other programs start meanwhile.
long long TaskIdsLeft(const MachineLimits& limits);

// Ephemeral ports one client address has towards one server port, from
// this network namespace's net.ipv4.ip_local_port_range.
int PortsPerClientAddress();

// The most connections this process, and a server it starts, can hold:
// every task ID the machine has left, when the descriptor limit can be
// raised to match (root with CAP_SYS_RESOURCE, up to fs.nr_open; the limit
// is raised here and passes to every child), else what the descriptor hard
// limit leaves. `limit` names what sets the count.
struct Capacity {
    int connections = 0;
    std::string limit;
};
Capacity HeldCapacity();

// What a server process is using: its threads and its memory maps.
struct ServerUse {
    long long threads = 0;
    long long maps = 0;
};
ServerUse ReadServerUse(pid_t server);

}  // namespace bench
