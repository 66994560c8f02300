// The vectorised filter reversals against the scalar reference kernels, byte for byte, at every
// instruction-set level this CPU runs; rows sit at the end of heap blocks so overruns show.
#include "decode/unfilter_simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "decode/split_simd.h"
#include "decode/unfilter.h"
#include "simd/simd_level.h"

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

// The vector alpha split of 8-bit grey+alpha (keep 1) and RGBA (keep 3) rows against the
// per-pixel move, at every width up to a few vectors of each size: the split pixels' colour
// bytes and alpha, how many it takes (whole 16-byte vectors, the 32-byte ones included), and
// the bytes of the pixels it leaves to the per-pixel loop untouched. Each row fills its own
// heap block exactly, so a read or write past it shows under ASan.
TEST(UnfilterSimd, AlphaSplitMatchesThePerPixelMove) {
    std::mt19937 rng(20270101);
    const bool vectors = decode::BestSimdLevel() >= SimdLevel::Ssse3;
    std::printf("level %s\n", LevelName(decode::BestSimdLevel()));
    for (uint32_t keep : {1u, 3u}) {
        const uint32_t stride = keep + 1, vectorPixels = 16 / stride;
        for (uint32_t width = 0; width <= 100; ++width) {
            std::vector<uint8_t> source(size_t(stride) * width);
            for (uint8_t& b : source) b = uint8_t(rng());
            std::unique_ptr<uint8_t[]> row(new uint8_t[source.size() + 1]);
            std::unique_ptr<uint8_t[]> alpha(new uint8_t[width + 1]);
            std::copy(source.begin(), source.end(), row.get());
            uint32_t done = decode::SplitAlphaSimd(row.get(), alpha.get(), width, keep);
            ASSERT_EQ(done, vectors ? width / vectorPixels * vectorPixels : 0u)
                << "keep " << keep << " width " << width;
            for (uint32_t px = 0; px < done; ++px) {
                ASSERT_EQ(alpha[px], source[stride * px + keep])
                    << "keep " << keep << " width " << width << " pixel " << px;
                for (uint32_t k = 0; k < keep; ++k)
                    ASSERT_EQ(row[keep * px + k], source[stride * px + k])
                        << "keep " << keep << " width " << width << " pixel " << px;
            }
            for (size_t i = size_t(stride) * done; i < source.size(); ++i)
                ASSERT_EQ(row[i], source[i]) << "keep " << keep << " width " << width
                                             << ": unsplit byte " << i << " changed";
        }
    }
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

// The predictor as the format defines it, branch by branch.
uint8_t PaethAsDefined(int a, int b, int c) {
    int p = a + b - c;
    int pa = p > a ? p - a : a - p;
    int pb = p > b ? p - b : b - p;
    int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return uint8_t(a);
    if (pb <= pc) return uint8_t(b);
    return uint8_t(c);
}

// Every (a, b, c) of bytes through the vector step: the row above alternates u and v, so odd
// pixels see b = v, c = u and even ones b = u, c = v, while the reconstructed row counts up
// every second pixel, so a takes all 256 values against both. Each byte of a pixel is a lane of
// its own and covers its own share of the v values.
TEST(UnfilterSimd, PaethEveryByteTripleOnTheVectorPath) {
    if (decode::BestSimdLevel() < SimdLevel::Sse41) GTEST_SKIP() << "no SSE4.1 on this CPU";
    constexpr uint32_t kPixels = 2 * 256 + 1;
    for (uint32_t s : {3u, 4u}) {
        const uint32_t n = kPixels * s;
        const uint32_t share = (256 + s - 1) / s;
        Row prior(n), filtered(n), got(n);
        std::vector<uint8_t> want(n);
        for (uint32_t u = 0; u < 256; ++u) {
            for (uint32_t vBase = 0; vBase < share; ++vBase) {
                for (uint32_t px = 0; px < kPixels; ++px) {
                    for (uint32_t j = 0; j < s; ++j) {
                        uint32_t v = (vBase + j * share) & 0xFF;
                        uint32_t i = px * s + j;
                        prior.x()[i] = uint8_t(px % 2 ? v : u);
                        want[i] = uint8_t(px / 2 + 7 * j);
                        int a = px ? want[i - s] : 0;
                        int c = px ? prior.x()[i - s] : 0;
                        filtered.x()[i] = uint8_t(want[i] - PaethAsDefined(a, prior.x()[i], c));
                    }
                }
                for (SimdLevel level : LevelsToTest()) {
                    if (level < SimdLevel::Sse41) continue;
                    std::copy(filtered.x(), filtered.x() + n, got.x());
                    ASSERT_TRUE(decode::UnfilterPaethSimd(got.x(), prior.x(), n, s, level));
                    for (uint32_t i = 0; i < n; ++i)
                        ASSERT_EQ(got.x()[i], want[i])
                            << LevelName(level) << " stride " << s << " u " << u << " byte " << i;
                }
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

// PNGFILTER_SIMD names a cap; anything it does not name caps nothing.
TEST(UnfilterSimd, CapNames) {
    using simd::Level;
    const std::pair<const char*, Level> cases[] = {
        {"none", Level::Scalar}, {"scalar", Level::Scalar}, {"sse2", Level::Sse2},
        {"ssse3", Level::Ssse3}, {"sse4.1", Level::Sse41},  {"sse41", Level::Sse41},
        {"avx2", Level::Avx2},   {"avx512", Level::Avx512}, {nullptr, Level::Avx512},
        {"", Level::Avx512},     {"SSE2", Level::Avx512},   {"sse2 ", Level::Avx512},
    };
    for (const auto& [name, level] : cases)
        EXPECT_EQ(simd::CapFromName(name), level) << (name ? name : "(unset)");
}

// The level the kernels use is the processor's, capped by the variable this run was given
// (scripts/simd.sh runs the tests under each cap), and it is the same at every call.
TEST(UnfilterSimd, ChosenLevelHonoursTheCap) {
    const simd::Level cap = simd::CapFromName(std::getenv("PNGFILTER_SIMD"));
    const simd::Level cpu = simd::ProcessorLevel();
    const simd::Level chosen = simd::ChosenLevel();
    EXPECT_EQ(chosen, cap < cpu ? cap : cpu);
    EXPECT_EQ(simd::ChosenLevel(), chosen);
    EXPECT_LE(int(decode::BestSimdLevel()), int(chosen));
    if (chosen == simd::Level::Scalar) {
        EXPECT_EQ(decode::BestSimdLevel(), SimdLevel::Scalar);
    }
    std::printf("vector code: %s\n", LevelName(decode::BestSimdLevel()));
}

}  // namespace
