// Module loading: dlopen, VwGetRtns, and one typed call per entry-table slot used.
// The table is filled once per load; instances made from it share nothing.
#include "pnghost/session/module.h"

#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace pnghost {

namespace {

using GetRtnsFn = void (*)(Routine*, uint16_t);
using AllocProcFn = FilterInstance* (*)();
using FreeProcFn = void (*)(FilterInstance*);
using LocalUpFn = void (*)(uint32_t, uint32_t*, FilterInstance*);
using SetSoRtnFn = void (*)(int16_t, Routine, FilterInstance*);
using SetUserFn = void (*)(uintptr_t, uintptr_t, FilterInstance*);
using StreamOpenFn = int16_t (*)(HostStream*, uint16_t, uint32_t, FileInfo*, FilterInstance*);
using StreamSectionFn = int32_t (*)(HostStream*, FilterInstance*);
using StreamReadFn = int32_t (*)(HostStream*, FilterInstance*);
using StreamCloseFn = void (*)(HostStream*, FilterInstance*);
using GetInfoFn = int32_t (*)(void*, uint16_t);
using GetDataFn = void (*)(void*, FilterInstance*);
using SetDataFn = void (*)(const void*, FilterInstance*);
using StreamTellFn = int32_t (*)(HostStream*, FilterInstance*);
using StreamSeekFn = int32_t (*)(HostStream*, FilterInstance*);

// The slots pnghost calls; a table missing any of them is refused at load.
constexpr int kRequiredSlots[] = {
    EntryStreamOpen, EntryStreamSection, EntryStreamRead, EntryGetInfo,  EntryLocalUp,
    EntryAllocProc,  EntryFreeProc,      EntrySetUser,    EntrySetSoRtn, EntryStreamClose};

// The folder of a file's path, with its trailing slash ("./" for a bare name).
std::string FolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

// The module of an executable in dir: beside it (a build tree), else where an installed tree
// keeps it; empty when neither is there.
std::string ModuleOf(const std::string& dir) {
    struct stat st;
    for (const std::string& path :
         {dir + "libpngfilter.so", dir + PNGHOST_MODULE_DIR "/libpngfilter.so"}) {
        if (stat(path.c_str(), &st) == 0) return path;
    }
    return "";
}

}  // namespace

std::string Module::DefaultPath() {
    // First the path exec was given, when it is absolute and names the executable itself, not
    // a symbolic link to it (no /proc lookup: a process's first costs 20-40 us); else where
    // /proc says the executable is.
    const char* execName = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    struct stat st;
    if (execName != nullptr && execName[0] == '/' && lstat(execName, &st) == 0 &&
        S_ISREG(st.st_mode)) {
        std::string path = ModuleOf(FolderOf(execName));
        if (!path.empty()) return path;
    }
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "libpngfilter.so";
    const std::string dir = FolderOf(std::string(buf, size_t(n)));
    std::string path = ModuleOf(dir);
    return path.empty() ? dir + "libpngfilter.so" : path;
}

std::unique_ptr<Module> Module::Load(const std::string& requested, std::string* error) {
    std::string path = requested.empty() ? DefaultPath() : requested;
    // dlopen searches the library path for a bare name; a path given here means that file.
    std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    // The host libraries by their paths, from the module's folder or else from where pnghost's
    // own module lives: the module's needed names then match them as loaded, and the loader
    // searches no folder for them (each search tries a dozen hardware-capability subfolders
    // first). Where neither has them, the module's own search finds them. They stay for the
    // process's life, as libraries it named would: option sets live in them.
    std::string folders[2] = {FolderOf(openPath)};
    if (!requested.empty()) folders[1] = FolderOf(DefaultPath());
    for (const char* library : {"libhostutil.so", "libhostfmt.so"}) {
        for (const std::string& dir : folders) {
            if (!dir.empty() &&
                dlopen((dir + library).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
                break;
            }
        }
    }
    void* handle = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = "cannot load the module " + path + ": " + (why ? why : "unknown error") +
                 " (give its path with --module PATH)";
        return nullptr;
    }
    auto getRtns = reinterpret_cast<GetRtnsFn>(dlsym(handle, "VwGetRtns"));
    if (getRtns == nullptr) {
        *error = "the module " + path + " has no VwGetRtns export";
        dlclose(handle);
        return nullptr;
    }
    std::unique_ptr<Module> module(new Module());
    module->path_ = path;
    // Looked up from the module's handle: in the module, then in the libraries it was bound to.
    module->optionSetCreate =
        reinterpret_cast<OptionSetCreateFn>(dlsym(handle, "UTOptionSetCreate"));
    module->optionSetPut = reinterpret_cast<OptionSetPutFn>(dlsym(handle, "UTOptionSetPut"));
    module->optionSetDestroy =
        reinterpret_cast<OptionSetDestroyFn>(dlsym(handle, "UTOptionSetDestroy"));
    module->setMaxXmpPacketBytes =
        reinterpret_cast<SetMaxPacketBytesFn>(dlsym(handle, "XMPSSetMaxPacketBytes"));
    getRtns(module->table_, kEntryTableVersion);
    for (int slot : kRequiredSlots) {
        if (module->table_[slot] == nullptr) {
            *error =
                "the module " + path + " left entry-table slot " + std::to_string(slot) + " empty";
            dlclose(handle);
            return nullptr;
        }
    }
    return module;
}

FilterInstance* Module::AllocProc() const { return Entry<AllocProcFn>(EntryAllocProc)(); }

void Module::FreeProc(FilterInstance* instance) const {
    Entry<FreeProcFn>(EntryFreeProc)(instance);
}

void Module::LocalUp(uint32_t value, uint32_t* out, FilterInstance* instance) const {
    Entry<LocalUpFn>(EntryLocalUp)(value, out, instance);
}

void Module::SetSoRtn(int16_t routineId, Routine routine, FilterInstance* instance) const {
    Entry<SetSoRtnFn>(EntrySetSoRtn)(routineId, routine, instance);
}

void Module::SetUser(uintptr_t user1, uintptr_t user2, FilterInstance* instance) const {
    Entry<SetUserFn>(EntrySetUser)(user1, user2, instance);
}

int16_t Module::StreamOpen(HostStream* stream, uint16_t fileId, FileInfo* fileInfo,
                           FilterInstance* instance) const {
    return Entry<StreamOpenFn>(EntryStreamOpen)(stream, fileId, 0, fileInfo, instance);
}

int32_t Module::StreamSection(HostStream* stream, FilterInstance* instance) const {
    return Entry<StreamSectionFn>(EntryStreamSection)(stream, instance);
}

int32_t Module::StreamRead(HostStream* stream, FilterInstance* instance) const {
    return Entry<StreamReadFn>(EntryStreamRead)(stream, instance);
}

void Module::StreamClose(HostStream* stream, FilterInstance* instance) const {
    Entry<StreamCloseFn>(EntryStreamClose)(stream, instance);
}

bool Module::CanRestore() const {
    return table_[EntryGetData] && table_[EntrySetData] && table_[EntryStreamTell] &&
           table_[EntryStreamSeek];
}

void Module::GetData(void* out, FilterInstance* instance) const {
    if (table_[EntryGetData]) Entry<GetDataFn>(EntryGetData)(out, instance);
}

void Module::SetData(const void* in, FilterInstance* instance) const {
    if (table_[EntrySetData]) Entry<SetDataFn>(EntrySetData)(in, instance);
}

int32_t Module::StreamTell(HostStream* stream, FilterInstance* instance) const {
    return table_[EntryStreamTell] ? Entry<StreamTellFn>(EntryStreamTell)(stream, instance) : 1;
}

int32_t Module::StreamSeek(HostStream* stream, FilterInstance* instance) const {
    return table_[EntryStreamSeek] ? Entry<StreamSeekFn>(EntryStreamSeek)(stream, instance) : 0;
}

int32_t Module::GetInfo(void* out, uint16_t item) const {
    return Entry<GetInfoFn>(EntryGetInfo)(out, item);
}

}  // namespace pnghost
