// LD_PRELOAD library for tests: standard output takes only a few bytes a
// write call, as a pipe or socket may when its reader drains it a little at
// a time, or a write is cut short by a signal after its first bytes.
//   TCPSINK_STDOUT_TAKES=N[,N...]   each writev on descriptor 1 takes at
//                                   most the next of these many bytes,
//                                   round and round the list (each 1 to 64)
// The server writes its log with writev alone. Every other descriptor, and
// an unset or malformed value, is left alone.
#include <dlfcn.h>
#include <errno.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace {

constexpr int StdoutFd = 1;
constexpr std::size_t MostSizes = 16;
constexpr long LargestSize = 64;

using WritevCall = ssize_t (*)(int, const iovec*, int);
WritevCall gWritev = nullptr;
std::array<std::size_t, MostSizes> gSizes{};
std::size_t gSizeCount = 0;
std::atomic<std::size_t> gCalls = 0;

// Read once at load, before the program's own code runs.
__attribute__((constructor)) void ReadSizes() {
    gWritev = reinterpret_cast<WritevCall>(dlsym(RTLD_NEXT, "writev"));
    const char* next = std::getenv("TCPSINK_STDOUT_TAKES");
    std::size_t count = 0;
    while (next != nullptr && count < MostSizes) {
        char* end = nullptr;
        const long size = std::strtol(next, &end, 10);
        if (end == next || size < 1 || size > LargestSize || (*end != ',' && *end != '\0')) {
            return;
        }
        gSizes[count++] = static_cast<std::size_t>(size);
        next = *end == ',' ? end + 1 : nullptr;
    }
    gSizeCount = count;
}

}  // namespace

extern "C" ssize_t writev(int fd, const iovec* slices, int count) {
    if (gWritev == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (fd != StdoutFd || gSizeCount == 0 || count <= 0) {
        return gWritev(fd, slices, count);
    }
    // The first slices, cut to the next size: a short write may end inside
    // a slice or just at the end of one.
    std::size_t left = gSizes[gCalls.fetch_add(1) % gSizeCount];
    std::array<iovec, LargestSize> taken{};
    int used = 0;
    for (int i = 0; i < count && left != 0 && used < static_cast<int>(taken.size()); ++i) {
        const std::size_t size = std::min(slices[i].iov_len, left);
        taken[static_cast<std::size_t>(used++)] = {slices[i].iov_base, size};
        left -= size;
    }
    return gWritev(fd, taken.data(), used);
}
