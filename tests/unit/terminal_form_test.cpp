#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "log/console_log.h"
#include "tests/support/bytes.h"

namespace {

using namespace std::string_literals;

struct RenderCase {
    const char* name;
    std::string bytes;
    std::string shown;
};

class TerminalFormTest : public testing::TestWithParam<RenderCase> {};

TEST_P(TerminalFormTest, ShowsControlsVisiblyAndTextUnchanged) {
    EXPECT_EQ(TerminalSafeForm(GetParam().bytes), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, TerminalFormTest,
    testing::Values(
        RenderCase{"PlainText", "hello, world", "hello, world"},
        RenderCase{"TabLineFeedCarriageReturnKept", "a\tb\r\nc", "a\tb\r\nc"}, RenderCase{"Escape", "\x1b[2J", "^[[2J"},
        RenderCase{"TitleSequence", "\x1b]0;owned\x07", "^[]0;owned^G"}, RenderCase{"Nul", "a\0b"s, "a^@b"},
        RenderCase{"LastC0", "\x1f", "^_"}, RenderCase{"Delete", "\x7f", "^?"},
        RenderCase{"Backspace", "ab\bc", "ab^Hc"},
        RenderCase{"Utf8TextKept", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        RenderCase{"FirstC1", "\xc2\x80", "<U+0080>"}, RenderCase{"NextLineC1", "x\xc2\x85y", "x<U+0085>y"},
        RenderCase{"CsiC1",
                   "\xc2\x9b"
                   "31m",
                   "<U+009B>31m"},
        RenderCase{"LastC1", "\xc2\x9f", "<U+009F>"}, RenderCase{"NoBreakSpaceIsNotC1", "\xc2\xa0", "\xc2\xa0"},
        RenderCase{"LoneLeadByteAtEnd", "ab\xc2", "ab\xc2"}, RenderCase{"LeadByteBeforeEscape", "\xc2\x1b", "\xc2^["},
        RenderCase{"LeadByteBeforeC1", "\xc2\xc2\x85", "\xc2<U+0085>"},
        RenderCase{"RawHighBytesKept", "\x9b\xff\x80", "\x9b\xff\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

// A chunk is a view into the receive buffer, whose bytes past it are stale:
// what an earlier, longer receive left there. A chunk that ends in a C1
// control's lead byte, with the control's second byte just past its end,
// is shown as its own bytes are, whatever lies behind it.
struct ChunkEndCase {
    const char* name;
    std::string chunk;
    std::string stale;  // the receive buffer's next bytes
    std::string shown;
};

class ChunkInBufferTest : public testing::TestWithParam<ChunkEndCase> {};

TEST_P(ChunkInBufferTest, FormIsThatOfTheChunksOwnBytes) {
    const std::string buffer = GetParam().chunk + GetParam().stale;
    const std::string_view chunk(buffer.data(), GetParam().chunk.size());
    EXPECT_EQ(TerminalSafeForm(chunk), GetParam().shown);
    EXPECT_EQ(TerminalSafeSize(chunk), GetParam().shown.size());
}

INSTANTIATE_TEST_SUITE_P(Chunks, ChunkInBufferTest,
                         testing::Values(ChunkEndCase{"LeadByteAloneBeforeNextLine", "\xc2", "\x85", "\xc2"},
                                         ChunkEndCase{"LeadByteBeforeFirstC1", "ab\xc2", "\x80rest", "ab\xc2"},
                                         ChunkEndCase{"LeadByteBeforeLastC1", "ab\xc2", "\x9f", "ab\xc2"},
                                         ChunkEndCase{"LeadByteAfterC1", "\xc2\x9b\xc2", "\x85", "<U+009B>\xc2"},
                                         ChunkEndCase{"TwoLeadBytes", "\xc2\xc2", "\x85", "\xc2\xc2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalForm, LeavesNoControlForAnyByteOrPairOfBytes) {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
            ASSERT_FALSE(test_bytes::HasTerminalControl(TerminalSafeForm(bytes))) << first << " " << second;
        }
    }
}

}  // namespace
