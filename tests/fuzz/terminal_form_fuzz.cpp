// The terminal-safe form of any bytes holds nothing a terminal acts on, and
// leaves bytes that hold nothing such unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/console_log.h"

namespace {

bool IsC0OrDelete(unsigned char byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F;
}

// A control byte other than TAB, LF and CR, or the UTF-8 form of a C1
// control (C2 80 to C2 9F).
bool HasTerminalControl(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (IsC0OrDelete(byte)) {
            return true;
        }
        if (byte == 0xC2 && i + 1 < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
    }
    return false;
}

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
