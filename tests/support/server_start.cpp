#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/harness.h"

namespace harness {
namespace {

constexpr int WineStartAttempts = 3;

bool IsEmptyFile(int fd) {
    struct stat status = {};
    return fd != -1 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

// A regular file's whole text, read by descriptor from its start.
std::string FileText(int fd) {
    struct stat status = {};
    if (fd == -1 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return "(not a file)";
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    const ssize_t got = pread(fd, text.data(), text.size(), 0);
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return text;
}

std::string WhyNotListening(Process& server, const Launch& launch, Duration wait) {
    const auto status = server.WaitFor(0ms);
    const std::string why = status ? "server ended before it listened, with " + StatusText(*status)
                                   : "server did not listen within " + std::to_string(wait.count()) + " ms";
    return why + "\n  stdout: [" + FileText(launch.stdoutFd) + "]\n  stderr: [" + FileText(launch.stderrFd) + "]";
}

bool WineFailedToStartIt(Process& server, const Launch& launch) {
    return TargetIsWindows() && launch.stdoutFd != Closed && server.WaitFor(0ms) && IsEmptyFile(launch.stdoutFd);
}

}  // namespace

std::string StartListening(const Launch& launch, Process& server, Duration wait) {
    for (int attempt = 1;; ++attempt) {
        server = Start(launch);
        if (WaitUntil([&] { return WaitForListening(ServerPort, 0ms) || !server.Running(); }, wait) &&
            WaitForListening(ServerPort, 0ms)) {
            return {};
        }
        if (attempt == WineStartAttempts || !WineFailedToStartIt(server, launch)) {
            return WhyNotListening(server, launch, wait);
        }
    }
}

}  // namespace harness
