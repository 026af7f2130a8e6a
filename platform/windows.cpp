// Windows implementation of the platform layer: Windows Sockets and the
// Windows kernel's threads, standard handles and console control events.
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <new>
#include <string_view>

#include <windows.h>

namespace platform {
namespace {

// WriteFile takes a 32-bit count; larger slices go out in pieces.
constexpr std::size_t LargestWrite = 1U << 30;

// How long an end waits for the log to be written out and for the console
// to take the user's input mode back.
constexpr DWORD EndDeadlineMilliseconds = 1000;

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

// Whether a write that succeeded with nothing written means "no room yet".
// Only a pipe left non-blocking (PIPE_NOWAIT) by whoever started the program
// answers so for want of room: one that waits blocks until there is room.
// Anything else that answers nothing (a serial port whose write timed out,
// say) has failed the write, and waiting would hide that for ever. A pipe
// handle without the right to read its state is taken as such a pipe: a
// waiting one would not have answered nothing.
bool NothingWrittenMeansNoRoom(HANDLE handle) {
    DWORD state = 0;
    if (GetNamedPipeHandleState(handle, &state, nullptr, nullptr, nullptr, nullptr, 0)) {
        return (state & PIPE_NOWAIT) != 0;
    }
    return GetLastError() == ERROR_ACCESS_DENIED && GetFileType(handle) == FILE_TYPE_PIPE;
}

// A PIPE_NOWAIT pipe answers a write it has no room for with success and
// nothing written; that is a wait, not a failed write. It may take nothing
// while it has less room than the write, however long its reader has
// drained it, so each answer of nothing halves the next offer, down to one
// byte, which waits for room; each write taken doubles it again. An end
// from outside abandons a writer waiting here as it does one blocked in
// WriteFile.
Failure WriteAll(HANDLE handle, const char* data, std::size_t size, const char* call) {
    std::size_t offer = LargestWrite;
    while (size != 0) {
        const auto piece = static_cast<DWORD>(std::min(size, offer));
        DWORD written = 0;
        if (!WriteFile(handle, data, piece, &written, nullptr)) {
            return {call, static_cast<int>(GetLastError())};
        }
        if (written == 0) {
            if (!NothingWrittenMeansNoRoom(handle)) {
                return {call, ERROR_WRITE_FAULT};  // took nothing of a non-empty request
            }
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

// A console handle, whatever access it was opened with: GetConsoleMode
// needs read access, and a parent may hand over CONOUT$ opened for writing
// only. A write of nothing succeeds on a console and fails on the NUL
// device, files and pipes.
bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    DWORD written = 0;
    return GetConsoleMode(handle, &mode) != 0 || WriteConsoleA(handle, "", 0, &written, nullptr) != 0;
}

bool StartsWith(std::wstring_view& name, std::wstring_view prefix) {
    if (!name.starts_with(prefix)) {
        return false;
    }
    name.remove_prefix(prefix.size());
    return true;
}

// Takes a non-empty run of the characters from the front of the name.
template <typename Belongs>
bool TakeRun(std::wstring_view& name, Belongs belongs) {
    const auto end = std::find_if_not(name.begin(), name.end(), belongs);
    if (end == name.begin()) {
        return false;
    }
    name.remove_prefix(static_cast<std::size_t>(end - name.begin()));
    return true;
}

bool IsDecimalDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool IsHexDigit(wchar_t c) { return IsDecimalDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

// The pipe an MSYS2, Git Bash or Cygwin terminal (mintty and the like)
// hands a program as its console: \msys-<hex>-pty<N>-to-master, or the
// same with cygwin; since Cygwin 3.3, -to-master-nat where no pseudo
// console is in use (MSYS=disable_pcon, Windows without ConPTY), the pipe
// it keeps for programs that are not Cygwin's own.
bool IsTerminalPipeName(std::wstring_view name) {
    return (StartsWith(name, L"\\msys-") || StartsWith(name, L"\\cygwin-")) && TakeRun(name, IsHexDigit) &&
           StartsWith(name, L"-pty") && TakeRun(name, IsDecimalDigit) &&
           (name == L"-to-master" || name == L"-to-master-nat");
}

bool IsTerminalPipe(HANDLE handle) {
    // Room for a name far longer than a terminal's; a longer one is no terminal's.
    constexpr std::size_t NameRoom = MAX_PATH;
    struct {
        FILE_NAME_INFO info;
        std::array<WCHAR, NameRoom> more;
    } named{};
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, &named, sizeof named)) {
        return false;
    }
    return IsTerminalPipeName({named.info.FileName, named.info.FileNameLength / sizeof(WCHAR)});
}

// The console's output code page, which a failure report to a file or a
// pipe is written in; 0 without a console. Read when standard output is
// first looked at: a console host may later stop answering (stuck on its
// own output while its terminal is not read), and a report must not wait
// on it.
std::atomic<UINT> gReportCodePage = 0;

// The user's console input mode, kept while QuickEdit is off for the run.
// The lock is held across keeping and changing the mode, and by every end
// while it marks the mode put back, so that a console event that comes in
// between cannot put back before the change and leave the change behind;
// once marked, the mode is not changed again. The mode is set back on a
// thread of its own, started before QuickEdit is turned off, so that a
// console host that does not answer holds up neither the write-out nor the
// end: each end waits for its answer at most the end's second. The handle
// stays open to the end of the process.
struct KeptInputMode {
    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE input = nullptr;  // null: nothing to put back
    DWORD mode = 0;
    bool putBack = false;
    HANDLE requested = nullptr;  // manual-reset: set by the first end
    HANDLE answered = nullptr;   // manual-reset: set once the console took the mode
};

KeptInputMode gKeptInputMode;

// Whether OnConsoleEvent is installed, so that every end can put it back.
bool gConsoleEventsHandled = false;

DWORD WINAPI PutBackWhenRequested(LPVOID) {
    if (WaitForSingleObject(gKeptInputMode.requested, INFINITE) == WAIT_OBJECT_0) {
        AcquireSRWLockShared(&gKeptInputMode.lock);
        const HANDLE input = gKeptInputMode.input;
        const DWORD mode = gKeptInputMode.mode;
        ReleaseSRWLockShared(&gKeptInputMode.lock);
        SetConsoleMode(input, mode);
        SetEvent(gKeptInputMode.answered);
    }
    return 0;
}

// The put-back's thread, started while the process can still start one.
bool StartPutBackThread() {
    gKeptInputMode.requested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    gKeptInputMode.answered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (gKeptInputMode.requested == nullptr || gKeptInputMode.answered == nullptr) {
        return false;
    }
    const HANDLE thread = CreateThread(nullptr, 0, PutBackWhenRequested, nullptr, 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    CloseHandle(thread);
    return true;
}

// Marks the mode put back, so that no change can come after it, and has
// its thread put it back. Returns what is set once the console has taken
// it, or null when nothing was changed.
HANDLE RequestPutBack() {
    AcquireSRWLockExclusive(&gKeptInputMode.lock);
    gKeptInputMode.putBack = true;
    const bool changed = gKeptInputMode.input != nullptr;
    ReleaseSRWLockExclusive(&gKeptInputMode.lock);
    if (!changed) {
        return nullptr;
    }
    SetEvent(gKeptInputMode.requested);
    return gKeptInputMode.answered;
}

// The input of the console this process is attached to, whatever standard
// input is (NUL, a pipe): the selection that holds the writes belongs to
// the console that shows them. Null when there is none.
HANDLE OpenConsoleInput() {
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    return input == INVALID_HANDLE_VALUE ? nullptr : input;
}

// Turns QuickEdit off in the console input, keeping the user's mode, unless
// an end has put the mode back already. False when the input is left as it
// was, as it is when no thread could be had to put it back.
bool TurnOffQuickEdit(HANDLE input) {
    DWORD mode = 0;
    if (!GetConsoleMode(input, &mode) || (mode & ENABLE_QUICK_EDIT_MODE) == 0 || !StartPutBackThread()) {
        return false;
    }
    AcquireSRWLockExclusive(&gKeptInputMode.lock);
    const bool changed =
        !gKeptInputMode.putBack &&
        SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE)) != 0;
    if (changed) {
        gKeptInputMode.mode = mode;
        gKeptInputMode.input = input;
    }
    ReleaseSRWLockExclusive(&gKeptInputMode.lock);
    return changed;
}

// The flush runs on a thread of its own, started at start-up and waiting,
// so that a writer stuck on a full pipe cannot hold the process past the
// deadline, and so that the end needs no thread that could not be started
// by then. Every event that arrives waits for the one flush; the log is
// closed after it. The input mode is put back meanwhile on its own thread:
// a console that does not answer holds up neither.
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
    const HANDLE putBack = RequestPutBack();
    const std::array<HANDLE, 2> awaited = {gEndWatch.flushed, putBack};
    WaitForMultipleObjects(putBack != nullptr ? 2 : 1, awaited.data(), TRUE, EndDeadlineMilliseconds);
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

// The report on standard error as ReportOnStandardError describes it.
void WriteReport(HANDLE error, const char* text, std::size_t size) {
    // A report is one short line; a longer one goes out as it came. UTF-16
    // takes no more units than UTF-8 takes bytes, and no code page more
    // than three bytes a unit.
    constexpr std::size_t LongestConverted = 1024;
    std::array<wchar_t, LongestConverted> wide{};
    const int wideSize = size > wide.size() ? 0
                                            : MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(size), wide.data(),
                                                                  static_cast<int>(wide.size()));
    if (wideSize <= 0) {
        WriteAll(error, text, size, "WriteFile");
        return;
    }
    if (IsConsole(error)) {
        // The console shows the text itself, whatever its code page.
        DWORD written = 0;
        WriteConsoleW(error, wide.data(), static_cast<DWORD>(wideSize), &written, nullptr);
        return;
    }
    if (GetFileType(error) == FILE_TYPE_PIPE && IsTerminalPipe(error)) {
        // mintty, MSYS2's and Git Bash's terminal, shows UTF-8 unless set
        // otherwise; the console's code page is not what it shows.
        WriteAll(error, text, size, "WriteFile");
        return;
    }
    // Bytes for whoever reads them at this console: PowerShell decodes a
    // program's redirected output in the console's output code page, and
    // type and more show a file in it (as it was when the log was first
    // written: the console is not asked now). Without a console (a
    // scheduled task, a service) the ANSI code page, which Windows programs
    // read files in.
    const UINT consolePage = gReportCodePage;
    std::array<char, 3 * LongestConverted> bytes{};
    const int byteSize = WideCharToMultiByte(consolePage != 0 ? consolePage : GetACP(), 0, wide.data(), wideSize,
                                             bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr);
    if (byteSize > 0) {
        WriteAll(error, bytes.data(), static_cast<std::size_t>(byteSize), "WriteFile");
    } else {
        WriteAll(error, text, size, "WriteFile");
    }
}

// When the end that follows a failure report is due: the end's second,
// counted from the report's start. The report's wait for a console, the
// wait for a console event that may have caused the failure and the
// put-back of the input mode all end by then. 0 before any report.
std::atomic<ULONGLONG> gReportedEndDue = 0;

ULONGLONG ReportedEndDue() {
    ULONGLONG unset = 0;
    gReportedEndDue.compare_exchange_strong(unset, GetTickCount64() + EndDeadlineMilliseconds);
    return gReportedEndDue;
}

DWORD MillisecondsUntil(ULONGLONG due) {
    const ULONGLONG now = GetTickCount64();
    return now >= due ? 0 : static_cast<DWORD>(due - now);
}

// Ends with this status once the console has taken the input mode back or
// the end is due.
[[noreturn]] void EndBy(ULONGLONG due, HANDLE putBack, int status) {
    if (putBack != nullptr) {
        WaitForSingleObject(putBack, MillisecondsUntil(due));
    }
    std::_Exit(status);
}

// A report to a console is written on a thread of its own, started with
// the program, so that a console host stuck on its own output (its
// terminal not read) holds up neither the log, whose lock the failed
// writer holds, nor the end: the report waits for it only until the end
// is due, and is lost if it has not been taken by then. A file or a pipe
// is written at once, and waited on while its reader lags. One report at
// a time: while a console holds one, a later one is lost too.
struct ConsoleReport {
    HANDLE requested = nullptr;  // auto-reset: the text below is to be written
    HANDLE written = nullptr;    // manual-reset: the console has taken it
    std::atomic<bool> busy = false;
    HANDLE error = nullptr;
    std::array<char, 2 * sizeof(ErrorText)> text{};
    std::size_t size = 0;
};

ConsoleReport gConsoleReport;

DWORD WINAPI WriteConsoleReports(LPVOID) {
    while (WaitForSingleObject(gConsoleReport.requested, INFINITE) == WAIT_OBJECT_0) {
        WriteReport(gConsoleReport.error, gConsoleReport.text.data(), gConsoleReport.size);
        SetEvent(gConsoleReport.written);
        gConsoleReport.busy = false;
    }
    return 0;
}

void StartConsoleReportThread() {
    gConsoleReport.requested = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    gConsoleReport.written = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (gConsoleReport.requested == nullptr || gConsoleReport.written == nullptr) {
        return;
    }
    const HANDLE thread = CreateThread(nullptr, 0, WriteConsoleReports, nullptr, 0, nullptr);
    if (thread == nullptr) {
        CloseHandle(gConsoleReport.requested);
        gConsoleReport.requested = nullptr;
        return;
    }
    CloseHandle(thread);
}

// Hands the report to its thread and waits until it is written or the end
// is due. False when there is no such thread, and the caller writes it.
bool ReportOnItsOwnThread(HANDLE error, const char* text, std::size_t size, ULONGLONG due) {
    if (gConsoleReport.requested == nullptr) {
        return false;
    }
    if (gConsoleReport.busy.exchange(true)) {
        return true;  // the console has not taken the last one
    }
    ResetEvent(gConsoleReport.written);
    gConsoleReport.error = error;
    gConsoleReport.size = std::min(size, gConsoleReport.text.size());
    std::copy_n(text, gConsoleReport.size, gConsoleReport.text.begin());
    SetEvent(gConsoleReport.requested);
    WaitForSingleObject(gConsoleReport.written, MillisecondsUntil(due));
    return true;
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

void PrepareConnectedSocket(SOCKET connected) {
    const BOOL on = TRUE;
    setsockopt(connected, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&on), sizeof on);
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
        // Wine holds the sockets in its wineserver; out of its descriptors,
        // accept fails with STATUS_TOO_MANY_OPENED_FILES, which Wine's
        // Winsock (8 at least) has no error for and gives as this one. On a
        // socket that listens it means nothing else.
        case WSAEINVAL:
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
    gReportCodePage = GetConsoleOutputCP();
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
    // A terminal's pipe is watched as a console is.
    const bool terminalPipe = type == FILE_TYPE_PIPE && IsTerminalPipe(output);
    opened.characterDevice = type == FILE_TYPE_CHAR || terminalPipe;
    opened.terminal = IsConsole(output) || terminalPipe;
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
    const ULONGLONG due = ReportedEndDue();
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == INVALID_HANDLE_VALUE || error == nullptr) {
        return;
    }
    if (GetFileType(error) != FILE_TYPE_CHAR || !ReportOnItsOwnThread(error, text, size, due)) {
        WriteReport(error, text, size);
    }
}

ErrorText FormErrorText(int error) {
    std::array<wchar_t, 512> wide{};
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error),
                       0, wide.data(), static_cast<DWORD>(wide.size()), nullptr);
    std::size_t end = length;
    while (end != 0 && (wide[end - 1] == L'\r' || wide[end - 1] == L'\n' || wide[end - 1] == L' ')) {
        --end;
    }
    ErrorText formed;
    auto& text = formed.text;
    int size = end == 0 ? 0
                        : WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(end), text.data(),
                                              static_cast<int>(text.size() - 1), nullptr, nullptr);
    if (size <= 0) {
        constexpr std::string_view Unknown = "Windows error ";
        std::copy(Unknown.begin(), Unknown.end(), text.begin());
        size = static_cast<int>(
            std::to_chars(text.data() + Unknown.size(), text.data() + text.size() - 1, static_cast<DWORD>(error)).ptr -
            text.data());
    }
    text[static_cast<std::size_t>(size)] = '\0';
    return formed;
}

// Windows tells of a console event only once its handler runs, on a thread
// the system starts for it in every process of the console at once: Ctrl+C
// to `tcpsink | findstr x` may end findstr, and so fail the write it was
// taking, before the handler here has run. So the end waits for the event,
// while the input mode is put back, until the end is due: a second after
// the report began, the same second every end is given. A failed write
// that no event caused ends by then with status 1.
void EndAfterFailedWrite() {
    const ULONGLONG due = ReportedEndDue();
    const HANDLE putBack = RequestPutBack();
    if (gEndWatch.requested != nullptr &&
        WaitForSingleObject(gEndWatch.requested, MillisecondsUntil(due)) == WAIT_OBJECT_0) {
        for (;;) {
            Sleep(INFINITE);  // the event's handler ends the process
        }
    }
    EndBy(due, putBack, 1);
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
    gConsoleEventsHandled = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

void PrepareConsole() {
    // Standard error stays the handle the program was started with.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error != INVALID_HANDLE_VALUE && error != nullptr && GetFileType(error) == FILE_TYPE_CHAR) {
        StartConsoleReportThread();
    }
    // Without the handler, Ctrl+C and the other events would end the
    // process with no chance to put the mode back.
    if (!gConsoleEventsHandled) {
        return;
    }
    if (const HANDLE input = OpenConsoleInput(); input != nullptr && !TurnOffQuickEdit(input)) {
        CloseHandle(input);
    }
}

void EndNow(int status) { EndBy(GetTickCount64() + EndDeadlineMilliseconds, RequestPutBack(), status); }

}  // namespace platform
