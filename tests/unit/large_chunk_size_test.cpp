// The terminal-safe form of a chunk is up to four times its size: a 1 GiB
// chunk of UTF-8 C1 controls shows as 4 GiB, which a 32-bit size_t would
// count as 0, and the line written around it would then be cut short. The
// chunk here is one 64 KiB page run mapped again and again, so it costs
// 64 KiB of memory however large it looks.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "log/console_log.h"

namespace {

constexpr std::size_t RunSize = std::size_t{64} << 10;
constexpr std::size_t ChunkSize = std::size_t{1} << 30;

// ChunkSize bytes of "\xC2\x80" over and over, read-only; empty if the
// system will not map them.
class RepeatedChunk {
public:
    RepeatedChunk() {
        const int run = memfd_create("c1-controls", MFD_CLOEXEC);
        if (run == -1 || ftruncate(run, RunSize) != 0) {
            return;
        }
        void* const first = mmap(nullptr, RunSize, PROT_READ | PROT_WRITE, MAP_SHARED, run, 0);
        if (first == MAP_FAILED) {
            close(run);
            return;
        }
        for (std::size_t at = 0; at < RunSize; at += 2) {
            std::memcpy(static_cast<char*>(first) + at, "\xC2\x80", 2);
        }
        munmap(first, RunSize);
        void* const whole = mmap(nullptr, ChunkSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (whole != MAP_FAILED) {
            base_ = static_cast<char*>(whole);
            for (std::size_t at = 0; at < ChunkSize && base_ != nullptr; at += RunSize) {
                if (mmap(base_ + at, RunSize, PROT_READ, MAP_SHARED | MAP_FIXED, run, 0) == MAP_FAILED) {
                    munmap(base_, ChunkSize);
                    base_ = nullptr;
                }
            }
        }
        close(run);
    }
    ~RepeatedChunk() {
        if (base_ != nullptr) {
            munmap(base_, ChunkSize);
        }
    }
    RepeatedChunk(const RepeatedChunk&) = delete;
    RepeatedChunk& operator=(const RepeatedChunk&) = delete;

    std::string_view Bytes() const {
        return base_ != nullptr ? std::string_view(base_, ChunkSize) : std::string_view();
    }

private:
    char* base_ = nullptr;
};

TEST(LargeChunkSizeTest, TerminalSafeSizeOfAGibibyteOfC1ControlsIsFourGibibytes) {
    if (sizeof(std::size_t) >= sizeof(std::uint64_t)) {
        GTEST_SKIP() << "a 64-bit size_t holds any such count; the case is the 32-bit builds' (armhf, armel, i386)";
    }
    const RepeatedChunk chunk;
    ASSERT_EQ(chunk.Bytes().size(), ChunkSize) << "cannot map the chunk";
    EXPECT_EQ(TerminalSafeSize(chunk.Bytes()), std::uint64_t{4} * ChunkSize);
}

}  // namespace
