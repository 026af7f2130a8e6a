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

// Where the bytes of a line gather on their way out, so that a line of up
// to a few KiB reaches the OS in one write call, and so that a client's
// chunk can be shown in its terminal-safe form without a copy of its own.
constexpr std::size_t StageSize = 4096;
// A piece larger than this that does not fit the stage goes out from where
// it lies instead of being copied.
constexpr std::size_t LargestCopied = StageSize / 2;
using platform::MaxSlices;

// Everything the log shares between threads, under one lock.
struct PendingOutput {
    std::mutex lock;
    std::array<char, BufferSize> buffer{};  // the 128-byte buffer between lines
    std::size_t used = 0;
    std::array<char, StageSize> stage{};  // empty between lines
    std::size_t staged = 0;
};

PendingOutput gPending;

// Set when the process is ended from outside, or a write has failed: the
// log is closed. Writers then keep off the lock: under load a crowd of them
// would otherwise win it again and again and starve the final write-out
// past its deadline.
std::atomic<bool> gEnding = false;

// A line that comes after the end began is not written, so the output ends
// on the last whole line before it; its writer waits here for the end.
[[noreturn]] void WaitForTheEnd() {
    for (;;) {
        platform::PauseMilliseconds(1000);
    }
}

// A line built in fixed storage: a write fails most often when everything
// has run out, memory included. What does not fit is cut off.
struct ReportLine {
    std::array<char, sizeof(platform::ErrorText) + 128> bytes{};
    std::size_t size = 0;

    void Append(std::string_view piece) {
        const std::size_t taken = std::min(piece.size(), bytes.size() - size);
        std::memcpy(bytes.data() + size, piece.data(), taken);
        size += taken;
    }
};

// The one line on standard error that says which write failed and why.
void ReportFailedWrite(platform::Failure failure) {
    const platform::ErrorText reason = platform::FormErrorText(failure.error);
    ReportLine report;
    report.Append(ProgramName);
    report.Append(": ");
    report.Append(failure.call);
    report.Append(": ");
    report.Append(reason.text.data());
    report.size = std::min(report.size, report.bytes.size() - platform::ReportLineEnd.size());  // the line end fits
    report.Append(platform::ReportLineEnd);
    platform::ReportOnStandardError(report.bytes.data(), report.size);
}

// A write failed; the caller holds the lock. The log is closed, and the
// lock let go with nothing left to write (the output has failed) for an
// end's write-out that may be waiting for it: an end from outside that came
// first still ends the process as its event would. Otherwise the end is
// status 1.
[[noreturn]] void FailWrite(platform::Failure failure) {
    ReportFailedWrite(failure);
    gEnding = true;
    gPending.used = 0;
    gPending.lock.unlock();
    platform::EndAfterFailedWrite();
}

// Standard output is looked at on the first write, once, under the lock.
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

// Room for the decimal form of any 32-bit integer.
using Digits = std::array<char, 16>;

std::string_view DecimalText(Digits& digits, std::int32_t value) {
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    return {digits.data(), static_cast<std::size_t>(result.ptr - digits.data())};
}

// ---- the terminal-safe form, as a run of pieces ----------------------------

bool IsShownAsCaret(unsigned char byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F;
}

constexpr std::size_t C0Count = 0x20;  // 0x00..0x1F
constexpr std::size_t CaretFormSize = 2;
constexpr std::size_t CaretFormsSize = CaretFormSize * (C0Count + 1);  // and DEL

// "^@".."^_" for 0x00..0x1F, then "^?" for DEL.
constexpr auto CaretForms = [] {
    std::array<char, CaretFormsSize> forms{};
    for (std::size_t control = 0; control <= C0Count; ++control) {
        forms[CaretFormSize * control] = '^';
        forms[(CaretFormSize * control) + 1] = control == C0Count ? '?' : static_cast<char>(control + 0x40);
    }
    return forms;
}();

// "<U+0080>".."<U+009F>".
constexpr std::size_t C1Count = 0x20;  // U+0080..U+009F
constexpr std::size_t C1FormSize = 8;
constexpr auto C1Forms = [] {
    constexpr std::string_view Hex = "0123456789ABCDEF";
    constexpr std::string_view Lead = "<U+00";
    std::array<char, C1FormSize * C1Count> forms{};
    for (std::size_t index = 0; index < C1Count; ++index) {
        const std::size_t code = 0x80 + index;
        char* form = forms.data() + (C1FormSize * index);
        std::copy(Lead.begin(), Lead.end(), form);
        form[5] = Hex[code >> 4];
        form[6] = Hex[code & 0x0F];
        form[7] = '>';
    }
    return forms;
}();

std::string_view CaretForm(unsigned char control) {
    const std::size_t index = control == 0x7F ? C0Count : control;
    return {CaretForms.data() + (CaretFormSize * index), CaretFormSize};
}

std::string_view C1Form(unsigned char code) {
    return {C1Forms.data() + (C1FormSize * (std::size_t{code} - 0x80)), C1FormSize};
}

// Calls show(piece) for each piece of the terminal-safe form of the bytes,
// in order: runs of the bytes themselves, and the visible forms of what a
// terminal would act on. Every piece lies in the bytes or in static storage.
template <typename Show>
void ShowTerminalSafe(std::string_view bytes, Show&& show) {
    std::size_t runStart = 0;
    const auto endRun = [&](std::size_t at) {
        if (at != runStart) {
            show(bytes.substr(runStart, at - runStart));
        }
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const auto next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0U;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            endRun(i);
            show(C1Form(next));
            runStart = ++i + 1;
        } else if (IsShownAsCaret(byte)) {
            endRun(i);
            show(CaretForm(byte));
            runStart = i + 1;
        }
    }
    endRun(bytes.size());
}

// ---- writing one line ----------------------------------------------------------

// One line on its way out, under the lock. The bytes the buffer algorithm
// hands over after a line are all of them on a character device and the
// whole buffers' worth elsewhere; the line reaches that same point with as
// few write calls as the stage allows, keeping only the short tail back in
// the buffer.
//
// Positions count in 64 bits: a chunk's terminal-safe form is up to four
// times its size, which passes 4 GiB for a 1 GiB chunk where size_t has 32.
struct LineOutput {
    std::uint64_t handOver = 0;  // of the pending bytes and the line's, in order
    std::uint64_t position = 0;
    std::array<platform::Bytes, MaxSlices> slices{};
    std::size_t sliceCount = 0;
    bool stageOpen = false;  // the last slice is the stage's, and may grow
    std::array<char, BufferSize> kept{};
    std::size_t keptSize = 0;
};

void HandOverSlices(LineOutput& out) {
    if (out.sliceCount != 0) {
        if (const platform::Failure failure = platform::WriteStandardOutput(out.slices.data(), out.sliceCount)) {
            FailWrite(failure);
        }
    }
    out.sliceCount = 0;
    out.stageOpen = false;
    gPending.staged = 0;
}

void AddSlice(LineOutput& out, std::string_view piece) {
    if (out.sliceCount == MaxSlices) {
        HandOverSlices(out);
    }
    out.slices[out.sliceCount++] = {piece.data(), piece.size()};
}

void SendOut(LineOutput& out, std::string_view piece) {
    const bool fits = piece.size() <= StageSize - gPending.staged;
    if (!fits && piece.size() > LargestCopied) {
        AddSlice(out, piece);
        out.stageOpen = false;
        return;
    }
    if (!fits || (!out.stageOpen && out.sliceCount == MaxSlices)) {
        HandOverSlices(out);
    }
    char* const at = gPending.stage.data() + gPending.staged;
    std::memcpy(at, piece.data(), piece.size());
    gPending.staged += piece.size();
    if (out.stageOpen) {
        out.slices[out.sliceCount - 1].size += piece.size();
    } else {
        AddSlice(out, {at, piece.size()});
        out.stageOpen = true;
    }
}

// The next piece of the stream: what lies before the hand-over point goes
// out, the rest is kept for the buffer.
void Put(LineOutput& out, std::string_view piece) {
    const std::size_t sent =
        out.position >= out.handOver
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), out.handOver - out.position));
    if (sent != 0) {
        SendOut(out, piece.substr(0, sent));
    }
    if (sent != piece.size()) {
        std::memcpy(out.kept.data() + out.keptSize, piece.data() + sent, piece.size() - sent);
        out.keptSize += piece.size() - sent;  // < BufferSize: only a short tail is kept
    }
    out.position += piece.size();
}

// How a line's value is shown: as it came, or, being a client's bytes, in
// its terminal-safe form on a terminal.
enum class ValueForm { AsItCame, ClientBytes };

void WriteLineLocked(std::string_view head, std::string_view value, ValueForm form, std::string_view tail) {
    const bool terminalSafe = form == ValueForm::ClientBytes && Output().terminal;
    const std::uint64_t valueSize = terminalSafe ? TerminalSafeSize(value) : value.size();
    const std::uint64_t total = gPending.used + head.size() + valueSize + tail.size() + LineEnd.size();
    LineOutput out;
    out.handOver = Output().characterDevice ? total : total - (total % BufferSize);
    Put(out, {gPending.buffer.data(), gPending.used});
    Put(out, head);
    if (terminalSafe) {
        ShowTerminalSafe(value, [&out](std::string_view piece) { Put(out, piece); });
    } else {
        Put(out, value);
    }
    Put(out, tail);
    Put(out, LineEnd);
    HandOverSlices(out);
    std::memcpy(gPending.buffer.data(), out.kept.data(), out.keptSize);
    gPending.used = out.keptSize;
}

// Locked and unlocked by hand: a writer whose write fails during an end
// hands the lock on from inside, and never returns.
void WriteLine(std::string_view head, std::string_view value, ValueForm form, std::string_view tail) {
    if (gEnding) {
        WaitForTheEnd();
    }
    gPending.lock.lock();
    if (gEnding) {
        gPending.lock.unlock();
        WaitForTheEnd();
    }
    WriteLineLocked(head, value, form, tail);
    gPending.lock.unlock();
}

void WriteFormedLine(std::string_view lineTemplate, std::string_view value, ValueForm form) {
    const TemplateParts parts = SplitTemplate(lineTemplate);
    WriteLine(parts.head, value, form, parts.tail);
}

platform::Failure WritePendingLocked() {
    const platform::Bytes pending{gPending.buffer.data(), gPending.used};
    gPending.used = 0;
    return platform::WriteStandardOutput(&pending, 1);
}

}  // namespace

std::uint64_t TerminalSafeSize(std::string_view bytes) {
    std::uint64_t size = 0;
    ShowTerminalSafe(bytes, [&size](std::string_view piece) { size += piece.size(); });
    return size;
}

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
    Digits digits;
    return FormLine(lineTemplate, DecimalText(digits, value));
}

void LogLine(std::string_view text) { WriteLine(text, {}, ValueForm::AsItCame, {}); }

void LogFormedLine(std::string_view lineTemplate, const char* text) {
    WriteFormedLine(lineTemplate, text, ValueForm::AsItCame);
}

void LogFormedLine(std::string_view lineTemplate, std::int32_t value) {
    Digits digits;
    WriteFormedLine(lineTemplate, DecimalText(digits, value), ValueForm::AsItCame);
}

void LogClientLine(std::string_view lineTemplate, std::string_view clientBytes) {
    WriteFormedLine(lineTemplate, clientBytes, ValueForm::ClientBytes);
}

std::string TerminalSafeForm(std::string_view bytes) {
    std::string shown;
    shown.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(TerminalSafeSize(bytes), shown.max_size())));
    ShowTerminalSafe(bytes, [&shown](std::string_view piece) { shown.append(piece); });
    return shown;
}

void EndProcess(int status) {
    gPending.lock.lock();  // held to the end: no line after this one
    if (const platform::Failure failure = WritePendingLocked()) {
        FailWrite(failure);
    }
    platform::EndNow(status);
}

void FlushLogForEnd() {
    gEnding = true;
    gPending.lock.lock();  // never released: the process is ending
    // The end still comes as the event would bring it; the lost tail is
    // reported first, as any failed write is.
    if (const platform::Failure failure = WritePendingLocked()) {
        ReportFailedWrite(failure);
    }
}
