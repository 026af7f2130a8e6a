#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/sandbox/sandbox.h"

namespace sandbox {
namespace {

using namespace std::chrono_literals;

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

// A normal user gets a network namespace inside a user namespace of its
// own, mapped to its own ids.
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

bool AskForTcpSockets(int diag, unsigned states) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    return send(diag, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message);
}

// Reads the kernel's answer to the end; false on an error or a short read.
bool ReadTcpSockets(int diag, const std::function<void(const TcpSocket&)>& visit) {
    alignas(nlmsghdr) static thread_local char reply[1 << 16];
    for (;;) {
        const ssize_t got = recv(diag, reply, sizeof reply, 0);
        if (got <= 0) {
            return false;
        }
        auto length = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                return false;
            }
            const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            visit({entry->idiag_state, ntohs(entry->id.idiag_sport), entry->idiag_rqueue, entry->idiag_wqueue});
        }
    }
}

}  // namespace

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

bool WriteProcFile(const std::string& path, const std::string& value) {
    std::ofstream file(path);
    file << value;
    file.flush();
    return static_cast<bool>(file);
}

bool WaitForListening(unsigned short port, Duration timeout) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {  // looks at least once, so a timeout of 0 asks "listening now?"
        std::ifstream table("/proc/net/tcp");
        for (std::string line; std::getline(table, line);) {
            if (line.find(wanted) != std::string::npos) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool ForEachTcpSocket(unsigned states, const std::function<void(const TcpSocket&)>& visit) {
    const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag == -1) {
        return false;
    }
    const bool whole = AskForTcpSockets(diag, states) && ReadTcpSockets(diag, visit);
    close(diag);
    return whole;
}

void SetSocketTimeouts(int socket, Duration timeout) {
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000) * 1000};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace sandbox
