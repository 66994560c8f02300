// The process-wide calls on POSIX: signals, affinity and the cgroup quota, /proc, exec.
// The Windows counterpart is win32/process.cpp.
#include "pnghost/system/process.h"

#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace pnghost::sys {

namespace {

void (*gCleanup)() = nullptr;

void CleanUpAndExit(int sig) {
    gCleanup();
    _exit(128 + sig);
}

}  // namespace

uint64_t ProcessId() { return uint64_t(getpid()); }

bool ProcessGone(uint64_t pid) {
    return pid <= uint64_t(INT_MAX) && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

uint64_t RandomSeed() {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != ssize_t(sizeof seed)) {
        seed = uint64_t(getpid()) << 32 ^ reinterpret_cast<uintptr_t>(&seed);
    }
    return seed;
}

void OnInterrupt(void (*cleanup)()) {
    static std::once_flag once;
    std::call_once(once, [cleanup] {
        gCleanup = cleanup;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            struct sigaction act {};
            act.sa_handler = CleanUpAndExit;
            sigemptyset(&act.sa_mask);
            sigaction(sig, &act, nullptr);
        }
    });
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

unsigned UsableCpus() {
    unsigned cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = unsigned(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    // "max 100000" has no quota; "150000 100000" allows 1.5 CPUs' time: 2 threads.
    if (FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
        char quota[32] = {};
        unsigned long long period = 0;
        if (std::fscanf(f, "%31s %llu", quota, &period) == 2 && std::strcmp(quota, "max") != 0 &&
            period > 0) {
            unsigned long long q = std::strtoull(quota, nullptr, 10);
            unsigned long long allowed = (q + period - 1) / period;
            if (allowed > 0 && allowed < cpus) cpus = unsigned(allowed);
        }
        std::fclose(f);
    }
    return cpus ? cpus : 1;
}

std::string ExecutablePath() {
    // The path exec was given, when it is absolute and names the executable itself, not a
    // symbolic link to it (no /proc lookup: a process's first costs 20-40 us); else where
    // /proc says the executable is.
    const char* execName = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    struct stat st;
    if (execName != nullptr && execName[0] == '/' && lstat(execName, &st) == 0 &&
        S_ISREG(st.st_mode)) {
        return execName;
    }
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

int RunProgram(const std::string& path, char** argv) {
    execv(path.c_str(), argv);
    return -1;
}

}  // namespace pnghost::sys
