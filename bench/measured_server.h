// The server a small benchmark measures, started from this process.
#pragma once

#include <cstdio>
#include <string>

#include "tests/support/harness.h"

namespace bench {

// A benchmark's one line on standard error, and main's failure status.
inline int Fail(const char* program, const std::string& why) {
    (void)std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    return 1;
}

// Starts the server (TCPSINK_SERVER_CMD or the built one) in this process's
// network namespace, with the descriptor limit raised and standard output
// on a file in `dir`, and waits until it listens. What went wrong, or empty.
inline std::string StartMeasuredServer(const harness::TempDir& dir, harness::Fd& out, harness::Process& server) {
    using namespace std::chrono_literals;
    sandbox::RaiseDescriptorLimit();
    out = harness::CreateFile(dir.Path("stdout"));
    harness::Launch launch;
    launch.argv = harness::ServerCommand();
    launch.stdoutFd = out.Get();
    server = harness::Start(launch);
    return harness::WaitForListening(harness::ServerPort, 20s) ? "" : "server did not listen";
}

}  // namespace bench
