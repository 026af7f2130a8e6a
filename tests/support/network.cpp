#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/harness.h"

namespace harness {
namespace {

sockaddr_in LoopbackAddress(const std::string& address, unsigned short port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address.empty() ? "127.0.0.1" : address.c_str(), &where.sin_addr);
    return where;
}

}  // namespace

std::string AddLoopbackAddress(const std::string& address, int label) {
    const Fd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    const std::string name = "lo:" + std::to_string(label);
    if (name.size() >= sizeof request.ifr_name) {
        return "interface name " + name + " is longer than IFNAMSIZ allows";
    }
    std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
    const sockaddr_in where = LoopbackAddress(address, 0);
    std::memcpy(&request.ifr_addr, &where, sizeof where);
    if (ioctl(control.Get(), SIOCSIFADDR, &request) != 0) {
        return std::string("SIOCSIFADDR ") + address + ": " + std::strerror(errno);
    }
    return {};
}

bool SetNetworkSysctl(const std::string& name, const std::string& value) {
    return sandbox::WriteProcFile("/proc/sys/" + name, value);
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
    int limit = -1;
    const bool whole = sandbox::ForEachTcpSocket(1U << TCP_LISTEN, [&](const sandbox::TcpSocket& socket) {
        if (socket.localPort == port) {
            limit = static_cast<int>(socket.sendQueue);  // a listener's is its queue limit
        }
    });
    return whole ? limit : -1;
}

std::size_t UnreadByServer(unsigned short port) {
    std::size_t unread = 0;
    sandbox::ForEachTcpSocket(1U << TCP_ESTABLISHED, [&](const sandbox::TcpSocket& socket) {
        if (socket.localPort == port) {
            unread += socket.receiveQueue;
        }
    });
    return unread;
}

Fd Connect(unsigned short port, const std::string& from, Duration timeout) {
    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sandbox::SetSocketTimeouts(client.Get(), timeout);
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
        if (client.Get() == -1) {
            continue;  // no descriptor for this one: it is not connected
        }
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
            sandbox::SetSocketTimeouts(client.Get(), timeout);
            connected.push_back(std::move(client));
        }
    }
    return connected;
}

int ConnectOverIPv6Loopback(unsigned short port) {
    const Fd client(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.Get() == -1) {
        return errno;
    }
    sandbox::SetSocketTimeouts(client.Get(), 5s);
    sockaddr_in6 server{};
    server.sin6_family = AF_INET6;
    server.sin6_port = htons(port);
    server.sin6_addr = in6addr_loopback;
    return connect(client.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ? 0 : errno;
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
    return std::string(SizePrefix) + std::to_string(size) + "]";
}

std::string ArrivalLine(const std::string& address) {
    return std::string(AcceptedPrefix) + address + std::string(AddressEnd) + "\r\n";
}

std::string DepartureLine(const std::string& address) {
    return std::string(DepartedPrefix) + address + std::string(AddressEnd) + "\r\n";
}

std::string ClientLines(const std::string& address, const std::vector<std::string>& chunks) {
    std::string lines = ArrivalLine(address) + ReceiveSizeLine() + "\r\n";
    for (const auto& chunk : chunks) {
        lines += std::string(ReceivedPrefix) + chunk + "\r\n";
    }
    return lines + DepartureLine(address);
}

std::string PayloadWithoutCR(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = (seed * 2654435761U) + 1;
    for (auto& byte : bytes) {
        state = (state * 1664525U) + 1013904223U;
        byte = static_cast<char>(state >> 24);
        if (byte == '\r') {
            byte = 'R';
        }
    }
    return bytes;
}

}  // namespace harness
