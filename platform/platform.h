// The one header that knows which operating system this is.
//
// The server speaks the BSD socket calls that Windows Sockets and POSIX
// share (socket, bind, listen, accept, getpeername, getsockopt, recv,
// htons). What differs between the two - the socket handle type, its
// invalid value, how a socket is closed, how the socket library is started,
// how an address is shown, threads, and the standard output handle - is
// declared here as plain procedures, implemented once per OS in a source
// file the build picks.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace platform {

#ifdef _WIN32
using ::SOCKET;
using SockLen = int;
// The provider's own largest queue; winsock.h's SOMAXCONN is only 5.
inline constexpr int LargestListenBacklog = 0x7fffffff;
#else
using SOCKET = int;
using SockLen = socklen_t;
// The kernel cuts any larger request down to its own limit
// (net.core.somaxconn on Linux); the header's SOMAXCONN would ignore an
// administrator who raised that limit.
inline constexpr int LargestListenBacklog = INT_MAX;
#endif

inline constexpr SOCKET InvalidSocket = ~SOCKET{0};

// How a line the program writes on standard error ends: as every line of a
// Windows program does, CR LF there; LF elsewhere.
#ifdef _WIN32
inline constexpr std::string_view ReportLineEnd = "\r\n";
#else
inline constexpr std::string_view ReportLineEnd = "\n";
#endif

// Process-wide preparation, called once at the very start of the program:
// the standard descriptors, the descriptor limit, the signals of a broken
// pipe and of a file grown to its size limit.
void PrepareProcess();

// Starts the socket library at this version (major in the low byte) where
// the OS has one.
// Returns true when sockets can be used.
bool StartSocketLibrary(std::uint16_t version);

// Listening-socket options that make a restarted server able to bind at
// once while still refusing a second copy on the same port.
void PrepareListeningSocket(SOCKET listener);

// Options for a socket just accepted: urgent data stays in the stream, in
// its place, so that every byte a client sends is received (by default it
// is taken out of the stream, and recv never returns it).
void PrepareConnectedSocket(SOCKET connected);

void CloseSocket(SOCKET socket);

// The dotted-decimal text of an IPv4 address, NUL-terminated, in storage of
// the caller's own: 16 bytes hold the longest, "255.255.255.255".
struct DottedAddress {
    std::array<char, 16> text{};
};
DottedAddress FormDottedAddress(const in_addr& address);

// True when the last failed accept on this thread was for want of resources
// (descriptors, buffers, memory), so retrying at once would only spin.
bool LastAcceptFailedForWantOfResources();

void PauseMilliseconds(unsigned milliseconds);

// A block of `size` bytes straight from the OS, not from the heap: its
// pages become resident only as they are first written, and they go back
// to the OS when it is released, so a connection's receive buffer costs
// memory only while data fills it. Null when the OS has no room.
//
// `written` is how far from its start the block was ever written. The OS
// layer may keep a few blocks written no further than their first page for
// the next allocation of the same size, that one page still resident: on
// Linux faulting a page in and unmapping it again (a TLB shoot-down on
// every other core running the process) costs more than the rest of a short
// connection together. Everything else goes back at once.
char* AllocateUntouched(std::size_t size);
void ReleaseUntouched(char* block, std::size_t size, std::size_t written);

// Starts a detached thread running routine(socket), with a stack size the
// OS layer picks (small on POSIX systems, where handler threads come and go
// by the thousand). The socket travels only inside this call; nothing of the
// thread is kept. Returns false when the thread could not be started.
using SocketRoutine = void (*)(SOCKET);
bool StartSocketThread(SocketRoutine routine, SOCKET socket);

// What the standard output handle turned out to be when it was opened.
struct StandardOutput {
    bool characterDevice = false;  // hand every line over at once
    bool terminal = false;         // show client control bytes visibly
};

// A failed OS call: its name and the OS's error code, for the report.
struct Failure {
    const char* call = nullptr;
    int error = 0;
    explicit operator bool() const { return call != nullptr; }
};

struct Bytes {
    const char* data;
    std::size_t size;
};

// Looks at the standard output handle. A Failure when there is none. On
// Windows it also reads the console's output code page for a later failure
// report (see ReportOnStandardError).
Failure OpenStandardOutput(StandardOutput& opened);

// The most slices WriteStandardOutput hands to the OS in one call; the log
// gathers no more than these for one call.
inline constexpr std::size_t MaxSlices = 8;

// Hands every byte of the slices, in order, to the standard output handle,
// looping over short writes, and waiting while a handle left non-blocking
// (O_NONBLOCK, PIPE_NOWAIT) takes no more.
Failure WriteStandardOutput(const Bytes* slices, std::size_t count);

// Best-effort one-line report on standard error; never on standard output.
// The text is FormErrorText's encoding; on Windows a console is given it as
// text, an MSYS2 or Cygwin terminal's pipe UTF-8 as it is, anything else
// bytes in the console's output code page as OpenStandardOutput found it:
// a report that goes elsewhere never waits on the console. On Windows a
// report to a console waits for it only until the end that follows is due,
// a second after the report began (see PrepareConsole): a console host
// stuck on its own output holds up neither the caller nor the end.
// A standard error left non-blocking is waited on, as standard output is.
void ReportOnStandardError(const char* text, std::size_t size);

// The OS's text for an error code of a Failure (UTF-8 on Windows),
// NUL-terminated and cut to fit, in storage of the caller's own: a failed
// write is reported when memory may have run out, and a thread's own
// storage can take heap memory at its first use (mingw-w64's thread_local).
struct ErrorText {
    std::array<char, 1024> text{};
};
ErrorText FormErrorText(int error);

// Runs flush once when the process is ended from outside (interrupt,
// termination, hang-up, console close), then lets it end as that event
// normally ends a process. A flush that has not finished within about a
// second is abandoned, as is a console that has not taken the input mode
// back by then (see PrepareConsole). The thread that runs it is started
// here, so that an end needs no thread the system might refuse by then. An
// end signal the process was started with set to "ignore" stays ignored.
// Must be called before any other thread starts.
using EndRoutine = void (*)();
void OnEndFromOutside(EndRoutine flush);

// Ends the process after a failed write, once it is reported and the log
// closed: with status 1, unless an end from outside came first (its flush
// under way, or on POSIX its signal sent and not yet taken), whose end it
// then is. On Windows, which tells of a console event only once its
// handler runs, it waits for one until the end is due, a second after the
// report began, putting back the input mode (see PrepareConsole) meanwhile.
[[noreturn]] void EndAfterFailedWrite();

// While the program runs, turns off what in the user's console would hold
// the log's writes: on Windows the console's own input (CONIN$, whatever
// standard input is) with QuickEdit on, where a stray click starts a
// selection that holds every write (and so every client) until it ends. Nothing on POSIX. The user's exact mode is put
// back at every end: EndNow and the ends from outside, each waiting at most
// about a second for the console to take it (one held on its own output
// answers nothing), at the same time as an end's flush. On Windows it also
// starts, where standard error is a console, the thread that writes a
// failure report there. Called after OnEndFromOutside, so that those ends
// can put it back.
void PrepareConsole();

// Ends the process with this status, after putting back what
// PrepareConsole changed (waiting for that at most about a second).
[[noreturn]] void EndNow(int status);

}  // namespace platform
