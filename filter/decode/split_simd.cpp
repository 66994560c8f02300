// The alpha split of 8-bit grey+alpha and RGBA rows by byte shuffles, where the CPU has them.
// The per-pixel split, and the 16-bit layouts, are in deliver.cpp.
#include "decode/split_simd.h"

#include <cstring>

#include "decode/unfilter_simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace decode {

#if defined(__x86_64__)
namespace {

// One 16-byte load holds 16 / (keep + 1) pixels; the shuffle puts their colour bytes first and
// their alpha bytes in the top lanes. The whole vector is stored at the colour bytes' place:
// that is below the next load's bytes (keep * px + 16 <= (keep + 1) * px + 16), so nothing unread
// is overwritten, and the next store covers the alpha lanes written past the colour bytes.
template <uint32_t Keep>
__attribute__((target("ssse3"))) uint32_t SplitRun(uint8_t* x, uint8_t* alphaPlane,
                                                   uint32_t width) {
    constexpr uint32_t kStride = Keep + 1;
    constexpr uint32_t kPixels = 16 / kStride;
    alignas(16) int8_t order[16];
    for (uint32_t px = 0; px < kPixels; ++px) {
        for (uint32_t k = 0; k < Keep; ++k) order[Keep * px + k] = int8_t(kStride * px + k);
        order[16 - kPixels + px] = int8_t(kStride * px + Keep);
    }
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(order));
    uint32_t px = 0;
    for (; width - px >= kPixels; px += kPixels) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + kStride * px));
        v = _mm_shuffle_epi8(v, mask);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(x + Keep * px), v);
        uint64_t alpha = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
        alpha >>= 8 * (8 - kPixels);
        std::memcpy(alphaPlane + px, &alpha, kPixels);
    }
    return px;
}

}  // namespace
#endif

uint32_t SplitAlphaSimd(uint8_t* x, uint8_t* alphaPlane, uint32_t width, uint32_t keep) {
#if defined(__x86_64__)
    if (BestSimdLevel() < SimdLevel::Ssse3) return 0;
    if (keep == 1) return SplitRun<1>(x, alphaPlane, width);
    if (keep == 3) return SplitRun<3>(x, alphaPlane, width);
#else
    (void)x, (void)alphaPlane, (void)width, (void)keep;
#endif
    return 0;
}

}  // namespace decode
