// Row conversion for `convert`, `batch` and anything else that writes pixels. Rows: grey
// 1/4/8 bits (2-bit grey comes widened to 4 bits, levels x5), palette 1/4/8 (2-bit indices
// widened to 4), RGB 24; alpha rows carry a separate plane of one byte per pixel.
// Sub-byte rows are unpacked by table, then every value becomes its output pixel by table.
#include "pnghost/output/rows.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pnghost/output/row_kernels.h"

namespace pnghost {

static_assert(std::endian::native == std::endian::little, "table pixels are stored little-endian");

namespace {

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

uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
    return uint8_t((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

bool GreyOrPaletteBits(uint32_t bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8; }

// One packed byte's values, most significant first: 8, 4 or 2 bytes of it used.
struct UnpackTables {
    uint64_t bits1[256];
    uint32_t bits2[256];
    uint16_t bits4[256];
    UnpackTables() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint8_t v[8];
            for (int i = 0; i < 8; ++i) v[i] = uint8_t((b >> (7 - i)) & 1);
            std::memcpy(&bits1[b], v, 8);
            for (int i = 0; i < 4; ++i) v[i] = uint8_t((b >> (6 - 2 * i)) & 3);
            std::memcpy(&bits2[b], v, 4);
            v[0] = uint8_t(b >> 4);
            v[1] = uint8_t(b & 15);
            std::memcpy(&bits4[b], v, 2);
        }
    }
};

const UnpackTables& Unpack() {
    static const UnpackTables tables;  // built on first use, not at start-up
    return tables;
}

// out receives width values and may be written up to 7 bytes beyond them.
void UnpackRow(const uint8_t* in, uint32_t width, uint32_t bits, uint8_t* out) {
    const UnpackTables& t = Unpack();
    const uint32_t perByte = 8 / bits;
    const size_t bytes = (size_t(width) + perByte - 1) / perByte;
    switch (bits) {
        case 1:
            for (size_t i = 0; i < bytes; ++i) std::memcpy(out + i * 8, &t.bits1[in[i]], 8);
            break;
        case 2:
            for (size_t i = 0; i < bytes; ++i) std::memcpy(out + i * 4, &t.bits2[in[i]], 4);
            break;
        default:
            for (size_t i = 0; i < bytes; ++i) std::memcpy(out + i * 2, &t.bits4[in[i]], 2);
            break;
    }
}

// The inverse of UnpackRow: width values of `bits` each, most significant first.
void PackRow(const uint8_t* values, uint32_t width, uint32_t bits, uint8_t* out) {
    const uint32_t perByte = 8 / bits;
    const size_t bytes = (size_t(width) + perByte - 1) / perByte;
    std::memset(out, 0, bytes);
    for (uint32_t x = 0; x < width; ++x) {
        out[x / perByte] |= uint8_t(values[x] << (8 - bits - (x % perByte) * bits));
    }
}

uint32_t Pixel(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}

}  // namespace

void RowConverter::WarnOnce(const std::string& warning) {
    if (std::find(warnings_.begin(), warnings_.end(), warning) == warnings_.end()) {
        warnings_.push_back(warning);
    }
}

void RowConverter::SetKeptForm(uint32_t colourChannels, bool alpha) {
    form_.bitDepth = 8;
    form_.palette.clear();
    form_.alphas.clear();
    if (colourChannels == 1) {
        form_.colourType = alpha ? PngGreyAlpha : PngGrey;
    } else {
        form_.colourType = alpha ? PngRgba : PngRgb;
    }
}

bool RowConverter::Begin(const BitmapHeader& header, const std::vector<uint32_t>& palette,
                         const std::vector<uint32_t>& transPalette, uint8_t fileDepth,
                         RowTarget target) {
    started_ = true;
    error_.clear();
    warnings_.clear();
    target_ = target;
    form_ = PngForm{};
    kind_ = header.word[BitmapImageKind];
    bits_ = header.word[BitmapBitsPerPixel];
    form_.width = header.word[BitmapImageWidth];
    form_.height = header.word[BitmapImageHeight];
    alpha_ = colourKey_ = checkIndices_ = false;
    remapFrom_ = remapTo_ = -1;
    fillIndex_ = 0;
    paletteSize_ = 0;
    mode_ = Mode::Copy;

    bool planned = false;
    if (kind_ == ImageKindGrey || kind_ == ImageKindGreyOneBit) {
        planned = PlanGrey(header, fileDepth);
    } else if (kind_ == ImageKindPalette) {
        planned = PlanPaletteRows(palette, transPalette);
    } else if (kind_ == ImageKindRgb) {
        planned = PlanRgb(header, fileDepth);
    } else {
        error_ = "unsupported image kind " + std::to_string(kind_) + " in the BitmapHeader";
    }
    return planned && AllocateRows();
}

bool RowConverter::PlanGrey(const BitmapHeader& header, uint8_t fileDepth) {
    if (!GreyOrPaletteBits(bits_)) {
        error_ = "unsupported rows: grey at " + std::to_string(bits_) + " bits per pixel";
        return false;
    }
    const uint32_t flags = header.word[BitmapImageFlags];
    bool greyKey = false;
    uint32_t greyKeyLevel = 0;
    headerColour_ = 1;
    if (flags == ImageFlagsGreyAlpha) {
        alpha_ = true;
    } else if (flags == ImageFlagsTransGray) {
        // The key is the file's sample; the rows carry it as delivered.
        uint32_t key = header.word[BitmapTransparentGray];
        if (fileDepth == 16) {
            key >>= 8;
            WarnOnce("the transparent grey of a 16-bit image is matched on its high byte");
        } else if (fileDepth == 2 && bits_ == 4) {
            key = key <= 3 ? key * 5 : 0x100;
        }
        greyKey = key < (1u << bits_);
        greyKeyLevel = key;
        alpha_ = greyKey;
    }
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t s = ScaleToByte(v, bits_);
        uint32_t a = greyKey && v == greyKeyLevel ? 0 : 255;
        table_.pixel[v] = target_ == RowTarget::Rgba ? Pixel(s, s, s, a) : s | a << 8;
    }
    if (target_ == RowTarget::Rgba) {
        SetKeptForm(3, true);
        mode_ = Mode::Table;
    } else if (target_ == RowTarget::Png && !alpha_) {
        form_.colourType = PngGrey;  // levels as delivered: a PNG scales them alike
        form_.bitDepth = uint8_t(bits_);
    } else {
        SetKeptForm(1, alpha_);
        if (bits_ != 8 || alpha_) mode_ = Mode::Table;
    }
    outChannels_ = target_ == RowTarget::Rgba ? 4 : alpha_ ? 2 : 1;
    return true;
}

bool RowConverter::PlanPaletteRows(const std::vector<uint32_t>& palette,
                                   const std::vector<uint32_t>& transPalette) {
    if (!GreyOrPaletteBits(bits_)) {
        error_ = "unsupported rows: palette at " + std::to_string(bits_) + " bits per pixel";
        return false;
    }
    headerColour_ = 3;
    if (palette.empty()) WarnOnce("palette image without a palette: pixels written black");
    std::vector<uint8_t> alphas;
    for (uint32_t v : transPalette) {
        // The module gives 255 minus the PNG alpha.
        uint8_t a = uint8_t(255 - (v > 255 ? 255 : v));
        alphas.push_back(a);
        if (a != 255) alpha_ = true;
    }
    paletteSize_ = uint32_t(std::min<size_t>(palette.size(), 256));
    checkIndices_ = !palette.empty() && palette.size() < (size_t(1) << bits_);
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t rgb = i < palette.size() ? palette[i] : 0;
        uint32_t a = i < alphas.size() ? alphas[i] : 255;
        table_.pixel[i] = Pixel(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF, a);
    }
    if (target_ == RowTarget::Png && PlanPalette(palette)) {
        // form_, mode_ and the fill are set
    } else {
        SetKeptForm(3, alpha_ || target_ == RowTarget::Rgba);
        mode_ = Mode::Table;
    }
    outChannels_ = target_ == RowTarget::Rgba || alpha_ ? 4 : 3;
    return true;
}

bool RowConverter::PlanRgb(const BitmapHeader& header, uint8_t fileDepth) {
    if (bits_ != 24) {
        error_ = "unsupported rows: RGB at " + std::to_string(bits_) + " bits per pixel";
        return false;
    }
    const uint32_t flags = header.word[BitmapImageFlags];
    headerColour_ = 3;
    if (flags == ImageFlagsRgbAlpha) {
        alpha_ = true;
    } else if (flags == ImageFlagsTransColor) {
        if (fileDepth == 8) {
            colourKey_ = true;
            colourKeyValue_ = header.word[BitmapTransparentColor] & 0xFFFFFF;
            alpha_ = true;
        } else {
            // Only the low bytes of the key arrive, and only the high bytes of the rows.
            WarnOnce(
                "the transparent colour of a 16-bit image cannot be matched against "
                "8-bit rows; written opaque");
        }
    }
    SetKeptForm(3, alpha_ || target_ == RowTarget::Rgba);
    if (alpha_ || target_ == RowTarget::Rgba) mode_ = Mode::RgbKey;
    outChannels_ = form_.colourType == PngRgba ? 4 : 3;
    return true;
}

bool RowConverter::AllocateRows() {
    if (form_.width == 0 || form_.height == 0) {
        error_ = "the BitmapHeader describes an image without pixels";
        return false;
    }
    rowBytes_ = form_.RowBytes();
    std::free(scratch_);
    scratch_ = nullptr;
    if (bits_ < 8) {
        scratch_ = static_cast<uint8_t*>(std::malloc(size_t(form_.width) + 8));
        if (scratch_ == nullptr) {
            error_ = "not enough memory for a row of " + std::to_string(form_.width) + " pixels";
            return false;
        }
    }
    if (mode_ == Mode::Table) table_.SplitPlanes();
    return true;
}

// A PNG palette that decodes to exactly the pixels the table gives, with an entry for the
// rows that never arrive. Indices beyond the file's palette are black (and opaque unless the
// transparency list reaches them), so the palette is padded to all that the depth can index.
bool RowConverter::PlanPalette(const std::vector<uint32_t>& palette) {
    const uint32_t n = 1u << bits_;
    const uint8_t want = alpha_ ? 0 : 255;  // the fill: black, transparent if there is alpha
    auto fits = [&](uint32_t i) {
        return (table_.pixel[i] & 0xFFFFFF) == 0 && table_.pixel[i] >> 24 == want;
    };
    uint32_t entries = n;
    int fill = -1;
    for (uint32_t i = 0; i < n && fill < 0; ++i) {
        if (fits(i)) fill = int(i);
    }
    if (fill < 0 && palette.size() + 2 <= n && table_.pixel[n - 2] == table_.pixel[n - 1]) {
        // Two padding entries that decode alike: the last becomes the fill, and the rare
        // row that uses it is moved to the other.
        remapFrom_ = int(n - 1);
        remapTo_ = int(n - 2);
        fill = int(n - 1);
    } else if (fill < 0 && bits_ < 8) {
        // One entry more than the rows can index, so 8-bit indices.
        mode_ = Mode::Widen;
        fill = int(n);
        entries = n + 1;
    } else if (fill < 0) {
        return false;
    }
    fillIndex_ = uint8_t(fill);
    form_.colourType = PngPalette;
    form_.bitDepth = uint8_t(mode_ == Mode::Widen ? 8 : bits_);
    form_.palette.resize(size_t(entries) * 3);
    form_.alphas.resize(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t p = i == uint32_t(fill) ? Pixel(0, 0, 0, want) : table_.pixel[i];
        form_.palette[i * 3] = uint8_t(p);
        form_.palette[i * 3 + 1] = uint8_t(p >> 8);
        form_.palette[i * 3 + 2] = uint8_t(p >> 16);
        form_.alphas[i] = uint8_t(p >> 24);
    }
    while (!form_.alphas.empty() && form_.alphas.back() == 255) form_.alphas.pop_back();
    return true;
}

const uint8_t* RowConverter::Unpacked(const uint8_t* colour) {
    if (bits_ == 8) return colour;
    UnpackRow(colour, form_.width, bits_, scratch_);
    return scratch_;
}

void RowConverter::CheckIndices(const uint8_t* indices) {
    // Only indices the module did not clamp come here (an Adam7 image's, a 1-bit one's).
    const uint8_t most = MaxByte(indices, form_.width);
    if (most >= paletteSize_) {
        WarnOnce("palette index " + std::to_string(most) + " past the PLTE's last index " +
                 std::to_string(paletteSize_ - 1) + ": written black");
    }
}

void RowConverter::Convert(const uint8_t* colour, const uint8_t* alpha, uint32_t layout,
                           uint8_t* out) {
    if (!ok() || colour == nullptr) {
        Fill(out);
        return;
    }
    if (layout != 0) {
        AlphaRow(colour, alpha, layout, out);
        return;
    }
    const uint32_t width = form_.width;
    switch (mode_) {
        case Mode::Copy: {
            const uint8_t* indices = checkIndices_ || remapFrom_ >= 0 ? Unpacked(colour) : nullptr;
            if (checkIndices_) CheckIndices(indices);
            if (remapFrom_ >= 0 && std::memchr(indices, remapFrom_, width) != nullptr) {
                uint8_t* moved = indices == colour ? out : scratch_;
                if (moved == out) std::memcpy(out, colour, width);
                std::replace(moved, moved + width, uint8_t(remapFrom_), uint8_t(remapTo_));
                if (moved != out) PackRow(moved, width, bits_, out);
                break;
            }
            std::memcpy(out, colour, rowBytes_);
            break;
        }
        case Mode::Widen: {
            const uint8_t* indices = Unpacked(colour);
            if (checkIndices_) CheckIndices(indices);
            std::memcpy(out, indices, width);
            break;
        }
        case Mode::Table: {
            const uint8_t* values = Unpacked(colour);
            if (checkIndices_) CheckIndices(values);
            LookUpPixels(values, width, table_, outChannels_, out);
            break;
        }
        case Mode::RgbKey:
            MergeRgbAlpha(colour, nullptr, width, out);
            if (colourKey_) ClearColourKey(out, width, colourKeyValue_);
            break;
    }
}

void RowConverter::AlphaRow(const uint8_t* colour, const uint8_t* alpha, uint32_t layout,
                            uint8_t* out) {
    const uint32_t in = layout == LayoutRgbAlpha ? 3 : 1;
    if (in != headerColour_) WarnOnce("an alpha row's layout does not match the BitmapHeader");
    if (!alpha_) WarnOnce("an alpha plane arrived for an image announced without alpha");
    if (form_.bitDepth != 8 || form_.colourType == PngPalette) {
        WarnOnce("an alpha row for an image without an alpha plane: written as missing");
        Fill(out);
        return;
    }
    const uint32_t colourOut =
        form_.colourType == PngGrey || form_.colourType == PngGreyAlpha ? 1 : 3;
    const bool alphaOut = form_.colourType == PngGreyAlpha || form_.colourType == PngRgba;
    const uint32_t ch = colourOut + (alphaOut ? 1 : 0);
    const uint32_t width = form_.width;
    const uint8_t* a = alpha_ ? alpha : nullptr;
    if (in == colourOut && alphaOut && a != nullptr) {
        // The common case: the plane merged into interleaved grey+alpha or RGBA.
        if (in == 3) {
            MergeRgbAlpha(colour, a, width, out);
        } else {
            MergeGreyAlpha(colour, a, width, out);
        }
        return;
    }
    for (uint32_t x = 0; x < width; ++x, out += ch) {
        const uint8_t* p = colour + size_t(x) * in;
        if (colourOut == 3) {
            out[0] = p[0];
            out[1] = in == 3 ? p[1] : p[0];
            out[2] = in == 3 ? p[2] : p[0];
        } else {
            out[0] = in == 3 ? Luma(p[0], p[1], p[2]) : p[0];
        }
        if (alphaOut) out[colourOut] = a ? a[x] : 255;
    }
}

void RowConverter::Fill(uint8_t* out) const {
    if (target_ == RowTarget::Rgba && !alpha_) {
        const uint32_t black = Pixel(0, 0, 0, 255);
        for (uint32_t x = 0; x < form_.width; ++x) std::memcpy(out + size_t(x) * 4, &black, 4);
        return;
    }
    uint8_t byte = 0;
    if (form_.colourType == PngPalette) {
        byte = fillIndex_;
        for (uint32_t bits = form_.bitDepth; bits < 8; bits *= 2)
            byte = uint8_t(byte | byte << bits);
    }
    std::memset(out, byte, rowBytes_);
}

}  // namespace pnghost
