#include "bench/sandbox.h"

#include <dirent.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {
namespace {

bool Ended(pid_t pid, Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done == -1 && errno == ECHILD)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
}

bool ProcessGroupAlive(pid_t group) { return kill(-group, 0) == 0; }

// Field `name` of a "Name: value kB" file such as /proc/PID/status, in bytes.
std::uint64_t KilobyteBytes(const std::string& path, std::string_view name) {
    const long kib = sandbox::NamedNumber(path, name);
    return kib > 0 ? static_cast<std::uint64_t>(kib) * 1024 : 0;
}

std::vector<std::string> ProcessesOfGroup(pid_t group) {
    std::vector<std::string> members;
    const std::string wanted = std::to_string(group);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return members;
    }
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && sandbox::StatField(entry->d_name, 5) == wanted) {
            members.emplace_back(entry->d_name);
        }
    }
    closedir(proc);
    return members;
}

}  // namespace

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

pid_t StartServer(const std::vector<std::string>& argv, int stdoutFd, int stderrFd, int cpu, bool ownSession) {
    sandbox::Child child;
    child.argv = argv;
    child.stdoutFd = stdoutFd;
    child.stderrFd = stderrFd;
    child.group = ownSession ? sandbox::Group::OwnSession : sandbox::Group::OwnProcessGroup;
    child.cpu = cpu;
    child.diesWithParent = true;
    return sandbox::StartChild(child);
}

bool StopServer(pid_t server, Milliseconds grace) {
    if (server <= 0) {
        return true;
    }
    kill(-server, SIGTERM);
    const bool ended = Ended(server, grace);
    if (!ended) {
        kill(-server, SIGKILL);
        Ended(server, 5s);
    }
    // Children a forking server left behind end with the group; they are
    // ours to reap, this process being their subreaper.
    const auto deadline = Clock::now() + grace;
    while (ProcessGroupAlive(server) && Clock::now() < deadline) {
        while (waitpid(-server, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(10ms);
    }
    if (ProcessGroupAlive(server)) {
        kill(-server, SIGKILL);
        while (waitpid(-server, nullptr, 0) > 0) {
        }
    }
    return ended;
}

bool CountServerSockets(unsigned short port, ServerSockets& counts) {
    constexpr unsigned NewSynReceived = 12;  // request sockets; not in netinet/tcp.h
    constexpr unsigned States =
        (1U << TCP_ESTABLISHED) | (1U << TCP_SYN_RECV) | (1U << TCP_CLOSE_WAIT) | (1U << NewSynReceived);
    counts = {};
    return sandbox::ForEachTcpSocket(States, [&](const sandbox::TcpSocket& socket) {
        if (socket.localPort != port) {
            return;  // a client's end
        }
        ++counts.open;
        if (socket.state == TCP_ESTABLISHED && socket.receiveQueue == 0) {
            ++counts.readEmpty;
        }
    });
}

TcpCounters ReadTcpCounters() {
    std::ifstream file("/proc/net/netstat");
    TcpCounters counters;
    for (std::string names, values; std::getline(file, names) && std::getline(file, values);) {
        if (names.compare(0, 7, "TcpExt:") != 0) {
            continue;
        }
        std::istringstream nameWords(names.substr(7));
        std::istringstream valueWords(values.substr(7));
        std::string name;
        long long value = 0;
        while (nameWords >> name && valueWords >> value) {
            if (name == "ListenOverflows") {
                counters.listenOverflows = value;
            } else if (name == "ListenDrops") {
                counters.listenDrops = value;
            } else if (name == "TCPSynRetrans") {
                counters.synRetransmits = value;
            }
        }
    }
    return counters;
}

Memory ServerMemory(pid_t server) {
    const std::vector<std::string> members = ProcessesOfGroup(server);
    Memory memory;
    memory.processes = static_cast<int>(members.size());
    if (members.size() == 1) {
        memory.bytes = KilobyteBytes("/proc/" + members.front() + "/status", "VmHWM:");
        return memory;
    }
    for (const std::string& member : members) {
        memory.bytes += KilobyteBytes("/proc/" + member + "/smaps_rollup", "Pss:");
    }
    return memory;
}

}  // namespace bench
