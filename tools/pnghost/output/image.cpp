// Row conversion for `convert` and `batch`: every row as the BitmapHeader describes it.
// Rows: grey 1/4/8 bits (2-bit grey comes widened to 4 bits, levels x5), palette 1/4/8
// (2-bit indices widened to 4), RGB 24; alpha rows carry a separate plane of one byte/pixel.
#include "pnghost/output/image.h"

namespace pnghost {

namespace {

// Turns delivered rows into 8-bit grey or RGB pixels, with an alpha channel when the header or a
// transparency key calls for one. Begin must come first: it checks the header, fixes the channel
// count, brings any key or palette into the form Row compares with, and allocates the pixels. Row
// then writes each line at its own offset, so rows may come in any order, unpacking samples from
// the high bits of each byte first. An error set by Begin makes Row ignore everything until
// another Begin clears it.
uint32_t Sample(const uint8_t* row, uint32_t x, uint32_t bits) {
    switch (bits) {
        case 8:
            return row[x];
        case 4:
            return (row[x / 2] >> ((x % 2) ? 0 : 4)) & 0x0F;
        case 2:
            return (row[x / 4] >> (6 - 2 * (x % 4))) & 0x03;
        default:
            return (row[x / 8] >> (7 - x % 8)) & 0x01;
    }
}

// The factors map the highest level to 255: 15 * 17 for 4 bits and 3 * 85 for 2 bits. One-bit
// levels become 0 or 255.
uint8_t ScaleToByte(uint32_t level, uint32_t bits) {
    switch (bits) {
        case 8:
            return uint8_t(level);
        case 4:
            return uint8_t(level * 17);
        case 2:
            return uint8_t(level * 85);
        default:
            return level ? 255 : 0;
    }
}

// Integer weights that add up to 1000, with 500 added to round to nearest. White stays 255, and
// pure red gives (76245 + 500) / 1000 = 76.
uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
    return uint8_t((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

bool GreyOrPaletteBits(uint32_t bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8; }

}  // namespace

// Row can raise the same warning for pixel after pixel, so the text itself serves as the key and
// repeats are dropped.
void ImageBuilder::WarnOnce(const std::string& warning) {
    for (const std::string& w : warnings_) {
        if (w == warning) return;
    }
    warnings_.push_back(warning);
}

// Starts afresh on each header: error, keys and image are reset, while warnings from an earlier
// header are kept. The early returns leave error_ set, so ok() is false and no row is written into
// a missing buffer.
void ImageBuilder::Begin(const BitmapHeader& header, const std::vector<uint32_t>& palette,
                         const std::vector<uint32_t>& transPalette) {
    header_ = header;
    started_ = true;
    error_.clear();
    greyKey_ = colourKey_ = false;
    image_ = Image{};
    const uint32_t kind = header.word[BitmapImageKind];
    const uint32_t bits = header.word[BitmapBitsPerPixel];
    const uint32_t flags = header.word[BitmapImageFlags];
    image_.width = header.word[BitmapImageWidth];
    image_.height = header.word[BitmapImageHeight];

    if (kind == ImageKindGrey || kind == ImageKindGreyOneBit) {
        if (!GreyOrPaletteBits(bits)) {
            error_ = "unsupported rows: grey at " + std::to_string(bits) + " bits per pixel";
            return;
        }
        image_.colourChannels = 1;
        if (flags == ImageFlagsGreyAlpha) {
            image_.alpha = true;
        } else if (flags == ImageFlagsTransGray) {
            // The key is the file's sample; the rows carry it as delivered.
            uint32_t key = header.word[BitmapTransparentGray];
            uint32_t depth = id_.bitDepth;
            if (depth == 16) {
                // The rows hold 8-bit samples here, so the key is cut to its high byte as well:
                // 0x1234 becomes 0x12. Different 16-bit greys sharing that byte then all match.
                key >>= 8;
                WarnOnce("the transparent grey of a 16-bit image is matched on its high byte");
            } else if (depth == 2 && bits == 4) {
                // Two-bit samples arrive widened to 4 bits, so the key takes the same step: 2
                // becomes 10. A key above 3 cannot occur in such a file and becomes 0x100, which
                // the range test below rejects.
                key = key <= 3 ? key * 5 : 0x100;
            }
            // A key that does not fit the sample width can match no pixel. It is dropped, and the
            // image then gets no alpha channel on its account.
            greyKey_ = key < (1u << bits);
            greyKeyLevel_ = key;
            image_.alpha = greyKey_;
        }
    } else if (kind == ImageKindPalette) {
        if (!GreyOrPaletteBits(bits)) {
            error_ = "unsupported rows: palette at " + std::to_string(bits) + " bits per pixel";
            return;
        }
        image_.colourChannels = 3;
        palette_ = palette;
        if (palette_.empty()) WarnOnce("palette image without a palette: pixels written black");
        paletteAlpha_.clear();
        for (uint32_t v : transPalette) {
            // The module gives 255 minus the PNG alpha.
            uint8_t a = uint8_t(255 - (v > 255 ? 255 : v));
            // An entry of 55 becomes alpha 200, and anything above 255 counts as 255 and becomes
            // 0. If each entry turns out opaque, the image stays without an alpha channel.
            paletteAlpha_.push_back(a);
            if (a != 255) image_.alpha = true;
        }
    } else if (kind == ImageKindRgb) {
        if (bits != 24) {
            error_ = "unsupported rows: RGB at " + std::to_string(bits) + " bits per pixel";
            return;
        }
        image_.colourChannels = 3;
        if (flags == ImageFlagsRgbAlpha) {
            image_.alpha = true;
        } else if (flags == ImageFlagsTransColor) {
            if (id_.bitDepth == 8) {
                colourKey_ = true;
                colourKeyValue_ = header.word[BitmapTransparentColor] & 0xFFFFFF;
                image_.alpha = true;
            } else {
                // Only the low bytes of the key arrive, and only the high bytes of the rows.
                WarnOnce(
                    "the transparent colour of a 16-bit image cannot be matched against "
                    "8-bit rows; written opaque");
            }
        }
    } else {
        error_ = "unsupported image kind " + std::to_string(kind) + " in the BitmapHeader";
        return;
    }

    if (image_.width == 0 || image_.height == 0) {
        error_ = "the BitmapHeader describes an image without pixels";
        return;
    }
    uint64_t bytes = uint64_t(image_.width) * image_.height * image_.channels();
    if (bytes > (uint64_t(1) << 40)) {
        error_ = "image of " + std::to_string(image_.width) + " x " +
                 std::to_string(image_.height) + " is too large to hold in memory";
        return;
    }
    if (!image_.pixels.Allocate(size_t(bytes))) {
        error_ = "not enough memory for an image of " + std::to_string(image_.width) + " x " +
                 std::to_string(image_.height);
    }
}

// A row is dropped silently when there is no usable image, when y is past the last line, or when
// it has no colour data.
void ImageBuilder::Row(uint32_t y, const uint8_t* colour, const uint8_t* alpha, uint32_t layout) {
    if (!ok() || y >= image_.height || colour == nullptr) return;
    const uint32_t width = image_.width;
    const uint32_t ch = image_.channels();
    const bool outAlpha = image_.alpha;
    uint8_t* out = image_.pixels.data() + size_t(y) * width * ch;

    // A non-zero layout means whole bytes per channel with alpha in its own plane, so neither bit
    // unpacking nor the palette applies.
    if (layout != 0) {
        const uint32_t in = layout == LayoutRgbAlpha ? 3 : 1;
        if (in != image_.colourChannels) {
            WarnOnce("an alpha row's layout does not match the BitmapHeader");
        }
        if (!outAlpha) WarnOnce("an alpha plane arrived for an image announced without alpha");
        for (uint32_t x = 0; x < width; ++x, out += ch) {
            const uint8_t* p = colour + size_t(x) * in;
            // The output keeps the channel count announced by the header, since the buffer was
            // sized for it. A grey row in an RGB image is repeated into three channels, and an RGB
            // row in a grey image is reduced by Luma.
            if (image_.colourChannels == 3) {
                out[0] = p[0];
                out[1] = in == 3 ? p[1] : p[0];
                out[2] = in == 3 ? p[2] : p[0];
            } else {
                out[0] = in == 3 ? Luma(p[0], p[1], p[2]) : p[0];
            }
            // Without an alpha plane the row is written opaque.
            if (outAlpha) out[image_.colourChannels] = alpha ? alpha[x] : 255;
        }
        return;
    }

    const uint32_t kind = header_.word[BitmapImageKind];
    const uint32_t bits = header_.word[BitmapBitsPerPixel];
    if (kind == ImageKindRgb) {
        for (uint32_t x = 0; x < width; ++x, out += ch) {
            const uint8_t* p = colour + size_t(x) * 3;
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
            if (outAlpha) {
                // Built with red in the low byte, the order the key is compared in: bytes 0x10,
                // 0x20, 0x30 give 0x302010. Palette entries below are unpacked the other way
                // round, with red in bits 16 to 23.
                uint32_t rgb = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
                out[3] = colourKey_ && rgb == colourKeyValue_ ? 0 : 255;
            }
        }
    } else if (kind == ImageKindPalette) {
        for (uint32_t x = 0; x < width; ++x, out += ch) {
            uint32_t index = Sample(colour, x, bits);
            uint32_t rgb = 0;
            // An index past the palette stays black. With an empty palette nothing is said here,
            // because Begin has already warned.
            if (index < palette_.size()) {
                rgb = palette_[index];
            } else if (!palette_.empty()) {
                WarnOnce("palette index beyond the palette: written black");
            }
            out[0] = uint8_t(rgb >> 16);
            out[1] = uint8_t(rgb >> 8);
            out[2] = uint8_t(rgb);
            // The transparency list may be shorter than the palette; entries beyond its end are
            // opaque.
            if (outAlpha) out[3] = index < paletteAlpha_.size() ? paletteAlpha_[index] : 255;
        }
    } else {
        for (uint32_t x = 0; x < width; ++x, out += ch) {
            uint32_t level = Sample(colour, x, bits);
            out[0] = ScaleToByte(level, bits);
            // The comparison uses the level before scaling, because the key is held in those
            // units. A 2-bit key of 2 is stored as 10 and matches level 10, whose pixel is written
            // as 170.
            if (outAlpha) out[1] = greyKey_ && level == greyKeyLevel_ ? 0 : 255;
        }
    }
}

}  // namespace pnghost
