#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/harness.h"

namespace harness {
namespace {

bool WriteProcFile(const std::string& path, const std::string& value) {
    std::ofstream file(path);
    file << value;
    file.flush();
    return static_cast<bool>(file);
}

std::string BringLoopbackUp() {
    const Fd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(control.Get(), SIOCGIFFLAGS, &request) != 0) {
        return std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(control.Get(), SIOCSIFFLAGS, &request) != 0) {
        return std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    }
    return {};
}

// A normal user gets a network namespace inside a user namespace of its
// own, mapped to its own ids, as `unshare -rn` does.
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

sockaddr_in LoopbackAddress(const std::string& address, unsigned short port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address.empty() ? "127.0.0.1" : address.c_str(), &where.sin_addr);
    return where;
}

void SetTimeouts(int socket, Duration timeout) {
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000) * 1000};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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

std::string AddLoopbackAddress(const std::string& address, int label) {
    const Fd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    const std::string name = "lo:" + std::to_string(label);
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const sockaddr_in where = LoopbackAddress(address, 0);
    std::memcpy(&request.ifr_addr, &where, sizeof where);
    if (ioctl(control.Get(), SIOCSIFADDR, &request) != 0) {
        return std::string("SIOCSIFADDR ") + address + ": " + std::strerror(errno);
    }
    return {};
}

bool SetNetworkSysctl(const std::string& name, const std::string& value) {
    return WriteProcFile("/proc/sys/" + name, value);
}

bool WaitForListening(unsigned short port, Duration timeout) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port);
    return WaitUntil(
        [&] {
            std::ifstream table("/proc/net/tcp");
            for (std::string line; std::getline(table, line);) {
                if (line.find(wanted) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

bool OnlyListenersAndTimeWait() {
    constexpr std::string_view Listen = "0A";
    constexpr std::string_view TimeWait = "06";
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // "  sl  local_address rem_address   st ..."
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        if (state != Listen && state != TimeWait) {
            return false;
        }
    }
    return true;
}

int ListenQueueLimit(unsigned short port) {
    const Fd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1U << TCP_LISTEN;
    if (send(diag.Get(), &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
        return -1;
    }
    alignas(nlmsghdr) char reply[8192];
    int limit = -1;
    for (;;) {
        const ssize_t got = recv(diag.Get(), reply, sizeof reply, 0);
        if (got <= 0) {
            return limit;
        }
        auto length = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                return limit;
            }
            const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (entry->id.idiag_sport == htons(port)) {
                limit = static_cast<int>(entry->idiag_wqueue);  // a listener's is its queue limit
            }
        }
    }
}

Fd Connect(unsigned short port, const std::string& from, Duration timeout) {
    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    SetTimeouts(client.Get(), timeout);
    if (!from.empty()) {
        const sockaddr_in source = LoopbackAddress(from, 0);
        if (bind(client.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            return Fd();
        }
    }
    const sockaddr_in server = LoopbackAddress({}, port);
    if (connect(client.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        return Fd();
    }
    return client;
}

std::vector<Fd> ConnectAllAtOnce(unsigned short port, int count, Duration timeout) {
    const sockaddr_in server = LoopbackAddress({}, port);
    std::vector<Fd> pending;
    for (int i = 0; i < count; ++i) {
        Fd client(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const int result = connect(client.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server);
        if (result == 0 || errno == EINPROGRESS) {
            pending.push_back(std::move(client));
        }
    }
    std::vector<Fd> connected;
    for (Fd& client : pending) {
        pollfd wait{client.Get(), POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (poll(&wait, 1, static_cast<int>(timeout.count())) == 1 &&
            getsockopt(client.Get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            fcntl(client.Get(), F_SETFL, fcntl(client.Get(), F_GETFL) & ~O_NONBLOCK);
            SetTimeouts(client.Get(), timeout);
            connected.push_back(std::move(client));
        }
    }
    return connected;
}

bool SendAll(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void ShutdownWrite(int socket) { shutdown(socket, SHUT_WR); }

Ending WaitForServerClose(int socket, Duration timeout) {
    pollfd wait{socket, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) {
        return Ending::Timeout;
    }
    char byte = 0;
    const ssize_t got = recv(socket, &byte, 1, MSG_DONTWAIT);
    if (got == 0) {
        return Ending::Closed;
    }
    if (got > 0) {
        return Ending::Data;
    }
    return errno == ECONNRESET ? Ending::Reset : Ending::Timeout;
}

std::string ReceiveSizeLine() {
    const Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = LoopbackAddress({}, 0);
    socklen_t length = sizeof address;
    if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.Get(), 1) != 0 ||
        getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return "cannot measure the receive buffer size";
    }
    const Fd client = Connect(ntohs(address.sin_port));
    const Fd accepted(accept(listener.Get(), nullptr, nullptr));
    int size = 0;
    socklen_t sizeLength = sizeof size;
    getsockopt(accepted.Get(), SOL_SOCKET, SO_RCVBUF, &size, &sizeLength);
    return "Receive buffer size [" + std::to_string(size) + "]";
}

std::string ClientLines(const std::string& address, const std::vector<std::string>& chunks) {
    std::string lines = "Client accepted, remote address [" + address + "].\r\n" + ReceiveSizeLine() + "\r\n";
    for (const auto& chunk : chunks) {
        lines += "Received from cleint: " + chunk + "\r\n";
    }
    return lines + "Client disconnected, remote address [" + address + "].\r\n";
}

std::string PayloadWithoutCR(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761U + 1;
    for (auto& byte : bytes) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<char>(state >> 24);
        if (byte == '\r') {
            byte = 'R';
        }
    }
    return bytes;
}

std::string EveryByteValue() {
    std::string bytes(256, '\0');
    for (int value = 0; value < 256; ++value) {
        bytes[static_cast<std::size_t>(value)] = static_cast<char>(value);
    }
    return bytes;
}

}  // namespace harness
