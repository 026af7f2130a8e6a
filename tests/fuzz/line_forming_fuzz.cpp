// Line forming for any template text and any value: the formed line is the
// template with exactly the value's bytes in place of its one placeholder.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/console_log.h"

namespace {

// A template as the program's are: fixed text around one placeholder and no
// other '%'.
std::string TemplateText(FuzzedDataProvider& input) {
    std::string text = input.ConsumeRandomLengthString(64);
    std::erase(text, '%');
    return text;
}

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string head = TemplateText(input);
    const std::string tail = TemplateText(input);
    const std::int32_t number = input.ConsumeIntegral<std::int32_t>();
    const std::string bytes = input.ConsumeRemainingBytesAsString();

    // Bytes of explicit length: every one of them, NULs included.
    Check(FormLine(head + "%s" + tail, std::string_view(bytes)) == head + bytes + tail);
    // A NUL-terminated text: the bytes before the first NUL.
    Check(FormLine(head + "%s" + tail, bytes.c_str()) == head + bytes.substr(0, bytes.find('\0')) + tail);
    // A number: plain decimal.
    Check(FormLine(head + "%d" + tail, number) == head + std::to_string(number) + tail);
    return 0;
}
