// Windows implementation of the platform layer: Windows Sockets and the
// Windows kernel's threads, standard handles and console control events.
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <new>
#include <string_view>

#include <windows.h>

namespace platform {
namespace {

// WriteFile takes a 32-bit count; larger slices go out in pieces.
constexpr std::size_t LargestWrite = 1U << 30;

// How long an end from outside waits for the log to be written out.
constexpr DWORD FlushDeadlineMilliseconds = 1000;

WSADATA gSocketLibrary{};

struct ThreadStart {
    SocketRoutine routine;
    SOCKET socket;
};

DWORD WINAPI RunSocketRoutine(LPVOID argument) {
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    delete static_cast<ThreadStart*>(argument);
    start.routine(start.socket);
    return 0;
}

// How long a writer rests when a handle left non-blocking takes not even
// one byte: Windows offers no wait for room in such a pipe.
constexpr DWORD NoRoomPauseMilliseconds = 1;

// A pipe left non-blocking (PIPE_NOWAIT) by whoever started the program
// answers a write it has no room for with success and nothing written; that
// is a wait, not a failed write. It may take nothing while it has less room
// than the write, however long its reader has drained it, so each answer of
// nothing halves the next offer, down to one byte, which waits for room;
// each write taken doubles it again. An end from outside abandons a writer
// waiting here as it does one blocked in WriteFile.
Failure WriteAll(HANDLE handle, const char* data, std::size_t size, const char* call) {
    std::size_t offer = LargestWrite;
    while (size != 0) {
        const auto piece = static_cast<DWORD>(std::min(size, offer));
        DWORD written = 0;
        if (!WriteFile(handle, data, piece, &written, nullptr)) {
            return {call, static_cast<int>(GetLastError())};
        }
        if (written == 0) {
            if (piece == 1) {
                Sleep(NoRoomPauseMilliseconds);
            }
            offer = std::max<std::size_t>(piece / 2, 1);
            continue;
        }
        offer = std::min(offer * 2, LargestWrite);
        data += written;
        size -= written;
    }
    return {};
}

// The flush runs on a thread of its own, started at start-up and waiting,
// so that a writer stuck on a full pipe cannot hold the process past the
// deadline, and so that the end needs no thread that could not be started
// by then. Every event that arrives waits for the one flush; the log is
// closed after it.
struct EndWatch {
    EndRoutine flush = nullptr;
    HANDLE requested = nullptr;  // manual-reset: set by the first event
    HANDLE flushed = nullptr;    // manual-reset: set once the flush is done
};

EndWatch gEndWatch;

DWORD WINAPI FlushWhenRequested(LPVOID) {
    if (WaitForSingleObject(gEndWatch.requested, INFINITE) == WAIT_OBJECT_0) {
        gEndWatch.flush();
        SetEvent(gEndWatch.flushed);
    }
    return 0;
}

void FlushWithDeadline() {
    SetEvent(gEndWatch.requested);
    WaitForSingleObject(gEndWatch.flushed, FlushDeadlineMilliseconds);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            FlushWithDeadline();
            // What the system's own handler does for each of these events.
            ExitProcess(STATUS_CONTROL_C_EXIT);
        case CTRL_LOGOFF_EVENT:
            // Reaches only a process run as a service, and says that some
            // user logged off, not that this process should end.
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void PrepareProcess() {
    // No critical-error or fault dialog boxes: on a machine nobody watches
    // they would hold the process instead of letting it end.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

bool StartSocketLibrary(std::uint16_t version) { return WSAStartup(version, &gSocketLibrary) == 0; }

void PrepareListeningSocket(SOCKET) {
    // None: without one a second bind fails and (since Server 2003) no other user can take the port with
    // SO_REUSEADDR, yet a restart binds at once; SO_EXCLUSIVEADDRUSE refuses it while closed connections linger.
}

void CloseSocket(SOCKET socket) { closesocket(socket); }

// Winsock keeps inet_ntoa's text in a buffer of each thread's own, valid
// until the thread's next socket call; the copy outlives that.
DottedAddress FormDottedAddress(const in_addr& address) {
    DottedAddress dotted;
    const char* text = inet_ntoa(address);
    if (text != nullptr) {
        const std::string_view shown(text);
        std::copy_n(shown.begin(), std::min(shown.size(), dotted.text.size() - 1), dotted.text.begin());
    }
    return dotted;
}

bool LastAcceptFailedForWantOfResources() {
    switch (WSAGetLastError()) {
        case WSAEMFILE:
        case WSAENOBUFS:
        case WSA_NOT_ENOUGH_MEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
            return true;
        default:
            return false;
    }
}

void PauseMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

char* AllocateUntouched(std::size_t size) {
    // Committed pages get physical memory only when first written.
    return static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void ReleaseUntouched(char* block, std::size_t, std::size_t) {
    if (block != nullptr) {
        VirtualFree(block, 0, MEM_RELEASE);
    }
}

bool StartSocketThread(SocketRoutine routine, SOCKET socket) {
    auto* start = new (std::nothrow) ThreadStart{routine, socket};
    if (start == nullptr) {
        return false;
    }
    const HANDLE thread = CreateThread(nullptr, 0, RunSocketRoutine, start, 0, nullptr);
    if (thread == nullptr) {
        delete start;
        return false;
    }
    CloseHandle(thread);  // nothing waits for it
    return true;
}

Failure OpenStandardOutput(StandardOutput& opened) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == INVALID_HANDLE_VALUE) {
        return {"GetStdHandle", static_cast<int>(GetLastError())};
    }
    if (output == nullptr) {
        return {"GetStdHandle", ERROR_INVALID_HANDLE};  // started without one
    }
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(output);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        return {"GetFileType", static_cast<int>(GetLastError())};
    }
    DWORD mode = 0;
    opened.characterDevice = type == FILE_TYPE_CHAR;
    opened.terminal = GetConsoleMode(output, &mode) != 0;
    return {};
}

Failure WriteStandardOutput(const Bytes* slices, std::size_t count) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    for (; count != 0; ++slices, --count) {
        if (const Failure failure = WriteAll(output, slices->data, slices->size, "WriteFile")) {
            return failure;
        }
    }
    return {};
}

void ReportOnStandardError(const char* text, std::size_t size) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error != INVALID_HANDLE_VALUE && error != nullptr) {
        WriteAll(error, text, size, "WriteFile");
    }
}

const char* ErrorText(int error) {
    thread_local std::array<char, 512> text{};
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error),
                       0, text.data(), static_cast<DWORD>(text.size()), nullptr);
    std::size_t end = length;
    while (end != 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ')) {
        --end;
    }
    if (end == 0) {
        constexpr std::string_view Unknown = "Windows error ";
        std::copy(Unknown.begin(), Unknown.end(), text.begin());
        end = Unknown.size();
        end = static_cast<std::size_t>(
            std::to_chars(text.data() + end, text.data() + text.size() - 1, static_cast<DWORD>(error)).ptr -
            text.data());
    }
    text[end] = '\0';
    return text.data();
}

void OnEndFromOutside(EndRoutine flush) {
    gEndWatch.flush = flush;
    gEndWatch.requested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    gEndWatch.flushed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (gEndWatch.requested == nullptr || gEndWatch.flushed == nullptr) {
        return;
    }
    const HANDLE flusher = CreateThread(nullptr, 0, FlushWhenRequested, nullptr, 0, nullptr);
    if (flusher == nullptr) {
        return;
    }
    CloseHandle(flusher);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace platform
