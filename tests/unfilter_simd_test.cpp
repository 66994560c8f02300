// The vectorised filter reversals against the scalar reference kernels, byte for byte, at every
// instruction-set level this CPU runs; rows sit at the end of heap blocks so overruns show.
#include "decode/unfilter_simd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "decode/unfilter.h"

namespace {

using decode::SimdLevel;

const char* LevelName(SimdLevel level) {
    switch (level) {
        case SimdLevel::Scalar:
            return "scalar";
        case SimdLevel::Sse2:
            return "sse2";
        case SimdLevel::Ssse3:
            return "ssse3";
        case SimdLevel::Sse41:
            return "sse4.1";
        case SimdLevel::Avx2:
            return "avx2";
    }
    return "?";
}

std::vector<SimdLevel> LevelsToTest() {
    std::vector<SimdLevel> levels;
    for (int l = int(SimdLevel::Scalar); l <= int(decode::BestSimdLevel()); ++l)
        levels.push_back(SimdLevel(l));
    return levels;
}

// A row of exactly n bytes behind its filter-type byte, in its own heap block.
struct Row {
    explicit Row(uint32_t n) : bytes(new uint8_t[n + 1]), n(n) {}
    uint8_t* x() { return bytes.get() + 1; }
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t n;
};

bool Simd(uint8_t type, uint8_t* x, const uint8_t* prior, uint32_t n, uint32_t s, SimdLevel l) {
    switch (type) {
        case 1:
            return decode::UnfilterSubSimd(x, n, s, l);
        case 2:
            return decode::UnfilterUpSimd(x, prior, n, l);
        case 3:
            return decode::UnfilterAverageSimd(x, prior, n, s, l);
        case 4:
            return decode::UnfilterPaethSimd(x, prior, n, s, l);
    }
    return false;
}

// Where a faster path must exist: missing one would quietly cost the speed it is for.
bool ExpectFasterPath(uint8_t type, uint32_t s, bool first, SimdLevel level) {
    bool vectors = level >= SimdLevel::Sse2;
    bool subPath = vectors && s != 5 && s != 7;
    // Average and Paeth carry 1- and 2-byte pixels in registers at every level.
    bool pixelPath =
        s <= 2 || (level >= SimdLevel::Sse41 && (s == 3 || s == 4 || s == 6 || s == 8));
    switch (type) {
        case 1:
            return subPath;
        case 2:
            return vectors;
        case 3:
            return pixelPath;
        case 4:
            return first ? subPath : pixelPath;
    }
    return false;
}

// Byte sources: uniform bytes; a few small values, which make Paeth ties common; and high
// values, whose Average sums pass 255.
enum class Bytes { Uniform, Small, High };

uint8_t Draw(std::mt19937& rng, Bytes kind) {
    switch (kind) {
        case Bytes::Uniform:
            return uint8_t(rng());
        case Bytes::Small:
            return uint8_t(rng() % 4);
        case Bytes::High:
            return uint8_t(192 + rng() % 64);
    }
    return 0;
}

TEST(UnfilterSimd, MatchesScalarForEveryStrideLengthAndLevel) {
    std::mt19937 rng(20240611);
    int compared = 0;
    for (SimdLevel level : LevelsToTest()) {
        std::printf("level %s\n", LevelName(level));
        for (uint8_t type = 1; type <= 4; ++type) {
            for (uint32_t s = 1; s <= 8; ++s) {
                for (uint32_t n = 1; n <= 300; ++n) {
                    for (bool first : {true, false}) {
                        for (Bytes kind : {Bytes::Uniform, Bytes::Small, Bytes::High}) {
                            Row prior(n), want(n), got(n);
                            for (uint32_t i = 0; i <= n; ++i) {
                                prior.bytes[i] = Draw(rng, kind);
                                want.bytes[i] = got.bytes[i] = Draw(rng, kind);
                            }
                            const uint8_t* p = first ? nullptr : prior.x();
                            decode::UnfilterRowScalar(type, want.x(), p, n, s);
                            bool faster = Simd(type, got.x(), p, n, s, level);
                            ASSERT_EQ(faster, ExpectFasterPath(type, s, first, level))
                                << LevelName(level) << " type " << int(type) << " stride " << s
                                << " first " << first;
                            if (!faster) continue;
                            ++compared;
                            for (uint32_t i = 0; i <= n; ++i) {
                                ASSERT_EQ(got.bytes[i], want.bytes[i])
                                    << LevelName(level) << " type " << int(type) << " stride " << s
                                    << " n " << n << " first " << first << " byte " << i;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 0);
}

// The worked values of the reversal rules, placed on the second pixel so they run through the
// vector step rather than the scalar edge.
struct WorkedCase {
    const char* name;
    uint8_t type;
    uint8_t a, b, c;  // reconstructed left byte, byte above, byte above-left
    uint8_t filtered;
    uint8_t expected;
};

TEST(UnfilterSimd, WorkedValuesOnTheVectorPath) {
    const WorkedCase cases[] = {
        {"average sum above 255 is not truncated", 3, 200, 100, 0, 0, 150},
        {"average rounds down", 3, 3, 0, 0, 10, 11},
        {"paeth b wins its tie with c", 4, 0, 3, 1, 0, 3},
        {"paeth a wins its tie with c", 4, 0, 3, 2, 0, 0},
        {"paeth a = b = c predicts a", 4, 7, 7, 7, 1, 8},
    };
    for (SimdLevel level : LevelsToTest()) {
        for (const WorkedCase& k : cases) {
            for (uint32_t s : {1u, 2u, 3u, 4u, 6u, 8u}) {
                if (s > 2 && level < SimdLevel::Sse41) continue;
                // Pixel 1 sees a from pixel 0, b above it and c above pixel 0. Pixel 0 has
                // a = c = 0, so it gains c / 2 (Average) or c (Paeth): filter it to come out a.
                const uint32_t n = 4 * s;
                Row row(n), prior(n);
                for (uint32_t i = 0; i < n; ++i) {
                    bool pixel0 = i < s;
                    prior.x()[i] = pixel0 ? k.c : k.b;
                    row.x()[i] =
                        pixel0 ? uint8_t(k.a - (k.type == 3 ? k.c >> 1 : k.c)) : k.filtered;
                }
                ASSERT_TRUE(Simd(k.type, row.x(), prior.x(), n, s, level));
                for (uint32_t i = 0; i < s; ++i) ASSERT_EQ(row.x()[i], k.a) << k.name;
                for (uint32_t i = s; i < 2 * s; ++i)
                    EXPECT_EQ(row.x()[i], k.expected)
                        << k.name << " stride " << s << " " << LevelName(level);
            }
        }
    }
}

TEST(UnfilterSimd, RowEntryDispatchesByType) {
    if (decode::BestSimdLevel() == SimdLevel::Scalar) GTEST_SKIP() << "no vector unit on this CPU";
    const uint32_t n = 64;
    Row row(n), prior(n);
    for (uint8_t type : {0, 5, 255}) {
        for (uint32_t i = 0; i < n; ++i) row.x()[i] = uint8_t(i);
        EXPECT_FALSE(decode::UnfilterRowSimd(type, row.x(), prior.x(), n, 3)) << int(type);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(row.x()[i], i) << "type " << int(type);
    }
    for (uint32_t i = 0; i < n; ++i) {
        row.x()[i] = 1;
        prior.x()[i] = uint8_t(i);
    }
    ASSERT_TRUE(decode::UnfilterRowSimd(2, row.x(), prior.x(), n, 3));
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(row.x()[i], uint8_t(i + 1));
    // A first Up row is left as read: the row above counts as zeros and is not touched.
    ASSERT_TRUE(decode::UnfilterRowSimd(2, row.x(), nullptr, n, 3));
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(row.x()[i], uint8_t(i + 1));
}

}  // namespace
