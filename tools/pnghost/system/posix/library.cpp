// Shared libraries on POSIX: dlopen, dlsym. The Windows counterpart is win32/library.cpp.
#include "pnghost/system/library.h"

#include <dlfcn.h>

namespace pnghost::sys {

const char* const kModuleFile = "libpngfilter.so";
const char* const kHostUtilFile = "libhostutil.so";
const char* const kHostFmtFile = "libhostfmt.so";
const char* const kExecutableSuffix = "";

void* OpenLibrary(const std::string& path, bool keep, std::string* error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (keep ? RTLD_NODELETE : 0));
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = why ? why : "unknown error";
    }
    return handle;
}

void CloseLibrary(void* library) { dlclose(library); }

// From a dlopen handle dlsym searches the library, then those it was bound to.
void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace pnghost::sys
