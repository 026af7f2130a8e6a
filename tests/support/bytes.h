// Byte patterns and byte tests shared by the unit tests, the fuzz targets
// and the drivers; nothing here needs a test framework or the OS.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test_bytes {

// Every byte value once, 0 to 255.
inline std::string EveryByteValue() {
    std::string bytes(256, '\0');
    for (std::size_t value = 0; value < bytes.size(); ++value) {
        bytes[value] = static_cast<char>(value);
    }
    return bytes;
}

// A control byte other than TAB, LF and CR, DEL, or the UTF-8 form of a C1
// control (C2 80 to C2 9F): something a terminal would act on.
inline bool HasTerminalControl(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) {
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

}  // namespace test_bytes
