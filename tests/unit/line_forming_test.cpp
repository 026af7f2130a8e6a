#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "log/console_log.h"
#include "tests/support/bytes.h"

namespace {

using namespace std::string_literals;

struct TextCase {
    const char* name;
    std::string lineTemplate;
    std::string text;
    std::string expected;
};

class FormLineWithLengthTest : public testing::TestWithParam<TextCase> {};

TEST_P(FormLineWithLengthTest, PutsEveryByteInPlaceOfThePlaceholder) {
    const TextCase& c = GetParam();
    EXPECT_EQ(FormLine(c.lineTemplate, std::string_view(c.text)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FormLineWithLengthTest,
    testing::Values(TextCase{"Empty", "Received from cleint: %s", "", "Received from cleint: "},
                    TextCase{"Plain", "Received from cleint: %s", "hello", "Received from cleint: hello"},
                    TextCase{"NulsKept", "Received from cleint: %s", "a\0b\0"s, "Received from cleint: a\0b\0"s},
                    TextCase{"LineEndsKept", "Received from cleint: %s", "q\r\n", "Received from cleint: q\r\n"},
                    TextCase{"EveryByteValue", "Received from cleint: %s", test_bytes::EveryByteValue(),
                             "Received from cleint: " + test_bytes::EveryByteValue()},
                    TextCase{"PlaceholdersInTextNotExpanded", "Received from cleint: %s", "%s %d %%",
                             "Received from cleint: %s %d %%"},
                    TextCase{"PlaceholderInMiddle", "Client accepted, remote address [%s].", "10.0.0.1",
                             "Client accepted, remote address [10.0.0.1]."},
                    TextCase{"Long", "[%s]", std::string(100000, 'x'), "[" + std::string(100000, 'x') + "]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormLineWithNulTerminatedText, TakesTheBytesBeforeTheNul) {
    const char dotted[] = "127.0.0.1";
    EXPECT_EQ(FormLine("Client disconnected, remote address [%s].", dotted),
              "Client disconnected, remote address [127.0.0.1].");
    const char cut[] = "ab\0cd";
    EXPECT_EQ(FormLine("[%s]", cut), "[ab]");
}

struct NumberCase {
    std::int32_t value;
    const char* expected;
};

class FormLineWithNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(FormLineWithNumberTest, WritesPlainDecimal) {
    EXPECT_EQ(FormLine("Receive buffer size [%d]", GetParam().value),
              std::string("Receive buffer size [") + GetParam().expected + "]");
}

INSTANTIATE_TEST_SUITE_P(Numbers, FormLineWithNumberTest,
                         testing::Values(NumberCase{0, "0"}, NumberCase{33, "33"}, NumberCase{-1, "-1"},
                                         NumberCase{1000000, "1000000"}, NumberCase{-45678, "-45678"},
                                         NumberCase{INT32_MIN, "-2147483648"}, NumberCase{INT32_MAX, "2147483647"}));

}  // namespace
