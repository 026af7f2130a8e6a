// Resident memory of the server per idle connection, and per connection
// once each has sent some data: prints figures, checks nothing.
//   idle_memory_bench [connections]   (default 1000)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/measured_server.h"
#include "tests/support/harness.h"

namespace {

using namespace harness;

constexpr int DefaultConnections = 1000;
constexpr std::size_t BytesEachSends = 16 << 10;

// The kernel's own memory for TCP in this namespace's view, in pages; not
// part of the process's resident figure.
std::string KernelTcpPages() {
    std::ifstream sockstat("/proc/net/sockstat");
    for (std::string line; std::getline(sockstat, line);) {
        if (line.starts_with("TCP:")) {
            const std::size_t at = line.find(" mem ");
            return at == std::string::npos ? "?" : line.substr(at + 5);
        }
    }
    return "?";
}

int Fail(const std::string& why) { return bench::Fail("idle_memory_bench", why); }

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : DefaultConnections;
    if (const std::string failure = EnterPrivateNetwork(); !failure.empty()) {
        return Fail("no private network: " + failure);
    }
    const TempDir dir;
    Fd out;
    Process server;
    if (const std::string failure = bench::StartMeasuredServer(dir, out, server); !failure.empty()) {
        return Fail(failure);
    }
    const pid_t pid = server.Pid();
    const long threadsIdle = ThreadCount(pid);

    // One connection first, so that one-time costs (the first handler
    // thread, the allocator's arenas) are not counted per connection.
    {
        const Fd warmUp = Connect(ServerPort);
        ShutdownWrite(warmUp.Get());
        WaitForServerClose(warmUp.Get(), 10s);
    }
    WaitUntil([&] { return ThreadCount(pid) == threadsIdle; }, 10s);
    const long before = ResidentKiB(pid);

    std::vector<Fd> clients;
    for (int batch = 0; static_cast<int>(clients.size()) < connections && batch < connections; ++batch) {
        const int wanted = std::min(100, connections - static_cast<int>(clients.size()));
        for (Fd& client : ConnectAllAtOnce(ServerPort, wanted, 10s)) {
            clients.push_back(std::move(client));
        }
    }
    if (static_cast<int>(clients.size()) != connections ||
        !WaitUntil([&] { return ThreadCount(pid) == threadsIdle + connections; }, 30s)) {
        return Fail("could not hold " + std::to_string(connections) + " connections");
    }
    std::this_thread::sleep_for(200ms);
    const long idle = ResidentKiB(pid);
    const std::string idleKernel = KernelTcpPages();

    const std::string payload(BytesEachSends, 'x');
    for (const Fd& client : clients) {
        SendAll(client.Get(), payload);
    }
    std::this_thread::sleep_for(1s);
    const long afterData = ResidentKiB(pid);

    for (const Fd& client : clients) {
        ShutdownWrite(client.Get());
    }
    for (const Fd& client : clients) {
        WaitForServerClose(client.Get(), 10s);
    }
    clients.clear();
    WaitUntil([&] { return ThreadCount(pid) == threadsIdle; }, 30s);
    const long afterClose = ResidentKiB(pid);

    std::printf(
        "server resident memory, KiB: before %ld, %d idle connections %ld, after each sent %zu KiB %ld, "
        "all closed %ld\n",
        before, connections, idle, BytesEachSends >> 10, afterData, afterClose);
    std::printf("per idle connection: %.1f KiB resident (kernel TCP memory %s pages in all)\n",
                static_cast<double>(idle - before) / connections, idleKernel.c_str());
    std::printf("per connection after %zu KiB each: %.1f KiB resident\n", BytesEachSends >> 10,
                static_cast<double>(afterData - before) / connections);
    return 0;
}
