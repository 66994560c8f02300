// Row kernels: SSE2 (the x86-64 baseline) and SSSE3 where the processor has it, picked once;
// a scalar loop everywhere else and for the last pixels of a row.
#include "pnghost/output/row_kernels.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
#define _Bool bool  // the header's inline helpers are C; clang++ has no _Bool
#include <sys/platform/x86.h>
#undef _Bool
#define PNGHOST_CPU_FEATURES_FROM_LIBC 1
#endif
#endif

namespace pnghost {

namespace {

void MergeRgbAlphaScalar(const uint8_t* rgb, const uint8_t* alpha, uint32_t from, uint32_t width,
                         uint8_t* out) {
    for (uint32_t x = from; x < width; ++x) {
        const uint8_t* p = rgb + size_t(x) * 3;
        uint8_t* q = out + size_t(x) * 4;
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
        q[3] = alpha ? alpha[x] : 255;
    }
}

#if defined(__x86_64__)

// The processor's SSSE3, asked of the C library where it can tell (no CPUID of ours).
bool HaveSsse3() {
#if defined(PNGHOST_CPU_FEATURES_FROM_LIBC)
    static const bool have = CPU_FEATURE_ACTIVE(SSSE3);
#else
    static const bool have = __builtin_cpu_supports("ssse3");
#endif
    return have;
}

// Sixteen pixels a step: four groups of four, each group's twelve colour bytes brought to the
// bottom of a register, spread to every fourth byte, and the alpha bytes put between them.
__attribute__((target("ssse3"))) uint32_t MergeRgbAlphaSsse3(const uint8_t* rgb,
                                                             const uint8_t* alpha, uint32_t width,
                                                             uint8_t* out) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alphaMask = _mm_setr_epi8(0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1);
    __m128i place[4];
    for (int g = 0; g < 4; ++g) {
        const char k = char(4 * g);
        place[g] = _mm_setr_epi8(-1, -1, -1, k, -1, -1, -1, char(k + 1), -1, -1, -1, char(k + 2),
                                 -1, -1, -1, char(k + 3));
    }
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8_t* p = rgb + size_t(x) * 3;
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        const __m128i a = alpha ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + x))
                                : _mm_set1_epi8(-1);
        const __m128i groups[4] = {c0, _mm_alignr_epi8(c1, c0, 12), _mm_alignr_epi8(c2, c1, 8),
                                   _mm_srli_si128(c2, 4)};
        uint8_t* q = out + size_t(x) * 4;
        for (int g = 0; g < 4; ++g) {
            __m128i px = _mm_shuffle_epi8(groups[g], spread);
            px = _mm_or_si128(_mm_andnot_si128(alphaMask, px),
                              alpha ? _mm_shuffle_epi8(a, place[g]) : alphaMask);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16 * g), px);
        }
    }
    return x;
}

#endif

}  // namespace

void MergeRgbAlpha(const uint8_t* rgb, const uint8_t* alpha, uint32_t width, uint8_t* out) {
    uint32_t x = 0;
#if defined(__x86_64__)
    if (HaveSsse3()) x = MergeRgbAlphaSsse3(rgb, alpha, width, out);
#endif
    MergeRgbAlphaScalar(rgb, alpha, x, width, out);
}

void ClearColourKey(uint8_t* rgba, uint32_t width, uint32_t key) {
    uint32_t x = 0;
#if defined(__x86_64__)
    const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
    const __m128i keys = _mm_set1_epi32(int(key & 0xFFFFFF));
    for (; x + 4 <= width; x += 4) {
        __m128i* p = reinterpret_cast<__m128i*>(rgba + size_t(x) * 4);
        const __m128i px = _mm_loadu_si128(p);
        const __m128i hit = _mm_cmpeq_epi32(_mm_and_si128(px, colour), keys);
        _mm_storeu_si128(p, _mm_andnot_si128(_mm_andnot_si128(colour, hit), px));
    }
#endif
    for (; x < width; ++x) {
        uint8_t* p = rgba + size_t(x) * 4;
        if ((uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16) == key) p[3] = 0;
    }
}

void MergeGreyAlpha(const uint8_t* grey, const uint8_t* alpha, uint32_t width, uint8_t* out) {
    uint32_t x = 0;
#if defined(__x86_64__)
    for (; x + 16 <= width; x += 16) {
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + x));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 2), _mm_unpacklo_epi8(g, a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 2 + 16),
                         _mm_unpackhi_epi8(g, a));
    }
#endif
    for (; x < width; ++x) {
        out[size_t(x) * 2] = grey[x];
        out[size_t(x) * 2 + 1] = alpha[x];
    }
}

uint8_t MaxByte(const uint8_t* values, uint32_t n) {
    uint32_t x = 0;
    uint8_t m = 0;
#if defined(__x86_64__)
    if (n >= 16) {
        __m128i v = _mm_setzero_si128();
        for (; x + 16 <= n; x += 16) {
            v = _mm_max_epu8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + x)));
        }
        v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
        v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
        v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
        v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
        m = uint8_t(_mm_cvtsi128_si32(v));
    }
#endif
    for (; x < n; ++x) m = std::max(m, values[x]);
    return m;
}

}  // namespace pnghost
