// The box filter of overviews and thumbnails, and their size. Sums are 64-bit: a box of a
// 2^31-pixel-wide row still fits.
#include "pnghost/view/overview.h"

#include <cstring>

namespace pnghost::view {

void FitWithin(uint32_t width, uint32_t height, uint32_t maxSide, uint32_t* outWidth,
               uint32_t* outHeight) {
    uint32_t longer = width > height ? width : height;
    if (longer <= maxSide) {
        *outWidth = width;
        *outHeight = height;
        return;
    }
    // Rounded to the nearest pixel, at least one.
    uint64_t w = (uint64_t(width) * maxSide + longer / 2) / longer;
    uint64_t h = (uint64_t(height) * maxSide + longer / 2) / longer;
    *outWidth = w ? uint32_t(w) : 1;
    *outHeight = h ? uint32_t(h) : 1;
}

BoxScaler::BoxScaler(uint32_t srcWidth, uint32_t srcHeight, uint32_t dstWidth, uint32_t dstHeight,
                     const uint8_t fill[4])
    : srcWidth_(srcWidth), srcHeight_(srcHeight), dstWidth_(dstWidth), dstHeight_(dstHeight) {
    column_.resize(srcWidth);
    for (uint32_t x = 0; x < srcWidth; ++x) {
        column_[x] = uint32_t(uint64_t(x) * dstWidth / srcWidth);
    }
    sums_.assign(size_t(dstWidth) * 8, 0);
    pixels_.resize(size_t(dstWidth) * dstHeight * 4);
    for (size_t i = 0; i < pixels_.size(); i += 4) std::memcpy(&pixels_[i], fill, 4);
}

void BoxScaler::Row(uint32_t y, const uint8_t* rgba) {
    if (y >= srcHeight_ || pixels_.empty()) return;
    int64_t target = int64_t(uint64_t(y) * dstHeight_ / srcHeight_);
    if (target != row_) {
        Flush();
        row_ = target;
    }
    for (uint32_t x = 0; x < srcWidth_; ++x, rgba += 4) {
        uint64_t* s = &sums_[size_t(column_[x]) * 8];
        const uint64_t a = rgba[3];
        s[0] += a * rgba[0];
        s[1] += a * rgba[1];
        s[2] += a * rgba[2];
        s[3] += a;
        s[4] += rgba[0];
        s[5] += rgba[1];
        s[6] += rgba[2];
        s[7] += 1;
    }
}

void BoxScaler::Flush() {
    if (row_ < 0) return;
    uint8_t* out = &pixels_[size_t(row_) * dstWidth_ * 4];
    for (uint32_t x = 0; x < dstWidth_; ++x, out += 4) {
        uint64_t* s = &sums_[size_t(x) * 8];
        const uint64_t n = s[7];
        if (n != 0) {
            // A box that is all transparent keeps its plain average colour.
            for (int c = 0; c < 3; ++c) {
                out[c] =
                    s[3] != 0 ? uint8_t((s[c] + s[3] / 2) / s[3]) : uint8_t((s[4 + c] + n / 2) / n);
            }
            out[3] = uint8_t((s[3] + n / 2) / n);
        }
        std::memset(s, 0, 8 * sizeof(uint64_t));
    }
    row_ = -1;
}

std::vector<uint8_t> BoxScaler::Finish() {
    Flush();
    return std::move(pixels_);
}

}  // namespace pnghost::view
