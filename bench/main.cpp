// The benchmark: tcpsink, the benchmark's own ceiling and the tools users
// would pick instead, side by side in one run. Every run of a system gets a
// network namespace of its own; every scenario is repeated and the median
// reported, with each system's ratio to the ceiling and tcpsink's ratio to
// the best peer. Prints a table and writes the same as CSV.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loads.h"
#include "bench/sandbox.h"

namespace {

using namespace bench;

constexpr std::uint64_t MiB = 1ULL << 20;
constexpr std::string_view ShortPayload = "hello";
// A system that takes longer than this for the short connections is far
// behind; it is stopped there and its rate so far reported.
constexpr Milliseconds ShortTimeUp = 20s;

// ---- what is measured -------------------------------------------------------

struct Settings {
    std::uint64_t streamBytes = 2048 * MiB;
    std::size_t writeSize = MiB;
    int streams = 16;
    int shortCount = 20000;
    int shortThreads = 8;
    int heldCount = 15000;
    double heldPerSecond = 2500;
    int repetitions = 9;
    int heldRepetitions = 3;
    bool pinned = false;      // the load on one CPU, the server on another
    bool ownSessions = true;  // server and load each in a scheduling group of its own
    std::string somaxconn;    // the namespaces' accept queue limit; empty: the kernel's default
    std::string directory = "bench-work";
    std::string csv;
    std::vector<std::string> scenarios;  // empty: all
    std::vector<std::string> systems;    // empty: all
    std::string tcpsink = TCPSINK_SERVER_PATH;
    std::string ceiling = TCPSINK_CEILING_PATH;
};

enum class Kind { OneStreamToNull, OneStreamToFile, ManyStreams, ShortConnections, HeldConnections };

struct Scenario {
    std::string id;
    std::string title;
    Kind kind;
    std::string unit;
    bool lowerIsBetter = false;
};

enum class Role { Ceiling, Peer, Tcpsink };

struct System {
    std::string name;
    std::vector<std::string> argv;
    Role role;
};

std::vector<Scenario> AllScenarios(const Settings& settings) {
    const auto gib = static_cast<double>(settings.streamBytes) / static_cast<double>(1024 * MiB);
    char size[32];
    std::snprintf(size, sizeof size, "%.3g GiB", gib);
    return {
        {"a-null", std::string("1 stream, ") + size + ", to /dev/null", Kind::OneStreamToNull, "MiB/s"},
        {"a-file", std::string("1 stream, ") + size + ", to a file", Kind::OneStreamToFile, "MiB/s"},
        {"b", std::to_string(settings.streams) + " streams, " + size + " in all, to /dev/null", Kind::ManyStreams,
         "MiB/s"},
        {"c",
         std::to_string(settings.shortCount) + " short connections, " + std::to_string(settings.shortThreads) +
             " client threads",
         Kind::ShortConnections, "conn/s"},
        {"d", std::to_string(settings.heldCount) + " connections held", Kind::HeldConnections, "KiB/conn", true},
    };
}

std::string OpenBsdNetcat() { return access("/usr/bin/nc.openbsd", X_OK) == 0 ? "nc.openbsd" : "nc"; }

std::vector<System> AllSystems(const Settings& settings) {
    return {
        {"ceiling/threads", {settings.ceiling, "threads"}, Role::Ceiling},
        {"ceiling/epoll", {settings.ceiling, "epoll"}, Role::Ceiling},
        {"socat", {"socat", "-u", "TCP-LISTEN:33,fork,reuseaddr", "STDOUT"}, Role::Peer},
        {"ncat", {"ncat", "-l", "-k", "--recv-only", "33"}, Role::Peer},
        {"nc", {OpenBsdNetcat(), "-d", "-l", "-k", "33"}, Role::Peer},
        {"tcpsink", {settings.tcpsink}, Role::Tcpsink},
    };
}

// A name is chosen by itself or by its family, the part before a "/".
bool Selected(const std::vector<std::string>& chosen, const std::string& name) {
    const std::string family = name.substr(0, name.find('/'));
    return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end() ||
           std::find(chosen.begin(), chosen.end(), family) != chosen.end();
}

// ---- one run, in a child process of its own ----------------------------------

// What one run of one system found, passed from the child as "key value" lines.
struct RunResult {
    std::string failure;  // empty when the run produced a figure
    double value = 0;     // in the scenario's unit
    double firstDoneShare = 1;
    bool timeUp = false;
    long long made = 0;
    long long served = -1;
    long long expected = 0;
    long long lost = 0;
    long long reset = 0;
    long long slow = 0;
    long long synRetransmits = 0;
    long long listenDrops = 0;
    double slowestConnectMs = 0;
    long long memoryBytes = 0;
    long long processes = 0;
    std::string check;  // what the output check found
};

std::string Serialize(const RunResult& result) {
    std::ostringstream out;
    out << "value " << result.value << "\nfirstDoneShare " << result.firstDoneShare << "\ntimeUp " << result.timeUp
        << "\nmade " << result.made << "\nserved " << result.served << "\nexpected " << result.expected << "\nlost "
        << result.lost << "\nreset " << result.reset << "\nslow " << result.slow << "\nsynRetransmits "
        << result.synRetransmits << "\nlistenDrops " << result.listenDrops << "\nslowestConnectMs "
        << result.slowestConnectMs << "\nmemoryBytes " << result.memoryBytes << "\nprocesses " << result.processes
        << "\ncheck " << result.check << "\nfailure " << result.failure << "\n";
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
    result.processes = whole("processes");
    result.check = fields["check"];
    result.failure = fields["failure"];
    return result;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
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

std::string PremadeFilePath(const Settings& settings) { return settings.directory + "/stream.out"; }
std::uint64_t PremadeFileSize(const Settings& settings) { return settings.streamBytes + 256 * MiB; }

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

struct RunPlan {
    const Settings& settings;
    const Scenario& scenario;
    const System& system;
};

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
        case Kind::ShortConnections:
        case Kind::HeldConnections:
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
    if (plan.system.role == Role::Tcpsink) {
        wrong = CheckTcpsinkStreamLog(output, written, outcome.bytes);
    } else if (written != outcome.bytes) {
        wrong = "wrote " + std::to_string(written) + " bytes of " + std::to_string(outcome.bytes);
    }
    result.check = wrong.empty() ? "size ok" : wrong;
    if (!wrong.empty()) {
        result.failure = wrong;
    }
}

void RunShort(const RunPlan& plan, pid_t server, RunResult& result) {
    const Settings& settings = plan.settings;
    const ShortOutcome outcome =
        MakeShortConnections(settings.shortCount, settings.shortThreads, ShortPayload, ShortTimeUp, 60s);
    const TcpCounters counters = ReadTcpCounters();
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
    HeldOutcome outcome = OpenHeldConnections(settings.heldCount, settings.heldPerSecond, 5s);
    WaitUntilRead(outcome.tagged, 30s);
    const Memory memory = ServerMemory(server);
    CloseAll(outcome.sockets);
    StopServer(server, 10s);
    const std::string printed = ReadWhole(OutputPath(plan));
    result.served = plan.system.role == Role::Ceiling ? CeilingBytes(printed) / static_cast<long long>(TagSize)
                                                      : CountTags(printed, settings.heldCount);
    result.expected = settings.heldCount;
    result.memoryBytes = static_cast<long long>(memory.bytes);
    result.processes = memory.processes;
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
    if (std::string failure = EnterPrivateNetwork(); !failure.empty()) {
        result.failure = failure;
        finish();
    }
    RaiseDescriptorLimit();
    if (!plan.settings.somaxconn.empty()) {
        std::ofstream limit("/proc/sys/net/core/somaxconn");
        limit << plan.settings.somaxconn;
        limit.flush();
        if (!limit) {
            result.failure = "cannot set net.core.somaxconn";
            Report(report, result);
        }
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
        case Kind::ShortConnections:
            RunShort(plan, server, result);
            break;
        case Kind::HeldConnections:
            RunHeld(plan, server, result);
            break;
    }
    Report(report, result);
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

// ---- the file written in place ------------------------------------------------

// A brand-new file on these machines writes far slower than pages already
// allocated, which would measure the disk, not the systems. So the file is
// made once, filled, and every run writes it in place from its start.
bool PrepareFileInPlace(const Settings& settings) {
    const std::string path = PremadeFilePath(settings);
    const std::uint64_t size = PremadeFileSize(settings);
    struct stat status {};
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

// ---- summary --------------------------------------------------------------------

struct Row {
    const Scenario* scenario;
    const System* system;
    std::vector<RunResult> runs;
    std::optional<double> median;
    std::optional<double> toCeiling;
    std::optional<double> tcpsinkToBestPeer;
    bool countsAsPeer = true;  // false when the system did not do what the scenario asks
    std::string notes;
    bool repeat = true;  // false once a run has shown the system cannot do the scenario
};

// A run that failed, ran out of time or left clients unserved would only
// fail again, at length.
bool WorthRepeating(const RunResult& run, const Scenario& scenario, const Settings& settings) {
    if (!run.failure.empty() || run.timeUp) {
        return false;
    }
    if (scenario.kind == Kind::HeldConnections) {
        return run.served == settings.heldCount;
    }
    return true;
}

std::optional<double> Median(std::vector<double> values) {
    if (values.empty()) {
        return std::nullopt;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Format(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Figure(const std::optional<double>& value, int decimals) { return value ? Format(*value, decimals) : "-"; }

void Summarize(Row& row, const Settings& settings, int repetitions) {
    std::vector<double> values;
    std::vector<std::string> failures;
    for (const RunResult& run : row.runs) {
        if (run.failure.empty()) {
            values.push_back(run.value);
        } else {
            failures.push_back(run.failure);
        }
    }
    row.median = Median(values);
    std::ostringstream notes;
    if (!failures.empty()) {
        notes << failures.size() << " of " << row.runs.size() << " runs failed (" << failures.front() << "); ";
        row.countsAsPeer = false;
    }
    const Kind kind = row.scenario->kind;
    if (kind == Kind::ManyStreams) {
        std::vector<double> shares;
        for (const RunResult& run : row.runs) {
            if (run.failure.empty()) {
                shares.push_back(run.firstDoneShare);
            }
        }
        if (const std::optional<double> share = Median(shares)) {
            notes << "first stream done at " << Format(*share * 100, 0) << "% of the run; ";
        }
    } else if (kind == Kind::OneStreamToFile) {
        int sizeOk = 0;
        for (const RunResult& run : row.runs) {
            sizeOk += run.check == "size ok" ? 1 : 0;
        }
        notes << "file size right in " << sizeOk << "/" << row.runs.size() << " runs; ";
    } else if (kind == Kind::ShortConnections) {
        long long lost = 0;
        long long reset = 0;
        long long slow = 0;
        long long retries = 0;
        long long drops = 0;
        long long unprinted = 0;
        long long timeUp = 0;
        long long made = 0;
        double slowest = 0;
        for (const RunResult& run : row.runs) {
            lost += run.lost;
            reset += run.reset;
            slow += run.slow;
            retries += run.synRetransmits;
            drops += run.listenDrops;
            unprinted += std::max(0LL, run.made - run.served);
            slowest = std::max(slowest, run.slowestConnectMs);
            if (run.timeUp) {
                ++timeUp;
                made = run.made;
            }
        }
        if (timeUp > 0) {
            notes << "stopped after " << ShortTimeUp.count() / 1000 << " s with " << made << " of "
                  << settings.shortCount << " made; ";
        }
        if (row.runs.size() > 1) {
            notes << "over " << row.runs.size() << " runs: ";
        }
        notes << "lost " << lost << ", reset " << reset << ", not printed " << unprinted << ", SYN retries " << retries
              << ", listen drops " << drops << ", connects over 500 ms " << slow << ", slowest connect "
              << Format(slowest, 0) << " ms; ";
        if (lost + reset + unprinted > 0) {
            row.countsAsPeer = false;
        }
    } else if (kind == Kind::HeldConnections) {
        long long fewest = settings.heldCount;
        long long memory = 0;
        long long processes = 0;
        for (const RunResult& run : row.runs) {
            fewest = std::min(fewest, run.served);
            memory = std::max(memory, run.memoryBytes);
            processes = std::max(processes, run.processes);
        }
        notes << "served " << fewest << "/" << settings.heldCount;
        if (row.runs.size() > 1) {
            notes << " (fewest of " << row.runs.size() << " runs)";
        }
        notes << ", peak " << Format(static_cast<double>(memory) / static_cast<double>(MiB), 1) << " MiB";
        if (processes > 1) {
            notes << " as PSS summed over " << processes << " processes";
        }
        notes << "; ";
        if (fewest < settings.heldCount) {
            row.countsAsPeer = false;
        }
    }
    if (static_cast<int>(row.runs.size()) < repetitions) {
        notes << "not repeated after a first run that could not do the scenario; ";
    }
    row.notes = notes.str();
    if (!row.notes.empty()) {
        row.notes.resize(row.notes.size() - 2);
    }
}

void AddRatios(std::vector<Row>& rows) {
    // The ceiling is the better of its two designs.
    std::map<std::string, double> ceilingOf;
    for (const Row& row : rows) {
        if (row.system->role != Role::Ceiling || !row.median) {
            continue;
        }
        const auto known = ceilingOf.find(row.scenario->id);
        if (known == ceilingOf.end() ||
            (row.scenario->lowerIsBetter ? *row.median < known->second : *row.median > known->second)) {
            ceilingOf[row.scenario->id] = *row.median;
        }
    }
    // The ceiling only discards, so a file changes nothing for it.
    if (ceilingOf.contains("a-null") && !ceilingOf.contains("a-file")) {
        ceilingOf["a-file"] = ceilingOf["a-null"];
    }
    for (Row& row : rows) {
        if (row.median && ceilingOf.contains(row.scenario->id) && row.system->role != Role::Ceiling) {
            row.toCeiling = *row.median / ceilingOf[row.scenario->id];
        }
    }
    for (Row& row : rows) {
        if (row.system->role != Role::Tcpsink || !row.median) {
            continue;
        }
        std::optional<double> best;
        for (const Row& peer : rows) {
            if (peer.scenario == row.scenario && peer.system->role == Role::Peer && peer.median && peer.countsAsPeer) {
                const bool better =
                    !best || (row.scenario->lowerIsBetter ? *peer.median < *best : *peer.median > *best);
                if (better) {
                    best = peer.median;
                }
            }
        }
        if (best) {
            row.tcpsinkToBestPeer = *row.median / *best;
        }
    }
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string oneMinute;
    file >> oneMinute;
    return oneMinute.empty() ? "?" : oneMinute;
}

std::string MachineLine() {
    utsname names{};
    uname(&names);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
                          static_cast<double>(1ULL << 30);
    char time[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(time, sizeof time, "%Y-%m-%d %H:%M", std::localtime(&now));
    return std::string(time) + ", " + std::to_string(cores) + " cores, " + Format(memory, 0) + " GiB, Linux " +
           names.release;
}

std::string RunValues(const Row& row) {
    std::string values;
    for (const RunResult& run : row.runs) {
        values += (values.empty() ? "" : ";") + (run.failure.empty() ? Format(run.value, 1) : std::string("failed"));
    }
    return values;
}

void PrintTable(const std::vector<Row>& rows, const std::string& machine) {
    std::printf("\nBenchmark, %s\n\n", machine.c_str());
    std::printf("%-44s %-15s %10s %-9s %8s %10s  %s\n", "scenario", "system", "median", "unit", "/ceiling",
                "/best peer", "notes");
    const Scenario* last = nullptr;
    for (const Row& row : rows) {
        if (last != nullptr && last != row.scenario) {
            std::printf("\n");
        }
        last = row.scenario;
        const int decimals = row.scenario->kind == Kind::HeldConnections ? 1 : 0;
        std::printf("%-44s %-15s %10s %-9s %8s %10s  %s\n", row.scenario->title.c_str(), row.system->name.c_str(),
                    Figure(row.median, decimals).c_str(), row.scenario->unit.c_str(), Figure(row.toCeiling, 2).c_str(),
                    Figure(row.tcpsinkToBestPeer, 2).c_str(), row.notes.c_str());
    }
    std::printf(
        "\n/ceiling: the median over the better ceiling design's (a file is measured against /dev/null,\n"
        "the ceiling only discarding). /best peer: tcpsink's median over that of the best peer that did\n"
        "the whole scenario. For KiB/conn lower is better, so there a ratio below 1 is the better one.\n");
    std::fflush(stdout);
}

std::string CsvField(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

bool WriteCsv(const std::vector<Row>& rows, const std::string& path, const std::string& machine) {
    std::ofstream csv(path);
    csv << "machine,scenario_id,scenario,system,unit,median,ratio_to_ceiling,tcpsink_to_best_peer,runs,notes\n";
    for (const Row& row : rows) {
        csv << CsvField(machine) << ',' << row.scenario->id << ',' << CsvField(row.scenario->title) << ','
            << row.system->name << ',' << row.scenario->unit << ',' << Figure(row.median, 2) << ','
            << Figure(row.toCeiling, 3) << ',' << Figure(row.tcpsinkToBestPeer, 3) << ',' << RunValues(row) << ','
            << CsvField(row.notes) << '\n';
    }
    return static_cast<bool>(csv);
}

// ---- targets ------------------------------------------------------------------------

const Row* Find(const std::vector<Row>& rows, const std::string& scenario, Role role) {
    for (const Row& row : rows) {
        if (row.scenario->id == scenario && row.system->role == role) {
            return &row;
        }
    }
    return nullptr;
}

void PrintTargets(const std::vector<Row>& rows, const Settings& settings) {
    std::printf("\nTargets (tcpsink):\n");
    const auto ratio = [&](const char* scenario, bool ceiling, double wanted, const char* what) {
        const Row* row = Find(rows, scenario, Role::Tcpsink);
        if (row == nullptr) {
            return;
        }
        const std::optional<double> value = ceiling ? row->toCeiling : row->tcpsinkToBestPeer;
        std::printf("  %-8s %-34s %s (%s, wanted >= %.2f)\n", scenario, what,
                    !value             ? "n/a"
                    : *value >= wanted ? "met"
                                       : "MISSED",
                    Figure(value, 2).c_str(), wanted);
    };
    ratio("a-null", true, 0.9, "ratio to the ceiling");
    ratio("a-null", false, 1.0, "ratio to the best peer");
    ratio("a-file", false, 1.3, "ratio to the best peer");
    ratio("b", true, 0.9, "ratio to the ceiling");
    ratio("b", false, 1.5, "ratio to the best peer");
    ratio("c", true, 0.9, "ratio to the ceiling");
    ratio("c", false, 1.0, "ratio to the best peer");
    if (const Row* row = Find(rows, "c", Role::Tcpsink)) {
        long long bad = 0;
        for (const RunResult& run : row->runs) {
            bad += run.lost + run.reset + run.slow + run.synRetransmits + std::max(0LL, run.made - run.served) +
                   (run.timeUp ? 1 : 0);
        }
        std::printf("  %-8s %-34s %s\n", "c", "none lost, reset or stalled", bad == 0 ? "met" : "MISSED");
    }
    if (const Row* row = Find(rows, "d", Role::Tcpsink)) {
        bool all = !row->runs.empty();
        for (const RunResult& run : row->runs) {
            all = all && run.served == settings.heldCount;
        }
        std::printf("  %-8s %-34s %s\n", "d", "every connection served", all ? "met" : "MISSED");
        std::printf("  %-8s %-34s %s (%s KiB, wanted < 16)\n", "d", "peak resident memory per connection",
                    row->median && *row->median < 16 ? "met" : "MISSED", Figure(row->median, 1).c_str());
    }
}

// ---- command line ------------------------------------------------------------------

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream parts(text);
    for (std::string item; std::getline(parts, item, ',');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

constexpr const char* Usage =
    "usage: tcpsink_bench [--dir DIR] [--csv FILE] [--reps N] [--held-reps N]\n"
    "                     [--scenarios a-null,a-file,b,c,d] [--systems ceiling,socat,ncat,nc,tcpsink]\n"
    "                     [--stream-mib N] [--short N] [--held N] [--held-rate N] [--quick] [--pinned] "
    "[--one-session]\n"
    "                     [--somaxconn N]\n"
    "                     [--tcpsink PATH] [--ceiling PATH]\n";

bool ParseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--pinned") {
            settings.pinned = true;
            continue;
        }
        if (option == "--one-session") {
            settings.ownSessions = false;
            continue;
        }
        if (option == "--quick") {
            settings.streamBytes = 256 * MiB;
            settings.shortCount = 2000;
            settings.heldCount = 1500;
            settings.repetitions = 1;
            settings.heldRepetitions = 1;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        if (option == "--dir") {
            settings.directory = value;
        } else if (option == "--csv") {
            settings.csv = value;
        } else if (option == "--reps") {
            settings.repetitions = std::max(1, static_cast<int>(std::strtol(value.c_str(), nullptr, 10)));
        } else if (option == "--held-reps") {
            settings.heldRepetitions = std::max(1, static_cast<int>(std::strtol(value.c_str(), nullptr, 10)));
        } else if (option == "--scenarios") {
            settings.scenarios = SplitList(value);
        } else if (option == "--systems") {
            settings.systems = SplitList(value);
        } else if (option == "--stream-mib") {
            settings.streamBytes = std::max(1ULL, std::strtoull(value.c_str(), nullptr, 10)) * MiB;
        } else if (option == "--short") {
            settings.shortCount = std::max(1, static_cast<int>(std::strtol(value.c_str(), nullptr, 10)));
        } else if (option == "--held") {
            settings.heldCount = std::clamp(static_cast<int>(std::strtol(value.c_str(), nullptr, 10)), 1, 99999);
        } else if (option == "--held-rate") {
            settings.heldPerSecond = std::max(1.0, std::strtod(value.c_str(), nullptr));
        } else if (option == "--somaxconn") {
            settings.somaxconn = value;
        } else if (option == "--tcpsink") {
            settings.tcpsink = value;
        } else if (option == "--ceiling") {
            settings.ceiling = value;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!ParseArguments(argc, argv, settings)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    mkdir(settings.directory.c_str(), 0755);  // may exist already
    const std::vector<Scenario> scenarios = AllScenarios(settings);
    const std::vector<System> systems = AllSystems(settings);
    if (Selected(settings.scenarios, "a-file") && !PrepareFileInPlace(settings)) {
        std::fprintf(stderr, "cannot make the file to write in place in %s\n", settings.directory.c_str());
        return 1;
    }
    const std::string loadAtStart = LoadAverage();
    std::string machine = MachineLine();
    const auto started = Clock::now();
    std::vector<Row> rows;
    for (const Scenario& scenario : scenarios) {
        if (!Selected(settings.scenarios, scenario.id)) {
            continue;
        }
        const std::size_t first = rows.size();
        for (const System& system : systems) {
            // The ceiling only discards: a file would change nothing for it.
            if (Selected(settings.systems, system.name) &&
                !(system.role == Role::Ceiling && scenario.kind == Kind::OneStreamToFile)) {
                rows.push_back({&scenario, &system, {}, {}, {}, {}, true, {}, true});
            }
        }
        const int repetitions =
            scenario.kind == Kind::HeldConnections ? settings.heldRepetitions : settings.repetitions;
        // Repetitions go round the systems, each from the next one on, so a
        // slow spell of the machine falls on all of them alike.
        const std::size_t count = rows.size() - first;
        for (int repetition = 1; repetition <= repetitions; ++repetition) {
            for (std::size_t turn = 0; turn < count; ++turn) {
                const std::size_t i = first + (turn + static_cast<std::size_t>(repetition - 1)) % count;
                if (!rows[i].repeat) {
                    continue;
                }
                if (scenario.kind == Kind::OneStreamToFile && !SettleFileInPlace(settings)) {
                    std::fprintf(stderr, "cannot settle %s\n", PremadeFilePath(settings).c_str());
                    return 1;
                }
                const RunResult result = RunOnce({settings, scenario, *rows[i].system});
                rows[i].repeat = WorthRepeating(result, scenario, settings);
                std::fprintf(stderr, "[%5.0fs] %-7s run %d/%d %-15s %s\n", SecondsSince(started), scenario.id.c_str(),
                             repetition, repetitions, rows[i].system->name.c_str(),
                             result.failure.empty() ? (Format(result.value, 1) + " " + scenario.unit).c_str()
                                                    : ("failed: " + result.failure).c_str());
                rows[i].runs.push_back(result);
            }
        }
        for (std::size_t i = first; i < rows.size(); ++i) {
            Summarize(rows[i], settings, repetitions);
        }
    }
    AddRatios(rows);
    machine += ", load average " + loadAtStart + " at start";
    PrintTable(rows, machine);
    PrintTargets(rows, settings);
    std::printf("\nwhole run: %.0f s\n", SecondsSince(started));
    if (!settings.csv.empty()) {
        if (!WriteCsv(rows, settings.csv, machine)) {
            std::fprintf(stderr, "cannot write %s\n", settings.csv.c_str());
            return 1;
        }
        std::printf("CSV: %s\n", settings.csv.c_str());
    }
    return 0;
}
