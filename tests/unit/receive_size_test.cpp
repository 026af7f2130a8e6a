#include <gtest/gtest.h>

#include <climits>

#include "client/client_handler.h"

namespace {

struct SizeCase {
    bool filledIn;
    std::int32_t reported;
    std::int32_t used;
};

class ReceiveSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(ReceiveSizeTest, UsesTheReportedSizeOnlyWhenItIsUsable) {
    EXPECT_EQ(ReceiveSizeToUse(GetParam().filledIn, GetParam().reported), GetParam().used);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReceiveSizeTest,
                         testing::Values(SizeCase{true, 131072, 131072}, SizeCase{true, 1, 1},
                                         SizeCase{true, INT32_MAX, INT32_MAX}, SizeCase{true, 0, FallbackReceiveSize},
                                         SizeCase{true, -4096, FallbackReceiveSize},
                                         SizeCase{false, 131072, FallbackReceiveSize},
                                         SizeCase{false, 0, FallbackReceiveSize}));

}  // namespace
