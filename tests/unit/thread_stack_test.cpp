// Handler threads get a small stack, but one the system accepts: a size it
// refuses leaves the 8 MiB default, and glibc's stack cache then holds only
// a few of them, so every new client maps a fresh stack. And no larger than
// that: 64 KiB, or the system's minimum where that is more (128 KiB on glibc
// for arm64 and ppc64el), in as few whole pages as hold it. The manual
// page's figures, and its sums of a 32-bit address space, are made of it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t NotYet = 0;
constexpr std::size_t NotKnown = 1;
constexpr std::size_t Wanted = std::size_t{64} * 1024;

std::atomic<std::size_t> gStackSize{NotYet};

void RecordStackSize(platform::SOCKET) {
    std::size_t size = NotKnown;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        if (pthread_attr_getstacksize(&attributes, &size) != 0) {
            size = NotKnown;
        }
        pthread_attr_destroy(&attributes);
    }
    gStackSize = size;
}

TEST(SocketThreadTest, StackIs64KiBOrTheSystemMinimumInTheFewestWholePages) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer raises every thread's stack to its static TLS plus 128 KiB";
#endif
    ASSERT_TRUE(platform::StartSocketThread(RecordStackSize, platform::InvalidSocket));
    for (int poll = 0; poll < 1000 && gStackSize == NotYet; ++poll) {
        std::this_thread::sleep_for(10ms);
    }
    const std::size_t size = gStackSize;
    ASSERT_NE(size, NotYet) << "the thread did not run";
    ASSERT_NE(size, NotKnown) << "pthread_getattr_np failed";
    const std::size_t needed = std::max(Wanted, static_cast<std::size_t>(sysconf(_SC_THREAD_STACK_MIN)));
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(size % page, 0U) << size << " bytes is not whole pages of " << page;
    EXPECT_GE(size, needed) << "below 64 KiB or the system minimum";
    EXPECT_LT(size - page, needed) << size << " bytes is a page or more over " << needed
                                   << " (or the small stack was refused, leaving the default)";
}

}  // namespace
