// The terminal-safe form of any bytes holds nothing a terminal acts on, and
// leaves bytes that hold nothing such unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/console_log.h"
#include "tests/support/bytes.h"

namespace {

using test_bytes::HasTerminalControl;

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string shown = TerminalSafeForm(bytes);
    Check(!HasTerminalControl(shown));
    if (!HasTerminalControl(bytes)) {
        Check(shown == bytes);
    }
    // Each byte becomes at most the four of "^[" or, with the byte after
    // it, the eight of "<U+0085>".
    Check(shown.size() <= 4 * bytes.size());
    return 0;
}
