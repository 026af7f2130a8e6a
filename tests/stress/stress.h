// Support for the stress suite: the real server in a private network
// namespace, clients whose bytes can be told apart in the log, and the log
// parsed back into who sent what.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/harness.h"

namespace stress {

using namespace harness;

// A sanitizer's own bookkeeping grows with every thread it has seen, so the
// server's resident memory says something about the server only without one.
#ifdef TCPSINK_TEST_SANITIZED
inline constexpr bool ResidentMemoryIsTheServers = false;
#else
inline constexpr bool ResidentMemoryIsTheServers = true;
#endif

class StressTest : public testing::Test {
protected:
    void SetUp() override;
    // Fails the case if the server wrote anything to standard error.
    void TearDown() override;

    // Starts the server with stdout on a file unless the launch has its own
    // target, and waits until it listens.
    void StartServer(Launch launch = {});
    // Ends the server with SIGTERM and returns what it wrote to its file.
    std::string StopServer();
    std::string Stdout() const;

    TempDir dir;
    Fd stdoutFile;
    Fd stderrFile;
    Process server;
};

// ---- clients whose bytes name them ------------------------------------------
//
// Of `senders` clients sending at once, client i sends only the byte values
// equal to i modulo `senders`, so every byte in the log names its sender and a
// chunk holding two senders' bytes is caught. Unless `senders` is 1 or 3,
// CR (13) and LF (10) belong to different clients, so no payload holds CR LF
// and the log splits into lines unambiguously. 'q' is left out: a chunk of
// just "q" would end that connection. At most 128 senders, so each has at
// least two values.

std::string OwnByteValues(int sender, int senders);
int OwnerOf(char byte, int senders);

// `size` bytes drawn at random from `values`.
std::string RandomBytes(std::mt19937& random, const std::string& values, std::size_t size);

// A write size from 1 to `largest`, evenly spread on a log scale, so that
// tiny and large writes are both common.
std::size_t RandomWriteSize(std::mt19937& random, std::size_t largest);

// "127.B.x.y", distinct for each index below 62500 within block B.
std::string ClientAddress(int block, int index);

// ---- the log read back ------------------------------------------------------------

struct LogTally {
    bool startsWithStartup = false;
    bool endsOnWholeLine = false;
    std::map<std::string, int> arrivals;    // by dotted address
    std::map<std::string, int> departures;  // by dotted address
    std::size_t sizeLines = 0;
    std::vector<std::string> chunks;      // in log order
    std::vector<std::string> strayLines;  // lines of no known form

    // How many arrival and departure lines show this address.
    int Arrivals(const std::string& address) const;
    int Departures(const std::string& address) const;
};

// Parses a log whose client payloads hold no CR LF.
LogTally TallyLog(std::string_view log);

// The chunks joined per sender, in log order. A chunk that is empty or mixes
// senders is reported in `mixed`.
std::vector<std::string> BytesBySender(const std::vector<std::string>& chunks, int senders,
                                       std::vector<std::string>& mixed);

// Checks the tally's framing: start-up first, whole lines, nothing stray.
void ExpectWellFormed(const LogTally& tally);

}  // namespace stress
