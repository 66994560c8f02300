// Routine IDs and their RoutineTable slots, and one typed caller per output routine the module
// uses. Binding (VwSetSoRtn, VwLocalUp) lives in interface/; the IDs themselves are in the ABI.
#pragma once

#include <array>
#include <cstdint>

#include "interface/instance.h"

namespace hostcalls {

constexpr int kMaxRoutineId = 148;
constexpr int kNoSlot = -1;

// Routine IDs in slot order: each run of consecutive slots holds the IDs first..last.
struct SlotRun {
    int firstSlot;
    int firstId;
    int lastId;
};
inline constexpr SlotRun kSlotRuns[] = {
    {0, 1, 1},       {1, 138, 139},   {3, 129, 129},   {4, 146, 146},   {5, 131, 132},
    {7, 2, 3},       {9, 4, 4},       {10, 5, 26},     {32, 135, 136},  {34, 27, 30},
    {38, 113, 113},  {39, 109, 112},  {43, 31, 35},    {48, 104, 104},  {49, 36, 69},
    {83, 122, 122},  {84, 70, 75},    {90, 114, 114},  {91, 76, 103},   {119, 105, 108},
    {123, 115, 118}, {129, 121, 121}, {130, 123, 128}, {136, 130, 130}, {137, 133, 134},
    {139, 137, 137}, {140, 140, 140}, {141, 143, 143}, {142, 141, 142}, {144, 144, 145},
    {146, 147, 148},
};
// Slots 127 and 128 have no routine ID; IDs 119 and 120 have no slot.

constexpr std::array<int, kMaxRoutineId + 1> BuildSlotOfId() {
    std::array<int, kMaxRoutineId + 1> slotOf{};
    for (int& s : slotOf) s = kNoSlot;
    for (const SlotRun& run : kSlotRuns)
        for (int id = run.firstId; id <= run.lastId; ++id)
            slotOf[id] = run.firstSlot + (id - run.firstId);
    return slotOf;
}
inline constexpr std::array<int, kMaxRoutineId + 1> kSlotOfId = BuildSlotOfId();

constexpr int RoutineSlot(int routineId) {
    return routineId < 1 || routineId > kMaxRoutineId ? kNoSlot : kSlotOfId[routineId];
}
static_assert(RoutineSlot(RoutineOutChars) == RoutineSlotOutChars);
static_assert(RoutineSlot(RoutineOutTagStart) == RoutineSlotOutTagStart);
static_assert(RoutineSlot(RoutineOutTagEnd) == RoutineSlotOutTagEnd);
static_assert(RoutineSlot(119) == kNoSlot && RoutineSlot(120) == kNoSlot);
static_assert(RoutineSlot(148) == 147 && RoutineSlot(4) == 9 && RoutineSlot(121) == 129);

template <int Id, typename Fn>
inline Fn RoutineAs(const FilterInstance* inst) {
    static_assert(RoutineSlot(Id) != kNoSlot);
    return reinterpret_cast<Fn>(inst->routines[RoutineSlot(Id)]);
}

// Every output routine gets the two user words last; none of their results is used except
// OutBreak's (low 16 bits) and the handle OutEmbedStart fills.
inline void OutControlChar(const FilterInstance* i, uint32_t code) {
    RoutineAs<RoutineOutControlChar, OutControlCharFn>(i)(code, i->user1, i->user2);
}
inline uint32_t OutBreak(const FilterInstance* i, uint32_t breakType) {
    return RoutineAs<RoutineOutBreak, OutBreakFn>(i)(breakType, 0, i->user1, i->user2);
}
inline void OutSectionKind(const FilterInstance* i, uint32_t a, uint32_t b, uint32_t c) {
    RoutineAs<RoutineOutSectionKind, OutSectionKindFn>(i)(a, b, c, i->user1, i->user2);
}
inline void OutError(const FilterInstance* i, uint32_t code) {
    RoutineAs<RoutineOutError, OutErrorFn>(i)(code, i->user1, i->user2);
}
inline void OutBitmapHeader(const FilterInstance* i, const BitmapHeader* h) {
    RoutineAs<RoutineOutBitmapHeader, OutBitmapHeaderFn>(i)(h, i->user1, i->user2);
}
inline void OutPaletteStart(const FilterInstance* i) {
    RoutineAs<RoutineOutPaletteStart, OutPaletteStartFn>(i)(i->user1, i->user2);
}
inline void OutPaletteEntry(const FilterInstance* i, uint32_t r, uint32_t g, uint32_t b) {
    RoutineAs<RoutineOutPaletteEntry, OutPaletteEntryFn>(i)(r, g, b, i->user1, i->user2);
}
inline void OutPaletteDone(const FilterInstance* i) {
    RoutineAs<RoutineOutPaletteDone, OutPaletteStartFn>(i)(i->user1, i->user2);
}
inline void OutScanLine(const FilterInstance* i, const uint8_t* row) {
    RoutineAs<RoutineOutScanLine, OutScanLineFn>(i)(row, i->user1, i->user2);
}
inline void OutTagStart(const FilterInstance* i, uint32_t kind, uint32_t id, void* data) {
    RoutineAs<RoutineOutTagStart, OutTagStartFn>(i)(kind, id, data, i->user1, i->user2);
}
inline void OutTagEnd(const FilterInstance* i, uint32_t kind, uint32_t id) {
    RoutineAs<RoutineOutTagEnd, OutTagEndFn>(i)(kind, id, i->user1, i->user2);
}
inline void OutFieldKind(const FilterInstance* i, uint32_t a, uint32_t b, uint32_t id) {
    RoutineAs<RoutineOutFieldKind, OutFieldKindFn>(i)(a, b, id, i->user1, i->user2);
}
inline void OutFieldValue(const FilterInstance* i, uint32_t type, const uint32_t* value) {
    RoutineAs<RoutineOutFieldValue, OutFieldValueFn>(i)(type, 0, value, i->user1, i->user2);
}
inline void OutEmbedStart(const FilterInstance* i, uint32_t* handle) {
    RoutineAs<RoutineOutEmbedStart, OutEmbedStartFn>(i)(handle, i->user1, i->user2);
}
inline void OutScanLineAlpha(const FilterInstance* i, const uint8_t* colour, const uint8_t* alpha,
                             uint32_t layout) {
    RoutineAs<RoutineOutScanLineAlpha, OutScanLineAlphaFn>(i)(colour, alpha, layout, i->user1,
                                                              i->user2);
}
inline void OutTransPaletteStart(const FilterInstance* i) {
    RoutineAs<RoutineOutTransPaletteStart, OutPaletteStartFn>(i)(i->user1, i->user2);
}
inline void OutTransPaletteEntry(const FilterInstance* i, uint32_t v) {
    RoutineAs<RoutineOutTransPaletteEntry, OutPaletteEntryFn>(i)(v, v, v, i->user1, i->user2);
}
inline void OutTransPaletteDone(const FilterInstance* i) {
    RoutineAs<RoutineOutTransPaletteDone, OutPaletteStartFn>(i)(i->user1, i->user2);
}
inline void OutEmbedFinish(const FilterInstance* i, uint32_t handle) {
    RoutineAs<RoutineOutEmbedFinish, OutEmbedFinishFn>(i)(handle, 0, i->user1, i->user2);
}
inline void OutChars(const FilterInstance* i, const uint16_t* units, uint32_t count,
                     uint32_t charSet) {
    RoutineAs<RoutineOutChars, OutCharsFn>(i)(units, count, charSet, i->user1, i->user2);
}
inline void OutSectionFlags(const FilterInstance* i, uint32_t flags) {
    RoutineAs<RoutineOutSectionFlags, OutSectionFlagsFn>(i)(flags, i->user1, i->user2);
}
inline void OutEmbedRange(const FilterInstance* i, uint32_t offset, uint32_t length) {
    RoutineAs<RoutineOutEmbedRange, OutEmbedRangeFn>(i)(8, offset, length, i->user1, i->user2);
}
inline void OutEmbedEnd(const FilterInstance* i) {
    RoutineAs<RoutineOutEmbedEnd, OutEmbedEndFn>(i)(i->user1, i->user2);
}

}  // namespace hostcalls
