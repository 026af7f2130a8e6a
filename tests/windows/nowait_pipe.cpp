// Starts a program with standard output on a small anonymous pipe whose
// write end is set to PIPE_NOWAIT, as a parent may hand one over: a write it
// has no room for then succeeds with nothing written, or with less. The pipe
// is not read until a byte (or the end) arrives on standard input; from then
// on whatever comes through it is copied to standard output until the
// program ends.
//   nowait_pipe PROGRAM.exe       standard input and error are passed on
// Exit status: the program's, or 1 when it could not be run. The program is
// ended with this one, however this one ends (a job that kills on close).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr DWORD PipeBytes = 4096;
constexpr DWORD EndDeadlineMilliseconds = 60000;
constexpr DWORD PollRestMilliseconds = 5;

void Complain(const char* call) { std::fprintf(stderr, "nowait_pipe: %s: error %lu\n", call, GetLastError()); }

bool MakeNoWaitPipe(HANDLE& readEnd, HANDLE& writeEnd) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&readEnd, &writeEnd, &inherited, PipeBytes)) {
        Complain("CreatePipe");
        return false;
    }
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (!SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0) ||
        !SetNamedPipeHandleState(writeEnd, &mode, nullptr, nullptr)) {
        Complain("SetNamedPipeHandleState");
        return false;
    }
    return true;
}

// A job whose last handle, this process's, takes its processes with it.
HANDLE MakeJobThatEndsWithThisProcess() {
    const HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        Complain("SetInformationJobObject");
        return nullptr;
    }
    return job;
}

bool StartWithStdout(const char* program, HANDLE output, HANDLE job, PROCESS_INFORMATION& started) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string commandLine = std::string("\"") + program + "\"";
    if (!CreateProcessA(program, commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &started)) {
        Complain("CreateProcess");
        return false;
    }
    if (!AssignProcessToJobObject(job, started.hProcess)) {
        Complain("AssignProcessToJobObject");
        TerminateProcess(started.hProcess, 1);
        return false;
    }
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    return true;
}

bool CopyAll(const char* bytes, DWORD size) {
    const HANDLE to = GetStdHandle(STD_OUTPUT_HANDLE);
    for (DWORD done = 0, put = 0; done < size; done += put) {
        if (!WriteFile(to, bytes + done, size - done, &put, nullptr) || put == 0) {
            Complain("WriteFile");
            return false;
        }
    }
    return true;
}

// Copies until every writer of the pipe has closed it, taking only what the
// pipe holds and resting in between, as a reader that polls does. No read
// is left waiting in the pipe: one would take a write the pipe itself has
// no room for, and hide a writer that offers more than that room.
void CopyToStdout(HANDLE from) {
    char chunk[PipeBytes];
    for (;;) {
        DWORD held = 0;
        if (!PeekNamedPipe(from, nullptr, 0, nullptr, &held, nullptr)) {
            return;  // ERROR_BROKEN_PIPE: the program has ended
        }
        if (held == 0) {
            Sleep(PollRestMilliseconds);
            continue;
        }
        DWORD got = 0;
        if (!ReadFile(from, chunk, held < sizeof chunk ? held : sizeof chunk, &got, nullptr) || !CopyAll(chunk, got)) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: nowait_pipe PROGRAM.exe\n", stderr);
        return 2;
    }
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    PROCESS_INFORMATION started{};
    const HANDLE job = MakeJobThatEndsWithThisProcess();
    if (job == nullptr || !MakeNoWaitPipe(readEnd, writeEnd) || !StartWithStdout(argv[1], writeEnd, job, started)) {
        return 1;
    }
    CloseHandle(writeEnd);
    char go = 0;
    DWORD got = 0;
    (void)ReadFile(GetStdHandle(STD_INPUT_HANDLE), &go, 1, &got, nullptr);
    CopyToStdout(readEnd);
    DWORD status = 1;
    if (WaitForSingleObject(started.hProcess, EndDeadlineMilliseconds) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(started.hProcess, &status)) {
        Complain("WaitForSingleObject");
        return 1;
    }
    return static_cast<int>(status);
}
