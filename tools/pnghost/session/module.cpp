// Module loading: the module and its host libraries (system/library.h), VwGetRtns, and one typed
// call per entry-table slot used. The table is filled once per load; instances made from it share
// nothing.
#include "pnghost/session/module.h"

#include "pnghost/system/files.h"
#include "pnghost/system/library.h"
#include "pnghost/system/process.h"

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
    size_t slash = file.find_last_of(sys::kPathSeparators);
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

// The module of an executable in dir: beside it (a build tree), else where an installed tree
// keeps it; empty when neither is there.
std::string ModuleOf(const std::string& dir) {
    sys::FileStatus st;
    for (const std::string& path :
         {dir + sys::kModuleFile, dir + PNGHOST_MODULE_DIR "/" + sys::kModuleFile}) {
        if (sys::Stat(path, &st)) return path;
    }
    return "";
}

}  // namespace

std::string Module::DefaultPath() {
    const std::string self = sys::ExecutablePath();
    if (self.empty()) return sys::kModuleFile;
    const std::string dir = FolderOf(self);
    std::string path = ModuleOf(dir);
    return path.empty() ? dir + sys::kModuleFile : path;
}

std::unique_ptr<Module> Module::Load(const std::string& requested, std::string* error) {
    std::string path = requested.empty() ? DefaultPath() : requested;
    // A loader searches its library path for a bare name; a path given here means that file.
    std::string openPath =
        path.find_first_of(sys::kPathSeparators) == std::string::npos ? "./" + path : path;
    // The host libraries by their paths, from the module's folder or else from where pnghost's
    // own module lives: the module's needed names then match them as loaded, and the loader
    // searches no folder for them (each search tries a dozen hardware-capability subfolders
    // first). Where neither has them, the module's own search finds them. They stay for the
    // process's life, as libraries it named would: option sets live in them.
    std::string folders[2] = {FolderOf(openPath)};
    if (!requested.empty()) folders[1] = FolderOf(DefaultPath());
    void* hostLibraries[2] = {};
    const char* hostFiles[2] = {sys::kHostUtilFile, sys::kHostFmtFile};
    for (int i = 0; i < 2; ++i) {
        for (const std::string& dir : folders) {
            std::string ignored;
            if (!dir.empty())
                hostLibraries[i] = sys::OpenLibrary(dir + hostFiles[i], true, &ignored);
            if (hostLibraries[i] != nullptr) break;
        }
    }
    std::string why;
    void* handle = sys::OpenLibrary(openPath, false, &why);
    if (handle == nullptr) {
        *error =
            "cannot load the module " + path + ": " + why + " (give its path with --module PATH)";
        return nullptr;
    }
    auto getRtns = reinterpret_cast<GetRtnsFn>(sys::FindSymbol(handle, "VwGetRtns"));
    if (getRtns == nullptr) {
        *error = "the module " + path + " has no VwGetRtns export";
        sys::CloseLibrary(handle);
        return nullptr;
    }
    std::unique_ptr<Module> module(new Module());
    module->path_ = path;
    // Looked up from the module's handle (in the module, then in the libraries it was bound to,
    // where the loader searches those), else in the host libraries loaded above, which are the
    // ones the module was bound to.
    auto lookUp = [&](const char* name, void* library) {
        void* address = sys::FindSymbol(handle, name);
        return address != nullptr || library == nullptr ? address : sys::FindSymbol(library, name);
    };
    module->optionSetCreate =
        reinterpret_cast<OptionSetCreateFn>(lookUp("UTOptionSetCreate", hostLibraries[0]));
    module->optionSetPut =
        reinterpret_cast<OptionSetPutFn>(lookUp("UTOptionSetPut", hostLibraries[0]));
    module->optionSetDestroy =
        reinterpret_cast<OptionSetDestroyFn>(lookUp("UTOptionSetDestroy", hostLibraries[0]));
    module->setMaxXmpPacketBytes =
        reinterpret_cast<SetMaxPacketBytesFn>(lookUp("XMPSSetMaxPacketBytes", hostLibraries[1]));
    getRtns(module->table_, kEntryTableVersion);
    for (int slot : kRequiredSlots) {
        if (module->table_[slot] == nullptr) {
            *error =
                "the module " + path + " left entry-table slot " + std::to_string(slot) + " empty";
            sys::CloseLibrary(handle);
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
