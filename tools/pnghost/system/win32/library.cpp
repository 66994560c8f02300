// Shared libraries on Windows: LoadLibraryEx, GetProcAddress. The POSIX counterpart is
// posix/library.cpp.
#define WIN32_LEAN_AND_MEAN
#include "pnghost/system/library.h"

#include <windows.h>

#include <cstring>

namespace pnghost::sys {

const char* const kModuleFile = "pngfilter.dll";
const char* const kHostUtilFile = "hostutil.dll";
const char* const kHostFmtFile = "hostfmt.dll";
const char* const kExecutableSuffix = ".exe";

namespace {

// The system's words for an error, without the line end it appends.
std::string SystemMessage(DWORD code) {
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
    return n > 0 ? std::string(text, n) : "error " + std::to_string(code);
}

}  // namespace

void* OpenLibrary(const std::string& path, bool /*keep: nothing is freed unless asked*/,
                  std::string* error) {
    // An absolute path with the altered search order: the DLLs it imports (the host libraries)
    // are looked for in its own folder first.
    char full[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    const char* name = n > 0 && n < sizeof full ? full : path.c_str();
    // No "cannot find the module" dialog box: a failure is one line on stderr.
    UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE handle = LoadLibraryExA(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    DWORD code = GetLastError();
    SetErrorMode(mode);
    if (handle == nullptr) *error = SystemMessage(code);
    return reinterpret_cast<void*>(handle);
}

void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

// A DLL's exports only: what it imports is looked up in the DLL that exports it.
void* FindSymbol(void* library, const char* name) {
    FARPROC proc = GetProcAddress(static_cast<HMODULE>(library), name);
    void* address = nullptr;
    static_assert(sizeof proc == sizeof address);
    std::memcpy(&address, &proc, sizeof address);
    return address;
}

}  // namespace pnghost::sys
