// The inner loops of row conversion that pay for vector code: an alpha plane merged into
// interleaved pixels, and the largest value of a row. What the rows mean is rows.cpp's.
#pragma once

#include <cstdint>

namespace pnghost {

// out: width RGBA pixels from width RGB pixels and an alpha plane (null: opaque).
void MergeRgbAlpha(const uint8_t* rgb, const uint8_t* alpha, uint32_t width, uint8_t* out);
// Alpha 0 for every RGBA pixel whose colour is key (r | g << 8 | b << 16).
void ClearColourKey(uint8_t* rgba, uint32_t width, uint32_t key);
// out: width grey+alpha pixels.
void MergeGreyAlpha(const uint8_t* grey, const uint8_t* alpha, uint32_t width, uint8_t* out);
// The largest of n bytes (0 for none).
uint8_t MaxByte(const uint8_t* values, uint32_t n);

}  // namespace pnghost
