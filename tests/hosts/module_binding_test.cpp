// The module's own functions in its entry table, its SODummy bindings and the IdatStream's
// close slot, in a process where other objects export the same names: a second filter loaded
// first with RTLD_GLOBAL, and this host executable with an SODummy of its own that answers 0.
// Built apart from the other tests: it links neither the module's objects nor test_support.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hostcalls/routines.h"
#include "interface/instance.h"
#include "pngfilter/pngfilter.h"
#include "streams/streams.h"
#include "support/png_builder.h"

// Exported from the executable (ENABLE_EXPORTS): the first SODummy any lookup by name finds.
// Bound for the routines a host leaves unbound, its answer 0 to OutBreak(BreakEnd) would make
// a read ask again for ever.
extern "C" __attribute__((visibility("default"))) uint32_t SODummy(void) { return 0; }

namespace {

using testing_support::Bytes;
using testing_support::PngBuilder;

struct Libraries {
    void* impostor = nullptr;
    void* module = nullptr;
};

// The other filter first, into the global scope; then the module, as hosts load it.
const Libraries& Loaded() {
    static const Libraries libs = [] {
        Libraries l;
        l.impostor = dlopen(IMPOSTOR_PATH, RTLD_NOW | RTLD_GLOBAL);
        l.module = dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        return l;
    }();
    return libs;
}

void* Own(const char* name) { return dlsym(Loaded().module, name); }
int ImpostorCalls() {
    return reinterpret_cast<int (*)()>(dlsym(Loaded().impostor, "ImpostorCalls"))();
}

class ModuleBinding : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Loaded().impostor, nullptr) << dlerror();
        ASSERT_NE(Loaded().module, nullptr) << dlerror();
        // Lookups by name from outside the module now find the others' functions.
        ASSERT_EQ(dlsym(RTLD_DEFAULT, "SODummy"), reinterpret_cast<void*>(&SODummy));
        ASSERT_EQ(dlsym(RTLD_DEFAULT, "VwStreamOpen"), dlsym(Loaded().impostor, "VwStreamOpen"));
        callsBefore = ImpostorCalls();
        auto getRtns = reinterpret_cast<void (*)(Routine*, uint16_t)>(Own("VwGetRtns"));
        ASSERT_NE(getRtns, nullptr);
        getRtns(table, 30);
    }
    void TearDown() override { EXPECT_EQ(ImpostorCalls(), callsBefore) << "another's function"; }

    template <typename Fn>
    Fn Entry(int slot) {
        return reinterpret_cast<Fn>(table[slot]);
    }

    Routine table[EntryTableSlots] = {};
    int callsBefore = 0;
};

TEST_F(ModuleBinding, EntryTableHoldsTheModulesOwnFunctions) {
    const std::pair<int, const char*> slots[] = {
        {EntryStreamOpen, "VwStreamOpen"},   {EntryStreamSection, "VwStreamSection"},
        {EntryStreamRead, "VwStreamRead"},   {EntryStreamTell, "VwStreamTell"},
        {EntryStreamSeek, "VwStreamSeek"},   {EntryGetInfo, "VwGetInfo"},
        {EntryGetData, "VwGetData"},         {EntrySetData, "VwSetData"},
        {EntryLocalUp, "VwLocalUp"},         {EntryLocalDown, "VwLocalDown"},
        {EntryAllocProc, "VwAllocProc"},     {EntryFreeProc, "VwFreeProc"},
        {EntrySetUser, "VwSetUser"},         {EntrySetSoRtn, "VwSetSoRtn"},
        {EntryStreamClose, "VwStreamClose"}, {EntryDummy, "SODummy"},
        {EntryDoSpecial, "VwDoSpecial"},
    };
    for (const auto& [slot, name] : slots) {
        SCOPED_TRACE(name);
        ASSERT_NE(Own(name), nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(table[slot]), Own(name));
        EXPECT_NE(reinterpret_cast<void*>(table[slot]), dlsym(Loaded().impostor, name));
    }
    EXPECT_NE(reinterpret_cast<void*>(table[EntryDummy]), reinterpret_cast<void*>(&SODummy));
}

// Kind 0x13 opens through the memory stream are recorded: the descriptor's base is the
// IdatStream the module built.
HostStream* gIdatStream = nullptr;
int32_t RecordingOpen(HostStream** handle, uint32_t kind, const void* descriptor, uint32_t flag) {
    if (kind == StreamKindInflate)
        gIdatStream = static_cast<const InflateDescriptor*>(descriptor)->base;
    return platform::OpenDerivedStream(handle, kind, descriptor, flag);
}

int gRows = 0;
void CountRow(const uint8_t*, uintptr_t, uintptr_t) { ++gRows; }

// A host that binds only OutScanLine (and null for OutError, which binds SODummy too): every
// other routine, OutBreak included, is the module's SODummy, whose answer 1 ends each read
// after one row and ends a read at the end of the image.
TEST_F(ModuleBinding, UnboundRoutinesAndTheIdatStreamHoldTheModulesOwnFunctions) {
    const uint32_t height = 5;
    Bytes filtered(height * 4, 0);
    PngBuilder b;
    b.Ihdr(3, height, 8, 0).ImageData(filtered).Iend();
    Bytes file = b.Build();
    HostStream* stream = platform::OpenMemoryStream(file.data(), file.size());
    ASSERT_NE(stream, nullptr);
    stream->slot[StreamSlotOpen] = reinterpret_cast<StreamSlot>(&RecordingOpen);
    gIdatStream = nullptr;
    gRows = 0;

    auto* inst = Entry<FilterInstance* (*)()>(EntryAllocProc)();
    ASSERT_NE(inst, nullptr);
    uint32_t out = 0;
    Entry<void (*)(uint32_t, uint32_t*, FilterInstance*)>(EntryLocalUp)(7, &out, inst);
    auto setSoRtn = Entry<void (*)(int16_t, Routine, FilterInstance*)>(EntrySetSoRtn);
    setSoRtn(RoutineOutScanLine, reinterpret_cast<Routine>(&CountRow), inst);
    setSoRtn(RoutineOutError, nullptr, inst);
    for (int id : {int(RoutineOutBreak), int(RoutineOutError), int(RoutineOutBitmapHeader)})
        EXPECT_EQ(reinterpret_cast<void*>(inst->routines[hostcalls::RoutineSlot(id)]),
                  Own("SODummy"))
            << "routine " << id;

    FileInfo info{};
    ASSERT_EQ((Entry<int16_t (*)(HostStream*, uint16_t, uint32_t, FileInfo*, FilterInstance*)>(
                  EntryStreamOpen)(stream, PngFileId, 0, &info, inst)),
              FilterStatusOk);
    ASSERT_EQ((Entry<int32_t (*)(HostStream*, FilterInstance*)>(EntryStreamSection)(stream, inst)),
              FilterStatusOk);
    ASSERT_NE(gIdatStream, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(gIdatStream->slot[StreamSlotClose]), Own("VwDoSpecial"));
    EXPECT_EQ(
        reinterpret_cast<int32_t (*)(HostStream*)>(gIdatStream->slot[StreamSlotClose])(gIdatStream),
        0);

    // Without the module's own SODummy in OutBreak's slot the reads below would not return.
    ASSERT_EQ(reinterpret_cast<void*>(inst->routines[hostcalls::RoutineSlot(RoutineOutBreak)]),
              Own("SODummy"));
    auto read = Entry<int32_t (*)(HostStream*, FilterInstance*)>(EntryStreamRead);
    for (uint32_t i = 0; i < height; ++i) {
        EXPECT_EQ(read(stream, inst), 0);
        EXPECT_EQ(gRows, int(i + 1)) << "one row per read";
    }
    EXPECT_EQ(read(stream, inst), 0) << "the end of the image";
    EXPECT_EQ(gRows, int(height));

    Entry<void (*)(HostStream*, FilterInstance*)>(EntryStreamClose)(stream, inst);
    Entry<void (*)(FilterInstance*)>(EntryFreeProc)(inst);
    platform::CloseStream(stream);
}

}  // namespace
