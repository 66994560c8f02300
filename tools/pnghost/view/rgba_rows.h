// Rows as the module hands them over, made RGBA8 one at a time (palette, transparency and
// alpha applied as `convert` applies them), and box-filtered overviews built from such rows.
// Encoding lives in png_stream.cpp; which rows are read, in document.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pngfilter/pngfilter.h"
#include "pnghost/output/image.h"
#include "pnghost/session/identify.h"

namespace pnghost::view {

// Converts through `convert`'s own ImageBuilder, one row high, so both show the same pixels.
class RgbaRows {
public:
    explicit RgbaRows(const Identification& id) : builder_(id) {}
    // At OutBitmapHeader; false with error() set when the rows cannot be shown.
    bool Begin(const BitmapHeader& header, const std::vector<uint32_t>& palette,
               const std::vector<uint32_t>& transPalette);
    // out: width() * 4 bytes.
    void Convert(const uint8_t* colour, const uint8_t* alpha, uint32_t layout, uint8_t* out);
    // What a row that never arrived shows: black, transparent where the image has alpha.
    void Missing(uint8_t* out) const;

    uint32_t width() const { return width_; }
    bool started() const { return started_; }
    const std::string& error() const { return builder_.error(); }
    const std::vector<std::string>& warnings() const { return builder_.warnings(); }

private:
    ImageBuilder builder_;
    uint32_t width_ = 0;
    bool alpha_ = false;
    bool started_ = false;
};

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
