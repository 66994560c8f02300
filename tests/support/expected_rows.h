// What the host must receive for a stored row, written independently of the module: samples
// per pixel after the documented conversions (16-bit to the high byte, 2-bit grey levels x5,
// alpha apart, palette clamp, 4-bit interlaced grey gamma), and the unpacking of delivered rows.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

struct ImageLayout {
    uint32_t width = 0;
    int depth = 8;
    int colorType = 0;
    bool interlaced = false;
    int paletteCount = 0;            // entries of PLTE (palette images)
    const uint8_t* gamma = nullptr;  // the gAMA-selected 16-entry row, or null
};

struct PixelRow {
    std::vector<uint32_t> colour;  // colour samples of every pixel, in order
    std::vector<uint8_t> alpha;    // one per pixel, images with alpha only
    bool operator==(const PixelRow&) const = default;
};

inline int ChannelsOf(int colorType) {
    switch (colorType) {
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 1;
    }
}

// Sample i of a packed big-endian row of `depth`-bit samples.
inline uint32_t StoredSample(const std::vector<uint8_t>& row, int depth, uint64_t i) {
    if (depth == 16) return uint32_t(row[2 * i]) << 8 | row[2 * i + 1];
    if (depth == 8) return row[i];
    uint64_t bit = i * uint64_t(depth);
    return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

inline PixelRow ExpectedRow(const std::vector<uint8_t>& stored, const ImageLayout& l) {
    PixelRow out;
    int channels = ChannelsOf(l.colorType);
    bool hasAlpha = (l.colorType & 4) != 0;
    int colourChannels = hasAlpha ? channels - 1 : channels;
    bool clamp = l.colorType == 3 && !l.interlaced && l.paletteCount > 0 &&
                 (l.depth == 2 || l.depth == 4 || l.depth == 8) && l.paletteCount < (1 << l.depth);
    for (uint32_t x = 0; x < l.width; ++x) {
        for (int c = 0; c < channels; ++c) {
            uint32_t v = StoredSample(stored, l.depth, uint64_t(x) * channels + c);
            if (l.depth == 16) v >>= 8;
            if (c == colourChannels) {
                out.alpha.push_back(uint8_t(v));
                continue;
            }
            if (l.colorType == 3) {
                if (clamp && v >= uint32_t(l.paletteCount)) v = uint32_t(l.paletteCount - 1);
            } else if (l.depth == 2) {
                v *= 5;
            } else if (l.depth == 4 && l.interlaced && l.gamma != nullptr) {
                v = l.gamma[v];
            }
            out.colour.push_back(v);
        }
    }
    return out;
}

// A delivered colour row of `bitsPerPixel` (1, 4, 8 or 24) bits per pixel, unpacked.
inline std::vector<uint32_t> UnpackDelivered(const std::vector<uint8_t>& row, uint32_t width,
                                             uint32_t bitsPerPixel) {
    std::vector<uint32_t> out;
    if (bitsPerPixel < 8) {
        for (uint32_t x = 0; x < width; ++x) out.push_back(StoredSample(row, int(bitsPerPixel), x));
    } else {
        for (uint64_t i = 0; i < uint64_t(width) * (bitsPerPixel / 8); ++i) out.push_back(row[i]);
    }
    return out;
}

}  // namespace testing_support
