// How long the write-out at an end from outside waits for the log's lock
// while many threads write lines as fast as they can: prints the figure
// (the end abandons the write-out after about a second), checks nothing.
//   end_flush_bench [writers] [line bytes]   (default 200 and 300)
// The lines go to /dev/null, a character device, so every line is handed
// to the OS under the lock, as on a console.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "log/console_log.h"

int main(int argc, char** argv) {
    const int writers = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 200;
    const std::string line(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300, 'x');
    const int null = open("/dev/null", O_WRONLY);
    if (null == -1 || dup2(null, 1) == -1) {
        std::perror("end_flush_bench: /dev/null");
        return 1;
    }
    for (int i = 0; i < writers; ++i) {
        std::thread([&line] {
            for (;;) {
                LogLine(line);
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto asked = std::chrono::steady_clock::now();
    FlushLogForEnd();
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
    (void)std::fprintf(stderr, "end write-out waited %.3f ms for the log behind %d writers of %zu-byte lines\n",
                       static_cast<double>(waited.count()) / 1000.0, writers, line.size());
    _exit(0);  // the writers are held off for good
}
