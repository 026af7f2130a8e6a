// The benchmark: tcpsink, the benchmark's own ceiling and the tools users
// would pick instead, side by side in one run. Every run of a system gets a
// network namespace of its own; every scenario is repeated and the median
// reported, with each system's ratio to the ceiling and tcpsink's ratio to
// the best peer. Prints a table and writes the same as CSV.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/capacity.h"
#include "bench/report.h"

namespace {

using namespace bench;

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
         std::to_string(settings.shortCount) + " short connections, burst of " + std::to_string(settings.shortThreads),
         Kind::ShortBurst, "conn/s"},
        {"c-loop",
         std::to_string(settings.shortCount) + " short connections, closed loop of " +
             std::to_string(settings.shortThreads),
         Kind::ShortClosedLoop, "conn/s"},
        {"d", std::to_string(settings.heldCount) + " connections held", Kind::HeldConnections, "KiB/conn", true},
        {"d-max", std::to_string(settings.capacityCount) + " held, up to the " + settings.capacityLimit,
         Kind::HeldAtCapacity, "KiB/conn", true},
    };
}

std::string OpenBsdNetcat() { return access("/usr/bin/nc.openbsd", X_OK) == 0 ? "nc.openbsd" : "nc"; }

std::vector<System> AllSystems(const Settings& settings) {
    std::vector<System> systems{
        {"ceiling/threads", {settings.ceiling, "threads"}, Role::Ceiling},
        {"ceiling/epoll", {settings.ceiling, "epoll"}, Role::Ceiling},
        {"socat", {"socat", "-u", "TCP-LISTEN:33,fork,reuseaddr", "STDOUT"}, Role::Peer},
        {"ncat", {"ncat", "-l", "-k", "--recv-only", "33"}, Role::Peer},
        {"nc", {OpenBsdNetcat(), "-d", "-l", "-k", "33"}, Role::Peer},
        {"tcpsink", {settings.tcpsink}, Role::Tcpsink},
    };
    for (const auto& [name, path] : settings.variants) {
        systems.push_back({"tcpsink/" + name, {path}, Role::Variant});
    }
    return systems;
}

// A name is chosen by itself or by its family, the part before a "/".
bool Selected(const std::vector<std::string>& chosen, const std::string& name) {
    const std::string family = name.substr(0, name.find('/'));
    return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end() ||
           std::find(chosen.begin(), chosen.end(), family) != chosen.end();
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
    "                     [--scenarios a-null,a-file,b,c,c-loop,d,d-max] [--systems ceiling,socat,ncat,nc,tcpsink]\n"
    "                     [--stream-mib N] [--short N] [--held N] [--held-max N] [--held-rate N] [--quick] [--pinned] "
    "[--one-session]\n"
    "                     [--somaxconn N]\n"
    "                     [--tcpsink PATH] [--ceiling PATH] [--variant NAME=PATH]...\n"
    "--variant runs another tcpsink build beside the one under test, as tcpsink/NAME.\n";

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
            settings.capacityCount = 3000;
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
        } else if (option == "--held-max") {
            settings.capacityCount = std::clamp(static_cast<int>(std::strtol(value.c_str(), nullptr, 10)), 1, 99999);
        } else if (option == "--held-rate") {
            settings.heldPerSecond = std::max(1.0, std::strtod(value.c_str(), nullptr));
        } else if (option == "--somaxconn") {
            settings.somaxconn = value;
        } else if (option == "--tcpsink") {
            settings.tcpsink = value;
        } else if (option == "--ceiling") {
            settings.ceiling = value;
        } else if (option == "--variant" && value.find('=') != std::string::npos) {
            settings.variants.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
        } else {
            return false;
        }
    }
    return true;
}

// Whether a system has a part in a scenario: not the ceiling where a file
// would change nothing for it, since it only discards; not the peers at the
// machine's capacity, which d shows cannot hold even 15,000 (ncat takes 100
// at a time, nc one, socat a process each).
bool TakesPart(const System& system, const Scenario& scenario) {
    return (system.role != Role::Ceiling || scenario.kind != Kind::OneStreamToFile) &&
           (system.role != Role::Peer || scenario.kind != Kind::HeldAtCapacity);
}

std::vector<Row> RowsFor(const Scenario& scenario, const std::vector<System>& systems, const Settings& settings) {
    std::vector<Row> rows;
    for (const System& system : systems) {
        if (Selected(settings.systems, system.name) && TakesPart(system, scenario)) {
            rows.push_back({&scenario, &system, {}, {}, {}, {}, true, {}, true});
        }
    }
    return rows;
}

void ReportProgress(Clock::time_point started, const Scenario& scenario, int repetition, int repetitions,
                    const System& system, const RunResult& result) {
    const std::string outcome =
        result.failure.empty() ? Format(result.value, 1) + " " + scenario.unit : "failed: " + result.failure;
    std::fprintf(stderr, "[%5.0fs] %-7s run %d/%d %-15s %s\n", SecondsSince(started), scenario.id.c_str(), repetition,
                 repetitions, system.name.c_str(), outcome.c_str());
}

// Repetitions go round the systems, each from the next one on, so a slow
// spell of the machine falls on all of them alike.
bool RunRepetitions(const Settings& settings, const Scenario& scenario, std::vector<Row>& rows,
                    Clock::time_point started) {
    const int repetitions = IsHeld(scenario.kind) ? settings.heldRepetitions : settings.repetitions;
    for (int repetition = 1; repetition <= repetitions; ++repetition) {
        for (std::size_t turn = 0; turn < rows.size(); ++turn) {
            Row& row = rows[(turn + static_cast<std::size_t>(repetition - 1)) % rows.size()];
            if (!row.repeat) {
                continue;
            }
            if (scenario.kind == Kind::OneStreamToFile && !SettleFileInPlace(settings)) {
                std::fprintf(stderr, "cannot settle %s\n", PremadeFilePath(settings).c_str());
                return false;
            }
            const RunResult result = RunOnce({settings, scenario, *row.system});
            row.repeat = WorthRepeating(result, scenario, settings);
            ReportProgress(started, scenario, repetition, repetitions, *row.system, result);
            row.runs.push_back(result);
        }
    }
    for (Row& row : rows) {
        Summarize(row, settings, repetitions);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    settings.tcpsink = TCPSINK_SERVER_PATH;
    settings.ceiling = TCPSINK_CEILING_PATH;
    if (!ParseArguments(argc, argv, settings)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    mkdir(settings.directory.c_str(), 0755);  // may exist already
    if (settings.capacityCount == 0) {
        const Capacity capacity = HeldCapacity();
        settings.capacityCount = capacity.connections;
        settings.capacityLimit = capacity.limit;
    }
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
        std::vector<Row> scenarioRows = RowsFor(scenario, systems, settings);
        if (!RunRepetitions(settings, scenario, scenarioRows, started)) {
            return 1;
        }
        rows.insert(rows.end(), scenarioRows.begin(), scenarioRows.end());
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
