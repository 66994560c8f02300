// The alpha split of 8-bit grey+alpha and RGBA rows by byte shuffles, where the CPU has them.
// The per-pixel split, and the 16-bit layouts, are in deliver.cpp.
#pragma once

#include <cstdint>

namespace decode {

// Moves the colour bytes of `width` pixels of `keep` colour bytes and one alpha byte down to
// x + keep * px and their alpha bytes to alphaPlane[px], in place, as deliver.cpp's loop does;
// answers how many leading pixels it split (a multiple of the vector's pixels, 0 without SSSE3
// or for another layout). Bytes past the kept colour bytes of the row are left undefined.
uint32_t SplitAlphaSimd(uint8_t* x, uint8_t* alphaPlane, uint32_t width, uint32_t keep);

}  // namespace decode
