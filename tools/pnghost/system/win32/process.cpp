// The process-wide calls on Windows: the console's control handler, the affinity mask, the
// executable's path. The POSIX counterpart is posix/process.cpp.
#define _CRT_RAND_S
#define WIN32_LEAN_AND_MEAN
#include "pnghost/system/process.h"

#include <process.h>
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace pnghost::sys {

namespace {

void (*gCleanup)() = nullptr;

// Runs on a thread of its own while the others go on: the temporaries are removed (they are
// open for deletion), then the process ends at once, as _exit does.
BOOL WINAPI CleanUpAndExit(DWORD event) {
    int sig;
    switch (event) {
        case CTRL_C_EVENT:
            sig = 2;
            break;  // SIGINT
        case CTRL_CLOSE_EVENT:
            sig = 1;
            break;  // SIGHUP
        case CTRL_BREAK_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            sig = 15;
            break;  // SIGTERM
        default:
            return FALSE;
    }
    gCleanup();
    TerminateProcess(GetCurrentProcess(), UINT(128 + sig));
    return TRUE;
}

}  // namespace

uint64_t ProcessId() { return GetCurrentProcessId(); }

bool ProcessGone(uint64_t pid) {
    if (pid > 0xFFFFFFFFull) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD(pid));
    if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

uint64_t RandomSeed() {
    unsigned int low = 0, high = 0;
    if (rand_s(&low) == 0 && rand_s(&high) == 0) return uint64_t(high) << 32 | low;
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return uint64_t(GetCurrentProcessId()) << 32 ^ uint64_t(now.QuadPart);
}

void OnInterrupt(void (*cleanup)()) {
    static std::once_flag once;
    std::call_once(once, [cleanup] {
        gCleanup = cleanup;
        // A process started with Ctrl-C ignored is not sent it: that stays as it was.
        SetConsoleCtrlHandler(CleanUpAndExit, TRUE);
    });
}

void IgnoreBrokenPipe() {}  // a write to a closed pipe fails; nothing is raised

unsigned UsableCpus() {
    DWORD_PTR process = 0, system = 0;
    unsigned cpus = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        for (; process != 0; process &= process - 1) ++cpus;
    }
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    return cpus ? cpus : 1;
}

std::string ExecutablePath() {
    char path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

int RunProgram(const std::string& path, char** argv) {
    return int(_spawnv(_P_WAIT, path.c_str(), argv));
}

}  // namespace pnghost::sys
