// Row geometry: row and pass sizes, pass offsets, buffers, refusals and the end-of-header break.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "interface/api.h"
#include "png/png.h"
#include "support/filter_doc.h"
#include "util/options.h"

namespace {

using namespace testing_support;
using Seven = std::array<uint32_t, 7>;

// Copies the seven values into a std::array, so that one EXPECT_EQ compares them together and a
// failure prints the whole set.
Seven PassRowBytes(const iface::DecoderState& st) {
    Seven s;
    for (int p = 0; p < 7; ++p) s[p] = st.geometry.passRowBytes[p];
    return s;
}
Seven PassStart(const iface::DecoderState& st) {
    Seven s;
    for (int p = 0; p < 7; ++p) s[p] = st.geometry.passStart[p];
    return s;
}

TEST(Geometry, WorkedExamples) {
    struct Case {
        const char* name;
        uint32_t w, h;
        uint8_t depth, colorType, interlace;
        uint32_t rowBytes, filterStride, rowBufferBytes;
        Seven passRowBytes, passStart;
    };
    // Row bytes round up to whole bytes: nine 1-bit pixels take 2. The stride is the bytes of one
    // pixel, at least 1. The row buffer adds one filter byte, but the 2-bit rows get twice their
    // size plus one, so 2 bytes ask for 5. Pass starts add rows * (bytes + 1) of the passes
    // before: in the 8x8 RGB case pass 2 is one row of 6 + 1 bytes, which moves the start from 8
    // to 15.
    const Case cases[] = {
        {"RGB 8-bit, width 3", 3, 2, 8, 2, 0, 9, 3, 10, {9}, {0}},
        {"grey 1-bit, width 9", 9, 2, 1, 0, 0, 2, 1, 3, {2}, {0}},
        {"palette 2-bit, width 5", 5, 2, 2, 3, 0, 2, 1, 5, {2}, {0}},
        {"grey 2-bit, width 4", 4, 1, 2, 0, 0, 1, 1, 3, {1}, {0}},
        {"RGB with alpha 16-bit", 2, 2, 16, 6, 0, 16, 8, 17, {16}, {0}},
        {"grey with alpha 8-bit", 3, 2, 8, 4, 0, 6, 2, 7, {6}, {0}},
        {"grey 4-bit, width 3", 3, 1, 4, 0, 0, 2, 1, 3, {2}, {0}},
        {"Adam7 grey 8-bit 1x1",
         1,
         1,
         8,
         0,
         1,
         1,
         1,
         2,
         {1, 0, 0, 0, 0, 0, 0},
         {0, 2, 2, 2, 2, 2, 2}},
        {"Adam7 grey 8-bit 2x2",
         2,
         2,
         8,
         0,
         1,
         2,
         1,
         3,
         {1, 0, 0, 0, 0, 1, 2},
         {0, 2, 2, 2, 2, 2, 4}},
        {"Adam7 RGB 8-bit 8x8",
         8,
         8,
         8,
         2,
         1,
         24,
         3,
         25,
         {3, 3, 6, 6, 12, 12, 24},
         {0, 4, 8, 15, 29, 55, 107}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterDoc doc;
        ASSERT_EQ(
            doc.Open(PngBuilder().Ihdr(c.w, c.h, c.depth, c.colorType, c.interlace).Iend().Build()),
            0);
        // A stale row number, so that the check for 0 below proves that the section start resets
        // it.
        doc.save().currentRow = 5;
        ASSERT_EQ(doc.Section(), FilterStatusOk);
        const iface::DecoderState& st = doc.state();
        EXPECT_EQ(st.geometry.rowBytes, c.rowBytes);
        EXPECT_EQ(st.geometry.filterStride, c.filterStride);
        EXPECT_EQ(st.buffers.rowBufferBytes, c.rowBufferBytes);
        EXPECT_EQ(PassRowBytes(st), c.passRowBytes);
        EXPECT_EQ(PassStart(st), c.passStart);
        EXPECT_EQ(doc.save().currentRow, 0u);
        ASSERT_NE(st.buffers.rowBuffer, nullptr);
        ASSERT_NE(st.buffers.prevRow, nullptr);
        EXPECT_NE(st.buffers.rowBuffer, st.buffers.prevRow);
        // Pass buffers exist only for interlaced images. There all seven passes get both buffers,
        // even a pass without pixels, whose row size is 0.
        for (uint32_t p = 0; p < 7; ++p) {
            if (c.interlace == 0) {
                EXPECT_EQ(st.buffers.passRowBuffer[p], nullptr);
                EXPECT_EQ(st.buffers.passPrevRow[p], nullptr);
                continue;
            }
            ASSERT_NE(st.buffers.passRowBuffer[p], nullptr) << "pass " << p;
            ASSERT_NE(st.buffers.passPrevRow[p], nullptr) << "pass " << p;
            // The bound is inclusive because the filter byte precedes the row bytes. PNG filters
            // treat the row above a pass's first row as zeros, so leftover heap contents here
            // would corrupt that first row.
            for (uint32_t i = 0; i <= st.geometry.passRowBytes[p]; ++i)
                EXPECT_EQ(st.buffers.passPrevRow[p][i], 0);
        }
        EXPECT_TRUE(doc.host.Matching("OutBreak").empty());
    }
}

// Pass sizes and starts against the Adam7 grid itself, counted pixel by pixel.
TEST(Geometry, PassStartsMatchTheAdam7Grid) {
    // First column and row of each Adam7 pass, then the column and row steps. Pass 1, for example,
    // takes columns 4, 12, 20 and rows 0, 8, 16.
    const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    // Pairs of bit depth and colour type, covering pixels of 1, 6, 4, 24, 64 and 16 bits.
    const uint8_t formats[][2] = {{1, 0}, {2, 3}, {4, 0}, {8, 2}, {16, 6}, {8, 4}};
    // One instance serves all the sizes, so each call to SetUpRowGeometry also has to replace the
    // buffers of the call before.
    FilterInstance* inst = VwAllocProc();
    uint32_t ignored;
    VwLocalUp(0, &ignored, inst);
    for (const auto& f : formats) {
        for (uint32_t w = 1; w <= 19; ++w) {
            for (uint32_t h = 1; h <= 19; ++h) {
                SCOPED_TRACE("depth " + std::to_string(f[0]) + " type " + std::to_string(f[1]) +
                             " " + std::to_string(w) + "x" + std::to_string(h));
                iface::DecoderState& st = inst->state;
                // The header fields are set directly, with no file parsed, which isolates the
                // geometry step from the chunk scan.
                st.geometry.width = w, st.geometry.height = h, st.geometry.bitDepth = f[0],
                st.geometry.colorType = f[1];
                st.geometry.interlaceMethod = 1;
                ASSERT_EQ(png::SetUpRowGeometry(inst), FilterStatusOk);
                // Samples per pixel by colour type: 3 for RGB, 4 for RGB with alpha, 2 for grey
                // with alpha, 1 for grey and palette.
                const uint32_t samples = f[1] == 2 ? 3 : f[1] == 6 ? 4 : f[1] == 4 ? 2 : 1;
                const uint32_t pixelBits = samples * f[0];
                uint32_t start = 0;
                for (int p = 0; p < 7; ++p) {
                    // Rounds up the count of grid columns inside the image. For pass 1, width 12
                    // gives (12 - 4 + 7) / 8 = 1 and width 13 gives 2. The comparison with x0
                    // comes first because the unsigned subtraction would wrap for narrower images.
                    const uint32_t cols = w > x0[p] ? (w - x0[p] + dx[p] - 1) / dx[p] : 0;
                    const uint32_t rows = h > y0[p] ? (h - y0[p] + dy[p] - 1) / dy[p] : 0;
                    // A pass that lacks either columns or rows counts as empty and has a row size
                    // of 0, even if its other dimension is not zero.
                    const uint32_t bytes = cols && rows ? (cols * pixelBits + 7) / 8 : 0;
                    EXPECT_EQ(st.geometry.passRowBytes[p], bytes) << "pass " << p;
                    EXPECT_EQ(st.geometry.passStart[p], start) << "pass " << p;
                    // An empty pass takes no space in the image data, not even filter bytes, so
                    // the next pass starts at the same offset.
                    if (bytes) start += rows * (bytes + 1);
                }
            }
        }
    }
    VwStreamClose(nullptr, inst);  // releases only the last set: every earlier one was replaced
    VwFreeProc(inst);
}

TEST(Geometry, RefusedSizesAllocateNothingAndSendNoBreak) {
    struct Case {
        const char* name;
        uint32_t w, h;
        uint8_t depth, colorType, interlace;
    };
    // The third case has 2^29 pixels of 8 bits, exactly 2^32 bits, one more than 32 bits can hold.
    // In the last case a full row is only 2^31 bits, but pass 0 alone has 2^29 rows of 2^25 + 1
    // bytes, so the start of pass 1 no longer fits.
    const Case cases[] = {
        {"width 2^31", 0x80000000u, 1, 8, 0, 0},
        {"width all ones", 0xFFFFFFFFu, 1, 1, 0, 0},
        {"row bits of exactly 2^32", 1u << 29, 1, 8, 0, 0},
        {"row bits past 32 bits", 0x7FFFFFFF, 1, 16, 6, 0},
        {"pass start past 32 bits", 1u << 28, 0xFFFFFFFFu, 8, 0, 1},
    };
    const uint32_t optionSet = UTOptionSetCreate();
    // With this option an accepted header ends in a break, so the missing OutBreak below shows
    // that the refusal came first.
    UTOptionSetPut(optionSet, HostOptionEndAfterHeader, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterDoc doc;
        ASSERT_EQ(
            doc.Open(PngBuilder().Ihdr(c.w, c.h, c.depth, c.colorType, c.interlace).Iend().Build(),
                     0, optionSet),
            0);
        EXPECT_EQ(doc.Section(), FilterStatusBadFile);
        EXPECT_EQ(doc.state().buffers.rowBuffer, nullptr);
        EXPECT_EQ(doc.state().buffers.prevRow, nullptr);
        for (uint32_t p = 0; p < 7; ++p) EXPECT_EQ(doc.state().buffers.passRowBuffer[p], nullptr);
        EXPECT_TRUE(doc.host.Matching("OutBreak").empty());
        // The first half ran in full: the width was reported and the header handed over.
        EXPECT_EQ(doc.host.Matching("OutFieldValue(1,0," + std::to_string(c.w) + ")").size(), 1u);
        EXPECT_EQ(doc.host.Matching("OutBitmapHeader(").size(), 1u);
    }
    UTOptionSetDestroy(optionSet);
}

TEST(Geometry, EndAfterHeaderBreakIsTheLastCall) {
    const uint32_t optionSet = UTOptionSetCreate();
    UTOptionSetPut(optionSet, HostOptionEndAfterHeader, 1);
    FilterDoc doc;
    doc.host.breakAnswer = [](uint32_t) { return 0u; };  // the answer is not used
    ASSERT_EQ(doc.Open(PngBuilder().Ihdr(3, 3, 8, 0).Iend().Build(), 0, optionSet), 0);
    ASSERT_EQ(doc.Section(), FilterStatusOk);
    // The break has to come after everything else the section reports, so it is checked as the
    // last recorded line and then as the only one of its kind.
    EXPECT_EQ(doc.host.lines.back(), "OutBreak(2)");
    EXPECT_EQ(doc.host.Matching("OutBreak").size(), 1u);
    UTOptionSetDestroy(optionSet);
}

TEST(Geometry, SecondSectionReplacesHandedOverBuffers) {
    FilterDoc doc;
    ASSERT_EQ(doc.Open(PngBuilder().Ihdr(9, 9, 2, 0, 1).Iend().Build()), 0);
    ASSERT_EQ(doc.Section(), 0);
    iface::DecoderState& st = doc.state();
    // As a read leaves them when a row buffer became the previous row.
    iface::HeapFree(st.buffers.prevRow);
    // The old prevRow is freed first because this assignment drops the pointer to it. Both fields
    // now name one block, and a section start that freed each field in turn would free it twice.
    st.buffers.prevRow = st.buffers.rowBuffer;
    iface::HeapFree(st.buffers.passPrevRow[3]);
    // The same sharing for a single pass, while the other passes keep two separate buffers, so
    // both situations meet in one cleanup.
    st.buffers.passPrevRow[3] = st.buffers.passRowBuffer[3];
    uint8_t* snapshot = static_cast<uint8_t*>(iface::HeapAlloc(8));
    st.buffers.rowSnapshots[0][0] = snapshot;
    st.buffers.snapshotEntries = 1;

    // Rewinds to just after the header: 8 signature bytes plus the 25 bytes of the IHDR chunk
    // (length 4, type 4, data 13, CRC 4).
    doc.file->pos = 33;
    ASSERT_EQ(doc.Section(), 0);
    EXPECT_NE(st.buffers.rowBuffer, st.buffers.prevRow);
    EXPECT_NE(st.buffers.passRowBuffer[3], st.buffers.passPrevRow[3]);
    // Nine 2-bit pixels are 18 bits, which round up to the 3 bytes doubled here.
    EXPECT_EQ(st.buffers.rowBufferBytes, 2 * 3 + 1u);  // 2-bit rows widen in place
    EXPECT_EQ(st.buffers.rowSnapshots[0][0], snapshot) << "snapshots belong to the reads";
}

#if !defined(__SANITIZE_ADDRESS__)
// Current address-space size of this process, from /proc.
uint64_t AddressSpaceBytes() {
    unsigned long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    // The first number in statm is the total program size in pages, hence the multiplication by
    // the page size below. A file that cannot be opened or parsed gives 0.
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
    return uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
}

// Opens a grey 8-bit image, limits the address space to 64 MiB more than in use, starts the
// section and answers 0 when it was refused for memory with no row buffer left behind.
int SectionUnderTightHeap(uint32_t width, uint8_t interlace) {
    FilterDoc doc;
    // Each outcome has its own exit code: 2 when the open fails, 3 when the limit cannot be set, 1
    // when the section ends with another status or leaves a buffer behind.
    if (doc.Open(PngBuilder().Ihdr(width, 9, 8, 0, interlace).Iend().Build()) != 0) return 2;
    // Measured after the open, so memory already mapped for the document does not use up the 64
    // MiB.
    const uint64_t limit = AddressSpaceBytes() + (uint64_t(64) << 20);
    rlimit rl;
    // Lowering the hard limit as well cannot be undone by an ordinary process, so this function
    // must run in a process that is about to exit.
    rl.rlim_cur = rl.rlim_max = limit;
    if (setrlimit(RLIMIT_AS, &rl) != 0) return 3;
    const int32_t status = doc.Section();
    const iface::DecoderState& st = doc.state();
    // A failure partway through must also release the buffers obtained before it, so every pointer
    // is checked, not just the one that could not be allocated.
    bool none = st.buffers.rowBuffer == nullptr && st.buffers.prevRow == nullptr;
    for (uint32_t p = 0; p < 7; ++p)
        none =
            none && st.buffers.passRowBuffer[p] == nullptr && st.buffers.passPrevRow[p] == nullptr;
    return status == FilterStatusNoMemory && none ? 0 : 1;
}
#endif

// Row buffers that the heap cannot give: refused with FilterStatusNoMemory, none left behind.
TEST(Geometry, FailedAllocationsAreRefused) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not mix with the sanitizer's shadow memory";
#else
    struct Case {
        const char* name;
        uint32_t width;
        uint8_t interlace;
    };
    // Against 64 MiB, about 67 million bytes, a 200 MB row fails at once. A 40 MB row fits once
    // but not twice. At width 20000000 the two full-row buffers take about 40 MB, and the pass
    // buffers, whose rows add up to 55 MB per set, cannot all fit in the rest.
    const Case cases[] = {
        {"rowBuffer", 200000000, 0},
        {"prevRow after rowBuffer", 40000000, 0},
        {"a pass buffer", 20000000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_EXIT runs the statement in a child process, so the address-space limit ends with
        // that child and touches neither the next case nor later tests. The helper's result
        // becomes the exit code, and _exit skips the exit handlers inherited from the test
        // program.
        EXPECT_EXIT(_exit(SectionUnderTightHeap(c.width, c.interlace)),
                    ::testing::ExitedWithCode(0), "");
    }
#endif
}

}  // namespace
