#include <dirent.h>

#include <thread>

#include "tests/support/harness.h"

namespace harness {
namespace {

std::string ProcPath(pid_t pid, const std::string& name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// Entries of a /proc directory, without "." and "..", or -1 if unreadable.
long CountEntries(const std::string& path) {
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return -1;
    }
    long count = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(directory);
    return count;
}

}  // namespace

long ThreadCount(pid_t pid) { return CountEntries(ProcPath(pid, "task")); }

long OpenDescriptorCount(pid_t pid) { return CountEntries(ProcPath(pid, "fd")); }

long ResidentKiB(pid_t pid) { return sandbox::KiBField(ProcPath(pid, "status"), "VmRSS:"); }

long CpuTicks(pid_t pid) {
    const std::string id = std::to_string(pid);
    const std::string user = sandbox::StatField(id, 14);
    const std::string system = sandbox::StatField(id, 15);
    if (user.empty() || system.empty()) {
        return -1;
    }
    return std::stol(user) + std::stol(system);
}

bool WaitUntil(const std::function<bool()>& condition, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace harness
