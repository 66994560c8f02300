// Loading the module (libpngfilter.so, pngfilter.dll) and calling it through its entry table
// (version 30). pnghost never links the module, nor the two host libraries it names as needed:
// everything goes through the table VwGetRtns fills, and the host libraries' own calls through the
// copies the module was bound to.
#pragma once

#include <memory>
#include <string>

#include "pngfilter/pngfilter.h"

// Where an installed tree keeps the module, relative to pnghost's folder (set by the build from
// the install layout).
#ifndef PNGHOST_MODULE_DIR
#define PNGHOST_MODULE_DIR "../lib/pngfilter"
#endif

namespace pnghost {

constexpr uint16_t kEntryTableVersion = EntryTableVersion;

class Module {
public:
    // path empty: DefaultPath(). Null with *error set on failure.
    static std::unique_ptr<Module> Load(const std::string& path, std::string* error);
    // The module beside the executable (a build tree), else where an installed tree keeps
    // it relative to the executable (PNGHOST_MODULE_DIR, from the install layout).
    static std::string DefaultPath();
    // Nothing is unloaded: the module and the host libraries stay for the process's life (the
    // option sets live in them), and an unload at exit would only add its unmapping to a run.
    ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& path() const { return path_; }

    FilterInstance* AllocProc() const;
    void FreeProc(FilterInstance* instance) const;
    void LocalUp(uint32_t value, uint32_t* out, FilterInstance* instance) const;
    void SetSoRtn(int16_t routineId, Routine routine, FilterInstance* instance) const;
    void SetUser(uintptr_t user1, uintptr_t user2, FilterInstance* instance) const;
    int16_t StreamOpen(HostStream* stream, uint16_t fileId, FileInfo* fileInfo,
                       FilterInstance* instance) const;
    int32_t StreamSection(HostStream* stream, FilterInstance* instance) const;
    int32_t StreamRead(HostStream* stream, FilterInstance* instance) const;
    void StreamClose(HostStream* stream, FilterInstance* instance) const;
    // Position save and restore (a table without these slots: tell answers 1, the rest no-ops).
    void GetData(void* out, FilterInstance* instance) const;       // SaveBlockBytes
    void SetData(const void* in, FilterInstance* instance) const;  // SaveBlockBytes
    int32_t StreamTell(HostStream* stream, FilterInstance* instance) const;
    int32_t StreamSeek(HostStream* stream, FilterInstance* instance) const;
    bool CanRestore() const;  // all four slots present
    int32_t GetInfo(void* out, uint16_t item) const;

    // The host utility library's option sets and the format-utility library's packet limit, in
    // the copies the module uses. Null when the library the module was bound to lacks them.
    using OptionSetCreateFn = uint32_t (*)();
    using OptionSetPutFn = void (*)(uint32_t, uint32_t, uint32_t);
    using OptionSetDestroyFn = void (*)(uint32_t);
    using SetMaxPacketBytesFn = void (*)(uint64_t);
    OptionSetCreateFn optionSetCreate = nullptr;
    OptionSetPutFn optionSetPut = nullptr;
    OptionSetDestroyFn optionSetDestroy = nullptr;
    SetMaxPacketBytesFn setMaxXmpPacketBytes = nullptr;

private:
    Module() = default;
    template <typename Fn>
    Fn Entry(int slot) const {
        return reinterpret_cast<Fn>(table_[slot]);
    }

    std::string path_;
    Routine table_[EntryTableSlots] = {};
};

// A FilterInstance that is closed (when opened) and freed on every way out.
class InstanceGuard {
public:
    // owned: freed here; otherwise the caller keeps it for further cycles.
    InstanceGuard(const Module& module, FilterInstance* instance, bool owned = true)
        : module_(module), instance_(instance), owned_(owned) {}
    ~InstanceGuard() {
        if (instance_ == nullptr) return;
        if (stream_ != nullptr) module_.StreamClose(stream_, instance_);
        if (owned_) module_.FreeProc(instance_);
    }
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    // After VwStreamOpen, whatever its status: close releases what the open obtained.
    void Opened(HostStream* stream) { stream_ = stream; }

private:
    const Module& module_;
    FilterInstance* instance_;
    bool owned_;
    HostStream* stream_ = nullptr;
};

}  // namespace pnghost
