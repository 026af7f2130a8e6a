// What the benchmark measures, and one run of one system: in a child
// process of its own, in a network namespace of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/sandbox.h"

namespace bench {

inline constexpr std::uint64_t MiB = 1ULL << 20;

// A system that takes longer than this for the short connections is far
// behind; it is stopped there and its rate so far reported.
inline constexpr Milliseconds ShortTimeUp = 20s;

struct Settings {
    std::uint64_t streamBytes = 2048 * MiB;
    std::size_t writeSize = MiB;
    int streams = 16;
    int shortCount = 20000;
    int shortThreads = 8;
    int heldCount = 15000;
    int capacityCount = 0;  // d-max; 0: as many as the machine allows (HeldCapacity)
    std::string capacityLimit = "count asked";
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
    std::string tcpsink;
    std::string ceiling;
    std::vector<std::pair<std::string, std::string>> variants;  // name, path
};

enum class Kind {
    OneStreamToNull,
    OneStreamToFile,
    ManyStreams,
    ShortBurst,
    ShortClosedLoop,
    HeldConnections,
    HeldAtCapacity,
};

inline bool IsHeld(Kind kind) { return kind == Kind::HeldConnections || kind == Kind::HeldAtCapacity; }

struct Scenario {
    std::string id;
    std::string title;
    Kind kind;
    std::string unit;
    bool lowerIsBetter = false;
};

// A variant is another build of tcpsink run beside the one under test, to
// measure a change side by side; it is neither a peer nor the one the
// targets judge.
enum class Role { Ceiling, Peer, Tcpsink, Variant };

inline bool RunsTcpsink(Role role) { return role == Role::Tcpsink || role == Role::Variant; }

struct System {
    std::string name;
    std::vector<std::string> argv;
    Role role;
};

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
    double serverCpuSeconds = 0;  // user and system time of the server and the children it reaped
    long long serverThreads = 0;  // held: the server's threads and memory maps while it held them
    long long serverMaps = 0;
    long long machineTasks = 0;  // held: every task on the machine at that moment
    std::string firstFailure;    // held: why the first connection that failed did
    long long processes = 0;
    std::string check;  // what the output check found
};

struct RunPlan {
    const Settings& settings;
    const Scenario& scenario;
    const System& system;
};

// The connections a held scenario opens.
int HeldCount(Kind kind, const Settings& settings);

// Runs one system through one scenario once and reports what it found.
RunResult RunOnce(const RunPlan& plan);

// A run that failed, ran out of time or left clients unserved would only
// fail again, at length.
bool WorthRepeating(const RunResult& run, const Scenario& scenario, const Settings& settings);

// The file the file scenario writes in place: made once, and settled before
// every run.
std::string PremadeFilePath(const Settings& settings);
bool PrepareFileInPlace(const Settings& settings);
bool SettleFileInPlace(const Settings& settings);

}  // namespace bench
