// The entry table, module information, instance allocation and routine binding, and the
// shared object's exported names.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "interface/instance.h"
#include "pngfilter/pngfilter.h"

namespace {

Routine Sentinel(int i) { return reinterpret_cast<Routine>(uintptr_t(0x5E000000u + i)); }
Routine Fake(int i) { return reinterpret_cast<Routine>(uintptr_t(0xF0000000u + i)); }
template <typename Fn>
Routine R(Fn fn) {
    return reinterpret_cast<Routine>(fn);
}

// ---- VwGetRtns ------------------------------------------------------------------------------

enum class Want { Kept, Null, Entry };

// What slot s holds after VwGetRtns(version), from the entry-table rules.
Want Expected(uint16_t version, int s) {
    if (s == 34 || s == 35) return Want::Null;
    if (s > 35 || version == 0) return Want::Kept;
    if (s <= 14 || s == 17) return Want::Entry;
    if (s == 15 || s == 16) return Want::Null;
    if (s == 18) return version >= 19 ? Want::Entry : Want::Kept;
    if (s <= 22) return version >= 23 ? Want::Null : Want::Kept;
    return version >= 30 ? Want::Null : Want::Kept;  // 23..33
}

TEST(EntryTable, SlotsByVersion) {
    const Routine entries[19] = {
        R(VwStreamOpen), R(VwStreamSection), R(VwStreamRead),  R(VwStreamTell),
        R(VwStreamSeek), R(VwGetInfo),       R(VwGetData),     R(VwSetData),
        R(VwLocalUp),    R(VwLocalDown),     R(VwAllocProc),   R(VwFreeProc),
        R(VwSetUser),    R(VwSetSoRtn),      R(VwStreamClose), nullptr,
        nullptr,         R(SODummy),         R(VwDoSpecial)};
    for (uint16_t version : {0, 18, 19, 23, 29, 30, 65535}) {
        SCOPED_TRACE("version " + std::to_string(version));
        std::array<Routine, 40> table;  // room past the 36 slots to see nothing is written there
        for (int s = 0; s < 40; ++s) table[s] = Sentinel(s);
        VwGetRtns(table.data(), version);
        for (int s = 0; s < 40; ++s) {
            SCOPED_TRACE("slot " + std::to_string(s));
            switch (Expected(version, s)) {
                case Want::Kept:
                    EXPECT_EQ(table[s], Sentinel(s));
                    break;
                case Want::Null:
                    EXPECT_EQ(table[s], nullptr);
                    break;
                case Want::Entry:
                    EXPECT_EQ(table[s], entries[s]);
                    break;
            }
        }
    }
}

TEST(EntryTable, TrivialExports) {
    EXPECT_EQ(VwDoSpecial(), 0);
    EXPECT_EQ(SODummy(), 1u);  // also answers an unbound OutBreak: "end the read"
    EXPECT_EQ(VwGetSectionData(), 1u);
    uint32_t out = 0;
    VwLocalDown(7, &out);
    EXPECT_EQ(out, 7u);
}

// ---- VwGetInfo --------------------------------------------------------------------------------

TEST(ModuleInfo, ItemsWriteExactlyTheirWidth) {
    struct Case {
        uint16_t item;
        int32_t result;
        size_t bytes;
        uint32_t value;  // numeric items
    };
    const Case cases[] = {
        {0, 0, 0, 0},           {1, 1, 2, 48},  {2, 1, 2, 436}, {3, 1, 2, 10880},
        {4, 1, 2, 400},         {5, 1, 2, 440}, {6, 1, 2, 1},   {7, 1, 2, 1574},
        {8, 1, 12, 0},          {9, 1, 9, 0},   {10, 1, 2, 0},  {11, 1, 2, 0},
        {12, 1, 4, 0x12345678}, {13, 1, 4, 0},  {14, 0, 0, 0},  {65535, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("item " + std::to_string(c.item));
        uint8_t out[32];
        std::memset(out, 0xA5, sizeof out);
        EXPECT_EQ(VwGetInfo(out, c.item), c.result);
        for (size_t i = c.bytes; i < sizeof out; ++i) ASSERT_EQ(out[i], 0xA5) << "byte " << i;
        if (c.bytes == 2) {
            uint16_t v;
            std::memcpy(&v, out, 2);
            EXPECT_EQ(v, c.value);
        } else if (c.bytes == 4) {
            uint32_t v;
            std::memcpy(&v, out, 4);
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(ModuleInfo, LittleEndianMarkAndBuildStamp) {
    uint8_t mark[4];
    ASSERT_EQ(VwGetInfo(mark, 12), 1);
    EXPECT_EQ(mark[0], 0x78);
    EXPECT_EQ(mark[1], 0x56);
    EXPECT_EQ(mark[2], 0x34);
    EXPECT_EQ(mark[3], 0x12);

    char date[12], time[9];
    ASSERT_EQ(VwGetInfo(date, 8), 1);
    ASSERT_EQ(VwGetInfo(time, 9), 1);
    ASSERT_EQ(date[11], '\0');
    ASSERT_EQ(time[8], '\0');
    // "Mmm dd yyyy" (day padded with a space) and "hh:mm:ss".
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t month = months.find(std::string(date, 3));
    EXPECT_TRUE(month != std::string::npos && month % 3 == 0) << date;
    EXPECT_EQ(date[3], ' ');
    EXPECT_TRUE(date[4] == ' ' || (date[4] >= '1' && date[4] <= '3')) << date;
    EXPECT_TRUE(digit(date[5]) && date[6] == ' ') << date;
    for (int i = 7; i < 11; ++i) EXPECT_TRUE(digit(date[i])) << date;
    for (int i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(digit(time[i])) << time;
    EXPECT_TRUE(time[2] == ':' && time[5] == ':') << time;
}

// ---- Instance and binding ---------------------------------------------------------------------

// The RoutineTable slot order as published: runs of consecutive routine IDs.
struct Run {
    int firstSlot, firstId, lastId;
};
constexpr Run kPublishedOrder[] = {
    {0, 1, 1},       {1, 138, 139},   {3, 129, 129},   {4, 146, 146},   {5, 131, 132},
    {7, 2, 3},       {9, 4, 4},       {10, 5, 26},     {32, 135, 136},  {34, 27, 30},
    {38, 113, 113},  {39, 109, 112},  {43, 31, 35},    {48, 104, 104},  {49, 36, 69},
    {83, 122, 122},  {84, 70, 75},    {90, 114, 114},  {91, 76, 103},   {119, 105, 108},
    {123, 115, 118}, {129, 121, 121}, {130, 123, 128}, {136, 130, 130}, {137, 133, 134},
    {139, 137, 137}, {140, 140, 140}, {141, 143, 143}, {142, 141, 142}, {144, 144, 145},
    {146, 147, 148},
};

std::array<int, 149> PublishedSlotOfId() {
    std::array<int, 149> slot;
    slot.fill(-1);
    for (const Run& r : kPublishedOrder)
        for (int id = r.firstId; id <= r.lastId; ++id) slot[id] = r.firstSlot + id - r.firstId;
    return slot;
}

class Binding : public ::testing::Test {
protected:
    void SetUp() override { inst = VwAllocProc(); }
    void TearDown() override { VwFreeProc(inst); }
    std::array<Routine, RoutineTableSlots> Slots() const {
        std::array<Routine, RoutineTableSlots> s;
        std::memcpy(s.data(), inst->routines, sizeof inst->routines);
        return s;
    }
    FilterInstance* inst = nullptr;
};

TEST_F(Binding, FreshInstanceIsZeroWithItsOwnAddress) {
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->self, static_cast<void*>(inst));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(inst);
    size_t nonZero = 0;
    for (size_t i = 0; i < offsetof(iface::FilterInstanceData, self); ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    for (Routine r : Slots()) EXPECT_EQ(r, nullptr);
}

TEST_F(Binding, EveryRoutineIdReachesItsPublishedSlot) {
    const auto slotOf = PublishedSlotOfId();
    for (int id = 1; id <= 148; ++id) {
        SCOPED_TRACE("routine id " + std::to_string(id));
        const auto before = Slots();
        VwSetSoRtn(int16_t(id), Fake(id), inst);
        const auto after = Slots();
        std::set<int> changed;
        for (size_t s = 0; s < after.size(); ++s)
            if (after[s] != before[s]) changed.insert(int(s));
        if (slotOf[id] < 0) {
            EXPECT_TRUE(changed.empty());  // 119 and 120
        } else if (id == 121) {
            EXPECT_EQ(changed, (std::set<int>{9, 129}));
            EXPECT_EQ(after[9], Fake(121));
        } else {
            EXPECT_EQ(changed, std::set<int>{slotOf[id]});
        }
        if (slotOf[id] >= 0) {
            EXPECT_EQ(after[slotOf[id]], Fake(id));
        }
    }
    EXPECT_EQ(Slots()[127], nullptr);
    EXPECT_EQ(Slots()[128], nullptr);
}

TEST_F(Binding, IdsOutsideTheSetChangeNothing) {
    for (int16_t id : {0, -1, -32768, 119, 120, 149, 32767}) {
        const auto before = Slots();
        VwSetSoRtn(id, Fake(1), inst);
        EXPECT_EQ(Slots(), before) << "routine id " << id;
    }
}

TEST_F(Binding, SharedSlotOfIds121And4) {
    VwSetSoRtn(121, Fake(121), inst);
    VwSetSoRtn(4, Fake(4), inst);
    EXPECT_EQ(inst->routines[129], Fake(121));
    EXPECT_EQ(inst->routines[9], Fake(4));
}

TEST_F(Binding, NullBindsSODummyAndLocalUpResetsEverySlotButTwo) {
    VwSetSoRtn(RoutineOutBreak, nullptr, inst);
    EXPECT_EQ(inst->routines[10], R(SODummy));  // OutBreak's slot

    VwSetSoRtn(RoutineOutError, Fake(20), inst);
    uint32_t out = 0;
    VwLocalUp(7, &out, inst);
    EXPECT_EQ(out, 7u);
    const auto slots = Slots();
    for (size_t s = 0; s < slots.size(); ++s) {
        if (s == 127 || s == 128)
            EXPECT_EQ(slots[s], nullptr) << s;
        else
            EXPECT_EQ(slots[s], R(SODummy)) << s;
    }
}

TEST_F(Binding, UserWords) {
    VwSetUser(1, 2, inst);
    VwSetUser(~uintptr_t(0), uintptr_t(inst), inst);
    EXPECT_EQ(inst->user1, ~uintptr_t(0));
    EXPECT_EQ(inst->user2, uintptr_t(inst));
}

TEST(Instance, FreeWithoutSelfDoesNothing) {
    FilterInstance* inst = VwAllocProc();
    ASSERT_NE(inst, nullptr);
    void* self = inst->self;
    inst->self = nullptr;
    VwFreeProc(inst);  // must not free: the block stays usable
    inst->self = self;
    VwFreeProc(inst);
}

// ---- The shared object ------------------------------------------------------------------------

// The module as a host loads it: dlopen, or LoadLibrary from the test's own folder.
#ifdef _WIN32
void* OpenModule() { return reinterpret_cast<void*>(LoadLibraryA("pngfilter.dll")); }
void* Symbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
void CloseModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }
std::string LoadError() { return "LoadLibrary: error " + std::to_string(GetLastError()); }
#else
void* OpenModule() { return dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL); }
void* Symbol(void* module, const char* name) { return dlsym(module, name); }
void CloseModule(void* module) { dlclose(module); }
std::string LoadError() { return dlerror(); }
#endif

const std::set<std::string> kExportNames = {
    "VwGetRtns",        "VwGetInfo",          "VwDoSpecial",  "SODummy",      "VwGetSectionData",
    "VwSetSectionData", "VwStreamReadRecord", "VwAllocProc",  "VwFreeProc",   "VwSetUser",
    "VwSetSoRtn",       "VwLocalUp",          "VwLocalDown",  "VwGetData",    "VwSetData",
    "VwStreamOpen",     "VwStreamSection",    "VwStreamRead", "VwStreamTell", "VwStreamSeek",
    "VwStreamClose",
};

// The ELF tools' view of the shared object; the DLL's export and import tables are checked by
// scripts/win32.sh with objdump.
#ifndef _WIN32
TEST(SharedObject, ExportsExactlyTheTwentyOneNames) {
    ASSERT_EQ(kExportNames.size(), 21u);
    const std::string command = std::string("nm -D --defined-only '") + MODULE_PATH + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char address[128], type[8], name[256];
        if (std::sscanf(line, "%127s %7s %255s", address, type, name) == 3) names.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(names, kExportNames);
}

// The module takes its own functions' addresses (entry table, SODummy bindings, IdatStream
// slots): none may be looked up by name at load time, where another object's could be found.
TEST(SharedObject, NoRelocationNamesAnExport) {
    const std::string command = std::string("readelf -rW '") + MODULE_PATH + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> named;
    int relocations = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char offset[64], info[64], type[64], value[64], name[256];
        if (std::sscanf(line, "%63s %63s %63s %63s %255s", offset, info, type, value, name) < 4 ||
            std::strncmp(type, "R_", 2) != 0)
            continue;
        ++relocations;
        std::string symbol = name;
        symbol = symbol.substr(0, symbol.find('@'));
        if (kExportNames.count(symbol)) named.insert(symbol);
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_GT(relocations, 0) << "the listing was read";
    EXPECT_EQ(named, std::set<std::string>{});
}

#endif

TEST(SharedObject, SODummyHasFourNamesAndTheTableWorks) {
    void* module = OpenModule();
    ASSERT_NE(module, nullptr) << LoadError();
    void* dummy = Symbol(module, "SODummy");
    ASSERT_NE(dummy, nullptr);
    for (const char* alias : {"VwGetSectionData", "VwSetSectionData", "VwStreamReadRecord"})
        EXPECT_EQ(Symbol(module, alias), dummy) << alias;
    EXPECT_EQ(reinterpret_cast<uint32_t (*)()>(dummy)(), 1u);
    EXPECT_EQ(Symbol(module, "iface::GetRtns"), nullptr);

    auto getRtns = reinterpret_cast<void (*)(Routine*, uint16_t)>(Symbol(module, "VwGetRtns"));
    ASSERT_NE(getRtns, nullptr);
    Routine table[36] = {};
    getRtns(table, 30);
    EXPECT_EQ(reinterpret_cast<void*>(table[EntryDummy]), dummy);
    EXPECT_EQ(reinterpret_cast<void*>(table[EntryStreamOpen]), Symbol(module, "VwStreamOpen"));
    EXPECT_EQ(reinterpret_cast<void*>(table[EntryDoSpecial]), Symbol(module, "VwDoSpecial"));
    CloseModule(module);
}

}  // namespace
