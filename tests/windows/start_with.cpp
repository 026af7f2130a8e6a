// Starts a program with a standard handle that a Linux parent cannot hand
// a Windows program under Wine, and reports on its own standard error what
// became of the console.
//   start_with [OPTION...] PROGRAM
//   --stdout=console-write-only  CONOUT$ opened for writing only
//   --stdout=console-read-only   CONOUT$ opened for reading only: writes fail
//   --stdout=pipe-without-reader an anonymous pipe whose read end is closed
//   --stdout=pipe:NAME           the client end of a new pipe \\.\pipe\NAME;
//                                what arrives is copied to this program's
//                                standard output as it comes
//   --stdout=file:PATH           a new file PATH
//   --stderr=console             CONOUT$
//   --stderr=pipe:NAME           the client end of a new pipe \\.\pipe\NAME;
//                                what arrives is copied to this program's
//                                standard error as it comes
//   --stdin-mode=HEX             CONIN$, its input mode set to HEX first
//   --stdin=nul|pipe             standard input the NUL device, or a pipe
//                                nobody writes to, instead of CONIN$
//                                (whose mode --stdin-mode still sets)
//   --console-page=N             the console's output code page set to N
//                                first, as chcp N does
//   --flood-console              once PROGRAM has changed the input mode,
//                                writes to the console without end from a
//                                thread of its own; a console host whose
//                                terminal is not read is then stuck on its
//                                own output, answering no other request
// Handles not named are this program's own. Reports, one a line:
// "before: HEX" (the input mode set), "mode: HEX" for each other mode seen
// while PROGRAM runs, "exit: N" once it has ended, then "after: HEX". With
// --flood-console, "flooding" once the flood starts; the mode is then
// watched no more, and "after:" comes only once the console answers again.
// PROGRAM runs in a job that ends it when this program ends, and is ended
// after two minutes; the exit status is PROGRAM's, 2 for a usage error, 3
// when something here failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr DWORD LongestRunMilliseconds = 120000;
constexpr DWORD PollMilliseconds = 10;
constexpr DWORD RelayDrainMilliseconds = 10000;
constexpr std::size_t FloodLine = 80;

struct Options {
    std::string stdoutKind;
    std::string stderrKind;
    std::string stdinKind;
    bool setInputMode = false;
    DWORD inputMode = 0;
    UINT outputPage = 0;  // 0: as it is
    bool floodConsole = false;
    std::string program;
};

[[noreturn]] void Fail(const char* call) {
    std::fprintf(stderr, "start_with: %s: error %lu\n", call, GetLastError());
    std::exit(3);
}

bool StartsWith(const char* text, const char* prefix, const char** rest) {
    const std::size_t length = std::strlen(prefix);
    if (std::strncmp(text, prefix, length) != 0) {
        return false;
    }
    *rest = text + length;
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        if (StartsWith(argv[i], "--stdout=", &value)) {
            options.stdoutKind = value;
        } else if (StartsWith(argv[i], "--stderr=", &value)) {
            options.stderrKind = value;
        } else if (StartsWith(argv[i], "--stdin=", &value)) {
            options.stdinKind = value;
        } else if (StartsWith(argv[i], "--stdin-mode=", &value)) {
            options.setInputMode = true;
            options.inputMode = static_cast<DWORD>(std::strtoul(value, nullptr, 16));
        } else if (StartsWith(argv[i], "--console-page=", &value)) {
            options.outputPage = static_cast<UINT>(std::strtoul(value, nullptr, 10));
        } else if (std::strcmp(argv[i], "--flood-console") == 0) {
            options.floodConsole = true;
        } else if (i == argc - 1 && argv[i][0] != '-') {
            options.program = argv[i];
        } else {
            return false;
        }
    }
    // The flood starts on a change of the mode, which only a set mode shows.
    return !options.program.empty() && (!options.floodConsole || options.setInputMode);
}

HANDLE OpenConsole(const char* name, DWORD access) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE handle =
        CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Fail(name);
    }
    return handle;
}

struct PipeEnds {
    HANDLE server = INVALID_HANDLE_VALUE;  // read here
    HANDLE client = INVALID_HANDLE_VALUE;  // the program's standard output
};

PipeEnds MakeNamedPipe(const char* name) {
    const std::string path = std::string("\\\\.\\pipe\\") + name;
    PipeEnds ends;
    ends.server = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   1, 0, 1 << 16, 0, nullptr);
    if (ends.server == INVALID_HANDLE_VALUE) {
        Fail("CreateNamedPipeA");
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    ends.client = CreateFileA(path.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr);
    if (ends.client == INVALID_HANDLE_VALUE) {
        Fail("CreateFileA pipe");
    }
    return ends;
}

HANDLE NewFile(const char* path) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Fail("CreateFileA file");
    }
    return file;
}

HANDLE PipeWithoutReader() {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) {
        Fail("CreatePipe");
    }
    CloseHandle(read);
    return write;
}

// A pipe's server end and where what arrives on it goes.
struct RelayEnds {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE output = INVALID_HANDLE_VALUE;
};

// Copies what arrives on the pipe to its output until every writer has
// closed its end.
DWORD WINAPI Relay(LPVOID argument) {
    const RelayEnds ends = *static_cast<RelayEnds*>(argument);
    const HANDLE output = ends.output;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(ends.pipe, buffer, sizeof buffer, &got, nullptr) && got != 0) {
        DWORD written = 0;
        for (DWORD at = 0; at < got; at += written) {
            if (!WriteFile(output, buffer + at, got - at, &written, nullptr) || written == 0) {
                return 1;
            }
        }
    }
    return 0;
}

// Writes whole lines to the console until the process ends; once the
// console host can pass no more to its terminal, the write waits there.
DWORD WINAPI Flood(LPVOID) {
    const HANDLE console = OpenConsole("CONOUT$", GENERIC_WRITE);
    char line[FloodLine];
    std::memset(line, 'f', sizeof line);
    line[sizeof line - 2] = '\r';
    line[sizeof line - 1] = '\n';
    DWORD written = 0;
    while (WriteFile(console, line, sizeof line, &written, nullptr)) {
    }
    return 1;
}

HANDLE StandardInputOfKind(const std::string& kind) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (kind == "nul") {
        const HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                       OPEN_EXISTING, 0, nullptr);
        if (nul == INVALID_HANDLE_VALUE) {
            Fail("CreateFileA NUL");
        }
        return nul;
    }
    HANDLE read = nullptr;
    HANDLE write = nullptr;  // kept open and never written: the program's reads wait
    if (!CreatePipe(&read, &write, &inheritable, 0) || !SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0)) {
        Fail("CreatePipe");
    }
    return read;
}

DWORD InputMode(HANDLE input) {
    DWORD mode = 0;
    if (!GetConsoleMode(input, &mode)) {
        Fail("GetConsoleMode");
    }
    return mode;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(
            "usage: start_with [--stdout=KIND] [--stderr=KIND] [--stdin-mode=HEX] [--stdin=KIND] [--console-page=N] "
            "[--flood-console] PROGRAM\n",
            stderr);
        return 2;
    }
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    PipeEnds pipe;
    PipeEnds errorPipe;
    const char* pipeName = nullptr;
    const char* path = nullptr;
    if (options.stdoutKind == "console-write-only") {
        start.hStdOutput = OpenConsole("CONOUT$", GENERIC_WRITE);
    } else if (options.stdoutKind == "console-read-only") {
        start.hStdOutput = OpenConsole("CONOUT$", GENERIC_READ);
    } else if (options.stdoutKind == "pipe-without-reader") {
        start.hStdOutput = PipeWithoutReader();
    } else if (StartsWith(options.stdoutKind.c_str(), "pipe:", &pipeName)) {
        pipe = MakeNamedPipe(pipeName);
        start.hStdOutput = pipe.client;
    } else if (StartsWith(options.stdoutKind.c_str(), "file:", &path)) {
        start.hStdOutput = NewFile(path);
    } else if (!options.stdoutKind.empty()) {
        std::fprintf(stderr, "start_with: no such standard output: %s\n", options.stdoutKind.c_str());
        return 2;
    }
    if (options.stderrKind == "console") {
        start.hStdError = OpenConsole("CONOUT$", GENERIC_READ | GENERIC_WRITE);
    } else if (StartsWith(options.stderrKind.c_str(), "pipe:", &pipeName)) {
        errorPipe = MakeNamedPipe(pipeName);
        start.hStdError = errorPipe.client;
    } else if (!options.stderrKind.empty()) {
        std::fprintf(stderr, "start_with: no such standard error: %s\n", options.stderrKind.c_str());
        return 2;
    }
    if (!options.stdinKind.empty() && options.stdinKind != "nul" && options.stdinKind != "pipe") {
        std::fprintf(stderr, "start_with: no such standard input: %s\n", options.stdinKind.c_str());
        return 2;
    }
    HANDLE input = INVALID_HANDLE_VALUE;
    if (options.setInputMode) {
        input = OpenConsole("CONIN$", GENERIC_READ | GENERIC_WRITE);
        if (!SetConsoleMode(input, options.inputMode)) {
            Fail("SetConsoleMode");
        }
        start.hStdInput = input;
        std::fprintf(stderr, "before: %lx\n", InputMode(input));
    }
    if (!options.stdinKind.empty()) {
        start.hStdInput = StandardInputOfKind(options.stdinKind);
    }

    if (options.outputPage != 0 && !SetConsoleOutputCP(options.outputPage)) {
        Fail("SetConsoleOutputCP");
    }

    const HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        Fail("CreateJobObjectA");
    }
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(nullptr, options.program.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &start, &started)) {
        Fail("CreateProcessA");
    }
    if (!AssignProcessToJobObject(job, started.hProcess)) {
        TerminateProcess(started.hProcess, 3);
        Fail("AssignProcessToJobObject");
    }
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);

    // The program's ends are the only writers left.
    RelayEnds outputRelay{pipe.server, GetStdHandle(STD_OUTPUT_HANDLE)};
    RelayEnds errorRelay{errorPipe.server, GetStdHandle(STD_ERROR_HANDLE)};
    HANDLE relays[2] = {};
    DWORD relayCount = 0;
    for (const auto& [ends, relay] : {std::pair{&pipe, &outputRelay}, std::pair{&errorPipe, &errorRelay}}) {
        if (ends->server == INVALID_HANDLE_VALUE) {
            continue;
        }
        CloseHandle(ends->client);
        relays[relayCount] = CreateThread(nullptr, 0, Relay, relay, 0, nullptr);
        if (relays[relayCount++] == nullptr) {
            Fail("CreateThread");
        }
    }

    DWORD seen = options.setInputMode ? InputMode(input) : 0;
    DWORD waited = 0;
    bool flooding = false;
    while (WaitForSingleObject(started.hProcess, PollMilliseconds) == WAIT_TIMEOUT) {
        // A flooded console answers no request, so its mode is asked no more.
        if (options.setInputMode && !flooding && InputMode(input) != seen) {
            seen = InputMode(input);
            std::fprintf(stderr, "mode: %lx\n", seen);
            if (options.floodConsole) {
                const HANDLE flood = CreateThread(nullptr, 0, Flood, nullptr, 0, nullptr);
                if (flood == nullptr) {
                    TerminateProcess(started.hProcess, 3);
                    Fail("CreateThread");
                }
                CloseHandle(flood);
                flooding = true;
                std::fprintf(stderr, "flooding\n");
            }
        }
        waited += PollMilliseconds;
        if (waited >= LongestRunMilliseconds) {
            TerminateProcess(started.hProcess, 3);
        }
    }
    DWORD status = 3;
    GetExitCodeProcess(started.hProcess, &status);
    if (relayCount != 0) {
        WaitForMultipleObjects(relayCount, relays, TRUE, RelayDrainMilliseconds);
    }
    std::fprintf(stderr, "exit: %lx\n", status);
    if (options.setInputMode) {
        std::fprintf(stderr, "after: %lx\n", InputMode(input));
    }
    return static_cast<int>(status);
}
