// The console log: the one writer of everything the server shows.
//
// A line is any bytes (NUL, CR and LF included) followed by CR LF. Lines go
// to standard output through a 128-byte buffer; on a character device every
// line is handed over at once, elsewhere only whole buffers are. Lines from
// different threads never interleave. A write that fails is reported on
// standard error and ends the process with status 1, unless an end from
// outside is under way: the end then still comes as its event would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Line forming: the template's one placeholder replaced by the value.
// "%s" with bytes of explicit length: every byte, NULs included.
std::string FormLine(std::string_view lineTemplate, std::string_view text);
// "%s" with a NUL-terminated text: the bytes before the NUL.
std::string FormLine(std::string_view lineTemplate, const char* text);
// "%d": plain decimal, locale-independent.
std::string FormLine(std::string_view lineTemplate, std::int32_t value);

// Writes one line: the bytes of text, then CR LF.
void LogLine(std::string_view text);

// Writes the line FormLine would form, straight from the template and the
// value: no memory is allocated, so the start-up and a handler can log with
// none to spare.
void LogFormedLine(std::string_view lineTemplate, const char* text);
void LogFormedLine(std::string_view lineTemplate, std::int32_t value);

// Writes the line formed from a "%s" template and bytes a client sent,
// straight from the caller's buffer. On a terminal the bytes are shown in
// their terminal-safe form, formed piece by piece on the way out: no memory
// is allocated for it, however large the chunk.
void LogClientLine(std::string_view lineTemplate, std::string_view clientBytes);

// Client bytes as they may be shown on a terminal: C0 controls other than
// TAB, LF and CR, and DEL, in caret notation (ESC is "^["); the UTF-8 forms
// of U+0080..U+009F as "<U+0080>".."<U+009F>"; every other byte unchanged.
std::string TerminalSafeForm(std::string_view bytes);

// How many bytes that form takes: up to four times as many as the bytes, so
// counted in 64 bits even where size_t has 32.
std::uint64_t TerminalSafeSize(std::string_view bytes);

// Writes out what the buffer holds and ends the process with this status.
[[noreturn]] void EndProcess(int status);

// For an end from outside: writes out what the buffer holds and keeps the
// log closed to every later line, so the output ends on a whole line. A
// write-out that fails is reported on standard error; the caller still
// ends the process as the event would.
void FlushLogForEnd();
