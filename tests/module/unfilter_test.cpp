// The four filter reversals (first-row rules, stride, Paeth ties, the unwrapped Average sum)
// and the palette clamp, on rows set up by hand in a fresh FilterInstance.
#include "decode/unfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "interface/instance.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Instance {
    FilterInstance* inst = VwAllocProc();
    ~Instance() { VwFreeProc(inst); }
};

struct UnfilterCase {
    const char* name;
    uint8_t filterType;
    uint32_t stride;
    bool firstRow;
    Bytes prior;  // data bytes of the row above (without filter byte)
    Bytes row;    // filtered data bytes
    Bytes expected;
};

const UnfilterCase kUnfilterCases[] = {
    {"none", 0, 1, false, {9, 9, 9}, {1, 2, 3}, {1, 2, 3}},
    {"type 5 kept as stored", 5, 1, false, {9, 9, 9}, {1, 2, 3}, {1, 2, 3}},
    {"type 255 kept as stored", 255, 1, false, {9, 9, 9}, {1, 2, 3}, {1, 2, 3}},
    {"sub stride 1", 1, 1, false, {9, 9, 9}, {1, 2, 3}, {1, 3, 6}},
    {"sub wraps", 1, 1, true, {}, {200, 100}, {200, 44}},
    {"sub stride 3", 1, 3, false, {}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 5, 7, 9}},
    {"sub stride beyond row", 1, 4, false, {}, {1, 2, 3}, {1, 2, 3}},
    {"up", 2, 1, false, {10, 250, 3}, {1, 10, 3}, {11, 4, 6}},
    {"up on first row", 2, 1, true, {10, 250, 3}, {1, 10, 3}, {1, 10, 3}},
    {"average", 3, 1, false, {10, 20, 30}, {1, 2, 3}, {6, 15, 25}},
    {"average first row", 3, 1, true, {}, {10, 20, 30}, {10, 25, 42}},
    {"average first row stride 2", 3, 2, true, {}, {10, 20, 30, 40}, {10, 20, 35, 50}},
    {"average sum not truncated", 3, 1, false, {0, 100}, {200, 0}, {200, 150}},
    {"average stride beyond row", 3, 4, false, {8, 6}, {1, 1}, {5, 4}},
    {"paeth first row", 4, 1, true, {}, {10, 20, 30}, {10, 30, 60}},
    {"paeth first row stride 3", 4, 3, true, {}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 5, 7, 9}},
    // a = 0 (255 + 1), b = 3, c = 1: b wins its tie with c.
    {"paeth tie b over c", 4, 1, false, {1, 3}, {255, 0}, {0, 3}},
    // a = 0, b = 3, c = 2: a wins its tie with c.
    {"paeth tie a over c", 4, 1, false, {2, 3}, {254, 0}, {0, 0}},
    // a = b = c = 5: predicts a.
    {"paeth all equal", 4, 1, false, {5, 5}, {0, 1}, {5, 6}},
    {"paeth picks c", 4, 1, false, {15, 20}, {251, 0}, {10, 15}},
    {"paeth stride beyond row", 4, 3, false, {7, 8}, {1, 1}, {8, 9}},
};

TEST(Unfilter, ReversalsByTable) {
    for (const UnfilterCase& c : kUnfilterCases) {
        SCOPED_TRACE(c.name);
        Instance i;
        i.inst->state.geometry.passRowBytes[0] = uint32_t(c.row.size());
        i.inst->state.geometry.filterStride = c.stride;
        i.inst->save.passRow[0] = c.firstRow ? 0 : 1;
        Bytes row{c.filterType};
        row.insert(row.end(), c.row.begin(), c.row.end());
        // A first row must not read its prior row: give it poison, or none at all.
        Bytes prior{0xEE};
        if (c.prior.empty())
            prior.resize(c.row.size() + 1, 0xEE);
        else
            prior.insert(prior.end(), c.prior.begin(), c.prior.end());
        decode::UnfilterRow(row.data(), 0, prior.data(), i.inst);
        EXPECT_EQ(row[0], c.filterType) << "the filter byte is kept";
        EXPECT_EQ(Bytes(row.begin() + 1, row.end()), c.expected);
    }
}

// The pass argument selects both the length and the first-row mark.
TEST(Unfilter, PassSelectsLengthAndFirstRowMark) {
    Instance i;
    i.inst->state.geometry.passRowBytes[3] = 2;
    i.inst->state.geometry.passRowBytes[0] = 4;
    i.inst->state.geometry.filterStride = 1;
    i.inst->save.passRow[3] = 0;
    i.inst->save.passRow[0] = 7;
    Bytes row{2, 1, 1, 1, 1};
    Bytes prior{0, 5, 5, 5, 5};
    decode::UnfilterUp(row.data(), 3, prior.data(), i.inst);
    EXPECT_EQ(row, (Bytes{2, 1, 1, 1, 1})) << "first row of pass 3: unchanged";
    i.inst->save.passRow[3] = 1;
    decode::UnfilterUp(row.data(), 3, prior.data(), i.inst);
    EXPECT_EQ(row, (Bytes{2, 6, 6, 1, 1})) << "only passRowBytes[3] bytes";
}

TEST(Unfilter, NullPriorIsZeros) {
    Instance i;
    i.inst->state.geometry.passRowBytes[0] = 3;
    i.inst->state.geometry.filterStride = 1;
    i.inst->save.passRow[0] = 4;
    Bytes row{4, 10, 20, 30};
    decode::UnfilterRow(row.data(), 0, nullptr, i.inst);
    EXPECT_EQ(row, (Bytes{4, 10, 30, 60}));
}

struct ClampCase {
    const char* name;
    uint8_t bitDepth;
    uint32_t paletteCount;
    Bytes in;
    Bytes out;
};

const ClampCase kClampCases[] = {
    {"4-bit, 3 entries", 4, 3, {0x5F, 0x12, 0x3F, 0x21}, {0x22, 0x12, 0x22, 0x21}},
    {"2-bit, 2 entries", 2, 2, {0xE4, 0x11}, {0x54, 0x11}},
    {"2-bit, 3 entries", 2, 3, {0xFF}, {0xAA}},
    {"8-bit, 200 entries", 8, 200, {250, 199, 200, 0}, {199, 199, 199, 0}},
    {"8-bit, 1 entry", 8, 1, {0, 1, 255}, {0, 0, 0}},
    {"1-bit is never clamped", 1, 1, {0xFF}, {0xFF}},
};

TEST(Unfilter, PaletteClampByTable) {
    for (const ClampCase& c : kClampCases) {
        SCOPED_TRACE(c.name);
        Instance i;
        i.inst->state.geometry.bitDepth = c.bitDepth;
        i.inst->state.geometry.colorType = 3;
        i.inst->state.delivery.paletteCount = c.paletteCount;
        i.inst->state.delivery.paletteShort = 1;
        i.inst->state.geometry.rowBytes = uint32_t(c.in.size());
        Bytes row{0};
        row.insert(row.end(), c.in.begin(), c.in.end());
        row.push_back(0xFF);  // beyond rowBytes: untouched
        decode::ClampPaletteRow(row.data(), i.inst);
        Bytes expected{0};
        expected.insert(expected.end(), c.out.begin(), c.out.end());
        expected.push_back(0xFF);
        EXPECT_EQ(row, expected);
    }
}

// Long 8-bit rows take the vector minimum: every length around its 16-byte steps.
TEST(Unfilter, PaletteClampOfLongRows) {
    for (uint32_t n = 1; n <= 70; ++n) {
        Instance i;
        i.inst->state.geometry.bitDepth = 8;
        i.inst->state.geometry.colorType = 3;
        i.inst->state.delivery.paletteCount = 100;
        i.inst->state.delivery.paletteShort = 1;
        i.inst->state.geometry.rowBytes = n;
        Bytes row(n + 2), expected(n + 2);
        for (uint32_t k = 0; k < n + 2; ++k) row[k] = uint8_t(k * 37 + n);
        for (uint32_t k = 0; k < n + 2; ++k)
            expected[k] = k == 0 || k > n ? row[k] : std::min<uint8_t>(row[k], 99);
        decode::ClampPaletteRow(row.data(), i.inst);
        EXPECT_EQ(row, expected) << n;
    }
}

// Every palette size a PLTE chunk can give (up to 1365 entries), at each clamped depth, over
// a row holding every byte value and long enough for the vector path and its tail: indices
// below paletteCount never change, the others become paletteCount - 1.
TEST(Unfilter, PaletteClampForEveryPaletteSize) {
    Bytes stored(256 + 19);
    for (size_t k = 0; k < stored.size(); ++k) stored[k] = uint8_t(k * 151 + 7);
    for (uint8_t depth : {2, 4, 8}) {
        for (uint32_t count = 0; count <= 1365; ++count) {
            Instance i;
            iface::DecoderState& st = i.inst->state;
            st.geometry.bitDepth = depth;
            st.geometry.colorType = 3;
            st.delivery.paletteCount = count;
            st.delivery.paletteShort = 1;
            st.geometry.rowBytes = uint32_t(stored.size());
            Bytes row{0};
            row.insert(row.end(), stored.begin(), stored.end());
            decode::ClampPaletteRow(row.data(), i.inst);
            Bytes expected{0};
            const uint32_t mask = (1u << depth) - 1;
            for (uint8_t v : stored) {
                uint32_t out = 0;
                for (int shift = 8 - depth; shift >= 0; shift -= depth) {
                    uint32_t field = (v >> shift) & mask;
                    if (count > 0 && field >= count) field = count - 1;
                    out |= field << shift;
                }
                expected.push_back(uint8_t(out));
            }
            ASSERT_EQ(row, expected) << "depth " << int(depth) << ", " << count << " entries";
        }
    }
}

// The table of a sub-byte clamp follows the palette: a second section with another count (or
// depth) on the same instance clamps by the new one.
TEST(Unfilter, PaletteClampFollowsThePalette) {
    Instance i;
    iface::DecoderState& st = i.inst->state;
    st.geometry.colorType = 3;
    st.delivery.paletteShort = 1;
    st.geometry.rowBytes = 1;
    struct Step {
        uint8_t depth;
        uint32_t count;
        uint8_t in, out;
    } steps[] = {{4, 3, 0x5F, 0x22}, {4, 6, 0x5F, 0x55}, {2, 3, 0xFF, 0xAA}, {4, 6, 0x5F, 0x55}};
    for (const Step& t : steps) {
        st.geometry.bitDepth = t.depth;
        st.delivery.paletteCount = t.count;
        Bytes row{0, t.in};
        decode::ClampPaletteRow(row.data(), i.inst);
        EXPECT_EQ(row[1], t.out) << int(t.depth) << " " << t.count;
    }
}

// The scalar kernels against a direct transcription of the PNG rules, over random rows.
TEST(Unfilter, KernelsMatchReferenceOnRandomRows) {
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (uint32_t s : {1u, 2u, 3u, 4u, 6u, 8u}) {
        for (uint32_t n : {1u, 2u, 7u, 33u, 64u}) {
            Bytes prior(n), raw(n);
            for (auto& b : prior) b = next();
            for (auto& b : raw) b = next();
            for (int type = 1; type <= 4; ++type) {
                // Reference reconstruction.
                Bytes ref = raw;
                for (uint32_t i = 0; i < n; ++i) {
                    int a = i >= s ? ref[i - s] : 0;
                    int b = prior[i];
                    int c = i >= s ? prior[i - s] : 0;
                    int pred = 0;
                    if (type == 1) pred = a;
                    if (type == 2) pred = b;
                    if (type == 3) pred = (a + b) / 2;
                    if (type == 4) {
                        int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                            pc = std::abs(p - c);
                        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    }
                    ref[i] = uint8_t(ref[i] + pred);
                }
                Bytes got = raw;
                if (type == 1) decode::UnfilterSubScalar(got.data(), n, s);
                if (type == 2) decode::UnfilterUpScalar(got.data(), prior.data(), n);
                if (type == 3) decode::UnfilterAverageScalar(got.data(), prior.data(), n, s);
                if (type == 4) decode::UnfilterPaethScalar(got.data(), prior.data(), n, s);
                EXPECT_EQ(got, ref) << "type " << type << " stride " << s << " n " << n;
            }
        }
    }
}

}  // namespace
