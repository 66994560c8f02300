// The process-wide calls pnghost makes: its id, whether another run lives, interrupts, CPUs.
// posix/process.cpp and win32/process.cpp implement them; nothing here touches files.
#pragma once

#include <cstdint>
#include <string>

namespace pnghost::sys {

uint64_t ProcessId();
// Whether no process with this id runs any more (false when it cannot be told).
bool ProcessGone(uint64_t pid);
// 64 bits for names that must differ between runs: random where the system gives them.
uint64_t RandomSeed();

// On an interrupt (SIGINT, SIGTERM, SIGHUP; on Windows the console's Ctrl-C, Ctrl-Break and
// close events) cleanup runs, then the process ends with 128 + the signal's number (Ctrl-C
// as SIGINT, Ctrl-Break and close as SIGTERM and SIGHUP). cleanup may only call what an
// interrupt handler can (RemoveFile). Installed once; an interrupt ignored at start stays so.
void OnInterrupt(void (*cleanup)());
// A reader that goes away makes a write fail rather than end the process.
void IgnoreBrokenPipe();

// The CPUs this process may run on (its affinity and its CPU quota), at least 1.
unsigned UsableCpus();

// The path of the running executable; empty when it cannot be told.
std::string ExecutablePath();
// The program at path with argv, in this process's place (POSIX) or as a child waited for
// (Windows): -1 with errno set when it cannot be run, else (Windows) its exit status.
int RunProgram(const std::string& path, char** argv);

}  // namespace pnghost::sys
