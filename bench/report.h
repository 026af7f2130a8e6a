// The summary of a benchmark run: medians, ratios, the table, the CSV and
// the targets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace bench {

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

// The median and the notes of a row, from its runs.
void Summarize(Row& row, const Settings& settings, int repetitions);
// Each row's ratio to the ceiling, and tcpsink's to the best peer.
void AddRatios(std::vector<Row>& rows);

// A figure with this many decimals.
std::string Format(double value, int decimals);

// The date and the machine, for the table's head.
std::string MachineLine();
std::string LoadAverage();

void PrintTable(const std::vector<Row>& rows, const std::string& machine);
bool WriteCsv(const std::vector<Row>& rows, const std::string& path, const std::string& machine);
void PrintTargets(const std::vector<Row>& rows, const Settings& settings);

}  // namespace bench
