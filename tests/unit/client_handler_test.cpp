// The receive buffer size a handler settles on from what getsockopt gave.
#include "client/client_handler.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

struct SizeCase {
    bool filledIn;
    std::int32_t reported;
    std::int32_t used;
};

class ReceiveSize : public testing::TestWithParam<SizeCase> {};

TEST_P(ReceiveSize, UsesOnlyAFilledInPositiveSize) {
    EXPECT_EQ(ReceiveSizeToUse(GetParam().filledIn, GetParam().reported), GetParam().used);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveSize,
                         testing::Values(SizeCase{true, 131072, 131072}, SizeCase{true, 65536, 65536},
                                         SizeCase{true, 1, 1}, SizeCase{true, 0, FallbackReceiveSize},
                                         SizeCase{true, -4096, FallbackReceiveSize},
                                         SizeCase{false, 131072, FallbackReceiveSize},
                                         SizeCase{false, 0, FallbackReceiveSize}));

}  // namespace
