#include "bench/report.h"

#include "bench/capacity.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace bench {
namespace {

std::optional<double> Median(std::vector<double> values) {
    if (values.empty()) {
        return std::nullopt;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Figure(const std::optional<double>& value, int decimals) { return value ? Format(*value, decimals) : "-"; }

std::string RunValues(const Row& row) {
    std::string values;
    for (const RunResult& run : row.runs) {
        values += (values.empty() ? "" : ";") + (run.failure.empty() ? Format(run.value, 1) : std::string("failed"));
    }
    return values;
}

std::string CsvField(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

const Row* Find(const std::vector<Row>& rows, const std::string& scenario, Role role) {
    for (const Row& row : rows) {
        if (row.scenario->id == scenario && row.system->role == role) {
            return &row;
        }
    }
    return nullptr;
}

void NoteFailures(Row& row, std::ostringstream& notes) {
    std::vector<std::string> failures;
    for (const RunResult& run : row.runs) {
        if (!run.failure.empty()) {
            failures.push_back(run.failure);
        }
    }
    if (!failures.empty()) {
        notes << failures.size() << " of " << row.runs.size() << " runs failed (" << failures.front() << "); ";
        row.countsAsPeer = false;
    }
}

void NoteFileChecks(const Row& row, std::ostringstream& notes) {
    int sizeOk = 0;
    for (const RunResult& run : row.runs) {
        sizeOk += run.check == "size ok" ? 1 : 0;
    }
    notes << "file size right in " << sizeOk << "/" << row.runs.size() << " runs; ";
}

void NoteFirstStreamDone(const Row& row, std::ostringstream& notes) {
    std::vector<double> shares;
    for (const RunResult& run : row.runs) {
        if (run.failure.empty()) {
            shares.push_back(run.firstDoneShare);
        }
    }
    if (const std::optional<double> share = Median(shares)) {
        notes << "first stream done at " << Format(*share * 100, 0) << "% of the run; ";
    }
}

// The server's CPU time (its own and its reaped children's) per connection
// made, the median over the runs.
void NoteCpuPerConnection(const Row& row, std::ostringstream& notes) {
    std::vector<double> perConnection;
    for (const RunResult& run : row.runs) {
        if (run.made > 0 && run.serverCpuSeconds > 0) {
            perConnection.push_back(run.serverCpuSeconds / static_cast<double>(run.made) * 1e6);
        }
    }
    if (const std::optional<double> median = Median(perConnection)) {
        notes << "server CPU " << Format(*median, 0) << " us/conn; ";
    }
}

// A peer that lost, reset or did not print a connection does not count as
// the best one, however fast.
void NoteShortConnections(Row& row, const Settings& settings, std::ostringstream& notes) {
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
        notes << "stopped after " << ShortTimeUp.count() / 1000 << " s with " << made << " of " << settings.shortCount
              << " made; ";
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
}

// What the server was using while it held the most, against the limits, and
// what stopped the load short of its count.
void NoteServerUse(const Row& row, std::ostringstream& notes) {
    const RunResult* most = nullptr;
    for (const RunResult& run : row.runs) {
        if (most == nullptr || run.serverThreads > most->serverThreads) {
            most = &run;
        }
    }
    if (most == nullptr) {
        return;
    }
    const MachineLimits limits = ReadMachineLimits();
    notes << "server " << most->serverThreads << " threads and " << most->serverMaps << " maps (vm.max_map_count "
          << limits.maxMapCount << "), descriptor hard limit " << limits.descriptors << ", machine "
          << most->machineTasks << " tasks (kernel.pid_max " << limits.pidMax << "); ";
    if (!most->firstFailure.empty()) {
        notes << "first failure: " << most->firstFailure << "; ";
    }
}

void NoteHeldConnections(Row& row, const Settings& settings, std::ostringstream& notes) {
    const long long count = HeldCount(row.scenario->kind, settings);
    long long fewest = count;
    long long memory = 0;
    long long processes = 0;
    for (const RunResult& run : row.runs) {
        fewest = std::min(fewest, run.served);
        memory = std::max(memory, run.memoryBytes);
        processes = std::max(processes, run.processes);
    }
    notes << "served " << fewest << "/" << count;
    if (row.runs.size() > 1) {
        notes << " (fewest of " << row.runs.size() << " runs)";
    }
    notes << ", peak " << Format(static_cast<double>(memory) / static_cast<double>(MiB), 1) << " MiB";
    if (processes > 1) {
        notes << " as PSS summed over " << processes << " processes";
    }
    notes << "; ";
    if (row.scenario->kind == Kind::HeldAtCapacity) {
        NoteServerUse(row, notes);
    }
    if (fewest < count) {
        row.countsAsPeer = false;
    }
}

}  // namespace

std::string Format(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void Summarize(Row& row, const Settings& settings, int repetitions) {
    std::vector<double> values;
    for (const RunResult& run : row.runs) {
        if (run.failure.empty()) {
            values.push_back(run.value);
        }
    }
    row.median = Median(values);
    std::ostringstream notes;
    NoteFailures(row, notes);
    switch (row.scenario->kind) {
        case Kind::OneStreamToNull:
            break;
        case Kind::OneStreamToFile:
            NoteFileChecks(row, notes);
            break;
        case Kind::ManyStreams:
            NoteFirstStreamDone(row, notes);
            break;
        case Kind::ShortBurst:
        case Kind::ShortClosedLoop:
            NoteCpuPerConnection(row, notes);
            NoteShortConnections(row, settings, notes);
            break;
        case Kind::HeldConnections:
        case Kind::HeldAtCapacity:
            NoteHeldConnections(row, settings, notes);
            break;
    }
    if (static_cast<int>(row.runs.size()) < repetitions) {
        notes << "not repeated after a first run that could not do the scenario; ";
    }
    row.notes = notes.str();
    if (!row.notes.empty()) {
        row.notes.resize(row.notes.size() - 2);  // the last "; "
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
        if (!RunsTcpsink(row.system->role) || !row.median) {
            continue;
        }
        const double median = *row.median;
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
            row.tcpsinkToBestPeer = median / *best;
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
        const int decimals = IsHeld(row.scenario->kind) ? 1 : 0;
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

void PrintTargets(const std::vector<Row>& rows, const Settings& settings) {
    std::printf("\nTargets (tcpsink):\n");
    const auto ratio = [&](const char* scenario, bool ceiling, double wanted, const char* what) {
        const Row* row = Find(rows, scenario, Role::Tcpsink);
        if (row == nullptr) {
            return;
        }
        const std::optional<double> value = ceiling ? row->toCeiling : row->tcpsinkToBestPeer;
        const char* verdict = "n/a";
        if (value) {
            verdict = *value >= wanted ? "met" : "MISSED";
        }
        std::printf("  %-8s %-34s %s (%s, wanted >= %.2f)\n", scenario, what, verdict, Figure(value, 2).c_str(),
                    wanted);
    };
    ratio("a-null", true, 0.9, "ratio to the ceiling");
    ratio("a-null", false, 1.0, "ratio to the best peer");
    ratio("a-file", false, 1.3, "ratio to the best peer");
    ratio("b", true, 0.9, "ratio to the ceiling");
    ratio("b", false, 1.5, "ratio to the best peer");
    ratio("c", true, 0.95, "ratio to the ceiling");
    ratio("c", false, 1.0, "ratio to the best peer");
    ratio("c-loop", false, 0.9, "ratio to the best peer");
    for (const char* scenario : {"c", "c-loop"}) {
        const Row* row = Find(rows, scenario, Role::Tcpsink);
        if (row == nullptr) {
            continue;
        }
        long long bad = 0;
        for (const RunResult& run : row->runs) {
            bad += run.lost + run.reset + run.slow + run.synRetransmits + std::max(0LL, run.made - run.served) +
                   (run.timeUp ? 1 : 0);
        }
        std::printf("  %-8s %-34s %s\n", scenario, "none lost, reset or stalled", bad == 0 ? "met" : "MISSED");
    }
    for (const char* scenario : {"d", "d-max"}) {
        const Row* row = Find(rows, scenario, Role::Tcpsink);
        if (row == nullptr) {
            continue;
        }
        bool all = !row->runs.empty();
        for (const RunResult& run : row->runs) {
            all = all && run.served == HeldCount(row->scenario->kind, settings);
        }
        std::printf("  %-8s %-34s %s\n", scenario, "every connection served", all ? "met" : "MISSED");
        std::printf("  %-8s %-34s %s (%s KiB, wanted <= 16)\n", scenario, "peak resident memory per connection",
                    row->median && *row->median <= 16 ? "met" : "MISSED", Figure(row->median, 1).c_str());
    }
}

}  // namespace bench
