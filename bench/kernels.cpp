// pngbench --kernels: the module's filter reversals on their own, the scalar reference kernels
// against the faster paths of unfilter_simd.h, on rows of random bytes (the worst case for the
// reference Paeth's branches).
#include "kernels.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "decode/unfilter.h"
#include "decode/unfilter_simd.h"

namespace bench {

namespace {

// Best of `rounds` samples of `reps` rows each, in MB/s; NAN when there is no faster path.
template <typename Fn>
double Rate(Fn fn, uint32_t n, int reps, int rounds) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < reps; ++k)
            if (!fn()) return NAN;
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, t);
    }
    return double(n) * reps / best / 1e6;
}

}  // namespace

int KernelMode(int rounds) {
    static const char* const kNames[5] = {"", "Sub", "Up", "Average", "Paeth"};
    const uint32_t n = 6144;  // 2048 RGB pixels
    std::vector<uint8_t> row(n), prior(n);
    std::mt19937 rng(7);
    for (uint8_t& v : row) v = uint8_t(rng());
    for (uint8_t& v : prior) v = uint8_t(rng());
    const int reps = 2000;
    std::printf("### Filter reversals alone: MB/s on %u-byte rows of random bytes, best of %d\n\n",
                n, rounds);
    std::printf("Faster paths at %s (SSE2 < SSSE3 < SSE4.1 < AVX2).\n\n",
                decode::BestSimdLevel() >= decode::SimdLevel::Avx2    ? "AVX2"
                : decode::BestSimdLevel() >= decode::SimdLevel::Sse41 ? "SSE4.1"
                                                                      : "a lower level");
    std::printf("| filter | bytes per pixel | scalar reference | faster path | × |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (uint8_t type = 1; type <= 4; ++type) {
        for (uint32_t s : {1u, 2u, 3u, 4u, 6u, 8u}) {
            // Reversing the same row over and over keeps the data random and the cache warm.
            double scalar = Rate(
                [&] {
                    decode::UnfilterRowScalar(type, row.data(), prior.data(), n, s);
                    return true;
                },
                n, reps, rounds);
            double fast =
                Rate([&] { return decode::UnfilterRowSimd(type, row.data(), prior.data(), n, s); },
                     n, reps, rounds);
            if (fast != fast) {
                std::printf("| %s | %u | %.0f | (none) | |\n", kNames[type], s, scalar);
            } else {
                std::printf("| %s | %u | %.0f | %.0f | %.1f |\n", kNames[type], s, scalar, fast,
                            fast / scalar);
            }
        }
    }
    return 0;
}

}  // namespace bench
