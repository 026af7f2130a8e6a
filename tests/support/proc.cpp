#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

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

std::vector<pid_t> OtherProcessesOfThisNetwork() {
    std::vector<pid_t> found;
    struct stat mine = {};
    if (stat("/proc/self/ns/net", &mine) != 0) {
        return found;
    }
    DIR* directory = opendir("/proc");
    if (directory == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(directory)) {
        char* end = nullptr;
        const auto pid = static_cast<pid_t>(std::strtol(entry->d_name, &end, 10));
        struct stat theirs = {};
        if (*end == '\0' && pid > 0 && pid != getpid() && stat(ProcPath(pid, "ns/net").c_str(), &theirs) == 0 &&
            theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino) {
            found.push_back(pid);
        }
    }
    closedir(directory);
    return found;
}

std::string ProcessName(pid_t pid) {
    std::string name = ReadFile(ProcPath(pid, "comm"));
    if (name.ends_with('\n')) {
        name.pop_back();
    }
    return name;
}

long ThreadCount(pid_t pid) { return CountEntries(ProcPath(pid, "task")); }

long OpenDescriptorCount(pid_t pid) { return CountEntries(ProcPath(pid, "fd")); }

std::string DescriptorTarget(pid_t pid, int fd) {
    std::array<char, 4096> target{};
    const std::string path = ProcPath(pid, "fd/" + std::to_string(fd));
    const ssize_t size = readlink(path.c_str(), target.data(), target.size());
    return size > 0 ? std::string(target.data(), static_cast<std::size_t>(size)) : std::string();
}

long ResidentKiB(pid_t pid) { return sandbox::NamedNumber(ProcPath(pid, "status"), "VmRSS:"); }

long AddressSpaceKiB(pid_t pid) { return sandbox::NamedNumber(ProcPath(pid, "status"), "VmSize:"); }

long long WriteCallCount(pid_t pid) { return sandbox::NamedNumber(ProcPath(pid, "io"), "syscw:"); }

bool AllThreadsAsleep(pid_t pid) {
    const std::string tasks = ProcPath(pid, "task");
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return true;  // it has ended
    }
    bool asleep = true;
    while (const dirent* entry = readdir(directory)) {
        // "R" is running or runnable, preempted included; a thread that has
        // gone since the listing has no state left.
        if (entry->d_name[0] != '.' && sandbox::StatField(std::to_string(pid) + "/task/" + entry->d_name, 3) == "R") {
            asleep = false;
            break;
        }
    }
    closedir(directory);
    return asleep;
}

long ThreadsInSystemCall(pid_t pid, long number) {
    const std::string tasks = ProcPath(pid, "task");
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return 0;
    }
    long count = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // The first field is the number of the call the thread is blocked
        // in, "running" while it runs; a thread gone has no file.
        std::ifstream call(tasks + "/" + entry->d_name + "/syscall");
        long blockedIn = -1;
        if (call >> blockedIn && blockedIn == number) {
            ++count;
        }
    }
    closedir(directory);
    return count;
}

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

bool WaitUntilSteady(const std::function<std::size_t()>& reading, std::size_t floor, Duration timeout) {
    constexpr int SteadyReadings = 30;
    std::size_t last = reading();
    int steady = 0;
    return WaitUntil(
        [&] {
            const std::size_t before = std::exchange(last, reading());
            steady = last == before && last > floor ? steady + 1 : 0;
            return steady == SteadyReadings;
        },
        timeout);
}

}  // namespace harness
