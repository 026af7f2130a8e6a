// The benchmark's ceiling: a server on TCP port 33 that receives and throws
// the bytes away, as fast as this machine's kernel and loopback allow, in
// one of the two plain designs (which one wins depends on the load and on
// how the scheduler shares two cores between server and clients):
//   threads  one thread per connection, small stacks, blocking receives
//   epoll    one epoll loop per core, each on a listener of its own
//            (SO_REUSEPORT), so accepting never waits on a thread start
// Neither ever waits on a lock or an output. On SIGTERM or SIGINT it prints
// "connections N bytes B" on standard output and ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace {

constexpr unsigned short Port = 33;
constexpr std::size_t ReadSize = 256 << 10;  // few calls, and still within the caches
// Small stacks, so glibc's stack cache holds hundreds and starting a thread
// maps nothing; the thread's receive buffer lives on it.
constexpr std::size_t ThreadReadSize = 64 << 10;
constexpr std::size_t ThreadStackSize = 128 << 10;
constexpr int EventsPerWait = 256;

std::atomic<unsigned long long> gConnections{0};
std::atomic<unsigned long long> gBytes{0};

int OpenListener(int flags) {
    const int listener = socket(AF_INET, SOCK_STREAM | flags | SOCK_CLOEXEC, 0);
    if (listener == -1) {
        return -1;
    }
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, INT_MAX) != 0) {  // the kernel's own limit
        close(listener);
        return -1;
    }
    return listener;
}

void AcceptAll(int listener, int poller) {
    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client == -1) {
            return;  // EAGAIN, or a failure the next wake-up retries
        }
        gConnections.fetch_add(1, std::memory_order_relaxed);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = client;
        if (epoll_ctl(poller, EPOLL_CTL_ADD, client, &event) != 0) {
            close(client);
        }
    }
}

// One receive per wake-up, so a fast stream cannot starve the others.
void ReceiveOnce(int client, char* buffer) {
    const ssize_t got = recv(client, buffer, ReadSize, 0);
    if (got > 0) {
        gBytes.fetch_add(static_cast<unsigned long long>(got), std::memory_order_relaxed);
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(client);  // end of stream or a failed connection
    }
}

void ServeWithEpoll(int listener) {
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    if (poller == -1) {
        std::exit(1);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    if (epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event) != 0) {
        std::exit(1);
    }
    const std::unique_ptr<char[]> buffer(new char[ReadSize]);
    epoll_event ready[EventsPerWait];
    for (;;) {
        const int count = epoll_wait(poller, ready, EventsPerWait, -1);
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.fd == listener) {
                AcceptAll(listener, poller);
            } else {
                ReceiveOnce(ready[i].data.fd, buffer.get());
            }
        }
    }
}

void* ReceiveUntilEnd(void* argument) {
    const int client = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
    char buffer[ThreadReadSize];
    ssize_t got = 0;
    while ((got = recv(client, buffer, sizeof buffer, 0)) > 0) {
        gBytes.fetch_add(static_cast<unsigned long long>(got), std::memory_order_relaxed);
    }
    close(client);
    return nullptr;
}

[[noreturn]] void ServeWithThreads(int listener) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, ThreadStackSize);
    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client == -1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(errno == EMFILE || errno == ENFILE ? 10 : 0));
            continue;
        }
        gConnections.fetch_add(1, std::memory_order_relaxed);
        pthread_t thread{};
        // The descriptor itself travels as the start argument; nothing to free.
        void* argument =
            reinterpret_cast<void*>(static_cast<std::intptr_t>(client));  // NOLINT(performance-no-int-to-ptr)
        if (pthread_create(&thread, &attributes, ReceiveUntilEnd, argument) != 0) {
            close(client);
        }
    }
}

bool StartServing(bool threads) {
    if (threads) {
        const int listener = OpenListener(0);
        if (listener == -1) {
            return false;
        }
        std::thread(ServeWithThreads, listener).detach();
        return true;
    }
    const unsigned loops = std::max(1U, std::thread::hardware_concurrency());
    std::vector<int> listeners;
    for (unsigned i = 0; i < loops; ++i) {
        const int listener = OpenListener(SOCK_NONBLOCK);
        if (listener == -1) {
            return false;
        }
        listeners.push_back(listener);
    }
    for (const int listener : listeners) {
        std::thread(ServeWithEpoll, listener).detach();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool threads = argc > 1 && std::strcmp(argv[1], "threads") == 0;
    if (argc != 2 || (!threads && std::strcmp(argv[1], "epoll") != 0)) {
        std::fputs("usage: tcpsink_ceiling threads|epoll\n", stderr);
        return 2;
    }
    sandbox::RaiseDescriptorLimit();
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    if (!StartServing(threads)) {
        std::perror("tcpsink_ceiling: listen");
        return 1;
    }
    int signal = 0;
    while (sigwait(&ending, &signal) != 0) {
    }
    std::printf("connections %llu bytes %llu\n", gConnections.load(), gBytes.load());
    std::fflush(stdout);
    std::_Exit(0);
}
