// Adam7 assembly on hand-filled pass rows: placement for every pixel size against an
// independent de-interlacer, the worked examples, the 4-bit gamma rule, and the fresh pass
// buffers of the plain layout.
#include <gtest/gtest.h>

#include <vector>

#include "decode/gamma.h"
#include "decode/row_layout.h"
#include "decode/rows.h"
#include "interface/api.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct PassSpec {
    uint32_t row0, rowStep, col0, colStep;
};
const PassSpec kPasses[7] = {{0, 8, 0, 8}, {0, 8, 4, 8}, {4, 8, 0, 4}, {0, 4, 2, 4},
                             {2, 4, 0, 2}, {0, 2, 1, 2}, {1, 2, 0, 1}};

uint32_t GetPixel(const Bytes& row, uint32_t bpp, uint32_t x) {  // row without filter byte
    if (bpp >= 8) return 0;                                      // handled bytewise
    uint32_t bit = x * bpp;
    return (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
}
void SetPixel(Bytes& row, uint32_t bpp, uint32_t x, uint32_t v) {
    uint32_t bit = x * bpp;
    row[bit / 8] |= uint8_t(v << (8 - bpp - bit % 8));
}
uint32_t RowBytes(uint32_t bpp, uint32_t n) { return (bpp * n + 7) / 8; }

// A hand-filled interlaced instance whose buffers belong to the test.
class Adam7Test : public ::testing::Test {
protected:
    void SetUpImage(uint32_t width, uint8_t depth, uint8_t colorType) {
        auto& st = inst->state;
        st.geometry.width = width;
        st.geometry.bitDepth = depth;
        st.geometry.colorType = colorType;
        st.geometry.interlaceMethod = 1;
        bpp = decode::PixelBits(inst);
        st.geometry.rowBytes = RowBytes(bpp, width);
        rowBuffer.assign(st.geometry.rowBytes + 1, 0xEE);
        st.buffers.rowBuffer = rowBuffer.data();
        for (uint32_t p = 0; p < 7; ++p) {
            uint32_t n =
                width > kPasses[p].col0
                    ? (width - kPasses[p].col0 + kPasses[p].colStep - 1) / kPasses[p].colStep
                    : 0;
            st.geometry.passRowBytes[p] = RowBytes(bpp, n);
            passRows[p].assign(st.geometry.passRowBytes[p] + 1, 0);
            st.buffers.passRowBuffer[p] = passRows[p].data();
        }
    }
    // Fills the pass rows that image row y reads from a full image row.
    void FillPassRows(const Bytes& image, uint32_t y) {
        for (uint32_t p = 0; p < 7; ++p) {
            const PassSpec& g = kPasses[p];
            if (y % g.rowStep != g.row0) continue;
            Bytes& pr = passRows[p];
            std::fill(pr.begin() + 1, pr.end(), 0);
            uint32_t k = 0;
            for (uint32_t x = g.col0; x < inst->state.geometry.width; x += g.colStep, ++k) {
                if (bpp >= 8) {
                    for (uint32_t b = 0; b < bpp / 8; ++b)
                        pr[1 + k * (bpp / 8) + b] = image[x * (bpp / 8) + b];
                } else {
                    Bytes tail(pr.begin() + 1, pr.end());
                    SetPixel(tail, bpp, k, GetPixel(image, bpp, x));
                    std::copy(tail.begin(), tail.end(), pr.begin() + 1);
                }
            }
        }
    }
    Bytes Assemble(uint32_t y) {
        inst->save.currentRow = y;
        decode::AssembleInterlacedRow(inst);
        return Bytes(rowBuffer.begin() + 1, rowBuffer.end());
    }
    void TearDown() override {
        auto& st = inst->state;
        st.buffers.rowBuffer = nullptr;
        for (auto& p : st.buffers.passRowBuffer) p = nullptr;
        VwFreeProc(inst);
    }

    FilterInstance* inst = VwAllocProc();
    uint32_t bpp = 0;
    Bytes rowBuffer;
    Bytes passRows[7];
};

struct Layout {
    uint8_t depth, colorType;
};

TEST_F(Adam7Test, EveryPixelSizeMatchesAnIndependentDeinterlacer) {
    const Layout layouts[] = {{1, 0}, {2, 0}, {4, 3},  {8, 0},  {16, 0}, {8, 2},
                              {8, 4}, {8, 6}, {16, 4}, {16, 2}, {16, 6}};
    uint32_t seed = 7;
    for (const Layout& l : layouts) {
        for (uint32_t width = 1; width <= 19; ++width) {
            SetUpImage(width, l.depth, l.colorType);
            for (uint32_t y = 0; y < 16; ++y) {
                Bytes image(inst->state.geometry.rowBytes);
                for (auto& b : image) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
                // Padding bits beyond the last pixel stay zero in an assembled row.
                if (bpp < 8 && (bpp * width) % 8 != 0)
                    image.back() &= uint8_t(0xFF << (8 - (bpp * width) % 8));
                FillPassRows(image, y);
                EXPECT_EQ(Assemble(y), image)
                    << "bpp " << bpp << " width " << width << " row " << y;
                EXPECT_EQ(rowBuffer[0], 0xEE) << "byte 0 untouched";
            }
        }
    }
}

TEST_F(Adam7Test, OneByOne) {
    SetUpImage(1, 8, 0);
    passRows[0] = {0, 0x5A};
    EXPECT_EQ(Assemble(0), (Bytes{0x5A}));
}

TEST_F(Adam7Test, OneBitWidthNineRowZero) {
    SetUpImage(9, 1, 0);
    // Target pixels 0..8: 1 0 1 1 0 0 1 0 1.
    passRows[0] = {0, 0xC0};  // pixels 0 and 8
    passRows[1] = {0, 0x00};  // pixel 4
    passRows[3] = {0, 0xC0};  // pixels 2 and 6
    passRows[5] = {0, 0x40};  // pixels 1, 3, 5, 7: 0 1 0 0
    EXPECT_EQ(Assemble(0), (Bytes{0xB2, 0x80}));
}

TEST_F(Adam7Test, RgbWidthThreeRowZero) {
    SetUpImage(3, 8, 2);
    passRows[0] = {0, 1, 2, 3};
    passRows[3] = {0, 7, 8, 9};
    passRows[5] = {0, 4, 5, 6};
    EXPECT_EQ(Assemble(0), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

struct GammaCase {
    const char* name;
    uint8_t colorType;
    bool gama;
    Bytes evenRow;  // delivered row 0 of a width-4 image: passes 0, 3, 5
    Bytes oddRow;   // delivered row 1 from pass 6 = {0x08, 0x3F}
};

TEST_F(Adam7Test, FourBitGammaRule) {
    const GammaCase cases[] = {
        // gAMA 45455 selects row 4: 8 -> 3, 3 -> 0, 0 and 15 unchanged.
        {"grey with gAMA", 0, true, {0x30, 0x0F}, {0x03, 0x0F}},
        {"grey without gAMA", 0, false, {0x83, 0x0F}, {0x08, 0x3F}},
        {"palette with gAMA", 3, true, {0x83, 0x0F}, {0x08, 0x3F}},
    };
    int row = decode::SelectGammaRow(45455);
    ASSERT_EQ(row, 4);
    for (const GammaCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUpImage(4, 4, c.colorType);
        inst->state.delivery.gamaOffset = c.gama ? 100 : 0;
        inst->state.delivery.gammaTable16 = decode::gammaTables16[row];
        passRows[0] = {0, 0x80};  // pixel 0: 8
        passRows[3] = {0, 0x00};  // pixel 2: 0
        passRows[5] = {0, 0x3F};  // pixels 1, 3: 3, 15
        EXPECT_EQ(Assemble(0), c.evenRow);
        passRows[6] = {0, 0x08, 0x3F};
        EXPECT_EQ(Assemble(1), c.oddRow);
    }
}

// In the plain layout a pass row handed over as the previous row is followed by a new buffer.
TEST_F(Adam7Test, PlainLayoutGetsFreshPassBuffers) {
    SetUpImage(2, 8, 0);
    auto& st = inst->state;
    uint8_t* handed = static_cast<uint8_t*>(iface::HeapAlloc(st.geometry.passRowBytes[0] + 1));
    handed[0] = 0;
    handed[1] = 42;
    st.buffers.passRowBuffer[0] = handed;
    st.buffers.passPrevRow[0] = handed;
    passRows[5] = {0, 43};
    EXPECT_EQ(Assemble(0), (Bytes{42, 43}));
    EXPECT_EQ(st.buffers.passPrevRow[0], handed);
    EXPECT_NE(st.buffers.passRowBuffer[0], nullptr);
    EXPECT_NE(st.buffers.passRowBuffer[0], handed);
    EXPECT_EQ(st.buffers.passRowBuffer[5], passRows[5].data()) << "not handed over: kept";
    iface::HeapFree(st.buffers.passRowBuffer[0]);
    iface::HeapFree(handed);
    st.buffers.passPrevRow[0] = nullptr;
}

TEST_F(Adam7Test, MissingPassBufferIsSkipped) {
    SetUpImage(2, 8, 0);
    passRows[0] = {0, 42};
    inst->state.buffers.passRowBuffer[5] = nullptr;
    EXPECT_EQ(Assemble(0), (Bytes{42, 0}));
}

}  // namespace
