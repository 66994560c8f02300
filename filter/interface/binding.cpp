// Creating and freeing the FilterInstance and binding the host's routines and user words.
// The routine-ID to slot map itself is data in host/routines.h.
#include <cstring>

#include "hostcalls/routines.h"
#include "interface/api.h"

namespace iface {
namespace {

// Routine ID 121 is also stored in the slot of routine ID 4.
constexpr int kSharedId = 121;
constexpr int kSharedSlot = hostcalls::RoutineSlot(4);

}  // namespace

FilterInstance* AllocProc() {
    void* block = HeapAllocZeroed(sizeof(FilterInstance));
    if (block == nullptr) return nullptr;
    // Zero-filled memory is a valid FilterInstance: every member is an integer or pointer.
    FilterInstance* inst = static_cast<FilterInstance*>(block);
    inst->self = block;
    return inst;
}

void FreeProc(FilterInstance* inst) {
    if (inst == nullptr || inst->self == nullptr) return;
    HeapFree(inst->self);
}

void SetUser(uintptr_t user1, uintptr_t user2, FilterInstance* inst) {
    inst->user1 = user1;
    inst->user2 = user2;
}

void SetSoRtn(int16_t routineId, Routine routine, FilterInstance* inst) {
    if (routine == nullptr) routine = reinterpret_cast<Routine>(SODummy);
    int slot = hostcalls::RoutineSlot(routineId);
    if (slot == hostcalls::kNoSlot) return;
    inst->routines[slot] = routine;
    if (routineId == kSharedId) inst->routines[kSharedSlot] = routine;
}

void LocalUp(uint32_t value, uint32_t* out, FilterInstance* inst) {
    *out = value;
    // Every slot some routine ID reaches; slots 127 and 128 have none and stay as they are.
    for (int id = 1; id <= hostcalls::kMaxRoutineId; ++id) {
        int slot = hostcalls::RoutineSlot(id);
        if (slot != hostcalls::kNoSlot) inst->routines[slot] = reinterpret_cast<Routine>(SODummy);
    }
}

}  // namespace iface
