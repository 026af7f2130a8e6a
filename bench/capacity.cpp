#include "bench/capacity.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/sandbox/sandbox.h"

namespace bench {
namespace {

// After the first wrap the kernel hands out task IDs from here up.
constexpr long long ReservedTaskIds = 300;
// Room for the builds and tests others run on a shared machine.
constexpr long long TaskMargin = 256;
// Descriptors the load and the server need beside their connections:
// standard streams, listener, poller, output files, diagnostics sockets.
constexpr long long DescriptorsBesides = 64;
// The tags the load sends number connections in five digits.
constexpr long long MostHeld = 99999;

long long NumberIn(const std::string& path) {
    std::ifstream file(path);
    long long value = 0;
    file >> value;
    return value;
}

// The fourth field of /proc/loadavg is "running/all", all being every task.
long long TasksRunning() {
    std::ifstream file("/proc/loadavg");
    std::string skipped;
    std::string runningOfAll;
    file >> skipped >> skipped >> skipped >> runningOfAll;
    const std::size_t slash = runningOfAll.find('/');
    return slash == std::string::npos ? 0 : std::strtoll(runningOfAll.c_str() + slash + 1, nullptr, 10);
}

long long CountLines(const std::string& path) {
    std::ifstream file(path);
    long long lines = 0;
    for (std::string line; std::getline(file, line);) {
        ++lines;
    }
    return lines;
}

}  // namespace

MachineLimits ReadMachineLimits() {
    MachineLimits limits;
    limits.pidMax = NumberIn("/proc/sys/kernel/pid_max");
    limits.tasks = TasksRunning();
    limits.maxMapCount = NumberIn("/proc/sys/vm/max_map_count");
    limits.nrOpen = NumberIn("/proc/sys/fs/nr_open");
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        limits.descriptors = static_cast<long long>(descriptors.rlim_max);
    }
    return limits;
}

long long TaskIdsLeft(const MachineLimits& limits) {
    return std::max(0LL, limits.pidMax - ReservedTaskIds - limits.tasks - TaskMargin);
}

int PortsPerClientAddress() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = -1;
    file >> low >> high;
    return std::max(1, high - low + 1);
}

Capacity HeldCapacity() {
    const long long tasksLeft = std::min(TaskIdsLeft(ReadMachineLimits()), MostHeld);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return {0, "getrlimit failed"};
    }
    const auto wanted = static_cast<rlim_t>(tasksLeft + DescriptorsBesides);
    if (limit.rlim_max < wanted) {
        const rlimit raised{wanted, wanted};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const long long descriptorsLeft = static_cast<long long>(limit.rlim_max) - DescriptorsBesides;
    if (descriptorsLeft < tasksLeft) {
        return {static_cast<int>(std::max(0LL, descriptorsLeft)), "descriptor limit"};
    }
    return {static_cast<int>(tasksLeft), "task limit"};
}

ServerUse ReadServerUse(pid_t server) {
    const std::string pid = std::to_string(server);
    constexpr int ThreadsField = 20;
    ServerUse use;
    use.threads = std::strtoll(sandbox::StatField(pid, ThreadsField).c_str(), nullptr, 10);
    use.maps = CountLines("/proc/" + pid + "/maps");
    return use;
}

}  // namespace bench
