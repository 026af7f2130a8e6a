#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace {

struct AddressCase {
    std::uint32_t hostOrder;
    const char* shown;
};

class DottedAddressTest : public testing::TestWithParam<AddressCase> {};

// Four decimal numbers joined by dots, no leading zeros, each from one byte
// in network order, as inet_ntoa shows them.
TEST_P(DottedAddressTest, ShowsTheAddressAsInetNtoaDoes) {
    in_addr address{};
    address.s_addr = htonl(GetParam().hostOrder);
    const platform::DottedAddress dotted = platform::FormDottedAddress(address);
    EXPECT_EQ(std::string(dotted.text.data()), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Addresses, DottedAddressTest,
                         testing::Values(AddressCase{0x00000000, "0.0.0.0"}, AddressCase{0x7F000001, "127.0.0.1"},
                                         AddressCase{0xFFFFFFFF, "255.255.255.255"},
                                         AddressCase{0x0A000203, "10.0.2.3"}, AddressCase{0xC0A80164, "192.168.1.100"},
                                         AddressCase{0x01020304, "1.2.3.4"}));

}  // namespace
