// Row conversion and delivery: the sample conversions, VwStreamRead's call protocol (host
// answers, the 2048-read limit, early ends, read errors), previous-row snapshots under
// SaveBlock restore, and bad input that must end cleanly.
#include "decode/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>

#include "decode/row_layout.h"
#include "hostcalls/stream.h"
#include "interface/api.h"
#include "support/decode_session.h"
#include "support/expected_rows.h"
#include "support/libpng_util.h"
#include "support/png_builder.h"
#include "support/test_stream.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;

// Bits per stored pixel: depth times channels, so RGBA at depth 16 gives 64 and a 1-bit palette
// image gives 1.
uint32_t PixelBitsOf(int depth, int colorType) { return uint32_t(depth * ChannelsOf(colorType)); }
// Rounds a row's bits up to whole bytes, without the filter byte. Thirteen 2-bit grey pixels are
// 26 bits, and (26 + 7) / 8 gives 4 bytes. The product is formed in 64 bits so that a large width
// cannot wrap before the division.
uint32_t RowBytesOf(uint32_t width, int depth, int colorType) {
    return uint32_t((uint64_t(PixelBitsOf(depth, colorType)) * width + 7) / 8);
}

// Stored rows with random samples; padding bits zero, palette indices below maxIndex.
std::vector<Bytes> RandomRows(uint32_t width, uint32_t height, int depth, int colorType,
                              uint32_t seed, uint32_t maxIndex = 256) {
    std::mt19937 rng(seed);
    std::vector<Bytes> rows;
    uint32_t n = RowBytesOf(width, depth, colorType);
    uint64_t samples = uint64_t(width) * ChannelsOf(colorType);
    for (uint32_t y = 0; y < height; ++y) {
        // Starts at zero because samples below 8 bits are OR-ed into place, which also leaves the
        // padding bits at the end of the row zero.
        Bytes r(n, 0);
        for (uint64_t i = 0; i < samples; ++i) {
            uint32_t v = rng();
            if (depth < 8) {
                v &= (1u << depth) - 1;
                // Taking the smaller of the two limits lets the default maxIndex of 256 mean "any
                // index the depth can hold", while a maxIndex of 3 at depth 4 keeps the indices at
                // 0 to 2.
                if (colorType == 3) v %= std::min<uint32_t>(maxIndex, 1u << depth);
                // PNG packs the leftmost pixel into the highest bits. At depth 2, sample 5 starts
                // at bit 10, which is byte 1 with 2 bits already used, so it is shifted left by 8
                // - 2 - 2 = 4.
                uint64_t bit = i * depth;
                r[bit / 8] |= uint8_t(v << (8 - depth - bit % 8));
            } else if (depth == 8) {
                r[i] = uint8_t(colorType == 3 ? v % maxIndex : v);
            } else {
                // PNG stores 16-bit samples with the high byte first.
                r[2 * i] = uint8_t(v >> 8);
                r[2 * i + 1] = uint8_t(v);
            }
        }
        rows.push_back(r);
    }
    return rows;
}

// The distance in bytes to the left neighbour that the PNG filters work with. Depths below 8 bits
// would divide down to 0, so the least is 1: 2-bit grey gives 1, RGBA 16 gives 8.
uint32_t StrideOf(int depth, int colorType) {
    return std::max<uint32_t>(1, PixelBitsOf(depth, colorType) / 8);
}

// A non-interlaced file from the test's own filtering (PngBuilder), every row one filter type.
Bytes PlainPng(uint32_t width, uint32_t height, int depth, int colorType,
               const std::vector<Bytes>& rows, uint8_t filterType, int paletteCount = 0,
               int chunks = 1) {
    PngBuilder b;
    b.Ihdr(width, height, uint8_t(depth), uint8_t(colorType));
    // All entries hold the same colour because palette rows are compared as indices; only the
    // number of entries matters to these tests.
    if (paletteCount > 0) b.Chunk("PLTE", Bytes(size_t(paletteCount) * 3, 0x40));
    b.ImageData(FilterRows(rows, filterType, StrideOf(depth, colorType)), chunks).Iend();
    return b.Build();
}

// Unlike PlainPng, this lets libpng filter and compress, and it can write Adam7. The rows passed
// in are full image rows, also for an interlaced file, since libpng splits them into passes.
Bytes LibpngFile(uint32_t width, uint32_t height, int depth, int colorType, bool interlace,
                 const std::vector<Bytes>& rows, int filters = PNG_ALL_FILTERS,
                 int paletteCount = 0) {
    PngLayout layout;
    layout.width = width;
    layout.height = height;
    layout.depth = depth;
    layout.colorType = colorType;
    layout.interlace = interlace;
    layout.filters = filters;
    layout.paletteCount = paletteCount;
    // A small chunk limit, so that all but tiny images are spread over several IDAT chunks.
    layout.idatBytes = 256;
    std::string error;
    Bytes file = WritePng(layout, rows, &error);
    // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that returns
    // a value. After a failure the caller goes on with an empty file.
    EXPECT_FALSE(file.empty()) << error;
    return file;
}

// A document over a TestStream; the stream outlives the session's close.
class RowsTest : public ::testing::Test {
protected:
    bool Start(const Bytes& file) {
        // Assigning here destroys the stream of an earlier Start. A test that starts several files
        // therefore closes the instance before each new one, while the old stream still exists.
        ts = std::make_unique<TestStream>(file);
        configure(*ts);
        bool ok = s.Start(ts->stream());
        // Drops the lines logged by section start, so that the first Read returns only its own.
        // The collected rows are not part of this: tests that start again clear rows and alphaRows
        // themselves where they compare them.
        s.host.Take();
        return ok;
    }
    // One read call, returned as the host calls it caused, in order. Tests compare this whole
    // list, so an extra or missing break shows as well as a wrong row.
    Lines Read() {
        s.Read();
        return s.host.Take();
    }
    std::vector<PixelRow> Delivered(uint32_t width) const {
        std::vector<PixelRow> out;
        for (size_t i = 0; i < s.host.rows.size(); ++i) {
            PixelRow r;
            r.colour =
                UnpackDelivered(s.host.rows[i], width, s.host.header.word[BitmapBitsPerPixel]);
            // Alpha rows are matched to colour rows by index, so both lists must be cleared
            // together between images. Images without alpha leave this list empty and the field at
            // its default.
            if (i < s.host.alphaRows.size()) r.alpha = s.host.alphaRows[i];
            out.push_back(r);
        }
        return out;
    }
    static std::vector<PixelRow> Expected(const std::vector<Bytes>& rows, ImageLayout l) {
        std::vector<PixelRow> out;
        for (const Bytes& r : rows) out.push_back(ExpectedRow(r, l));
        return out;
    }
    // Sets the answer to BreakRow alone. Other break types get 1, because an answer of 0 to
    // BreakEnd would make the module ask again within the same call.
    void AnswerRowsWith(uint32_t answer) {
        s.host.breakAnswer = [answer](uint32_t type) { return type == BreakRow ? answer : 1u; };
    }

    std::function<void(TestStream&)> configure = [](TestStream&) {};
    // Declared before the session on purpose: members are destroyed in reverse order, so the
    // session goes first and can still reach this stream while it closes.
    std::unique_ptr<TestStream> ts;
    DecodeSession s;
};

// ---- Conversions in place, on hand-filled instances ---------------------------------------

struct WidenCase {
    const char* name;
    uint8_t colorType;
    uint32_t width;
    Bytes in, out;
};

// Each 2-bit sample becomes a 4-bit one in the same buffer. 0x1B holds 0, 1, 2, 3; grey levels are
// multiplied by 5 to span 0 to 15, giving 0, 5, A, F, while palette indices must keep their value
// and give 0, 1, 2, 3.
TEST(Conversions, WidenTwoBitRow) {
    const WidenCase cases[] = {
        {"grey levels x5", 0, 4, {0x1B}, {0x05, 0xAF}},
        {"palette indices kept", 3, 4, {0x1B}, {0x01, 0x23}},
        {"grey, two source bytes", 0, 6, {0x1B, 0xE0}, {0x05, 0xAF, 0xFA, 0x00}},
        {"palette, two source bytes", 3, 5, {0xE4, 0x40}, {0x32, 0x10, 0x10, 0x00}},
    };
    for (const WidenCase& c : cases) {
        SCOPED_TRACE(c.name);
        FilterInstance* inst = VwAllocProc();
        inst->state.geometry.width = c.width;
        inst->state.geometry.bitDepth = 2;
        inst->state.geometry.colorType = c.colorType;
        inst->state.geometry.rowBytes = uint32_t(c.in.size());
        // Room for the filter byte and for twice the source bytes, since the samples double in
        // size in place.
        inst->state.buffers.rowBufferBytes = 2 * inst->state.geometry.rowBytes + 1;
        // Filled with a marker so that an output byte left unwritten shows. The comparison covers
        // the whole buffer, so the unused pixels after the width must come out as zero too, as in
        // the 6-pixel case that ends in 0x00.
        Bytes row(inst->state.buffers.rowBufferBytes, 0xEE);
        row[0] = 0;
        std::copy(c.in.begin(), c.in.end(), row.begin() + 1);
        decode::WidenTwoBitRow(row.data(), inst);
        EXPECT_EQ(Bytes(row.begin() + 1, row.end()), c.out);
        EXPECT_EQ(row[0], 0);
        VwFreeProc(inst);
    }
}

struct SplitCase {
    const char* name;
    uint8_t colorType, depth;
    uint32_t width;
    Bytes in, colour, alpha;
};

// Runs the two conversions in sequence on one row. For GA 16 with AA BB CC DD the expected result
// is colour AA and alpha CC: in both outputs the high byte of each sample is kept and the low byte
// dropped.
TEST(Conversions, SplitAlphaAndSixteenBitReduction) {
    const SplitCase cases[] = {
        {"RGBA 8", 6, 8, 1, {10, 20, 30, 40}, {10, 20, 30}, {40}},
        {"GA 8, two pixels", 4, 8, 2, {1, 2, 3, 4}, {1, 3}, {2, 4}},
        {"GA 16", 4, 16, 1, {0xAA, 0xBB, 0xCC, 0xDD}, {0xAA}, {0xCC}},
        {"RGBA 16",
         6,
         16,
         2,
         {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8},
         {0x12, 0x56, 0x9A, 1, 3, 5},
         {0xDE, 7}},
        {"RGB 16", 2, 16, 1, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, {0x12, 0x56, 0x9A}, {}},
        {"grey 16, two pixels", 0, 16, 2, {1, 2, 3, 4}, {1, 3}, {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        FilterInstance* inst = VwAllocProc();
        inst->state.geometry.width = c.width;
        inst->state.geometry.bitDepth = c.depth;
        inst->state.geometry.colorType = c.colorType;
        Bytes row(c.in.size() + 1, 0);
        std::copy(c.in.begin(), c.in.end(), row.begin() + 1);
        Bytes alpha(c.width, 0xEE);
        // Bit 4 of the PNG colour type marks an alpha channel, so types 4 and 6 are split. The
        // split comes before the 16-bit reduction because it has to find the alpha samples in the
        // original pixel layout.
        if (c.colorType & 4) decode::SplitAlpha(row.data(), alpha.data(), inst);
        if (c.depth == 16) decode::ReduceSixteenBitRow(row.data(), inst);
        // Only the packed front of the row is compared. The colour data shrinks in place, and what
        // remains behind it is left open.
        EXPECT_EQ(Bytes(row.begin() + 1, row.begin() + 1 + c.colour.size()), c.colour);
        if (c.colorType & 4) {
            EXPECT_EQ(alpha, c.alpha);
        }
        VwFreeProc(inst);
    }
}

// Rows of every width up to a few vectors and two wide ones, each in a heap block of exactly
// its size, so that a vector store past the row shows (under ASan); the bytes are
// random, so a byte taken from the wrong pixel or lane shows too.
TEST(Conversions, EightBitAlphaSplitAtEveryWidth) {
    std::mt19937 rng(7);
    for (uint8_t colorType : {uint8_t(4), uint8_t(6)}) {
        // Colour bytes kept per pixel; the pixel itself has keep + 1 bytes, the last being alpha.
        const uint32_t keep = colorType == 6 ? 3 : 1;
        std::vector<uint32_t> widths(40);
        std::iota(widths.begin(), widths.end(), 1u);
        widths.push_back(300);
        widths.push_back(1001);
        for (uint32_t width : widths) {
            SCOPED_TRACE(testing::Message()
                         << "colour type " << int(colorType) << " width " << width);
            FilterInstance* inst = VwAllocProc();
            inst->state.geometry.width = width;
            inst->state.geometry.bitDepth = 8;
            inst->state.geometry.colorType = colorType;
            // Plain arrays rather than Bytes, sized to the filter byte plus the pixels with no
            // slack, so that one byte too far is already outside the block.
            std::unique_ptr<uint8_t[]> row(new uint8_t[size_t(width) * (keep + 1) + 1]);
            std::unique_ptr<uint8_t[]> alpha(new uint8_t[width]);
            Bytes colour, alphaWanted;
            row[0] = 4;
            for (uint32_t px = 0; px < width; ++px) {
                // The loop includes k == keep, which is the alpha byte; the bytes before it go to
                // the expected colour row. For RGBA, k runs 0 to 3 and k = 3 is alpha.
                for (uint32_t k = 0; k <= keep; ++k) {
                    uint8_t v = uint8_t(rng());
                    row[1 + px * (keep + 1) + k] = v;
                    (k < keep ? colour : alphaWanted).push_back(v);
                }
            }
            decode::SplitAlpha(row.get(), alpha.get(), inst);
            EXPECT_EQ(row[0], 4);
            EXPECT_EQ(Bytes(row.get() + 1, row.get() + 1 + colour.size()), colour);
            EXPECT_EQ(Bytes(alpha.get(), alpha.get() + width), alphaWanted);
            VwFreeProc(inst);
        }
    }
}

// ---- Delivery through the whole pipeline --------------------------------------------------

struct DeliveryCase {
    const char* name;
    int depth, colorType;
    uint32_t width;
    Bytes stored, colour, alpha;
    // The host call expected for the row. Its argument differs between 8-bit and 16-bit alpha
    // sources even though the alpha is delivered as 8 bits in both.
    const char* line;
};

TEST_F(RowsTest, WorkedExamplesReachTheHost) {
    const DeliveryCase cases[] = {
        {"RGB 16",
         16,
         2,
         1,
         {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC},
         {0x12, 0x56, 0x9A},
         {},
         "OutScanLine"},
        {"RGBA 8", 8, 6, 1, {10, 20, 30, 40}, {10, 20, 30}, {40}, "OutScanLineAlpha(1)"},
        {"GA 16", 16, 4, 1, {0xAA, 0xBB, 0xCC, 0xDD}, {0xAA}, {0xCC}, "OutScanLineAlpha(32)"},
        {"grey 2", 2, 0, 4, {0x1B}, {0x05, 0xAF}, {}, "OutScanLine"},
        {"palette 2", 2, 3, 4, {0x1B}, {0x01, 0x23}, {}, "OutScanLine"},
    };
    for (const DeliveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        s.host.rows.clear();
        s.host.alphaRows.clear();
        // Filter type 1 makes the row pass through unfiltering before it is converted. The palette
        // has 4 entries, enough for all 2-bit indices, so the index clamp leaves the expected
        // bytes alone.
        ASSERT_TRUE(Start(
            PlainPng(c.width, 1, c.depth, c.colorType, {c.stored}, 1, c.colorType == 3 ? 4 : 0)));
        // OutBreak(8) is the question after a row and OutBreak(2) the one at the end of the
        // section. Both come in one call because the host's default answer after a row lets the
        // read go on.
        EXPECT_EQ(Read(), (Lines{c.line, "OutBreak(8)", "OutBreak(2)"}));
        ASSERT_EQ(s.host.rows.size(), 1u);
        EXPECT_EQ(s.host.rows[0], c.colour);
        if (!c.alpha.empty()) {
            ASSERT_EQ(s.host.alphaRows.size(), 1u);
            EXPECT_EQ(s.host.alphaRows[0], c.alpha);
        }
        VwStreamClose(nullptr, s.inst);
    }
}

struct LayoutCase {
    int depth, colorType;
};
// The fifteen pairs of bit depth and colour type that PNG allows.
const LayoutCase kLayouts[] = {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {16, 0}, {8, 2}, {16, 2}, {1, 3},
                               {2, 3}, {4, 3}, {8, 3}, {8, 4}, {16, 4}, {8, 6}, {16, 6}};

// Every layout and filter type, from the test's own filtering, against the reference.
TEST_F(RowsTest, EveryLayoutAndFilterType) {
    uint32_t seed = 1;
    for (const LayoutCase& l : kLayouts) {
        for (uint8_t filter = 0; filter <= 4; ++filter) {
            // Width 1 leaves the filters without a left neighbour. Widths 5 and 13 leave padding
            // bits at depth 1, and 13 also reaches into a second byte.
            for (uint32_t width : {1u, 5u, 13u}) {
                SCOPED_TRACE(testing::Message() << "depth " << l.depth << " type " << l.colorType
                                                << " filter " << int(filter) << " w " << width);
                const uint32_t height = 4;
                // A full palette for the depth, 16 entries at depth 4 for example, so that no
                // random index is clamped and the stored values remain the reference.
                int palette = l.colorType == 3 ? 1 << l.depth : 0;
                auto rows = RandomRows(width, height, l.depth, l.colorType, ++seed);
                s.host.rows.clear();
                s.host.alphaRows.clear();
                ASSERT_TRUE(
                    Start(PlainPng(width, height, l.depth, l.colorType, rows, filter, palette, 3)));
                Read();
                ImageLayout layout{width, l.depth, l.colorType, false, palette, nullptr};
                EXPECT_EQ(Delivered(width), Expected(rows, layout));
                VwStreamClose(nullptr, s.inst);
            }
        }
    }
}

TEST_F(RowsTest, HostAnswerDecidesRowsPerCall) {
    auto rows = RandomRows(3, 3, 8, 0, 5);
    Bytes file = PlainPng(3, 3, 8, 0, rows, 2);

    ASSERT_TRUE(Start(file));
    AnswerRowsWith(1);
    // A non-zero answer ends the call after one row. The third call delivers the last row and
    // still stops there, so the end of the section is reported only by a fourth call.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Read(), (Lines{"OutScanLine", "OutBreak(8)"}));
    EXPECT_EQ(Read(), (Lines{"OutBreak(2)"}));
    EXPECT_EQ(s.host.rows, rows);
    VwStreamClose(nullptr, s.inst);

    // Only the low 16 bits count: 0x10000 goes on.
    s.host.rows.clear();
    ASSERT_TRUE(Start(file));
    AnswerRowsWith(0x10000);
    EXPECT_EQ(Read(), (Lines{"OutScanLine", "OutBreak(8)", "OutScanLine", "OutBreak(8)",
                             "OutScanLine", "OutBreak(8)", "OutBreak(2)"}));
    EXPECT_EQ(s.host.rows, rows);
    VwStreamClose(nullptr, s.inst);

    // BreakEnd is asked again within the call while the host answers 0.
    ASSERT_TRUE(Start(file));
    int ends = 0;
    // The first two answers have zero low 16 bits and the third is 1, so BreakEnd is expected
    // exactly three times in one call.
    s.host.breakAnswer = [&ends](uint32_t type) -> uint32_t {
        if (type == BreakRow) return 0;
        return ++ends < 3 ? 0x10000u : 1u;
    };
    Lines lines = Read();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "OutBreak(2)"), 3);
    EXPECT_EQ(lines.back(), "OutBreak(2)");
}

TEST_F(RowsTest, DataEndingInsideTheFirstRow) {
    Bytes filtered = FilterRows(RandomRows(8, 4, 8, 0, 9), 0, 1);
    filtered.resize(5);  // row 0 has 9 bytes
    PngBuilder b;
    b.Ihdr(8, 4, 8, 0).ImageData(filtered).Iend();
    ASSERT_TRUE(Start(b.Build()));
    EXPECT_EQ(Read(), (Lines{"OutError(9)"})) << "no BreakEnd";
    // The failed call counts as a read, but the row position stays at 0, which is why the next
    // call runs into the same error.
    EXPECT_EQ(s.inst->save.readIndex, 1u);
    EXPECT_EQ(s.inst->save.currentRow, 0u);
    EXPECT_EQ(Read(), (Lines{"OutError(9)"})) << "the same row is tried again";
}

TEST_F(RowsTest, DataEndingInALaterRow) {
    auto rows = RandomRows(8, 5, 8, 0, 10);
    Bytes filtered = FilterRows(rows, 4, 1);
    // Rows are 9 bytes with the filter byte, so rows 0 to 2 are whole and row 3 has its filter
    // byte and 3 of 8 samples. Once rows have been delivered in the call, running out of data is a
    // normal end with BreakEnd, not an error.
    filtered.resize(3 * 9 + 4);  // inside row 3
    PngBuilder b;
    b.Ihdr(8, 5, 8, 0).ImageData(filtered, 2).Iend();
    ASSERT_TRUE(Start(b.Build()));
    EXPECT_EQ(Read(), (Lines{"OutScanLine", "OutBreak(8)", "OutScanLine", "OutBreak(8)",
                             "OutScanLine", "OutBreak(8)", "OutBreak(2)"}));
    // The incomplete row 3 is dropped, not delivered with its missing part filled in.
    EXPECT_EQ(s.host.rows, std::vector<Bytes>(rows.begin(), rows.begin() + 3));
    EXPECT_EQ(s.inst->save.readIndex, 1u);
    // Either there is no snapshot table or its first entry is empty. The count is tested first so
    // that a missing table is not indexed.
    EXPECT_TRUE(s.inst->state.buffers.snapshotEntries == 0 ||
                s.inst->state.buffers.rowSnapshots[0][0] == nullptr)
        << "no snapshot after an early end";
}

TEST_F(RowsTest, AtMost2048ReadsDeliverRows) {
    auto rows = RandomRows(2, 2100, 8, 0, 11);
    Bytes file = PlainPng(2, 2100, 8, 0, rows, 1);
    ASSERT_TRUE(Start(file));
    AnswerRowsWith(1);
    // This only thins out the log: the host goes on collecting row bytes, as the row count below
    // relies on.
    s.host.recordRows = false;
    for (int i = 0; i < 2048; ++i) Read();
    EXPECT_EQ(s.host.rows.size(), 2048u);
    EXPECT_EQ(Read(), (Lines{"OutBreak(2)"})) << "the 2049th read delivers nothing";
    // The refused read does not advance the index, so it stays at the limit however often the host
    // calls again.
    EXPECT_EQ(s.inst->save.readIndex, 2048u);
    EXPECT_EQ(s.host.rows.size(), 2048u);
    VwStreamClose(nullptr, s.inst);

    // A host that lets the calls run on receives every row.
    s.host.rows.clear();
    ASSERT_TRUE(Start(file));
    // The limit counts calls, not rows: here a single call delivers all 2100 rows.
    AnswerRowsWith(0);
    Read();
    EXPECT_EQ(s.host.rows, rows);
}

// Saved after every one-row read and restored in a shuffled order: the next read delivers
// exactly the row after the saved one, unfiltered against the right previous row(s).
class SaveRestoreTest : public RowsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SaveRestoreTest, EverySavedPositionRestores) {
    const bool interlaced = GetParam();
    // The height equals the read limit, so with one row per read each row gets its own call and
    // each position can be saved.
    const uint32_t width = 11, height = 2048;
    auto rows = RandomRows(width, height, 8, 0, 12);
    Bytes file = interlaced ? LibpngFile(width, height, 8, 0, true, rows)
                            : PlainPng(width, height, 8, 0, rows, 4, 0, 7);
    ASSERT_TRUE(Start(file));
    AnswerRowsWith(1);
    s.host.recordRows = false;
    std::vector<DecodeSession::SavedBlock> blocks;
    for (uint32_t y = 0; y < height; ++y) {
        Read();
        blocks.push_back(s.Save());
    }
    // The rows must be right on the first way through before they can serve as the reference for
    // the restores.
    ASSERT_EQ(s.host.rows, rows);
    // Word 1 is currentRow: the block taken after row 9 holds 10.
    uint32_t currentRow = 0;
    // Copied out with memcpy because the block is plain bytes and may not be aligned for a 32-bit
    // read.
    std::memcpy(&currentRow, blocks[9].data() + 4, 4);
    EXPECT_EQ(currentRow, 10u);

    // The last block is left out because no row follows it; it is checked separately below.
    std::vector<uint32_t> order(height - 1);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    // Block k was taken after row k, so the next row must be k + 1. In shuffled order the
    // previous-row buffer usually holds an unrelated row, and Paeth or Adam7 rows would then come
    // out wrong unless the restore brings back the right one.
    for (uint32_t k : order) {
        s.host.rows.clear();
        s.Restore(blocks[k]);
        Read();
        ASSERT_EQ(s.host.rows.size(), 1u) << "after restoring block " << k;
        ASSERT_EQ(s.host.rows[0], rows[k + 1]) << "after restoring block " << k;
    }
    // After the last row: nothing is left, and that read is the 2049th.
    s.host.Take();
    s.Restore(blocks[height - 1]);
    EXPECT_EQ(Read(), (Lines{"OutBreak(2)"}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, SaveRestoreTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Adam7" : "Plain"; });

// An InflateStream of the test's own over known inflated bytes, failing on purpose.
struct FakeInflate {
    // Must stay the first member: the module holds a pointer to ops, and Self casts that pointer
    // back to the whole object.
    HostStream ops{};
    Bytes data;
    int64_t pos = 0;
    int64_t failAt = -1;  // a read starting at this offset fails (failsLeft times)
    int failsLeft = 0;
    bool endAsStatus = true;  // at the end: -9 (else a short count with status 0)

    explicit FakeInflate(Bytes bytes) : data(std::move(bytes)) {
        ops.slot[StreamSlotClose] = reinterpret_cast<StreamSlot>(&Close);
        ops.slot[StreamSlotRead] = reinterpret_cast<StreamSlot>(&Read);
        ops.slot[StreamSlotSeek] = reinterpret_cast<StreamSlot>(&Seek);
    }
    static FakeInflate* Self(HostStream* h) { return reinterpret_cast<FakeInflate*>(h); }
    static int32_t Close(HostStream*) { return 0; }
    static int32_t Read(HostStream* h, void* buf, int32_t count, uint32_t* got) {
        FakeInflate* f = Self(h);
        *got = 0;
        // Checked only against the offset where a read starts. The position does not move on
        // failure, so a repeated read gets the bytes the failed one would have delivered.
        if (f->pos == f->failAt && f->failsLeft > 0) {
            --f->failsLeft;
            return -5;
        }
        // The lower bound of 0 covers a position beyond the data, which Seek accepts without a
        // check; such a read copies nothing.
        int64_t n = std::clamp<int64_t>(int64_t(f->data.size()) - f->pos, 0, count);
        std::memcpy(buf, f->data.data() + f->pos, size_t(n));
        f->pos += n;
        *got = uint32_t(n);
        // The end status comes together with whatever bytes were left, so the caller can receive a
        // partial count and StreamEndOfData at once. With endAsStatus false, only the short count
        // tells.
        return n < count && f->endAsStatus ? StreamEndOfData : 0;
    }
    static int32_t Seek(HostStream* h, uint32_t mode, int32_t offset) {
        // Only absolute, non-negative positions are supported; anything else leaves the position
        // as it was.
        if (mode != StreamSeekSet || offset < 0) return -4;
        Self(h)->pos = offset;
        return 0;
    }
    // Replaces the InflateStream that section start opened.
    void Install(FilterInstance* inst) {
        ASSERT_EQ(inst->state.inflate.inflateOpen, 1u);
        // The stream opened by section start is closed first, since its handle is overwritten on
        // the next line and nothing else could close it afterwards.
        hostcalls::StreamCloseCall(inst->state.inflate.inflateStream);
        inst->state.inflate.inflateStream = &ops;
        installedIn = inst;
    }
    // The module's close calls slot 0, so it comes before this stream goes away.
    ~FakeInflate() {
        // The fake is a local of the test body and goes away before the fixture's session, so the
        // instance is closed here while ops still exists.
        if (installedIn != nullptr) VwStreamClose(nullptr, installedIn);
    }
    FilterInstance* installedIn = nullptr;
};

TEST_F(RowsTest, ReadErrorIsReportedAndTheSameRowIsTriedAgain) {
    auto rows = RandomRows(4, 5, 8, 0, 13);
    Bytes filtered = FilterRows(rows, 2, 1);  // Up: every row depends on the one above
    ASSERT_TRUE(Start(PlainPng(4, 5, 8, 0, rows, 2)));
    FakeInflate fake(filtered);
    // Each row is 5 bytes with its filter byte, so offset 10 is the start of row 2: rows 0 and 1
    // arrive, then the read fails.
    fake.failAt = 2 * 5;
    fake.failsLeft = 1;
    fake.Install(s.inst);

    // The error ends the call without BreakEnd, so the host can tell that the section is not
    // finished and read again.
    EXPECT_EQ(Read(),
              (Lines{"OutScanLine", "OutBreak(8)", "OutScanLine", "OutBreak(8)", "OutError(9)"}));
    EXPECT_EQ(s.inst->save.currentRow, 2u);
    EXPECT_NE(s.inst->state.buffers.rowSnapshots[0][0], nullptr) << "a snapshot is stored";
    // Whatever happens to prevRow meanwhile, the next read restores it from the snapshot.
    std::memset(s.inst->state.buffers.prevRow, 0x77, s.inst->state.geometry.rowBytes + 1);
    EXPECT_EQ(Read(), (Lines{"OutScanLine", "OutBreak(8)", "OutScanLine", "OutBreak(8)",
                             "OutScanLine", "OutBreak(8)", "OutBreak(2)"}));
    EXPECT_EQ(s.host.rows, rows);
}

TEST_F(RowsTest, EndOfDataAsAShortCount) {
    auto rows = RandomRows(4, 5, 8, 0, 14);
    Bytes filtered = FilterRows(rows, 0, 1);
    ASSERT_TRUE(Start(PlainPng(4, 5, 8, 0, rows, 0)));
    // Three whole rows and 2 bytes of the fourth. The file itself is complete; only the fake
    // stream runs short, and with status 0 this must end just as the end status does.
    filtered.resize(3 * 5 + 2);
    FakeInflate fake(filtered);
    fake.endAsStatus = false;
    fake.Install(s.inst);
    Lines lines = Read();
    EXPECT_EQ(lines.back(), "OutBreak(2)");
    EXPECT_EQ(s.host.rows.size(), 3u);
    EXPECT_EQ(s.Count("OutError(9)"), 0);
}

TEST_F(RowsTest, FailedPassReadsOfAnAdam7Image) {
    const uint32_t width = 6, height = 6;
    auto rows = RandomRows(width, height, 8, 0, 15);
    Bytes file = LibpngFile(width, height, 8, 0, true, rows, PNG_FILTER_NONE);
    for (bool inFirstRow : {true, false}) {
        SCOPED_TRACE(inFirstRow ? "first row" : "row 1");
        ASSERT_TRUE(Start(file));
        const auto& st = s.inst->state;
        // The size of the inflated data: the start of the last pass plus its rows. That pass holds
        // the odd image rows, 3 of 6, each with a filter byte that passRowBytes leaves out.
        uint32_t total =
            st.geometry.passStart[6] + (height / 2) * (st.geometry.passRowBytes[6] + 1);
        FakeInflate fake(Bytes(total, 0));
        fake.failAt = inFirstRow ? 0 : st.geometry.passStart[6];  // pass 0 row 0, or pass 6 row 0
        fake.failsLeft = 1;
        fake.Install(s.inst);
        if (inFirstRow) {
            // Image row 0 draws on passes 0, 1, 3 and 5. The failure is in pass 0, yet pass 5 is
            // still read and moves on, so the passes keep separate row positions.
            EXPECT_EQ(Read(), (Lines{"OutError(9)"}));
            EXPECT_EQ(s.inst->save.passRow[0], 0u) << "the failed pass does not advance";
            EXPECT_EQ(s.inst->save.passRow[5], 1u) << "the others do";
        } else {
            // Row 1 comes from pass 6 alone. As row 0 was already delivered in this call, the
            // failed read ends the section without OutError, unlike the non-interlaced case above.
            EXPECT_EQ(Read(), (Lines{"OutScanLine", "OutBreak(8)", "OutBreak(2)"}));
        }
        VwStreamClose(nullptr, s.inst);
    }
}

TEST_F(RowsTest, NoImageDataOnlyEndsTheSection) {
    PngBuilder b;
    b.Ihdr(4, 4, 8, 0).Iend();
    ASSERT_TRUE(Start(b.Build()));
    EXPECT_EQ(Read(), (Lines{"OutBreak(2)"}));
    EXPECT_EQ(Read(), (Lines{"OutBreak(2)"}));
    // A call that has no stream to read from does not count towards the read limit.
    EXPECT_EQ(s.inst->save.readIndex, 0u);
}

// An open refused, or answered 0 without a handle (the preset left, or null): one OutError(9)
// at section start, reads only end the section, and close calls nothing through the handle.
TEST_F(RowsTest, InflateStreamNotOpenedOnlyEndsTheSection) {
    struct Case {
        const char* name;
        std::function<void(TestStream&)> configure;
    };
    const Case cases[] = {
        {"refused", [](TestStream& t) { t.refuseKind = StreamKindInflate; }},
        {"success without a handle", [](TestStream& t) { t.handlelessKind = StreamKindInflate; }},
        {"success with a null handle",
         [](TestStream& t) {
             t.handlelessKind = StreamKindInflate;
             t.handlelessWritesNull = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up by hand instead of through the fixture's Start, because the stream must be
        // changed before the session begins and the lines of section start are needed here.
        ts = std::make_unique<TestStream>(PlainPng(4, 4, 8, 0, RandomRows(4, 4, 8, 0, 16), 0));
        c.configure(*ts);
        // The failed open does not fail the section start: the host still gets the header,
        // followed by the error.
        ASSERT_TRUE(s.Start(ts->stream()));
        Lines section = s.host.Take();
        EXPECT_EQ(std::count(section.begin(), section.end(), "OutError(9)"), 1);
        auto header = std::find_if(section.begin(), section.end(), [](const std::string& l) {
            return l.rfind("OutBitmapHeader", 0) == 0;
        });
        ASSERT_NE(header, section.end());
        ASSERT_NE(header + 1, section.end());
        EXPECT_EQ(header[1], "OutError(9)") << "reported after the header, as a failed open";
        EXPECT_EQ(s.inst->state.inflate.inflateOpen, 0u);
        EXPECT_EQ(Read(), (Lines{"OutBreak(2)"}));
        EXPECT_EQ(Read(), (Lines{"OutBreak(2)"}));
        EXPECT_EQ(s.inst->save.readIndex, 0u);
        VwStreamClose(nullptr, s.inst);  // would call slot 0 through the handle
    }
}

TEST_F(RowsTest, RefusedSectionStartLeavesNothingToRead) {
    // A width of 2^31 passes the open and is refused by section start: no buffers exist.
    PngBuilder b;
    b.Ihdr(0x80000000u, 1, 8, 0).ImageData(Bytes(16, 0)).Iend();
    ts = std::make_unique<TestStream>(b.Build());
    ASSERT_EQ(VwStreamOpen(ts->stream(), PngFileId, 0, &s.info, s.inst), FilterStatusOk);
    ASSERT_EQ(VwStreamSection(ts->stream(), s.inst), FilterStatusBadFile);
    // The session was not started through its own Start, so it has to be given the stream before
    // Read can use it.
    s.stream = ts->stream();
    s.host.Take();
    EXPECT_EQ(Read(), (Lines{"OutBreak(2)"}));
}

TEST_F(RowsTest, PaletteClampOnlyWhenNotInterlaced) {
    // 4-bit palette of 3 entries. Row 1 is Up-filtered against the clamped row 0: 0x22 + 0x01
    // is 0x23, clamped to 0x22 (against the stored 0x5F it would have been 0x60 -> 0x20).
    PngBuilder b;
    b.Ihdr(4, 2, 4, 3).Chunk("PLTE", Bytes(9, 0x10));
    b.ImageData(Bytes{0, 0x5F, 0x12, 2, 0x01, 0x00}).Iend();
    ASSERT_TRUE(Start(b.Build()));
    Read();
    // Indices 5 and F exceed the last entry, 2, so 0x5F becomes 0x22, while 0x12 is in range and
    // stays. Adding row 1's zero byte to 0x12 gives 0x12 again.
    EXPECT_EQ(s.host.rows, (std::vector<Bytes>{{0x22, 0x12}, {0x22, 0x12}}));
    VwStreamClose(nullptr, s.inst);

    s.host.rows.clear();
    std::vector<Bytes> stored = {{0x5F, 0x12}, {0xF0, 0x3C}};
    ASSERT_TRUE(Start(LibpngFile(4, 2, 4, 3, true, stored, PNG_ALL_FILTERS, 3)));
    Read();
    EXPECT_EQ(s.host.rows, stored) << "interlaced: not clamped";
}

// A short first PLTE marks the palette short and a longer second one sets the count: the clamp
// then goes by the last count, whatever its size, and the next row unfilters against it.
TEST_F(RowsTest, PaletteClampByTheLastPlteOfAnySize) {
    struct Case {
        std::vector<int> plteEntries;
        uint8_t clampedTo;  // the largest index that stays (255: none is clamped)
    };
    // With fewer than 256 entries last, the limit is that count minus one: 251 entries allow 250,
    // so only the 255 changes. From 256 entries on, every 8-bit index is in range.
    const Case cases[] = {
        {{200, 300}, 255}, {{200, 256}, 255}, {{200, 1365}, 255}, {{200, 255}, 254},
        {{100, 251}, 250}, {{300, 200}, 199}, {{200}, 199},
    };
    // Twenty 100s, four 250s, one 255, at a width that takes the vector path and a tail.
    Bytes stored(25, 100);
    std::fill(stored.begin() + 20, stored.begin() + 24, 250);
    stored[24] = 255;
    const uint32_t width = uint32_t(stored.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.plteEntries.back() << " entries last");
        PngBuilder b;
        b.Ihdr(width, 2, 8, 3);
        for (int n : c.plteEntries) b.Chunk("PLTE", Bytes(size_t(n) * 3, 0x40));
        // Two rows of 26 bytes, zeroed, so row 0 has filter type 0 and row 1 adds nothing to the
        // row above.
        Bytes filtered(2 * (width + 1), 0);
        std::copy(stored.begin(), stored.end(), filtered.begin() + 1);
        filtered[width + 1] = 2;  // Up with zeros: row 1 is the clamped row 0
        b.ImageData(filtered).Iend();
        s.host.rows.clear();
        ASSERT_TRUE(Start(b.Build()));
        Read();
        Bytes expected = stored;
        for (uint8_t& v : expected) v = std::min(v, c.clampedTo);
        EXPECT_EQ(s.host.rows, (std::vector<Bytes>{expected, expected}));
        VwStreamClose(nullptr, s.inst);
    }
}

TEST_F(RowsTest, UnknownFilterTypesAreDeliveredAsStored) {
    PngBuilder b;
    // Types 5 and 255 lie above the highest filter type PNG defines, 4. Their rows keep the stored
    // samples, with neither an error nor a change.
    b.Ihdr(3, 2, 8, 0).ImageData(Bytes{5, 1, 2, 3, 255, 4, 5, 6}).Iend();
    ASSERT_TRUE(Start(b.Build()));
    Read();
    EXPECT_EQ(s.host.rows, (std::vector<Bytes>{{1, 2, 3}, {4, 5, 6}}));
}

// Re-reading an Adam7 image from its start: first pass rows unfilter against zeros, whatever
// the previous-row buffers hold by then.
TEST_F(RowsTest, Adam7ReadAgainFromTheStart) {
    const uint32_t width = 13, height = 11;
    auto rows = RandomRows(width, height, 8, 2, 17);
    // Paeth makes the first row of each pass depend on the row taken to be above it, so leftovers
    // from the first reading would change the result.
    ASSERT_TRUE(Start(LibpngFile(width, height, 8, 2, true, rows, PNG_FILTER_PAETH)));
    auto atStart = s.Save();
    Read();
    ASSERT_EQ(s.host.rows, rows);
    s.host.rows.clear();
    s.Restore(atStart);
    Read();
    EXPECT_EQ(s.host.rows, rows);
}

// ---- Bad input ----------------------------------------------------------------------------

// Every prefix of a file: a clean status or end; rows of a plain image that do arrive are right.
TEST_F(RowsTest, EveryPrefixEndsCleanly) {
    struct Case {
        int depth, colorType;
        bool interlace;
    };
    for (const Case& c :
         {Case{8, 2, false}, Case{2, 3, false}, Case{16, 6, true}, Case{1, 0, true}}) {
        const uint32_t width = 9, height = 7;
        auto rows = RandomRows(width, height, c.depth, c.colorType, 18, 4);
        Bytes file = LibpngFile(width, height, c.depth, c.colorType, c.interlace, rows,
                                PNG_ALL_FILTERS, c.colorType == 3 ? 4 : 0);
        ImageLayout layout{width, c.depth, c.colorType, c.interlace, 4, nullptr};
        auto expected = Expected(rows, layout);
        // Runs from an empty file up to and including the whole one, so the cut falls in each
        // chunk header, body and CRC once.
        for (size_t n = 0; n <= file.size(); ++n) {
            SCOPED_TRACE(testing::Message() << "prefix " << n << " of " << file.size());
            s.host.rows.clear();
            s.host.alphaRows.clear();
            // A cut early in the file can make Start fail. Nothing is read then, and the checks
            // below see no rows.
            if (Start(Bytes(file.begin(), file.begin() + long(n)))) s.ReadToEnd(3);
            auto got = Delivered(width);
            ASSERT_LE(got.size(), expected.size());
            // Interlaced rows are only counted: a cut file can deliver a row whose later passes
            // are missing, and its pixels then differ from the original.
            if (!c.interlace) {
                for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
            }
            VwStreamClose(nullptr, s.inst);
        }
    }
}

TEST_F(RowsTest, CorruptedImageDataEndsCleanly) {
    const uint32_t width = 17, height = 9;
    auto rows = RandomRows(width, height, 8, 6, 19);
    std::mt19937 rng(20);
    for (bool interlace : {false, true}) {
        Bytes file = LibpngFile(width, height, 8, 6, interlace, rows);
        for (int round = 0; round < 200; ++round) {
            Bytes bad = file;
            // Past signature and IHDR: IDAT headers, zlib data, filter bytes, CRCs.
            for (int k = 0; k < 1 + round % 4; ++k)
                bad[33 + rng() % (bad.size() - 33)] ^= uint8_t(1u << (rng() % 8));
            if (Start(bad)) s.ReadToEnd(3);
            // ReadToEnd gets a limit of 3 reads, and each may deliver at most one image's worth of
            // rows, here 9, which gives 27.
            EXPECT_LE(s.host.rows.size(), size_t(height) * 3);
            s.host.rows.clear();
            s.host.alphaRows.clear();
            VwStreamClose(nullptr, s.inst);
        }
    }
}

TEST_F(RowsTest, GarbageZlibIsAnErrorNotACrash) {
    PngBuilder b;
    Bytes garbage(64);
    // The first byte is 11, whose low four bits are not the 8 that zlib requires for deflate, so
    // inflating fails at the header and no row can come out.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
    b.Ihdr(8, 8, 8, 0).Idat(garbage).Iend();
    ASSERT_TRUE(Start(b.Build()));
    s.ReadToEnd(3);
    EXPECT_TRUE(s.host.rows.empty());
    EXPECT_GE(s.Count("OutError(9)"), 1);
}

TEST_F(RowsTest, RandomFilterBytesAndIndicesBeyondAOneEntryPalette) {
    std::mt19937 rng(21);
    for (bool interlace : {false, true}) {
        const uint32_t width = 10, height = 12;
        Bytes filtered;
        std::vector<Bytes> stored(height, Bytes(width));
        PngBuilder b;
        // A single palette entry leaves 0 as the only valid index, so nearly all the random
        // samples are out of range.
        b.Ihdr(width, height, 8, 3, interlace ? 1 : 0).Chunk("PLTE", Bytes{1, 2, 3});
        // Enough bytes for either layout, each byte random (filter bytes too).
        Bytes data(4 * (width + 1) * height);
        for (auto& v : data) v = uint8_t(rng());
        b.ImageData(data).Iend();
        s.host.rows.clear();
        ASSERT_TRUE(Start(b.Build()));
        Read();
        // Random filter bytes, known or unknown, must not cost a row: the data is long enough for
        // either layout, so the full height is delivered.
        ASSERT_EQ(s.host.rows.size(), height);
        if (!interlace) {
            for (const Bytes& r : s.host.rows)
                for (uint8_t v : r) EXPECT_EQ(v, 0) << "clamped to the only entry";
        }
        VwStreamClose(nullptr, s.inst);
    }
}

TEST_F(RowsTest, HugeWidthWithTinyData) {
    // A row needs 4194305 inflated bytes and the data has 8, so not even row 0 can be completed
    // without interlacing.
    const uint32_t width = 1u << 22;
    Bytes data{0, 1, 2, 3, 4, 5, 6, 7};
    for (uint8_t interlace : {0, 1}) {
        SCOPED_TRACE(interlace ? "Adam7" : "plain");
        PngBuilder b;
        b.Ihdr(width, 3, 8, 0, interlace).ImageData(data).Iend();
        s.host.rows.clear();
        ASSERT_TRUE(Start(b.Build()));
        s.ReadToEnd(3);
        if (!interlace) {
            EXPECT_TRUE(s.host.rows.empty());
            EXPECT_EQ(s.Count("OutError(9)"), 3) << "each read tries row 0 again";
        } else {
            // Short pass rows are no failure: what the data did not fill is zero.
            ASSERT_EQ(s.host.rows.size(), 3u);
            Bytes row0(width, 0);
            // The first data byte is the filter type 0, and the other seven are the first samples
            // of pass 0, which fills each eighth column: value 1 at column 0, value 2 at column 8,
            // up to 7 at column 48.
            for (uint32_t k = 0; k < 7; ++k) row0[8 * k] = uint8_t(k + 1);
            EXPECT_TRUE(s.host.rows[0] == row0);
            EXPECT_TRUE(s.host.rows[2] == Bytes(width, 0));
        }
        s.host.Take();
        VwStreamClose(nullptr, s.inst);
    }
    // A row size beyond 32 bits is refused by section start; reads then only end.
    PngBuilder b;
    // 2147483647 pixels of 8 bytes make about 17 billion bytes a row, more than 32 bits can count.
    b.Ihdr(0x7FFFFFFFu, 2, 16, 6).ImageData(Bytes{0, 1, 2}).Iend();
    ts = std::make_unique<TestStream>(b.Build());
    s.stream = ts->stream();
    VwStreamOpen(ts->stream(), PngFileId, 0, &s.info, s.inst);
    EXPECT_NE(VwStreamSection(ts->stream(), s.inst), FilterStatusOk);
    s.host.Take();
    EXPECT_EQ(Read(), (Lines{"OutBreak(2)"}));
}

}  // namespace
