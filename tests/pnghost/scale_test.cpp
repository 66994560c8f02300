// The output room's area-averaging scaler against a brute-force average computed here: every
// source pixel's overlap with every output pixel's box, in exact integers, over images made
// in code with mixed alpha. Down, up, one direction only, and identity.
#include "pnghost/output/scale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/area_average.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pnghost::AreaScaler;
using testing_support::AreaAverage;

Bytes Noise(uint32_t w, uint32_t h, uint32_t seed, bool alpha) {
    std::mt19937 rng(seed);
    Bytes px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(rng());
    for (size_t i = 3; i < px.size(); i += 4) {
        if (!alpha) {
            px[i] = 255;
        } else if (rng() % 4 == 0) {
            px[i] = 0;  // fully transparent pixels among the others
        }
    }
    return px;
}

Bytes Scale(const Bytes& src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
            std::vector<uint32_t>* order) {
    AreaScaler scaler;
    std::string error;
    EXPECT_TRUE(scaler.Start(sw, sh, dw, dh, &error)) << error;
    Bytes out;
    for (uint32_t y = 0; y < sh; ++y) {
        EXPECT_TRUE(scaler.Row(&src[size_t(y) * sw * 4], [&](uint32_t row, const uint8_t* rgba) {
            order->push_back(row);
            out.insert(out.end(), rgba, rgba + size_t(dw) * 4);
            return true;
        }));
    }
    return out;
}

TEST(AreaScaler, EqualsTheBruteForceAverage) {
    struct Case {
        uint32_t sw, sh, dw, dh;
    } cases[] = {
        {8, 8, 4, 4},     {16, 16, 1, 1},   {7, 5, 3, 2}, {5, 3, 7, 4},  {10, 1, 3, 1},
        {1, 10, 1, 3},    {9, 9, 9, 4},     {9, 9, 4, 9}, {3, 2, 11, 7}, {64, 48, 17, 13},
        {255, 3, 256, 2}, {13, 11, 13, 11}, {1, 1, 5, 3}, {6, 6, 4, 4},
    };
    for (const Case& c : cases) {
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                         std::to_string(c.dw) + "x" + std::to_string(c.dh) +
                         (alpha ? " with alpha" : ""));
            const Bytes src = Noise(c.sw, c.sh, c.sw * 131 + c.dh, alpha);
            std::vector<uint32_t> order;
            const Bytes got = Scale(src, c.sw, c.sh, c.dw, c.dh, &order);
            std::vector<uint32_t> want(c.dh);
            for (uint32_t y = 0; y < c.dh; ++y) want[y] = y;
            EXPECT_EQ(order, want);  // every output row once, top to bottom
            if (c.sw == c.dw && c.sh == c.dh) {
                EXPECT_EQ(got, src);  // passed through, transparent pixels' colours too
            } else {
                EXPECT_EQ(got, AreaAverage(src, c.sw, c.sh, c.dw, c.dh));
            }
        }
    }
}

TEST(AreaScaler, HalvesAreRoundedUp) {
    // 0 and 1 side by side average to 0.5: 1. Alpha 255 and 0 average to 127.5: 128, with
    // the colour of the opaque pixel alone.
    const Bytes src = {0, 0, 0, 255, 1, 1, 1, 255, 200, 10, 30, 255, 7, 7, 7, 0};
    std::vector<uint32_t> order;
    const Bytes got = Scale(src, 4, 1, 2, 1, &order);
    EXPECT_EQ(got, (Bytes{1, 1, 1, 255, 200, 10, 30, 128}));
}

TEST(AreaScaler, StopsWhenTheSinkDoes) {
    AreaScaler scaler;
    std::string error;
    ASSERT_TRUE(scaler.Start(2, 4, 2, 4, &error));
    const Bytes row(8, 9);
    int calls = 0;
    auto sink = [&](uint32_t, const uint8_t*) { return ++calls < 2; };
    EXPECT_TRUE(scaler.Row(row.data(), sink));
    EXPECT_FALSE(scaler.Row(row.data(), sink));
    ASSERT_TRUE(scaler.Start(4, 4, 3, 2, &error));
    calls = 0;
    auto refuse = [&](uint32_t, const uint8_t*) { return ++calls, false; };
    const Bytes wide(16, 9);
    EXPECT_TRUE(scaler.Row(wide.data(), refuse));  // output row 0 needs two source rows
    EXPECT_FALSE(scaler.Row(wide.data(), refuse));
    EXPECT_EQ(calls, 1);
}

TEST(AreaScaler, RefusesEmptyAndOversizedSources) {
    AreaScaler scaler;
    std::string error;
    EXPECT_FALSE(scaler.Start(0, 5, 1, 1, &error));
    EXPECT_FALSE(scaler.Start(5, 5, 0, 1, &error));
    EXPECT_FALSE(scaler.Start(UINT32_MAX, UINT32_MAX, 1, 1, &error));
    EXPECT_NE(error.find("too large"), std::string::npos);
    // A source of 2^40 pixels is within the exact sums.
    EXPECT_TRUE(scaler.Start(1u << 20, 1u << 20, 1, 1, &error)) << error;
}

}  // namespace
