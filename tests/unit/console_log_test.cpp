// Line forming and the terminal-safe form: pure functions of their input.
#include "log/console_log.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

struct TextCase {
    const char* name;
    std::string lineTemplate;
    std::string value;
    std::string expected;
};

class FormLineWithBytes : public testing::TestWithParam<TextCase> {};

TEST_P(FormLineWithBytes, PlaceholderTakesEveryByte) {
    const TextCase& c = GetParam();
    EXPECT_EQ(FormLine(c.lineTemplate, std::string_view(c.value)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormLineWithBytes,
    testing::Values(
        TextCase{"Address", "Client accepted, remote address [%s].", "127.0.0.1",
                 "Client accepted, remote address [127.0.0.1]."},
        TextCase{"NulBytesKept", "Received from cleint: %s", "a\0b\0"s, "Received from cleint: a\0b\0"s},
        TextCase{"LineEndsKept", "Received from cleint: %s", "q\r\n", "Received from cleint: q\r\n"},
        TextCase{"PercentInValueNotExpanded", "Received from cleint: %s", "%s%d%%", "Received from cleint: %s%d%%"},
        TextCase{"EmptyValue", "Received from cleint: %s", "", "Received from cleint: "},
        TextCase{"EveryHighByte", "[%s]", "\x80\xC2\x9F\xFF", "[\x80\xC2\x9F\xFF]"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(FormLine, NulTerminatedTextStopsAtNul) {
    const char address[] = "10.0.0.1\0garbage";
    EXPECT_EQ(FormLine("Client disconnected, remote address [%s].", address),
              "Client disconnected, remote address [10.0.0.1].");
}

TEST(FormLine, LongValueIsNotCut) {
    const std::string chunk(1 << 20, 'x');
    const std::string line = FormLine("Received from cleint: %s", std::string_view(chunk));
    EXPECT_EQ(line.size(), std::string_view("Received from cleint: ").size() + chunk.size());
    EXPECT_EQ(line.substr(line.size() - 3), "xxx");
}

struct NumberCase {
    std::int32_t value;
    const char* expected;
};

class FormLineWithNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(FormLineWithNumber, PlainDecimal) {
    EXPECT_EQ(FormLine("Receive buffer size [%d]", GetParam().value),
              std::string("Receive buffer size [") + GetParam().expected + "]");
}

INSTANTIATE_TEST_SUITE_P(Cases, FormLineWithNumber,
                         testing::Values(NumberCase{33, "33"}, NumberCase{0, "0"}, NumberCase{-1, "-1"},
                                         NumberCase{1234567, "1234567"},
                                         NumberCase{std::numeric_limits<std::int32_t>::max(), "2147483647"},
                                         NumberCase{std::numeric_limits<std::int32_t>::min(), "-2147483648"}));

struct ShownCase {
    const char* name;
    std::string bytes;
    std::string shown;
};

class TerminalForm : public testing::TestWithParam<ShownCase> {};

TEST_P(TerminalForm, ShowsControlsVisibly) { EXPECT_EQ(TerminalSafeForm(GetParam().bytes), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalForm,
    testing::Values(
        ShownCase{"PlainTextUnchanged", "hello, world", "hello, world"},
        ShownCase{"TabAndLineEndsUnchanged", "a\tb\r\nc\n", "a\tb\r\nc\n"},
        ShownCase{"Nul", "a\0b"s, "a^@b"},
        ShownCase{"FirstAndLastControl", "\x01\x1F", "^A^_"},
        ShownCase{"EscapeSequence", "\x1B[2J", "^[[2J"},
        ShownCase{"BellAndBackspace", "\x07\x08", "^G^H"},
        ShownCase{"Delete", "\x7F", "^?"},
        ShownCase{"C1AsUtf8", "\xC2\x80x\xC2\x9B", "<U+0080>x<U+009B>"},
        ShownCase{"NoBreakSpaceUnchanged", "\xC2\xA0", "\xC2\xA0"},
        ShownCase{"LoneLeadByteAtEnd", "a\xC2", "a\xC2"},
        ShownCase{"LeadByteBeforeControl", "\xC2\x1B", "\xC2^["},
        ShownCase{"OtherUtf8Unchanged", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
        ShownCase{"BareHighBytesUnchanged", "\x80\x9B\xFF", "\x80\x9B\xFF"},
        ShownCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

}  // namespace
