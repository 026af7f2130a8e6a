// Delivers a console control event to every running process of one image
// name, the way the system delivers one: a new thread in that process,
// started at kernel32's CtrlRoutine with the event as its argument. Keys
// and GenerateConsoleCtrlEvent give only Ctrl+C and Ctrl+Break; this gives
// close, logoff and shutdown too.
//   console_event EVENT IMAGE    EVENT: 0 Ctrl+C, 1 Ctrl+Break, 2 close,
//                                5 logoff, 6 shutdown; IMAGE: tcpsink.exe
// Exit status 0 once every such process has run the event's handlers (or
// ended), 1 when none was found or the event could not be delivered. On
// success it first writes "delivered" on standard output, which says so
// even where Wine loses this program's own exit status.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD HandlerDeadlineMilliseconds = 20000;

// Kernel32 lies at the same address in every process, so the routine's
// address here is its address there too.
LPTHREAD_START_ROUTINE CtrlRoutine() {
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    return kernel32 == nullptr ? nullptr
                               : reinterpret_cast<LPTHREAD_START_ROUTINE>(
                                     reinterpret_cast<void*>(GetProcAddress(kernel32, "CtrlRoutine")));
}

bool Deliver(DWORD processId, DWORD event, LPTHREAD_START_ROUTINE routine) {
    const HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                           PROCESS_VM_WRITE | PROCESS_VM_READ | SYNCHRONIZE,
                                       FALSE, processId);
    if (process == nullptr) {
        std::fprintf(stderr, "console_event: OpenProcess: error %lu\n", GetLastError());
        return false;
    }
    const HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                             reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(event)), 0, nullptr);
    if (thread == nullptr) {
        std::fprintf(stderr, "console_event: CreateRemoteThread: error %lu\n", GetLastError());
        CloseHandle(process);
        return false;
    }
    const HANDLE either[] = {thread, process};
    WaitForMultipleObjects(2, either, FALSE, HandlerDeadlineMilliseconds);
    CloseHandle(thread);
    CloseHandle(process);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: console_event EVENT IMAGE\n", stderr);
        return 2;
    }
    const auto event = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const LPTHREAD_START_ROUTINE routine = CtrlRoutine();
    if (routine == nullptr) {
        std::fputs("console_event: kernel32 has no CtrlRoutine\n", stderr);
        return 1;
    }
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "console_event: CreateToolhelp32Snapshot: error %lu\n", GetLastError());
        return 1;
    }
    int delivered = 0;
    bool failed = false;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (_stricmp(entry.szExeFile, argv[2]) == 0) {
            if (Deliver(entry.th32ProcessID, event, routine)) {
                ++delivered;
            } else {
                failed = true;
            }
        }
    }
    CloseHandle(snapshot);
    if (delivered == 0 && !failed) {
        std::fprintf(stderr, "console_event: no process %s\n", argv[2]);
    }
    if (delivered == 0 || failed) {
        return 1;
    }
    std::puts("delivered");
    std::fflush(stdout);
    return 0;
}
