#include "tests/stress/stress.h"

#include <signal.h>

#include <cmath>

namespace stress {
namespace {

// The address in "<prefix>ADDRESS].", or empty if the line is not of that form.
std::string AddressIn(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix) || !line.ends_with(AddressEnd) || line.size() <= prefix.size() + AddressEnd.size()) {
        return {};
    }
    return std::string(line.substr(prefix.size(), line.size() - prefix.size() - AddressEnd.size()));
}

bool IsSizeLine(std::string_view line) {
    if (!line.starts_with(SizePrefix) || !line.ends_with("]")) {
        return false;
    }
    const std::string_view digits = line.substr(SizePrefix.size(), line.size() - SizePrefix.size() - 1);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

int TimesSeen(const std::map<std::string, int>& lines, const std::string& address) {
    const auto found = lines.find(address);
    return found == lines.end() ? 0 : found->second;
}

}  // namespace

int LogTally::Arrivals(const std::string& address) const { return TimesSeen(arrivals, address); }
int LogTally::Departures(const std::string& address) const { return TimesSeen(departures, address); }

void StressTest::SetUp() {
    const std::string failure = EnterPrivateNetwork();
    ASSERT_EQ(failure, "") << "cannot make a private network namespace";
}

void StressTest::TearDown() {
    server.Kill();
    EXPECT_EQ(ReadFile(dir.Path("stderr")), "") << "the server wrote to standard error";
}

void StressTest::StartServer(Launch launch) {
    if (launch.argv.empty()) {
        launch.argv = ServerCommand();
    }
    if (launch.stdoutFd == -1) {
        stdoutFile = CreateFile(dir.Path("stdout"));
        launch.stdoutFd = stdoutFile.Get();
    }
    if (launch.stderrFd == -1) {
        stderrFile = CreateFile(dir.Path("stderr"));
        launch.stderrFd = stderrFile.Get();
    }
    const std::string failure = StartListening(launch, server);
    ASSERT_EQ(failure, "");
}

std::string StressTest::StopServer() {
    server.Signal(SIGTERM);
    const auto status = server.WaitFor(10s);
    EXPECT_TRUE(status) << "server did not end";
    if (status) {
        EXPECT_EQ(TermSignal(*status), SIGTERM);
    }
    return Stdout();
}

std::string StressTest::Stdout() const { return ReadFile(dir.Path("stdout")); }

std::string OwnByteValues(int sender, int senders) {
    std::string values;
    for (int value = sender; value < 256; value += senders) {
        if (value != 'q') {
            values.push_back(static_cast<char>(value));
        }
    }
    return values;
}

int OwnerOf(char byte, int senders) { return static_cast<unsigned char>(byte) % senders; }

std::string RandomBytes(std::mt19937& random, const std::string& values, std::size_t size) {
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = values[pick(random)];
    }
    return bytes;
}

std::size_t RandomWriteSize(std::mt19937& random, std::size_t largest) {
    std::uniform_real_distribution<double> exponent(0.0, std::log(static_cast<double>(largest)));
    const auto size = static_cast<std::size_t>(std::exp(exponent(random)));
    return std::clamp<std::size_t>(size, 1, largest);
}

std::string ClientAddress(int block, int index) {
    return "127." + std::to_string(block) + "." + std::to_string(index / 250) + "." + std::to_string((index % 250) + 1);
}

LogTally TallyLog(std::string_view log) {
    LogTally tally;
    tally.startsWithStartup = log.starts_with(StartupLines);
    if (tally.startsWithStartup) {
        log.remove_prefix(StartupLines.size());
    }
    std::vector<std::string> lines = SplitLines(log);
    tally.endsOnWholeLine = lines.back().empty();
    lines.pop_back();
    for (std::string& line : lines) {
        if (line.starts_with(ReceivedPrefix)) {
            tally.chunks.push_back(line.substr(ReceivedPrefix.size()));
        } else if (const std::string address = AddressIn(line, AcceptedPrefix); !address.empty()) {
            ++tally.arrivals[address];
        } else if (const std::string address = AddressIn(line, DepartedPrefix); !address.empty()) {
            ++tally.departures[address];
        } else if (IsSizeLine(line)) {
            ++tally.sizeLines;
        } else {
            tally.strayLines.push_back(std::move(line));
        }
    }
    return tally;
}

std::vector<std::string> BytesBySender(const std::vector<std::string>& chunks, int senders,
                                       std::vector<std::string>& mixed) {
    std::vector<std::string> bytes(static_cast<std::size_t>(senders));
    for (const std::string& chunk : chunks) {
        if (chunk.empty()) {
            mixed.push_back(chunk);
            continue;
        }
        const int owner = OwnerOf(chunk[0], senders);
        const bool single =
            std::all_of(chunk.begin(), chunk.end(), [&](char byte) { return OwnerOf(byte, senders) == owner; });
        if (!single) {
            mixed.push_back(chunk);
            continue;
        }
        bytes[static_cast<std::size_t>(owner)] += chunk;
    }
    return bytes;
}

void ExpectWellFormed(const LogTally& tally) {
    EXPECT_TRUE(tally.startsWithStartup) << "log does not begin with the start-up lines";
    EXPECT_TRUE(tally.endsOnWholeLine) << "log ends inside a line";
    EXPECT_TRUE(tally.strayLines.empty())
        << tally.strayLines.size() << " lines of no known form, the first: "
        << testing::PrintToString(tally.strayLines.empty() ? "" : tally.strayLines[0].substr(0, 200));
}

}  // namespace stress
