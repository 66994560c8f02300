// The inner loops of row conversion that pay for vector code: values looked up as pixels, an
// alpha plane merged into interleaved pixels, and the largest value of a row. What the rows
// mean is rows.cpp's.
#pragma once

#include <cstdint>

namespace pnghost {

// A 256-entry table of pixels (byte c of entry v is channel c of value v), also kept as one
// plane of bytes per channel for the vector lookup.
struct PixelTable {
    uint32_t pixel[256];
    uint8_t plane[4][256];
    void SplitPlanes();  // after pixel[] is set
};

// out: width pixels of `channels` bytes (1 to 4), pixel v for each value v.
void LookUpPixels(const uint8_t* values, uint32_t width, const PixelTable& table, uint32_t channels,
                  uint8_t* out);

// out: width RGBA pixels from width RGB pixels and an alpha plane (null: opaque).
void MergeRgbAlpha(const uint8_t* rgb, const uint8_t* alpha, uint32_t width, uint8_t* out);
// Alpha 0 for every RGBA pixel whose colour is key (r | g << 8 | b << 16).
void ClearColourKey(uint8_t* rgba, uint32_t width, uint32_t key);
// out: width grey+alpha pixels.
void MergeGreyAlpha(const uint8_t* grey, const uint8_t* alpha, uint32_t width, uint8_t* out);
// The largest of n bytes (0 for none).
uint8_t MaxByte(const uint8_t* values, uint32_t n);

}  // namespace pnghost
