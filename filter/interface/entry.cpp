// The entry table handed to the host and the module information items.
// The exported shims are in exports.cpp; the functions they name live in their own rooms.
#include <cstring>

#include "interface/api.h"
#include "pngfilter/pngfilter.h"

namespace iface {
namespace {

template <typename Fn>
Routine AsRoutine(Fn fn) {
    return reinterpret_cast<Routine>(fn);
}

// Slots 0..17 in table order; 15 and 16 stay null.
const Routine kEntrySlots[] = {
    AsRoutine(VwStreamOpen),
    AsRoutine(VwStreamSection),
    AsRoutine(VwStreamRead),
    AsRoutine(VwStreamTell),
    AsRoutine(VwStreamSeek),
    AsRoutine(VwGetInfo),
    AsRoutine(VwGetData),
    AsRoutine(VwSetData),
    AsRoutine(VwLocalUp),
    AsRoutine(VwLocalDown),
    AsRoutine(VwAllocProc),
    AsRoutine(VwFreeProc),
    AsRoutine(VwSetUser),
    AsRoutine(VwSetSoRtn),
    AsRoutine(VwStreamClose),
    nullptr,
    nullptr,
    AsRoutine(SODummy),
};
static_assert(sizeof(kEntrySlots) / sizeof(kEntrySlots[0]) == EntryDummy + 1);

void SetNull(Routine* table, int first, int last) {
    for (int s = first; s <= last; ++s) table[s] = nullptr;
}

// Items 1..13: width in bytes and value; 8 and 9 are the build stamp texts.
struct InfoItem {
    uint8_t bytes;
    uint32_t value;
};
constexpr InfoItem kInfoItems[] = {
    {0, 0},  // 0: none
    {2, SaveBlockBytes},
    {2, 436},
    {2, 10880},
    {2, 400},
    {2, 440},
    {2, 1},
    {2, PngFileId},
    {12, 0},  // 8: build date "Mmm dd yyyy"
    {9, 0},   // 9: build time "hh:mm:ss"
    {2, 0},
    {2, 0},
    {4, 0x12345678},  // little-endian in memory: 78 56 34 12
    {4, 0},
};
constexpr uint16_t kLastInfoItem = 13;
static_assert(sizeof(kInfoItems) / sizeof(kInfoItems[0]) == kLastInfoItem + 1);

// __DATE__ and __TIME__ have exactly the two forms asked for, terminating zero included.
constexpr char kBuildDate[] = __DATE__;
constexpr char kBuildTime[] = __TIME__;
static_assert(sizeof(kBuildDate) == 12 && sizeof(kBuildTime) == 9);

}  // namespace

void GetRtns(Routine* table, uint16_t version) {
    SetNull(table, 34, 35);
    if (version == 0) return;
    for (int s = 0; s <= EntryDummy; ++s) table[s] = kEntrySlots[s];
    if (version >= 19) table[EntryDoSpecial] = reinterpret_cast<Routine>(VwDoSpecial);
    if (version >= 23) SetNull(table, 19, 22);
    if (version >= 30) SetNull(table, 23, 33);
}

int32_t GetInfo(void* out, uint16_t item) {
    if (item == 0 || item > kLastInfoItem) return 0;
    const InfoItem& info = kInfoItems[item];
    if (item == 8) {
        std::memcpy(out, kBuildDate, sizeof(kBuildDate));
    } else if (item == 9) {
        std::memcpy(out, kBuildTime, sizeof(kBuildTime));
    } else if (info.bytes == 2) {
        uint16_t v = uint16_t(info.value);
        std::memcpy(out, &v, sizeof(v));
    } else {
        std::memcpy(out, &info.value, sizeof(info.value));
    }
    return 1;
}

}  // namespace iface
