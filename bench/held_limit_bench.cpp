// How many idle connections the server holds before it refuses one, and
// what it has mapped and resident then: prints figures, checks nothing.
// Meant for the 32-bit armhf build under qemu-user, whose 4 GiB address
// space runs out first; elsewhere descriptors or task IDs do.
//   held_limit_bench [most connections] [receive size]
// with TCPSINK_SERVER_CMD="qemu-arm -B 0x100000000 -L / build/armhf/tcpsink"
// for armhf (defaults 30000 and the system's own receive size). Under
// qemu-user the process's own figures are mostly the emulator's (a host
// stack and state for each thread): with TCPSINK_GUEST_BASE set to the -B
// address, the resident memory of the program's 4 GiB alone is shown too.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/measured_server.h"
#include "tests/support/harness.h"

namespace {

using namespace harness;

constexpr int DefaultMost = 30000;
constexpr int Batch = 100;

// What a 32-bit program under qemu-user -B base has of its own 4 GiB, from
// /proc/PID/smaps: the mappings within [base, base + 4 GiB) but for what is
// still the emulator's unused reservation (no access).
struct GuestMemory {
    long mappedKiB = 0;
    long residentKiB = 0;
};

GuestMemory ReadGuestMemory(pid_t pid, unsigned long long base) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    const unsigned long long end = base + (1ULL << 32);
    bool counted = false;
    GuestMemory guest;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long from = 0;
        unsigned long long to = 0;
        char dash = 0;
        std::string permissions;
        std::istringstream words(line);
        if (words >> std::hex >> from >> dash >> to >> permissions && dash == '-') {
            counted = from >= base && to <= end && permissions != "---p";
        } else if (counted && line.starts_with("Size:")) {
            guest.mappedKiB += std::strtol(line.c_str() + 5, nullptr, 10);
        } else if (counted && line.starts_with("Rss:")) {
            guest.residentKiB += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    return guest;
}

int Fail(const std::string& why) { return bench::Fail("held_limit_bench", why); }

}  // namespace

int main(int argc, char** argv) {
    const int most = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : DefaultMost;
    if (const std::string failure = EnterPrivateNetwork(); !failure.empty()) {
        return Fail("no private network: " + failure);
    }
    if (argc > 2 && !SetNetworkSysctl("net/ipv4/tcp_rmem", std::string("4096 ") + argv[2] + " " + argv[2])) {
        return Fail("cannot set net.ipv4.tcp_rmem");
    }
    const TempDir dir;
    Fd out;
    Process server;
    if (const std::string failure = bench::StartMeasuredServer(dir, out, server); !failure.empty()) {
        return Fail(failure);
    }
    const pid_t pid = server.Pid();
    const long threadsIdle = ThreadCount(pid);
    const char* guestBase = std::getenv("TCPSINK_GUEST_BASE");
    const unsigned long long base = guestBase != nullptr ? std::strtoull(guestBase, nullptr, 16) : 0;
    const GuestMemory guestBefore = base != 0 ? ReadGuestMemory(pid, base) : GuestMemory{};
    const long residentBefore = ResidentKiB(pid);
    const long mappedBefore = AddressSpaceKiB(pid);

    // Batches of clients until one has a client refused (closed by the
    // server) or cannot connect at all.
    std::vector<Fd> held;
    int refused = 0;
    while (static_cast<int>(held.size()) < most && refused == 0) {
        std::vector<Fd> batch =
            ConnectAllAtOnce(ServerPort, std::min(Batch, most - static_cast<int>(held.size())), 10s);
        if (batch.empty()) {
            break;
        }
        const long wanted = threadsIdle + static_cast<long>(held.size() + batch.size());
        WaitUntil([&] { return ThreadCount(pid) >= wanted; }, 5s);
        std::this_thread::sleep_for(100ms);
        for (Fd& client : batch) {
            if (WaitForServerClose(client.Get(), 0ms) == Ending::Timeout) {
                held.push_back(std::move(client));
            } else {
                ++refused;
            }
        }
    }
    std::this_thread::sleep_for(500ms);
    const long resident = ResidentKiB(pid);
    const long mapped = AddressSpaceKiB(pid);
    std::printf("held %zu connections (%s after them), threads %ld\n", held.size(),
                refused > 0 ? "a client refused" : "no more could connect or the most asked for", ThreadCount(pid));
    std::printf(
        "mapped KiB: before %ld, then %ld (%.1f per connection)\n", mappedBefore, mapped,
        static_cast<double>(mapped - mappedBefore) / static_cast<double>(std::max<std::size_t>(held.size(), 1)));
    std::printf(
        "resident KiB: before %ld, then %ld (%.1f per connection)\n", residentBefore, resident,
        static_cast<double>(resident - residentBefore) / static_cast<double>(std::max<std::size_t>(held.size(), 1)));
    if (base != 0) {
        const GuestMemory guest = ReadGuestMemory(pid, base);
        const auto perConnection = [&](long before, long after) {
            return static_cast<double>(after - before) / static_cast<double>(std::max<std::size_t>(held.size(), 1));
        };
        std::printf(
            "the program's own KiB: mapped %ld, then %ld (%.1f per connection); resident %ld, then %ld "
            "(%.1f per connection)\n",
            guestBefore.mappedKiB, guest.mappedKiB, perConnection(guestBefore.mappedKiB, guest.mappedKiB),
            guestBefore.residentKiB, guest.residentKiB, perConnection(guestBefore.residentKiB, guest.residentKiB));
    }
    return 0;
}
