// The receive buffers' blocks on Linux: which pages are resident, and
// which blocks are still mapped, after they are released.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr std::size_t BlockSize = std::size_t{128} * 1024;  // the usual receive size

std::size_t Page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

bool Mapped(const char* block, std::size_t size) {
    std::vector<unsigned char> pages(size / Page());
    return mincore(const_cast<char*>(block), size, pages.data()) == 0;
}

// Indexes of the block's resident pages; empty when it is not mapped.
std::vector<std::size_t> ResidentPages(const char* block, std::size_t size) {
    std::vector<unsigned char> pages(size / Page());
    std::vector<std::size_t> resident;
    if (mincore(const_cast<char*>(block), size, pages.data()) != 0) {
        return resident;
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if ((pages[i] & 1) != 0) {
            resident.push_back(i);
        }
    }
    return resident;
}

// A short connection's block: "hello" received into it, then released.
char* ReleasedAfterHello() {
    constexpr std::string_view Hello = "hello";
    char* block = platform::AllocateUntouched(BlockSize);
    if (block != nullptr) {
        Hello.copy(block, Hello.size());
        platform::ReleaseUntouched(block, BlockSize, Hello.size());
    }
    return block;
}

// Whatever earlier tests left kept is taken, so each test starts from none.
void TakeEveryKeptBlock() {
    constexpr int MoreThanAreKept = 256;
    std::vector<char*> taken;
    taken.reserve(MoreThanAreKept);
    for (int i = 0; i < MoreThanAreKept; ++i) {
        taken.push_back(platform::AllocateUntouched(BlockSize));
    }
    for (char* block : taken) {
        platform::ReleaseUntouched(block, BlockSize, BlockSize);  // written through: unmapped
    }
}

TEST(UntouchedMemory, AFreshBlockHasNoResidentPage) {
    TakeEveryKeptBlock();
    char* block = platform::AllocateUntouched(BlockSize);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(ResidentPages(block, BlockSize).empty());
    block[BlockSize - 1] = 'x';
    EXPECT_EQ(ResidentPages(block, BlockSize), std::vector<std::size_t>{(BlockSize / Page()) - 1});
    platform::ReleaseUntouched(block, BlockSize, BlockSize);
}

// A block written past its first page gives every page back at once, as
// the soak test relies on for connections that streamed.
TEST(UntouchedMemory, ABlockWrittenPastItsFirstPageIsUnmapped) {
    TakeEveryKeptBlock();
    for (const std::size_t written : {Page() + 1, BlockSize}) {
        char* block = platform::AllocateUntouched(BlockSize);
        ASSERT_NE(block, nullptr);
        for (std::size_t at = 0; at < written; at += Page()) {
            block[at] = 'x';
        }
        platform::ReleaseUntouched(block, BlockSize, written);
        EXPECT_FALSE(Mapped(block, BlockSize)) << "written " << written;
    }
}

// A short connection's block comes back to the next one with just the
// page it wrote; the next connection's data lands in that same page.
TEST(UntouchedMemory, ABlockWrittenInItsFirstPageOnlyIsReusedWithThatPageAlone) {
    TakeEveryKeptBlock();
    char* block = ReleasedAfterHello();
    ASSERT_NE(block, nullptr);
    char* next = platform::AllocateUntouched(BlockSize);
    EXPECT_EQ(next, block);
    EXPECT_EQ(ResidentPages(next, BlockSize), std::vector<std::size_t>{0});
    platform::ReleaseUntouched(next, BlockSize, BlockSize);
}

TEST(UntouchedMemory, AKeptBlockIsNeverHandedOutForAnotherSize) {
    TakeEveryKeptBlock();
    char* block = ReleasedAfterHello();
    ASSERT_NE(block, nullptr);
    for (const std::size_t other : {BlockSize / 2, BlockSize * 2}) {
        char* different = platform::AllocateUntouched(other);
        ASSERT_NE(different, nullptr);
        EXPECT_NE(different, block) << "size " << other;
        different[other - 1] = 'x';  // all of it is there to write
        platform::ReleaseUntouched(different, other, other);
    }
}

// However many short connections end, the pages kept stay a few: the
// first page of at most 16 buffers, as the manual page says.
TEST(UntouchedMemory, FewBlocksAreKeptHoweverManyAreReleased) {
    TakeEveryKeptBlock();
    constexpr std::size_t Released = 1000;
    constexpr std::size_t MostPagesKept = 16;
    std::vector<char*> blocks;
    blocks.reserve(Released);
    for (std::size_t i = 0; i < Released; ++i) {
        blocks.push_back(platform::AllocateUntouched(BlockSize));
        ASSERT_NE(blocks.back(), nullptr);
        blocks.back()[0] = 'h';
    }
    for (char* block : blocks) {
        platform::ReleaseUntouched(block, BlockSize, 1);
    }
    std::size_t pagesKept = 0;
    for (const char* block : blocks) {
        pagesKept += ResidentPages(block, BlockSize).size();
    }
    EXPECT_GT(pagesKept, 0U);
    EXPECT_LE(pagesKept, MostPagesKept);
    TakeEveryKeptBlock();
}

}  // namespace
