#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/harness.h"

namespace harness {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        Reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() { Reset(); }

void Fd::Reset() {
    if (fd_ != -1) {
        close(fd_);
        fd_ = -1;
    }
}

Pipe MakePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    return {Fd(ends[0]), Fd(ends[1])};
}

StreamSocket MakeStreamSocket() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    return {Fd(ends[0]), Fd(ends[1])};
}

Terminal MakeTerminal() {
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.Get() == -1 || grantpt(master.Get()) != 0 || unlockpt(master.Get()) != 0) {
        throw std::runtime_error("posix_openpt failed");
    }
    Fd slave(open(ptsname(master.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios mode{};
    if (slave.Get() == -1 || tcgetattr(slave.Get(), &mode) != 0) {
        throw std::runtime_error("opening the terminal failed");
    }
    cfmakeraw(&mode);
    tcsetattr(slave.Get(), TCSANOW, &mode);
    return {std::move(master), std::move(slave)};
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tcpsink-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

Fd CreateFile(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.Get() == -1) {
        throw std::runtime_error("cannot create " + path);
    }
    return fd;
}

std::string ReadFile(const std::string& path) {
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char chunk[65536];
    for (ssize_t got; fd.Get() != -1 && (got = read(fd.Get(), chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

namespace {

// One read of what is there, waiting at most until the deadline. False at
// the end of the stream or on timeout.
bool ReadSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
        return false;
    }
    into.append(chunk, static_cast<std::size_t>(got));
    return true;
}

}  // namespace

std::string ReadAvailable(int fd, std::size_t atLeast, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (text.size() < atLeast && ReadSome(fd, text, deadline)) {
    }
    return text;
}

std::string ReadToEnd(int fd, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (ReadSome(fd, text, deadline)) {
    }
    return text;
}

std::string ReadUntilEndsWith(int fd, std::string_view last, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (!text.ends_with(last) && ReadSome(fd, text, deadline)) {
    }
    return text;
}

std::string ReadLine(int fd, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    char byte = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 10) <= 0) {
            continue;
        }
        if (read(fd, &byte, 1) != 1 || byte == '\n') {
            break;
        }
        line.push_back(byte);
    }
    // A Windows program's C library writes LF as CR LF.
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    return line;
}

std::size_t BytesWaiting(int fd) {
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 ? static_cast<std::size_t>(waiting) : 0;
}

bool StopTerminalOutput(int master, bool stopped) {
    const Fd slave(open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
    return slave.Get() != -1 && tcflow(slave.Get(), stopped ? TCOOFF : TCOON) == 0;
}

namespace {

// Below the start-up lines' size, so that the first write that reaches the
// file is cut short by the limit and the next one refused, as `ulimit -f`
// does to a log that grows past it.
constexpr rlim_t FileSizeLimitBytes = 64;

// A regular file nobody else can open: its name is gone once it is made.
Fd UnnamedFile() {
    std::string path = (std::filesystem::temp_directory_path() / "tcpsink-file-XXXXXX").string();
    Fd file(mkostemp(path.data(), O_CLOEXEC));
    if (file.Get() == -1) {
        throw std::runtime_error("mkostemp failed");
    }
    unlink(path.c_str());
    return file;
}

}  // namespace

std::vector<FailedWrite> FailedWrites() {
    return {{"BrokenPipe", "write: Broken pipe", "WriteFile", true},
            {"CollectorGone", "write: Broken pipe", "WriteFile", true},
            {"DeviceFull", "write: No space left on device", "WriteFile", false},
            {"FileSizeLimit", "write: File too large", "WriteFile", true,
             "Windows has no file-size limit; under Wine one binds Wine itself, which copies its prefix and "
             "writes its registry before the program runs"},
            {"StdoutClosed", "fstat: Bad file descriptor", "GetStdHandle|GetFileType|WriteFile", false}};
}

RefusingStdout::RefusingStdout(std::string_view name) {
    if (name == "BrokenPipe") {
        pipe_ = MakePipe();
        pipe_.read.Reset();
        childEnd_ = pipe_.write.Get();
    } else if (name == "CollectorGone") {
        socket_ = MakeStreamSocket();
        socket_.mine.Reset();
        childEnd_ = socket_.theirs.Get();
    } else if (name == "DeviceFull") {
        device_ = Fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
        childEnd_ = device_.Get();
    } else if (name == "FileSizeLimit") {
        file_ = UnnamedFile();
        childEnd_ = file_.Get();
        limits_ = {{RLIMIT_FSIZE, FileSizeLimitBytes, FileSizeLimitBytes}};
    } else if (name != "StdoutClosed") {
        throw std::invalid_argument("no such refusing output: " + std::string(name));
    }
}

void RefusingStdout::CloseChildEnd() {
    pipe_.write.Reset();
    socket_.theirs.Reset();
    device_.Reset();
    file_.Reset();
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t end; (end = text.find("\r\n")) != std::string_view::npos;) {
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 2);
    }
    lines.emplace_back(text);
    return lines;
}

}  // namespace harness
