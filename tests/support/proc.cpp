#include <dirent.h>

#include <fstream>
#include <iterator>
#include <sstream>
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

// A "Vm...:" field of /proc/PID/status, in KiB, or -1.
long StatusKiB(pid_t pid, std::string_view field) {
    std::ifstream status(ProcPath(pid, "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            return std::stol(line.substr(field.size()));
        }
    }
    return -1;
}

}  // namespace

long ThreadCount(pid_t pid) { return CountEntries(ProcPath(pid, "task")); }

long OpenDescriptorCount(pid_t pid) { return CountEntries(ProcPath(pid, "fd")); }

long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }

long AddressSpaceKiB(pid_t pid) { return StatusKiB(pid, "VmSize:"); }

long long WriteCallCount(pid_t pid) {
    std::ifstream io(ProcPath(pid, "io"));
    for (std::string line; std::getline(io, line);) {
        if (line.starts_with("syscw:")) {
            return std::stoll(line.substr(6));
        }
    }
    return -1;
}

long CpuTicks(pid_t pid) {
    std::ifstream stat(ProcPath(pid, "stat"));
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t afterName = text.rfind(')');
    if (afterName == std::string::npos) {
        return -1;
    }
    // Fields from the third on: state is 3, utime 14, stime 15.
    std::istringstream fields(text.substr(afterName + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stol(field);
        }
    }
    return ticks;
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
