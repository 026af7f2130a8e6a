// Handler threads get a small stack, but one the system accepts: a size it
// refuses leaves the 8 MiB default, and glibc's stack cache then holds only
// a few of them, so every new client maps a fresh stack.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t NotYet = 0;
constexpr std::size_t NotKnown = 1;
constexpr std::size_t Small = std::size_t{256} * 1024;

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

TEST(SocketThreadTest, StackIsSmallWholePagesAndNoSmallerThanTheSystemMinimum) {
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
    EXPECT_GE(size, static_cast<std::size_t>(sysconf(_SC_THREAD_STACK_MIN)));
    EXPECT_EQ(size % static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), 0U);
    EXPECT_LE(size, Small) << "the small stack was refused, leaving the default";
}

}  // namespace
