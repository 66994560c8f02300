// pnghost's output room on its own: rows converted to each target, PNGs encoded into memory
// and decoded back by libpng, and sinks that fail. Rows are made in code, as the module
// would deliver them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pnghost/output/png_encoder.h"
#include "pnghost/output/row_kernels.h"
#include "pnghost/output/rows.h"
#include "pnghost/output/sinks.h"

namespace {

namespace fs = std::filesystem;
using pnghost::PngForm;
using pnghost::RowConverter;
using pnghost::RowTarget;
using Bytes = std::vector<uint8_t>;

// One image as the module hands it over: header, palette lists, rows (with alpha planes).
struct Delivery {
    std::string name;
    uint32_t kind = ImageKindRgb, bits = 24, flags = 0, width = 0, height = 0;
    // The two colour fields use opposite byte orders: this key holds red in its low byte, so
    // 0x030201 means red 1, green 2, blue 3, while a palette entry holds red in its high byte.
    uint32_t transColour = 0, transGrey = 0;
    // Sample depth in the image file, which can be smaller than the delivered bits. The
    // transparent grey level is counted at this depth, so it has to be scaled before it is
    // compared with a delivered pixel.
    uint8_t fileDepth = 8;
    std::vector<uint32_t> palette;       // 0xRRGGBB
    // May be shorter than the palette. Entries past its end count as opaque: with {0, 255}, entry
    // 0 is opaque, entry 1 is invisible and entry 2 is opaque.
    std::vector<uint32_t> transPalette;  // 255 minus the alpha, as the module gives it
    // Pixels below 8 bits are packed from the high bits down, and unused low bits in a row's last
    // byte are padding.
    std::vector<Bytes> colour;           // rows delivered; fewer than height: ended early
    // When not empty, it needs one plane for every delivered colour row, because both are indexed
    // by the same y.
    std::vector<Bytes> alpha;            // per row, empty for OutScanLine
    uint32_t layout = 0;

    BitmapHeader Header() const {
        // Value initialisation zeroes the header words that are not set below.
        BitmapHeader h{};
        h.word[BitmapImageKind] = kind;
        h.word[BitmapImageWidth] = width;
        h.word[BitmapImageHeight] = height;
        h.word[BitmapBitsPerPixel] = bits;
        h.word[BitmapImageFlags] = flags;
        h.word[BitmapTransparentColor] = transColour;
        h.word[BitmapTransparentGray] = transGrey;
        return h;
    }
};

// Every row through the converter, the missing ones as its fill.
std::vector<Bytes> ConvertAll(const Delivery& d, RowTarget target, RowConverter* conv) {
    // EXPECT is used rather than ASSERT because ASSERT can return only from a void function. The
    // converter belongs to the caller, who reads its form and warnings after the rows are done.
    EXPECT_TRUE(conv->Begin(d.Header(), d.palette, d.transPalette, d.fileDepth, target))
        << conv->error();
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < d.height; ++y) {
        // The row size depends on the form chosen for the target, so it is read after Begin.
        Bytes row(conv->rowBytes());
        if (y < d.colour.size()) {
            // Without alpha planes the layout passed on is 0, whatever the delivery holds.
            const uint8_t* a = d.alpha.empty() ? nullptr : d.alpha[y].data();
            conv->Convert(d.colour[y].data(), a, a ? d.layout : 0, row.data());
        } else {
            conv->Fill(row.data());
        }
        rows.push_back(row);
    }
    return rows;
}

Bytes Flatten(const std::vector<Bytes>& rows) {
    Bytes all;
    for (const Bytes& r : rows) all.insert(all.end(), r.begin(), r.end());
    return all;
}

// libpng's RGBA8 decode of a PNG in memory; also its colour type and depth.
struct Decoded {
    bool ok = false;
    int colourType = -1, depth = 0;
    uint32_t width = 0, height = 0;
    Bytes rgba;
};

Decoded DecodePng(const Bytes& png) {
    Decoded d;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // A PNG whose header cannot be read comes back with ok false, a colour type of -1 and no
    // pixels.
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
    d.width = image.width;
    d.height = image.height;
    // The IHDR's own fields, read directly: bytes 24 and 25 of the file.
    d.depth = png[24];
    d.colourType = png[25];
    // Asking for RGBA makes libpng expand palettes, grey levels and tRNS to four 8-bit channels,
    // so images stored in different forms can be compared byte for byte. The size macro below
    // depends on this format, so it must be set first.
    image.format = PNG_FORMAT_RGBA;
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    // A null background is fine because the requested format keeps alpha, and a stride of 0 means
    // tightly packed rows, which is what the comparisons with flattened rows expect.
    d.ok = png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr) != 0;
    return d;
}

// Needs a row for every y below the form's height. The callback hands out pointers into the
// caller's rows, which stay alive for the whole call.
Bytes Encode(const PngForm& form, const std::vector<Bytes>& rows, int level = 6) {
    Bytes out;
    std::string error;
    EXPECT_TRUE(pnghost::EncodePngToMemory(
        form, level, [&](uint32_t y) { return rows[y].data(); }, &out, &error))
        << error;
    return out;
}

// The names are keys: the tests find their expectations by comparing them exactly, so a renamed
// case must be renamed in those tables too. Resetting d before each case keeps flags, palettes and
// planes from leaking into the next.
std::vector<Delivery> Deliveries() {
    std::vector<Delivery> all;
    Delivery d;
    // Palette of three with one transparent entry; index 15 is beyond the palette (black).
    d = {};
    d.name = "palette4 with tRNS and a stray index";
    d.kind = ImageKindPalette, d.bits = 4, d.flags = ImageFlagsTransPalette;
    d.width = 4, d.height = 3;
    // Three entries leave room among the sixteen indexes of a 4-bit palette, so the PNG can stay
    // at depth 4 even though it needs extra colours for the stray index and the missing row.
    d.palette = {0x102030, 0xFFFFFF, 0x00FF00};
    d.transPalette = {0, 255};                // entry 1 fully transparent
    d.colour = {{0x01, 0x2F}, {0x22, 0x10}};  // third row never arrives
    all.push_back(d);

    d = {};
    d.name = "palette1 of two colours, no black";
    d.kind = ImageKindPalette, d.bits = 1, d.width = 10, d.height = 2;
    d.palette = {0xFF0000, 0x0000FF};
    // The bits give indexes 1 0 1 0 0 1 0 1 1 0, followed by six bits of padding. The second row
    // is missing and its fill is neither red nor blue, so it needs a third entry. One bit cannot
    // index that, which is why the PNG is expected at depth 8.
    d.colour = {{0xA5, 0x80}};
    all.push_back(d);

    d = {};
    d.name = "palette8 with transparency, no transparent black, index 255 used";
    d.kind = ImageKindPalette, d.bits = 8, d.flags = ImageFlagsTransPalette;
    d.width = 4, d.height = 2;
    d.palette = {0xFFFFFF, 0x808080};
    d.transPalette = {255};
    // Indexes 255 and 254 lie past the two entries and become opaque black, while the missing row
    // must come out as transparent black. The two therefore cannot share an output index, and
    // entry 0 cannot serve as the fill because it is transparent white.
    d.colour = {{0, 1, 255, 254}};
    all.push_back(d);

    d = {};
    d.name = "palette8 of 256 colours, none black";
    d.kind = ImageKindPalette, d.bits = 8, d.width = 3, d.height = 2;
    // The product is reduced before the addition, so red runs from 1 to 255 and then returns to 1
    // for entry 255, while green and blue stay 1. No entry is black and no index is free for the
    // missing row's fill, so this image is expected to leave the palette form for RGB.
    for (uint32_t i = 0; i < 256; ++i) d.palette.push_back(0x010101 + i * 0x10000 % 0xFF0000);
    d.colour = {{0, 128, 255}};
    all.push_back(d);

    d = {};
    d.name = "grey4 levels";
    d.kind = ImageKindGrey, d.bits = 4, d.width = 3, d.height = 2;
    // The nibbles are levels 0, 15, 8 and then 1, 2, 3, each row ending in a padding nibble. A
    // level expands by 17, so 8 becomes 136.
    d.colour = {{0x0F, 0x80}, {0x12, 0x30}};
    all.push_back(d);

    d = {};
    d.name = "grey1";
    d.kind = ImageKindGreyOneBit, d.bits = 1, d.width = 9, d.height = 2;
    // Nine pixels spill one bit into a second byte: 1 0 1 0 0 0 0 0, then 1.
    d.colour = {{0xA0, 0x80}};
    all.push_back(d);

    d = {};
    d.name = "grey2 delivered as 4-bit levels, key 2";
    d.kind = ImageKindGrey, d.bits = 4, d.flags = ImageFlagsTransGray, d.transGrey = 2;
    // The key counts in the file's 2-bit levels, but the rows carry 4-bit ones. Level 2 of 3
    // arrives as 10 of 15 and expands to 170, so the third pixel, nibble 0xA, is the transparent
    // one.
    d.fileDepth = 2, d.width = 4, d.height = 2;
    d.colour = {{0x05, 0xAF}};
    all.push_back(d);

    d = {};
    d.name = "rgb with a transparent colour";
    d.kind = ImageKindRgb, d.bits = 24, d.flags = ImageFlagsTransColor;
    d.transColour = 0x030201;  // r 1, g 2, b 3
    d.width = 2, d.height = 2;
    d.colour = {{1, 2, 3, 4, 5, 6}};
    all.push_back(d);

    d = {};
    d.name = "rgb with an alpha plane";
    d.kind = ImageKindRgb, d.bits = 24, d.flags = ImageFlagsRgbAlpha, d.layout = LayoutRgbAlpha;
    d.width = 3, d.height = 1;
    d.colour = {{1, 2, 3, 4, 5, 6, 7, 8, 9}};
    // Plane values are plain alpha, unlike the inverted palette list: 0 is transparent and 255
    // opaque.
    d.alpha = {{0, 128, 255}};
    all.push_back(d);

    d = {};
    d.name = "grey with an alpha plane";
    d.kind = ImageKindGrey, d.bits = 8, d.flags = ImageFlagsGreyAlpha, d.layout = LayoutGreyAlpha;
    d.width = 2, d.height = 2;
    // One of two rows arrives, in both the colour and the alpha plane, so the second row tests the
    // fill of an image with alpha.
    d.colour = {{10, 20}};
    d.alpha = {{30, 40}};
    all.push_back(d);
    return all;
}

TEST(RowConverter, RgbaRowsAreWhatThePixelsMean) {
    struct Expect {
        std::string name;
        Bytes rgba;
        bool warnsStray;
    } expected[] =
        {
            {"palette4 with tRNS and a stray index",
             {0x10, 0x20, 0x30, 255,  255, 255, 255, 0,   0,   255, 0,
              255,  0,    0,    0,    255,  // row 0
              0,    255,  0,    255,  0,   255, 0,   255, 255, 255, 255,
              0,    0x10, 0x20, 0x30, 255, 0,   0,   0,   0,   0,   0,
              0,    0,    0,    0,    0,   0,   0,   0,   0,   0},  // never arrived: transparent
             true},
            {"grey4 levels",
             {0,  0,  0,  255, 255, 255, 255, 255, 136, 136, 136, 255,
              17, 17, 17, 255, 34,  34,  34,  255, 51,  51,  51,  255},
             false},
            {"grey2 delivered as 4-bit levels, key 2",
             {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 0, 255, 255, 255, 255,
              0, 0, 0, 0,   0,  0,  0,  0,   0,   0,   0,   0, 0,   0,   0,   0},
             false},
            {"rgb with a transparent colour",
             {1, 2, 3, 0, 4, 5, 6, 255, 0, 0, 0, 0, 0, 0, 0, 0},
             false},
            {"rgb with an alpha plane", {1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255}, false},
            {"grey with an alpha plane",
             {10, 10, 10, 30, 20, 20, 20, 40, 0, 0, 0, 0, 0, 0, 0, 0},
             false},
        };
    for (const Delivery& d : Deliveries()) {
        for (const Expect& e : expected) {
            // Deliveries without an entry in this table are left to the decode test below, which
            // compares every delivery with its RGBA rows.
            if (e.name != d.name) continue;
            SCOPED_TRACE(d.name);
            RowConverter conv;
            Bytes rgba = Flatten(ConvertAll(d, RowTarget::Rgba, &conv));
            EXPECT_EQ(conv.form().colourType, pnghost::PngRgba);
            EXPECT_EQ(rgba, e.rgba);
            // Index 15 in row 0, past entry 2: the warning names both.
            bool warned = !conv.warnings().empty() &&
                          conv.warnings()[0] ==
                              "palette index 15 past the PLTE's last index 2: written black";
            // The text must match exactly and be the first warning, so the comparison also checks
            // that deliveries without a stray index do not get this message.
            EXPECT_EQ(warned, e.warnsStray);
        }
    }
}

// Whatever form a PNG target picks, libpng decodes it to the RGBA target's pixels, rows that
// never arrived included; and palette and grey images keep their kind.
TEST(RowConverter, PngFormsDecodeToTheSamePixels) {
    struct Expect {
        std::string name;
        int colourType;
        int depth;
    } expected[] = {
        {"palette4 with tRNS and a stray index", PNG_COLOR_TYPE_PALETTE, 4},
        {"palette1 of two colours, no black", PNG_COLOR_TYPE_PALETTE, 8},
        {"palette8 with transparency, no transparent black, index 255 used", PNG_COLOR_TYPE_PALETTE,
         8},
        {"palette8 of 256 colours, none black", PNG_COLOR_TYPE_RGB, 8},
        {"grey4 levels", PNG_COLOR_TYPE_GRAY, 4},
        {"grey1", PNG_COLOR_TYPE_GRAY, 1},
        {"grey2 delivered as 4-bit levels, key 2", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"rgb with a transparent colour", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"rgb with an alpha plane", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"grey with an alpha plane", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    };
    // Counts table entries that found their delivery. A name matching nothing would simply be
    // skipped, so the final comparison with 10 is what shows that every expected form was really
    // checked.
    int checked = 0;
    for (const Delivery& d : Deliveries()) {
        SCOPED_TRACE(d.name);
        RowConverter rgbaConv, pngConv, keptConv;
        // The RGBA rows serve as the reference here; the preceding test pins them to literal
        // values for six of the deliveries.
        Bytes want = Flatten(ConvertAll(d, RowTarget::Rgba, &rgbaConv));
        std::vector<Bytes> pngRows = ConvertAll(d, RowTarget::Png, &pngConv);
        Decoded got = DecodePng(Encode(pngConv.form(), pngRows));
        // Stops before the pixels and header fields of a failed decode are compared.
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.rgba, want);
        // The 8-bit kept form (what PAM is written from) as a PNG: the same pixels too.
        std::vector<Bytes> keptRows = ConvertAll(d, RowTarget::Kept, &keptConv);
        EXPECT_EQ(keptConv.form().bitDepth, 8);
        // PAM has no palette, so indexed images must already be expanded to channels in this form.
        EXPECT_NE(keptConv.form().colourType, pnghost::PngPalette);
        EXPECT_EQ(DecodePng(Encode(keptConv.form(), keptRows)).rgba, want);
        // The warnings describe the delivered pixels, so they must not depend on the target
        // chosen.
        EXPECT_EQ(pngConv.warnings(), rgbaConv.warnings());
        for (const Expect& e : expected) {
            if (e.name != d.name) continue;
            EXPECT_EQ(got.colourType, e.colourType);
            EXPECT_EQ(got.depth, e.depth);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 10);
}

TEST(RowConverter, RowsItCannotInterpretAreRefused) {
    // Each case breaks one thing and keeps the rest acceptable, so the message identifies the
    // check that refused it. Kind 77, for example, comes with an ordinary 8 bits, and the zero
    // width comes with plain 24-bit RGB.
    struct Case {
        uint32_t kind, bits, width, height;
        const char* error;
    } cases[] = {
        {ImageKindGrey, 16, 1, 1, "unsupported rows: grey at 16 bits per pixel"},
        {ImageKindPalette, 3, 1, 1, "unsupported rows: palette at 3 bits per pixel"},
        {ImageKindRgb, 48, 1, 1, "unsupported rows: RGB at 48 bits per pixel"},
        {77, 8, 1, 1, "unsupported image kind 77 in the BitmapHeader"},
        {ImageKindRgb, 24, 0, 5, "the BitmapHeader describes an image without pixels"},
    };
    for (const Case& c : cases) {
        Delivery d;
        d.kind = c.kind, d.bits = c.bits, d.width = c.width, d.height = c.height;
        RowConverter conv;
        // The refusal has to come from Begin, before any row is converted.
        EXPECT_FALSE(conv.Begin(d.Header(), {}, {}, 8, RowTarget::Png));
        EXPECT_FALSE(conv.ok());
        EXPECT_EQ(conv.error(), c.error);
    }
}

// The vector kernels against a plain loop, at widths on both sides of each vector step.
TEST(RowKernels, MatchAPlainLoopAtEveryWidth) {
    // Width 0 must write nothing, and the others leave different tails after steps of 16 or 32
    // pixels: 33 leaves one pixel, 1027 leaves three.
    for (uint32_t width : {0u, 1u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 100u, 1027u}) {
        SCOPED_TRACE(width);
        Bytes rgb(size_t(width) * 3), grey(width), alpha(width);
        // The odd multiplier gives 256 different values before repeating, so a byte taken from a
        // neighbouring position shows up as a mismatch.
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 37 + 11);
        for (size_t i = 0; i < width; ++i) {
            grey[i] = uint8_t(i * 53 + 7);
            // The subtraction wraps and the cast keeps the low byte: at i = 9, 255 - 261 becomes
            // 250.
            alpha[i] = uint8_t(255 - i * 29);
        }
        Bytes wantRgba, wantOpaque, wantGa;
        for (size_t x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                wantRgba.push_back(rgb[x * 3 + c]);
                wantOpaque.push_back(rgb[x * 3 + c]);
            }
            wantRgba.push_back(alpha[x]);
            wantOpaque.push_back(255);
            wantGa.push_back(grey[x]);
            wantGa.push_back(alpha[x]);
        }
        // One guard byte past each output: nothing is written beyond the row.
        Bytes rgba(size_t(width) * 4 + 1, 0xEE), opaque(size_t(width) * 4 + 1, 0xEE),
            ga(size_t(width) * 2 + 1, 0xEE);
        pnghost::MergeRgbAlpha(rgb.data(), alpha.data(), width, rgba.data());
        // A null alpha plane asks for opaque pixels, so the expected fourth byte is 255.
        pnghost::MergeRgbAlpha(rgb.data(), nullptr, width, opaque.data());
        pnghost::MergeGreyAlpha(grey.data(), alpha.data(), width, ga.data());
        EXPECT_EQ(Bytes(rgba.begin(), rgba.end() - 1), wantRgba);
        EXPECT_EQ(Bytes(opaque.begin(), opaque.end() - 1), wantOpaque);
        EXPECT_EQ(Bytes(ga.begin(), ga.end() - 1), wantGa);
        // A key that every fifth pixel matches and its neighbours just miss.
        const uint32_t key = 0x030201;
        Bytes keyed = Bytes(opaque.begin(), opaque.end() - 1);
        for (size_t x = 0; x < width; ++x) {
            // In memory order 01 02 03 is the key 0x030201, while 01 02 02 differs only in blue.
            // Three bytes are copied, so the alpha of 255 stays and a wrongly cleared pixel would
            // be visible.
            if (x % 5 == 0) std::memcpy(&keyed[x * 4], "\x01\x02\x03", 3);
            if (x % 5 == 1) std::memcpy(&keyed[x * 4], "\x01\x02\x02", 3);
        }
        Bytes wantKeyed = keyed;
        for (size_t x = 0; x < width; ++x) {
            const uint8_t* p = &wantKeyed[x * 4];
            // Alpha takes no part in the match, and a match changes nothing but alpha: the colour
            // bytes must survive.
            if ((uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16) == key) {
                wantKeyed[x * 4 + 3] = 0;
            }
        }
        pnghost::ClearColourKey(keyed.data(), width, key);
        EXPECT_EQ(keyed, wantKeyed);
        EXPECT_EQ(rgba.back(), 0xEE);
        EXPECT_EQ(opaque.back(), 0xEE);
        EXPECT_EQ(ga.back(), 0xEE);
    }
    // Values looked up as pixels of every width of channel, on both sides of each vector step.
    pnghost::PixelTable table;
    // The multiplication wraps at 32 bits and is done before the xor. It spreads each value over
    // all four bytes, so mixed-up channels or table entries would differ.
    for (uint32_t v = 0; v < 256; ++v) table.pixel[v] = v * 2654435761u ^ 0x5A3C9E71u;
    // Called after the last entry is filled and before the first lookup, so the lookups work from
    // the finished table.
    table.SplitPlanes();
    for (uint32_t width : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 130u, 1000u}) {
        Bytes values(width);
        // The shifted term breaks the pattern's period of 256: x = 0 gives 0, but x = 256 gives
        // 32. A block looked up at the wrong offset would therefore not match by chance.
        for (size_t x = 0; x < width; ++x) values[x] = uint8_t(x * 151 + (x >> 3));
        for (uint32_t channels = 1; channels <= 4; ++channels) {
            SCOPED_TRACE(std::to_string(width) + " pixels of " + std::to_string(channels));
            Bytes want;
            for (size_t x = 0; x < width; ++x) {
                for (uint32_t c = 0; c < channels; ++c) {
                    // Channel 0 is the low byte of a table pixel, and narrower pixels simply drop
                    // the upper bytes.
                    want.push_back(uint8_t(table.pixel[values[x]] >> (8 * c)));
                }
            }
            Bytes got(size_t(width) * channels + 1, 0xEE);
            pnghost::LookUpPixels(values.data(), width, table, channels, got.data());
            EXPECT_EQ(Bytes(got.begin(), got.end() - 1), want);
            EXPECT_EQ(got.back(), 0xEE);
        }
    }
    // The largest byte wherever it stands: in the vector part, the tail, or nowhere.
    for (uint32_t n : {0u, 1u, 16u, 17u, 40u}) {
        // The last round, at equal to n, places no large byte, so the answer is the common value
        // 3, or 0 when there are no bytes.
        for (uint32_t at = 0; at <= n; ++at) {
            Bytes v(n, 3);
            if (at < n) v[at] = 200;
            EXPECT_EQ(pnghost::MaxByte(v.data(), n), at < n ? 200 : (n ? 3 : 0)) << n << " " << at;
        }
    }
}

// A sink that takes `room` bytes and then fails like a full disk.
class FullSink : public pnghost::ByteSink {
public:
    explicit FullSink(size_t room) : room_(room) {}
    bool Write(const uint8_t*, size_t size) override {
        // Once a write has failed, later ones are refused as well, even if they would fit.
        if (!ok()) return false;
        // A write that does not fit is refused whole and leaves the room unchanged; there are no
        // partial writes.
        if (size > room_) {
            error_ = "write failed: No space left on device";
            return false;
        }
        room_ -= size;
        return true;
    }

private:
    // Bytes that can still be accepted.
    size_t room_;
};

TEST(PngEncoder, ASinkFailureEndsEncodingWithTheSinksReason) {
    PngForm form;
    form.width = 256, form.height = 64, form.colourType = pnghost::PngRgb;
    Bytes row(form.RowBytes());
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 7919 >> 3);
    // The sizes move the point of failure. With 0 not even the PNG signature fits; 40 takes the
    // 8-byte signature and the 25-byte IHDR chunk but leaves 7 bytes; 3000 is used up by image
    // data, since level 0 stores the 49,152 pixel bytes uncompressed.
    for (size_t room : {size_t(0), size_t(40), size_t(3000)}) {
        SCOPED_TRACE(room);
        FullSink sink(room);
        pnghost::PngEncoder encoder;
        std::string error;
        bool ok = encoder.Start(form, 0, &sink, &error);
        // Carrying ok through the loop stops at the first failure, so no later call can replace
        // the error text. Which call reports it is left open, because output may be buffered on
        // the way to the sink.
        for (uint32_t y = 0; ok && y < form.height; ++y) ok = encoder.Row(row.data(), &error);
        if (ok) ok = encoder.Finish(&error);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "write failed: No space left on device");
        // Once failed, it stays failed.
        EXPECT_FALSE(encoder.Row(row.data(), &error));
    }
}

TEST(PngEncoder, RowCountMustMatchTheHeight) {
    PngForm form;
    form.width = 2, form.height = 2, form.colourType = pnghost::PngGrey;
    Bytes row(2, 9);
    pnghost::MemorySink sink;
    pnghost::PngEncoder encoder;
    std::string error;
    ASSERT_TRUE(encoder.Start(form, 6, &sink, &error)) << error;
    ASSERT_TRUE(encoder.Row(row.data(), &error));
    // One of two rows was given, so Finish must refuse rather than close a truncated image.
    EXPECT_FALSE(encoder.Finish(&error));
    EXPECT_EQ(error, "libpng: 1 rows missing");
}

TEST(PngEncoder, LevelsTradeSizeAndDecodeAlike) {
    PngForm form;
    form.width = 200, form.height = 50, form.colourType = pnghost::PngRgba;
    std::vector<Bytes> rows(form.height, Bytes(form.RowBytes()));
    for (uint32_t y = 0; y < form.height; ++y) {
        // The values stay at or below 12 * 19 = 228. Every row is the one above shifted by a
        // pixel, with a period of 13 pixels, which gives a high level plenty to compress.
        for (size_t i = 0; i < rows[y].size(); ++i) rows[y][i] = uint8_t((i / 4 + y) % 13 * 19);
    }
    Bytes stored = Encode(form, rows, 0), smallest = Encode(form, rows, 9);
    // Stored data must exceed the 40,000 pixel bytes, since PNG adds a filter byte to each of the
    // 50 rows, besides the chunks and the zlib wrapping.
    EXPECT_GT(stored.size(), form.RowBytes() * form.height);
    EXPECT_LT(smallest.size() * 4, stored.size());
    EXPECT_EQ(DecodePng(stored).rgba, Flatten(rows));
    EXPECT_EQ(DecodePng(smallest).rgba, Flatten(rows));
}

// The row filter of every row of a PNG in memory, from its inflated image data.
std::vector<uint8_t> RowFilters(const Bytes& png, size_t rowBytes, uint32_t height) {
    Bytes idat;
    // Starts after the 8-byte signature. A chunk is a big-endian length, a type, the data and a
    // CRC, so it takes 12 bytes more than its length, and the loop condition ensures that length
    // and type can be read.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 |
                                uint32_t(png[at + 2]) << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
            // The zlib stream may be split over several IDAT chunks, so their data is joined
            // before inflating.
            idat.insert(idat.end(), png.begin() + long(at + 8),
                        png.begin() + long(at + 8 + length));
        }
        at += 12 + size_t(length);
    }
    // Every row of a PNG without interlacing is preceded by its filter byte, hence the stride of
    // rowBytes + 1.
    Bytes raw((rowBytes + 1) * height);
    uLongf rawSize = raw.size();
    // An empty result signals failure; the caller's check of the count against the height then
    // fails.
    if (uncompress(raw.data(), &rawSize, idat.data(), idat.size()) != Z_OK) return {};
    std::vector<uint8_t> filters;
    for (uint32_t y = 0; y < height; ++y) filters.push_back(raw[y * (rowBytes + 1)]);
    return filters;
}

// The default's two ways, each where it wins: a noisy gradient (large enough that both ways
// are compared partway and the rows kept meanwhile are written after) goes Paeth-filtered,
// rows that repeat every eighth row go unfiltered; every row decodes as given.
TEST(PngEncoder, TheDefaultWritesEachImageTheWayItCompressesBest) {
    struct Case {
        std::string name;
        uint32_t width, height;
        std::function<uint8_t(uint32_t x, uint32_t y, uint32_t c)> sample;
        // The PNG filter type expected on every row: 4 is Paeth, 0 is none.
        uint8_t filter;
    } cases[] = {
        {"noisy gradient", 1000, 800,
         [](uint32_t x, uint32_t y, uint32_t c) {
             uint32_t h = (x * 2654435761u) ^ (y * 40503u) ^ (c * 97u);
             h ^= h >> 13;
             // The gradient reaches (999 + 799 + 80) / 8 = 234 and the noise adds at most 8, so no
             // sample wraps and the surface stays smooth enough for prediction from its
             // neighbours.
             return uint8_t((x + y + c * 40) / 8 + h % 9);
         },
         4},
        {"rows repeating every eighth", 1000, 800,
         [](uint32_t x, uint32_t y, uint32_t c) {
             // Using y % 8 makes row 8 identical to row 0. Unfiltered, the repeat lies 8 * 3001 =
             // 24,008 bytes back, within deflate's window of 32,768, so whole rows can be matched.
             uint32_t h = (x * 2654435761u) ^ ((y % 8) * 40503u);
             h ^= h >> 15;
             return uint8_t(h % 3 * 120 + c);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngForm form;
        form.width = c.width, form.height = c.height, form.colourType = pnghost::PngRgb;
        std::vector<Bytes> rows(c.height, Bytes(form.RowBytes()));
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t x = 0; x < c.width; ++x) {
                for (uint32_t k = 0; k < 3; ++k) rows[y][x * 3 + k] = c.sample(x, y, k);
            }
        }
        // This level leaves the choice of filtering to the encoder, which is what the test
        // observes.
        Bytes png = Encode(form, rows, pnghost::kDefaultPngLevel);
        std::vector<uint8_t> filters = RowFilters(png, form.RowBytes(), c.height);
        ASSERT_EQ(filters.size(), c.height);
        // The count must equal the height, so one row with a different filter, the first included,
        // fails the test.
        EXPECT_EQ(std::count(filters.begin(), filters.end(), c.filter), long(c.height));
        Decoded d = DecodePng(png);
        ASSERT_TRUE(d.ok);
        Bytes want;
        for (const Bytes& r : rows) {
            for (size_t i = 0; i < r.size(); i += 3)
                want.insert(want.end(), {r[i], r[i + 1], r[i + 2], 255});
        }
        EXPECT_EQ(d.rgba, want);
    }
}

class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a modifiable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/pnghost_output_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Counts whatever stands directly in the test's directory, so a leftover temporary file is
    // noticed whatever its name.
    size_t Entries() const {
        return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
    fs::path dir_;
};

TEST_F(OutputFileTest, AppearsOnlyWhenCommitted) {
    const std::string path = (dir_ / "out.pam").string();
    // The extra 17 bytes keep the size off a buffer boundary, so a remainder is left over after
    // the full buffers.
    const Bytes big(3 * pnghost::FdSink::kBufferBytes + 17, 0x5A);  // several buffers' worth
    std::string error;
    {
        auto file = pnghost::OutputFile::Open(path, false, &error);
        ASSERT_TRUE(file) << error;
        ASSERT_TRUE(file->sink().Write(big.data(), big.size()));
        // Several buffers have been written by now, yet nothing may show at the final path before
        // Commit.
        EXPECT_FALSE(fs::exists(path));
    }  // dropped without Commit
    EXPECT_EQ(Entries(), 0u);

    auto file = pnghost::OutputFile::Open(path, false, &error);
    ASSERT_TRUE(file) << error;
    // The five bytes put the large write out of step with the buffer, so it has to continue a
    // partly filled one. The file size below shows that both writes arrived in full.
    ASSERT_TRUE(file->sink().Write(big.data(), 5));
    ASSERT_TRUE(file->sink().Write(big.data(), big.size()));
    ASSERT_TRUE(file->Commit(&error)) << error;
    // Destroying the object after Commit must leave the finished file in place, unlike the drop
    // without Commit above.
    file.reset();
    EXPECT_EQ(fs::file_size(path), big.size() + 5);
    EXPECT_EQ(Entries(), 1u);

    EXPECT_FALSE(pnghost::OutputFile::Open(path, false, &error));
    EXPECT_EQ(error, "already exists (use --force to overwrite it)");
    // Permission to overwrite does not extend to directories.
    EXPECT_FALSE(pnghost::OutputFile::Open(dir_.string(), true, &error));
    EXPECT_EQ(error, "is a directory");
}

// A new output has the mode of any new file (0666 less the umask), and what stood at its path
// is replaced only where that is a file or a link, never what a link points to.
TEST_F(OutputFileTest, TakesTheUmasksModeAndReplacesLinksNotTheirTargets) {
    const Bytes bytes(100, 7);
    // Opens with overwriting allowed and stops at the first step that fails. The file object is
    // destroyed on return, so the checks that follow see the final state of the directory.
    auto write = [&](const fs::path& path, std::string* error) {
        auto file = pnghost::OutputFile::Open(path.string(), true, error);
        return file && file->sink().Write(bytes.data(), bytes.size()) && file->Commit(error);
    };
    std::string error;
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002), mode_t(0)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const fs::path path = dir_ / ("mode" + std::to_string(mask) + ".pam");
        // The umask belongs to the whole process. It covers both opening and committing, and is
        // restored before the assertion so that a failed write cannot leave it changed for later
        // tests.
        mode_t old = umask(mask);
        bool written = write(path, &error);
        umask(old);
        ASSERT_TRUE(written) << error;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask 07777 includes the setuid, setgid and sticky bits, which must be clear. A umask
        // of 022 gives 0644, and 077 gives 0600.
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }

    const fs::path target = dir_ / "target.pam";
    const fs::path link = dir_ / "link.pam";
    ASSERT_TRUE(write(target, &error)) << error;
    fs::create_symlink(target, link);
    // Writing through the link's path must put a regular file where the link stood.
    ASSERT_TRUE(write(link, &error)) << error;
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(fs::file_size(link), bytes.size());
    EXPECT_EQ(fs::file_size(target), bytes.size());

    const fs::path dangling = dir_ / "dangling.pam";
    fs::create_symlink(dir_ / "nowhere", dangling);
    ASSERT_TRUE(write(dangling, &error)) << error;
    EXPECT_FALSE(fs::is_symlink(dangling));
    // Following the dangling link would have created this file, so its absence shows that the link
    // itself was replaced.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

    fs::create_directory(dir_ / "sub");
    fs::create_directory_symlink(dir_ / "sub", dir_ / "sublink");
    // A link to a directory is refused like the directory itself, even with overwriting allowed,
    // so the rule about replacing links covers only links that do not lead to a directory.
    EXPECT_FALSE(pnghost::OutputFile::Open((dir_ / "sublink").string(), true, &error));
    EXPECT_EQ(error, "is a directory");
    // Nothing but the outputs, the directory and its link: no temporary file is left.
    EXPECT_EQ(Entries(), 4u + 3u + 2u);
}

TEST_F(OutputFileTest, ADeviceIsWrittenInPlaceAndItsFailureReported) {
    struct stat before;
    // On Linux this device accepts opening but fails every write as a full disk would, giving a
    // real error without filling one.
    if (stat("/dev/full", &before) != 0) GTEST_SKIP() << "no /dev/full";
    std::string error;
    auto file = pnghost::OutputFile::Open("/dev/full", true, &error);
    ASSERT_TRUE(file) << error;
    const Bytes bytes(1000, 1);
    // The result is not checked because a buffered write may still succeed; what counts is that
    // Commit reports the failure.
    file->sink().Write(bytes.data(), bytes.size());
    EXPECT_FALSE(file->Commit(&error));
    EXPECT_EQ(error, "write failed: No space left on device");
    file.reset();
    struct stat after;
    ASSERT_EQ(stat("/dev/full", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));  // still the device, not a file renamed over it
}

}  // namespace
