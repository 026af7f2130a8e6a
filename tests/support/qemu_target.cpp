#include <cstdlib>
#include <string_view>

#include "tests/support/harness.h"

namespace harness {

namespace {

std::string_view Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

bool TargetRunsUnderQemu() { return Variable("TCPSINK_TARGET_EMULATOR") == "qemu-user"; }

bool TargetIs32Bit() { return Variable("TCPSINK_TARGET_BITS") == "32"; }

}  // namespace harness
