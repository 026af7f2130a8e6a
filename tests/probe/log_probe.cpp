// Drives the console log from the command line so that tests can watch,
// from outside the process, exactly what reaches standard output and when.
//   lines N...    one line of N bytes each; after each, reports its index on
//                 stderr and waits for a byte on stdin before the next
//   line N        one line of N bytes
//   threads T L   T threads writing L lines each at once
//   client HEX    one "Received from cleint: %s" line with these bytes
//   counted P N   a line of P bytes, then a line of N bytes; reports on
//                 stderr "writes K", K being the write calls the second took
// Every mode ends through the log's own exit, which writes the buffer out.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/console_log.h"
#include "platform/platform.h"

namespace {

std::string LineOf(std::size_t size, std::size_t index) {
    return std::string(size, static_cast<char>('a' + (index % 26)));
}

void WriteLinesInSteps(int count, char** sizes) {
    for (int i = 0; i < count; ++i) {
        LogLine(LineOf(std::strtoull(sizes[i], nullptr, 10), static_cast<std::size_t>(i)));
        std::fprintf(stderr, "%d\n", i);
        std::fflush(stderr);
        if (std::getchar() == EOF) {
            return;
        }
    }
}

// Each line names its writer and number and carries a run of the writer's
// own letter, some runs longer than the log's buffer.
std::string ThreadLine(int writer, int number) {
    const auto length = static_cast<std::size_t>(((writer * 31) + (number * 17)) % 300);
    return "w" + std::to_string(writer) + " n" + std::to_string(number) + " " +
           std::string(length, static_cast<char>('A' + (writer % 26)));
}

void WriteFromThreads(int writers, int lines) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(writers));
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([writer, lines] {
            for (int number = 0; number < lines; ++number) {
                LogLine(ThreadLine(writer, number));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// The process's write system calls so far, as the kernel counts them; -1
// when the kernel keeps no such count. Read with plain system calls into a
// buffer on the stack, so that nothing between the two readings but the
// line itself (no allocation a sanitizer might act on) makes a write.
long long WriteCallsSoFar() {
    const int io = open("/proc/self/io", O_RDONLY);  // where there is no such file, -1
    if (io == -1) {
        return -1;
    }
    char text[512];
    const ssize_t size = read(io, text, sizeof text - 1);
    close(io);
    if (size <= 0) {
        return -1;
    }
    text[size] = '\0';
    const char* field = std::strstr(text, "syscw: ");
    return field == nullptr ? -1 : std::strtoll(field + 7, nullptr, 10);
}

void WriteCountedLine(std::size_t before, std::size_t size) {
    LogLine(LineOf(before, 0));
    const std::string line = LineOf(size, 1);
    const long long start = WriteCallsSoFar();
    LogLine(line);
    const long long end = WriteCallsSoFar();
    std::fprintf(stderr, "writes %lld\n", start < 0 || end < 0 ? -1 : end - start);
    std::fflush(stderr);
}

std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    platform::PrepareProcess();  // as the server does: a broken pipe is a failed write
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "lines") {
        WriteLinesInSteps(argc - 2, argv + 2);
    } else if (mode == "line" && argc > 2) {
        LogLine(LineOf(std::strtoull(argv[2], nullptr, 10), 0));
    } else if (mode == "threads" && argc > 3) {
        WriteFromThreads(static_cast<int>(std::strtol(argv[2], nullptr, 10)),
                         static_cast<int>(std::strtol(argv[3], nullptr, 10)));
    } else if (mode == "client" && argc > 2) {
        LogClientLine("Received from cleint: %s", FromHex(argv[2]));
    } else if (mode == "counted" && argc > 3) {
        WriteCountedLine(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
    } else {
        std::fputs("usage: log_probe lines N... | line N | threads T L | client HEX | counted P N\n", stderr);
        return 2;
    }
    EndProcess(0);
}
