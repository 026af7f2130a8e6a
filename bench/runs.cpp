#include "bench/bench.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/capacity.h"
#include "bench/loads.h"

namespace bench {
namespace {

constexpr std::string_view ShortPayload = "hello";

std::string Serialize(const RunResult& result) {
    std::ostringstream out;
    out << "value " << result.value << "\nfirstDoneShare " << result.firstDoneShare << "\ntimeUp " << result.timeUp
        << "\nmade " << result.made << "\nserved " << result.served << "\nexpected " << result.expected << "\nlost "
        << result.lost << "\nreset " << result.reset << "\nslow " << result.slow << "\nsynRetransmits "
        << result.synRetransmits << "\nlistenDrops " << result.listenDrops << "\nslowestConnectMs "
        << result.slowestConnectMs << "\nmemoryBytes " << result.memoryBytes << "\nserverCpuSeconds "
        << result.serverCpuSeconds << "\nserverThreads " << result.serverThreads << "\nserverMaps " << result.serverMaps
        << "\nmachineTasks " << result.machineTasks << "\nfirstFailure " << result.firstFailure << "\nprocesses "
        << result.processes << "\ncheck " << result.check << "\nfailure " << result.failure << "\n";
    return out.str();
}

RunResult Deserialize(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) {
            fields[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    if (!fields.contains("value")) {
        RunResult broken;
        broken.failure = "the run ended without a result";
        return broken;
    }
    const auto number = [&](const char* key) { return std::strtod(fields[key].c_str(), nullptr); };
    const auto whole = [&](const char* key) { return std::strtoll(fields[key].c_str(), nullptr, 10); };
    RunResult result;
    result.value = number("value");
    result.firstDoneShare = number("firstDoneShare");
    result.timeUp = whole("timeUp") != 0;
    result.made = whole("made");
    result.served = whole("served");
    result.expected = whole("expected");
    result.lost = whole("lost");
    result.reset = whole("reset");
    result.slow = whole("slow");
    result.synRetransmits = whole("synRetransmits");
    result.listenDrops = whole("listenDrops");
    result.slowestConnectMs = number("slowestConnectMs");
    result.memoryBytes = whole("memoryBytes");
    result.serverCpuSeconds = number("serverCpuSeconds");
    result.serverThreads = whole("serverThreads");
    result.serverMaps = whole("serverMaps");
    result.machineTasks = whole("machineTasks");
    result.firstFailure = fields["firstFailure"];
    result.processes = whole("processes");
    result.check = fields["check"];
    result.failure = fields["failure"];
    return result;
}

std::string ReadWhole(const std::string& path) {
    const std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::string FileHead(int fd, std::size_t size, off_t at) {
    std::string bytes(size, '\0');
    const ssize_t got = pread(fd, bytes.data(), size, at);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

// The ceiling's own report: "connections N bytes B".
long long CeilingBytes(const std::string& report) {
    const std::size_t at = report.find("bytes ");
    return at == std::string::npos ? -1 : std::strtoll(report.c_str() + at + 6, nullptr, 10);
}

// A system's name as part of a file name.
std::string FileName(const std::string& name) {
    std::string file = name;
    std::replace(file.begin(), file.end(), '/', '-');
    return file;
}

std::uint64_t PremadeFileSize(const Settings& settings) { return settings.streamBytes + (256 * MiB); }

// tcpsink's log of one client's stream: start-up lines, arrival, buffer
// size, one "Received from cleint: " line per chunk, departure. The payload
// must account for every byte between arrival and departure but the 24 of
// each chunk line's head and end.
std::string CheckTcpsinkStreamLog(int fd, std::uint64_t written, std::uint64_t payload) {
    const std::string head = FileHead(fd, 512, 0);
    const std::string arrival =
        "Starting application...\r\nUsing Windows Sockets.\r\nCreating socket on port [33].\r\nBinding socket...\r\n"
        "Socket status: listening.\r\nClient accepted, remote address [127.0.0.1].\r\nReceive buffer size [";
    const std::size_t sizeEnd = head.find("]\r\n", arrival.size());
    if (head.compare(0, arrival.size(), arrival) != 0 || sizeEnd == std::string::npos) {
        return "log does not start as expected";
    }
    const std::uint64_t headSize = sizeEnd + 3;
    const std::string departure = "Client disconnected, remote address [127.0.0.1].\r\n";
    if (written < headSize + departure.size() + payload ||
        FileHead(fd, departure.size(), static_cast<off_t>(written - departure.size())) != departure) {
        return "log does not end with the departure line";
    }
    const std::uint64_t chunkLines = written - headSize - departure.size() - payload;
    constexpr std::uint64_t ChunkLineOverhead = 24;  // "Received from cleint: " and CR LF
    if (chunkLines == 0 || chunkLines % ChunkLineOverhead != 0) {
        return "log size does not fit the payload";
    }
    return {};
}

std::string OutputPath(const RunPlan& plan) {
    return plan.settings.directory + "/" + plan.scenario.id + "-" + FileName(plan.system.name) + ".out";
}

int OpenOutput(const RunPlan& plan) {
    switch (plan.scenario.kind) {
        case Kind::OneStreamToNull:
        case Kind::ManyStreams:
            return open("/dev/null", O_WRONLY | O_CLOEXEC);
        case Kind::OneStreamToFile:
            return open(PremadeFilePath(plan.settings).c_str(), O_RDWR | O_CLOEXEC);  // in place, no truncation
        case Kind::ShortBurst:
        case Kind::ShortClosedLoop:
        case Kind::HeldConnections:
        case Kind::HeldAtCapacity:
            break;
    }
    return open(OutputPath(plan).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

double MiBPerSecond(const StreamOutcome& outcome) {
    return static_cast<double>(outcome.bytes) / static_cast<double>(MiB) / outcome.seconds;
}

void RunStream(const RunPlan& plan, pid_t server, int output, RunResult& result) {
    const Settings& settings = plan.settings;
    const int clients = plan.scenario.kind == Kind::ManyStreams ? settings.streams : 1;
    const std::uint64_t each = settings.streamBytes / static_cast<std::uint64_t>(clients);
    const std::uint64_t payload = each * static_cast<std::uint64_t>(clients);
    // A file holds every byte only once the server has written them, which
    // may be after it closed the connection.
    const auto outputDone = [&] {
        return plan.scenario.kind != Kind::OneStreamToFile ||
               static_cast<std::uint64_t>(lseek(output, 0, SEEK_CUR)) >= payload;
    };
    const StreamOutcome outcome = StreamFromClients(clients, each, settings.writeSize, 180s, outputDone);
    StopServer(server, 5s);
    result.failure = outcome.failure;
    result.value = MiBPerSecond(outcome);
    result.firstDoneShare = outcome.firstDoneShare;
    if (plan.scenario.kind != Kind::OneStreamToFile || !result.failure.empty()) {
        return;
    }
    const auto written = static_cast<std::uint64_t>(lseek(output, 0, SEEK_CUR));
    std::string wrong;
    if (RunsTcpsink(plan.system.role)) {
        wrong = CheckTcpsinkStreamLog(output, written, outcome.bytes);
    } else if (written != outcome.bytes) {
        wrong = "wrote " + std::to_string(written) + " bytes of " + std::to_string(outcome.bytes);
    }
    result.check = wrong.empty() ? "size ok" : wrong;
    if (!wrong.empty()) {
        result.failure = wrong;
    }
}

// User and system time of a live process and of the children it has
// reaped (fields 14 to 17 of /proc/PID/stat, in clock ticks).
double CpuSeconds(pid_t process) {
    const std::string pid = std::to_string(process);
    long long ticks = 0;
    for (int field = 14; field <= 17; ++field) {
        ticks += std::strtoll(sandbox::StatField(pid, field).c_str(), nullptr, 10);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void RunShort(const RunPlan& plan, pid_t server, RunResult& result) {
    const Settings& settings = plan.settings;
    const ShortShape shape = plan.scenario.kind == Kind::ShortClosedLoop ? ShortShape::ClosedLoop : ShortShape::Burst;
    const ShortOutcome outcome =
        MakeShortConnections({settings.shortCount, settings.shortThreads, shape, ShortPayload}, ShortTimeUp, 60s);
    const TcpCounters counters = ReadTcpCounters();
    result.serverCpuSeconds = CpuSeconds(server);
    StopServer(server, 5s);
    result.failure = outcome.failure;
    result.timeUp = outcome.timeUp;
    result.made = outcome.made;
    result.value = outcome.made / outcome.seconds;
    result.lost = outcome.lost;
    result.reset = outcome.reset;
    result.slow = outcome.slow;
    result.slowestConnectMs = outcome.slowestConnectMs;
    result.synRetransmits = counters.synRetransmits;
    result.listenDrops = counters.listenDrops + counters.listenOverflows;
    const std::string printed = ReadWhole(OutputPath(plan));
    result.served = plan.system.role == Role::Ceiling
                        ? CeilingBytes(printed) / static_cast<long long>(ShortPayload.size())
                        : static_cast<long long>(CountOccurrences(printed, ShortPayload));
    result.expected = settings.shortCount;
}

// Until every tagged connection's bytes have been read by the server, or
// nothing has changed for a while.
void WaitUntilRead(int tagged, Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    int lastSeen = -1;
    auto lastChange = Clock::now();
    while (Clock::now() < deadline && Clock::now() - lastChange < 3s) {
        ServerSockets sockets;
        if (!CountServerSockets(Port, sockets)) {
            return;
        }
        if (sockets.readEmpty >= tagged) {
            return;
        }
        if (sockets.readEmpty != lastSeen) {
            lastSeen = sockets.readEmpty;
            lastChange = Clock::now();
        }
        std::this_thread::sleep_for(50ms);
    }
}

void RunHeld(const RunPlan& plan, pid_t server, RunResult& result) {
    const Settings& settings = plan.settings;
    const int count = HeldCount(plan.scenario.kind, settings);
    HeldOutcome outcome = OpenHeldConnections(count, settings.heldPerSecond, 5s, PortsPerClientAddress());
    WaitUntilRead(outcome.tagged, 30s);
    const Memory memory = ServerMemory(server);
    const ServerUse use = ReadServerUse(server);
    result.machineTasks = ReadMachineLimits().tasks;
    CloseAll(outcome.sockets);
    StopServer(server, 10s);
    const std::string printed = ReadWhole(OutputPath(plan));
    result.served = plan.system.role == Role::Ceiling ? CeilingBytes(printed) / static_cast<long long>(TagSize)
                                                      : CountTags(printed, count);
    result.expected = count;
    result.memoryBytes = static_cast<long long>(memory.bytes);
    result.processes = memory.processes;
    result.serverThreads = use.threads;
    result.serverMaps = use.maps;
    result.firstFailure = outcome.firstFailure;
    result.value =
        result.served > 0 ? static_cast<double>(memory.bytes) / 1024.0 / static_cast<double>(result.served) : 0;
    if (result.served <= 0) {
        result.failure = "served none";
    }
}

[[noreturn]] void Report(int channel, const RunResult& result) {
    const std::string text = Serialize(result);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(channel, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    _exit(0);
}

[[noreturn]] void RunInChild(const RunPlan& plan, int report) {
    RunResult result;
    const auto finish = [&] { Report(report, result); };
    AdoptOrphans();
    // The load in a scheduling group (autogroup) of its own, as the server
    // is in another: see StartServer.
    if (plan.settings.ownSessions) {
        setsid();
    }
    if (const std::string failure = EnterPrivateNetwork(); !failure.empty()) {
        result.failure = failure;
        finish();
    }
    RaiseDescriptorLimit();
    if (!plan.settings.somaxconn.empty() &&
        !sandbox::WriteProcFile("/proc/sys/net/core/somaxconn", plan.settings.somaxconn)) {
        result.failure = "cannot set net.core.somaxconn";
        finish();
    }
    const int output = OpenOutput(plan);
    const std::string errors = plan.settings.directory + "/" + FileName(plan.system.name) + ".stderr";
    const int errorOutput = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (output == -1 || errorOutput == -1) {
        result.failure = std::string("cannot open the server's output: ") + std::strerror(errno);
        finish();
    }
    const bool pinned = plan.settings.pinned && sysconf(_SC_NPROCESSORS_ONLN) >= 2;
    RunOnCpu(pinned ? 0 : -1);
    const pid_t server = StartServer(plan.system.argv, output, errorOutput, pinned ? 1 : -1, plan.settings.ownSessions);
    if (server == -1 || !WaitForListening(Port, 5s)) {
        StopServer(server, 1s);
        result.failure = "did not listen on port 33";
        finish();
    }
    switch (plan.scenario.kind) {
        case Kind::OneStreamToNull:
        case Kind::OneStreamToFile:
        case Kind::ManyStreams:
            RunStream(plan, server, output, result);
            break;
        case Kind::ShortBurst:
        case Kind::ShortClosedLoop:
            RunShort(plan, server, result);
            break;
        case Kind::HeldConnections:
        case Kind::HeldAtCapacity:
            RunHeld(plan, server, result);
            break;
    }
    Report(report, result);
}

}  // namespace

std::string PremadeFilePath(const Settings& settings) { return settings.directory + "/stream.out"; }

int HeldCount(Kind kind, const Settings& settings) {
    return kind == Kind::HeldAtCapacity ? settings.capacityCount : settings.heldCount;
}

RunResult RunOnce(const RunPlan& plan) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        RunResult failed;
        failed.failure = "pipe failed";
        return failed;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        RunInChild(plan, channel[1]);
    }
    close(channel[1]);
    std::string text;
    const auto deadline = Clock::now() + 400s;
    for (char chunk[4096];;) {
        pollfd wait{channel[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) {
            kill(child, SIGKILL);  // its server dies with it
            break;
        }
        const ssize_t got = read(channel[0], chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return Deserialize(text);
}

// A run that failed, ran out of time or left clients unserved would only
// fail again, at length.
bool WorthRepeating(const RunResult& run, const Scenario& scenario, const Settings& settings) {
    if (!run.failure.empty() || run.timeUp) {
        return false;
    }
    if (IsHeld(scenario.kind)) {
        return run.served == HeldCount(scenario.kind, settings);
    }
    return true;
}

// A brand-new file on these machines writes far slower than pages already
// allocated, which would measure the disk, not the systems. So the file is
// made once, filled, and every run writes it in place from its start.
bool PrepareFileInPlace(const Settings& settings) {
    const std::string path = PremadeFilePath(settings);
    const std::uint64_t size = PremadeFileSize(settings);
    struct stat status = {};
    if (stat(path.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) >= size) {
        return true;
    }
    std::fprintf(stderr, "making %s (%llu MiB) to write in place\n", path.c_str(),
                 static_cast<unsigned long long>(size / MiB));
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file == -1) {
        return false;
    }
    const std::string block(4 * MiB, ' ');
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < size; done += block.size()) {
        ok = write(file, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    ok = ok && fsync(file) == 0;
    close(file);
    return ok;
}

// Before each run: the last run's bytes on disk, so that no writeback of
// them falls into this run, and every page back in memory, since these
// machines reclaim cold pages between runs. A write that starts or ends
// inside a page that is not in memory first reads it from disk, which would
// weigh on a log whose lines do not fall on page boundaries.
bool SettleFileInPlace(const Settings& settings) {
    const int file = open(PremadeFilePath(settings).c_str(), O_RDONLY | O_CLOEXEC);
    if (file == -1) {
        return false;
    }
    bool ok = fdatasync(file) == 0;
    std::vector<char> block(4 * MiB);
    for (off_t at = 0; ok;) {
        const ssize_t got = pread(file, block.data(), block.size(), at);
        ok = got >= 0;
        if (got <= 0) {
            break;
        }
        at += got;
    }
    close(file);
    return ok;
}

}  // namespace bench
