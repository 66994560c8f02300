// The forty gamma rows against their formula, the rows quoted for reference, row selection.
#include "decode/gamma.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

using decode::gammaTables16;

TEST(Gamma, EveryEntryEqualsTheFormula) {
    for (int k = 0; k < decode::kGammaRows; ++k) {
        for (int i = 0; i < 16; ++i) {
            // Row k raises the normalised entry to the power 12 / (k + 1), scales it back to 0..15
            // and rounds half up. In row 4 the exponent is 2.4, so entry 8 is 15 * (8/15)^2.4,
            // about 3.32, stored as 3.
            const double v = std::floor(15.0 * std::pow(i / 15.0, 12.0 / (k + 1)) + 0.5);
            EXPECT_EQ(gammaTables16[k][i], int(v)) << "row " << k << " entry " << i;
        }
    }
}

TEST(Gamma, QuotedRows) {
    struct Row {
        int k;
        std::array<uint8_t, 16> entries;
    };
    const Row rows[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 7, 15}},
        {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 4, 6, 10, 15}},
        {4, {0, 0, 0, 0, 1, 1, 2, 2, 3, 4, 6, 7, 9, 11, 13, 15}},
        {9, {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15}},
        {11, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {19, {0, 3, 4, 6, 7, 8, 9, 9, 10, 11, 12, 12, 13, 14, 14, 15}},
        {39, {0, 7, 8, 9, 10, 11, 11, 12, 12, 13, 13, 14, 14, 14, 15, 15}},
    };
    for (const Row& r : rows)
        for (int i = 0; i < 16; ++i) EXPECT_EQ(gammaTables16[r.k][i], r.entries[i]) << r.k;
    // Exponents 12/11 and 12/13 are so near 1 that rounding gives the same identity row as row 11.
    for (int k : {10, 12})
        for (int i = 0; i < 16; ++i) EXPECT_EQ(gammaTables16[k][i], i) << "row " << k;
}

TEST(Gamma, RowSelection) {
    struct Case {
        uint32_t gama;
        int row;
    };
    // The expected rows fit (gama + 5000) / 10000 - 1 in whole numbers, with -1 for results
    // outside 0 to 39: 45455 gives 5 - 1 = 4. 0xFFFFEC78 is 2^32 - 5000, where adding 5000 in 32
    // bits wraps to 0.
    const Case cases[] = {
        {45455, 4}, {100000, 9},      {110000, 10},     {120000, 11},     {4999, -1},
        {5000, 0},  {14999, 0},       {15000, 1},       {404999, 39},     {405000, -1},
        {0, -1},    {0xFFFFFFFF, -1}, {0xFFFFEC78, -1}, {0x7FFFFFFF, -1}, {0x7FFFEC77, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(decode::SelectGammaRow(c.gama), c.row) << c.gama;
}

}  // namespace
