// Loading shared libraries and looking names up in them: dlopen on POSIX, LoadLibrary on
// Windows (posix/library.cpp, win32/library.cpp). What to load is session/module.cpp's.
#pragma once

#include <string>

namespace pnghost::sys {

// The module's and the host libraries' file names on this platform.
extern const char* const kModuleFile;    // libpngfilter.so, pngfilter.dll
extern const char* const kHostUtilFile;  // libhostutil.so, hostutil.dll
extern const char* const kHostFmtFile;   // libhostfmt.so, hostfmt.dll
// What an executable's name ends with ("", ".exe").
extern const char* const kExecutableSuffix;

// The library at path (a path, never searched for), its own needs resolved now; null with
// *error (the loader's words) on failure. keep: never unloaded, CloseLibrary or not.
void* OpenLibrary(const std::string& path, bool keep, std::string* error);
void CloseLibrary(void* library);
// A name in library; with dlopen also in the libraries it was bound to. Null when absent.
void* FindSymbol(void* library, const char* name);

}  // namespace pnghost::sys
