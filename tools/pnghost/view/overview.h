// Overviews and thumbnails: RGBA8 rows averaged, box by box, into a smaller image as they
// arrive. Converting rows is the output room's; which rows are read, document.cpp's.
#pragma once

#include <cstdint>
#include <vector>

namespace pnghost::view {

// Averages RGBA8 rows, given top to bottom, into an image of dstWidth x dstHeight: each
// output pixel is the box of source pixels that maps onto it, colours weighted by alpha.
// Output rows no source row reached keep `fill` (rows of a file that ended early).
class BoxScaler {
public:
    BoxScaler(uint32_t srcWidth, uint32_t srcHeight, uint32_t dstWidth, uint32_t dstHeight,
              const uint8_t fill[4]);
    void Row(uint32_t y, const uint8_t* rgba);
    // The image, dstWidth * dstHeight * 4 bytes; the scaler is spent afterwards.
    std::vector<uint8_t> Finish();
    uint32_t width() const { return dstWidth_; }
    uint32_t height() const { return dstHeight_; }

private:
    void Flush();

    uint32_t srcWidth_, srcHeight_, dstWidth_, dstHeight_;
    std::vector<uint32_t> column_;  // source x -> output x
    std::vector<uint64_t> sums_;    // per output x: sum a*r, a*g, a*b, a, r, g, b, count
    int64_t row_ = -1;              // output row being summed
    std::vector<uint8_t> pixels_;
};

// Output size for a longest side of at most maxSide, aspect kept, never larger than source.
void FitWithin(uint32_t width, uint32_t height, uint32_t maxSide, uint32_t* outWidth,
               uint32_t* outHeight);

}  // namespace pnghost::view
