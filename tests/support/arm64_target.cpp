#include <cstdlib>
#include <string_view>

#include "tests/support/harness.h"

namespace harness {

bool TargetIsArm64() {
    const char* target = std::getenv("TCPSINK_TARGET");
    return target != nullptr && std::string_view(target) == "arm64";
}

}  // namespace harness
