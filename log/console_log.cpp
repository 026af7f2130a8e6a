#include "log/console_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace {

constexpr std::size_t BufferSize = 128;
constexpr std::string_view LineEnd = "\r\n";
constexpr std::string_view ProgramName = "tcpsink";

// Everything the log shares between threads, under one lock.
struct PendingOutput {
    std::mutex lock;
    std::array<char, BufferSize> buffer{};
    std::size_t used = 0;
};

PendingOutput gPending;

// Set when the process is ended from outside. Writers then keep off the
// lock: under load a crowd of them would otherwise win it again and again
// and starve the final write-out past its deadline.
std::atomic<bool> gEnding = false;

// A line that comes after the end began is not written, so the output ends
// on the last whole line before it; its writer waits here for the end.
[[noreturn]] void WaitForTheEnd() {
    for (;;) {
        platform::PauseMilliseconds(1000);
    }
}

[[noreturn]] void FailWrite(platform::Failure failure) {
    std::string report(ProgramName);
    report.append(": ").append(failure.call).append(": ").append(platform::ErrorText(failure.error));
    report.push_back('\n');
    platform::ReportOnStandardError(report.data(), report.size());
    std::_Exit(1);
}

// Standard output is looked at on the first write, once, by whichever
// thread gets there first.
const platform::StandardOutput& Output() {
    static const platform::StandardOutput output = [] {
        platform::StandardOutput opened;
        if (const platform::Failure failure = platform::OpenStandardOutput(opened)) {
            FailWrite(failure);
        }
        return opened;
    }();
    return output;
}

struct TemplateParts {
    std::string_view head;
    std::string_view tail;
};

// Templates are the program's own constants, each with one two-byte
// placeholder; a template without one is taken whole.
TemplateParts SplitTemplate(std::string_view lineTemplate) {
    const std::size_t at = lineTemplate.find('%');
    if (at == std::string_view::npos || at + 1 >= lineTemplate.size()) {
        return {lineTemplate, {}};
    }
    return {lineTemplate.substr(0, at), lineTemplate.substr(at + 2)};
}

constexpr std::size_t MaxLineParts = 3;

// The bytes the buffer algorithm has handed over after a line are all of
// them on a character device and the whole buffers' worth elsewhere. This
// reaches the same point with one gathered write of the pending bytes and
// the line, keeping only the short tail back in the buffer.
void WriteLineLocked(const std::array<std::string_view, MaxLineParts>& parts) {
    std::array<std::string_view, MaxLineParts + 2> stream{};
    stream[0] = {gPending.buffer.data(), gPending.used};
    std::size_t total = gPending.used;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        stream[i + 1] = parts[i];
        total += parts[i].size();
    }
    stream.back() = LineEnd;
    total += LineEnd.size();

    const std::size_t handOver = Output().characterDevice ? total : total - total % BufferSize;
    std::array<platform::Bytes, MaxLineParts + 2> out{};
    std::size_t outCount = 0;
    std::size_t position = 0;
    std::size_t kept = 0;
    std::array<char, BufferSize> tail{};
    for (const std::string_view piece : stream) {
        const std::size_t sent = position >= handOver ? 0 : std::min(piece.size(), handOver - position);
        if (sent != 0) {
            out[outCount++] = {piece.data(), sent};
        }
        if (piece.size() != sent) {
            std::memcpy(tail.data() + kept, piece.data() + sent, piece.size() - sent);
            kept += piece.size() - sent;
        }
        position += piece.size();
    }
    if (outCount != 0) {
        if (const platform::Failure failure = platform::WriteStandardOutput(out.data(), outCount)) {
            FailWrite(failure);
        }
    }
    std::memcpy(gPending.buffer.data(), tail.data(), kept);  // kept < BufferSize
    gPending.used = kept;
}

void WriteLine(std::string_view head, std::string_view value, std::string_view tail) {
    if (gEnding) {
        WaitForTheEnd();
    }
    std::unique_lock<std::mutex> guard(gPending.lock);
    if (gEnding) {
        guard.unlock();
        WaitForTheEnd();
    }
    WriteLineLocked({head, value, tail});
}

platform::Failure WritePendingLocked() {
    const platform::Bytes pending{gPending.buffer.data(), gPending.used};
    gPending.used = 0;
    return platform::WriteStandardOutput(&pending, 1);
}

void AppendCaret(std::string& shown, unsigned char control) {
    shown.push_back('^');
    shown.push_back(control == 0x7F ? '?' : static_cast<char>(control + 0x40));
}

void AppendC1(std::string& shown, unsigned char code) {
    constexpr std::string_view Hex = "0123456789ABCDEF";
    shown.append("<U+00");
    shown.push_back(Hex[code >> 4]);
    shown.push_back(Hex[code & 0x0F]);
    shown.push_back('>');
}

bool IsShownAsCaret(unsigned char byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F;
}

}  // namespace

std::string FormLine(std::string_view lineTemplate, std::string_view text) {
    const TemplateParts parts = SplitTemplate(lineTemplate);
    std::string line;
    line.reserve(parts.head.size() + text.size() + parts.tail.size());
    line.append(parts.head).append(text).append(parts.tail);
    return line;
}

std::string FormLine(std::string_view lineTemplate, const char* text) {
    return FormLine(lineTemplate, std::string_view(text));
}

std::string FormLine(std::string_view lineTemplate, std::int32_t value) {
    std::array<char, 16> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    return FormLine(lineTemplate, std::string_view(digits.data(), result.ptr - digits.data()));
}

void LogLine(std::string_view text) { WriteLine(text, {}, {}); }

void LogClientLine(std::string_view lineTemplate, std::string_view clientBytes) {
    const TemplateParts parts = SplitTemplate(lineTemplate);
    if (Output().terminal) {
        const std::string shown = TerminalSafeForm(clientBytes);
        WriteLine(parts.head, shown, parts.tail);
    } else {
        WriteLine(parts.head, clientBytes, parts.tail);
    }
}

std::string TerminalSafeForm(std::string_view bytes) {
    std::string shown;
    shown.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const auto next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0U;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            AppendC1(shown, next);
            ++i;
        } else if (IsShownAsCaret(byte)) {
            AppendCaret(shown, byte);
        } else {
            shown.push_back(static_cast<char>(byte));
        }
    }
    return shown;
}

void EndProcess(int status) {
    gPending.lock.lock();  // held to the end: no line after this one
    if (const platform::Failure failure = WritePendingLocked()) {
        FailWrite(failure);
    }
    std::_Exit(status);
}

void FlushLogForEnd() {
    gEnding = true;
    gPending.lock.lock();  // never released: the process is ending
    WritePendingLocked();
}
