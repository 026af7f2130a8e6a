#include "bench/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {
namespace {

bool WriteProcFile(const std::string& path, const std::string& value) {
    std::ofstream file(path);
    file << value;
    file.flush();
    return static_cast<bool>(file);
}

std::string BringLoopbackUp() {
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control == -1) {
        return std::string("socket: ") + std::strerror(errno);
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (ioctl(control, SIOCGIFFLAGS, &request) != 0) {
        failure = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(control, SIOCSIFFLAGS, &request) != 0) {
            failure = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
        }
    }
    close(control);
    return failure;
}

std::string EnterUserAndNetworkNamespace() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    WriteProcFile("/proc/self/setgroups", "deny");
    if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return "writing the user namespace id maps failed";
    }
    return {};
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void BecomeServer(char* const* argv, int stdoutFd, int stderrFd, int cpu, bool ownSession) {
    if (!ownSession || setsid() == -1) {
        setpgid(0, 0);
    }
    RunOnCpu(cpu);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(stdoutFd, 1);
    dup2(stderrFd, 2);
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv);
    _exit(127);
}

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
std::uint64_t KilobyteField(const std::string& path, const std::string& name) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (line.compare(0, name.size(), name) == 0) {
            return std::strtoull(line.c_str() + name.size(), nullptr, 10) * 1024;
        }
    }
    return 0;
}

// The process group of a process, from /proc/PID/stat; -1 when it is gone.
pid_t ProcessGroupOf(const char* pid) {
    std::ifstream file(std::string("/proc/") + pid + "/stat");
    std::string stat;
    std::getline(file, stat);
    const std::size_t afterName = stat.rfind(')');
    if (afterName == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(afterName + 2));
    std::string state;
    pid_t parent = 0;
    pid_t group = -1;
    fields >> state >> parent >> group;
    return group;
}

std::vector<std::string> ProcessesOfGroup(pid_t group) {
    std::vector<std::string> members;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return members;
    }
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && ProcessGroupOf(entry->d_name) == group) {
            members.emplace_back(entry->d_name);
        }
    }
    closedir(proc);
    return members;
}

}  // namespace

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM) {
            return std::string("unshare: ") + std::strerror(errno);
        }
        if (std::string failure = EnterUserAndNetworkNamespace(); !failure.empty()) {
            return failure;
        }
    }
    return BringLoopbackUp();
}

void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::uint64_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

void RunOnCpu(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

pid_t StartServer(const std::vector<std::string>& argv, int stdoutFd, int stderrFd, int cpu, bool ownSession) {
    std::vector<char*> words;
    words.reserve(argv.size() + 1);
    for (const std::string& word : argv) {
        words.push_back(const_cast<char*>(word.c_str()));
    }
    words.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        BecomeServer(words.data(), stdoutFd, stderrFd, cpu, ownSession);
    }
    return pid;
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

bool WaitForListening(unsigned short port, Milliseconds timeout) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::ifstream table("/proc/net/tcp");
        for (std::string line; std::getline(table, line);) {
            if (line.find(wanted) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool CountServerSockets(unsigned short port, ServerSockets& counts) {
    constexpr unsigned NewSynReceived = 12;  // request sockets; not in netinet/tcp.h
    const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag == -1) {
        return false;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states =
        (1U << TCP_ESTABLISHED) | (1U << TCP_SYN_RECV) | (1U << TCP_CLOSE_WAIT) | (1U << NewSynReceived);
    if (send(diag, &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
        close(diag);
        return false;
    }
    counts = {};
    const std::uint16_t serverPort = htons(port);
    alignas(nlmsghdr) static thread_local char reply[1 << 16];
    bool done = false;
    bool ok = true;
    while (!done && ok) {
        const ssize_t got = recv(diag, reply, sizeof reply, 0);
        if (got <= 0) {
            ok = false;
            break;
        }
        auto length = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                break;
            }
            const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (entry->id.idiag_sport != serverPort) {
                continue;  // a client's end
            }
            ++counts.open;
            if (entry->idiag_state == TCP_ESTABLISHED && entry->idiag_rqueue == 0) {
                ++counts.readEmpty;
            }
        }
    }
    close(diag);
    return ok;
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
        memory.bytes = KilobyteField("/proc/" + members.front() + "/status", "VmHWM:");
        return memory;
    }
    for (const std::string& member : members) {
        memory.bytes += KilobyteField("/proc/" + member + "/smaps_rollup", "Pss:");
    }
    return memory;
}

}  // namespace bench
