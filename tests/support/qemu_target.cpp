#include <cstdlib>
#include <string_view>

#include "tests/support/harness.h"

namespace harness {

namespace {

std::string_view Target() {
    const char* target = std::getenv("TCPSINK_TARGET");
    return target != nullptr ? std::string_view(target) : std::string_view();
}

}  // namespace

bool TargetRunsUnderQemu() { return Target() == "arm64" || Target() == "armhf"; }

bool TargetIs32BitArm() { return Target() == "armhf"; }

}  // namespace harness
