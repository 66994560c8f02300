// PNG facts, canonical pixels and the benchmark's own encodings (libpng). Decoding for the
// timings lives in decoders.cpp and ours.cpp.
#include "png_facts.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "format/png_format.h"

namespace bench {

namespace {

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Rounds up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2. The product is 64-bit, so
// wide images do not wrap.
uint64_t RowBytesOf(uint32_t bitsPerPixel, uint64_t pixels) {
    return (uint64_t(bitsPerPixel) * pixels + 7) / 8;
}

}  // namespace

// A colour type the format does not define counts as one sample, as the decoders see it.
uint32_t PngFacts::Channels() const {
    return std::max<uint32_t>(pngformat::Channels(colorType), 1);
}

uint32_t PngFacts::BitsPerPixel() const { return Channels() * bitDepth; }
// The packed row without its filter byte; InflatedBytes adds that byte itself.
uint64_t PngFacts::RowBytes() const { return RowBytesOf(BitsPerPixel(), width); }
uint64_t PngFacts::RawBytes() const { return RowBytes() * height; }

// Size of the image data after inflating, filter bytes included. An interlaced file is counted as
// the sum of its passes, each with its own row width and its own filter bytes.
uint64_t PngFacts::InflatedBytes() const {
    if (interlace == 0) return (RowBytes() + 1) * height;
    uint64_t total = 0;
    for (const pngformat::Adam7Pass& p : pngformat::kAdam7Passes) {
        // Counts the columns this pass touches, rounded up. With width 10, x0 4 and dx 8 it is (10
        // - 4 + 7) / 8 = 1. The test against x0 keeps the unsigned subtraction from wrapping on
        // small images.
        uint64_t w = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
        uint64_t h = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
        // A pass without pixels has no rows in the stream, so not even a filter byte is counted
        // for it.
        if (w != 0 && h != 0) total += (RowBytesOf(BitsPerPixel(), w) + 1) * h;
    }
    return total;
}

// Gives text such as "800x600 RGB8 Adam7".
std::string PngFacts::Describe() const {
    // Indexed by colour type; 1 and 5 are not defined by the format.
    static const char* const kNames[7] = {"G", "?", "RGB", "P", "GA", "?", "RGBA"};
    char buf[96];
    std::snprintf(buf, sizeof buf, "%ux%u %s%u%s", width, height,
                  colorType < 7 ? kNames[colorType] : "?", bitDepth, interlace ? " Adam7" : "");
    return buf;
}

bool ReadFile(const std::string& path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(o);
}

// Walks the chunks once and gathers what the benchmark needs. The CRCs are not checked. A repeated
// IHDR, PLTE or tRNS replaces the earlier one, while IDAT data is appended. On failure facts may
// be partly filled.
bool ParsePng(const Bytes& file, PngFacts* facts, std::string* error) {
    *facts = PngFacts();
    if (file.size() < 8 || std::memcmp(file.data(), pngformat::kSignature, 8) != 0) {
        *error = "no PNG signature";
        return false;
    }
    size_t pos = 8;
    bool sawIhdr = false;
    // 12 bytes are the length, type and CRC around a chunk's data. Having them in hand also means
    // the subtraction in the length check cannot wrap.
    while (pos + 12 <= file.size()) {
        uint32_t length = Be32(&file[pos]);
        uint32_t type = Be32(&file[pos + 4]);
        // Compared by subtraction, so a huge length cannot overflow a sum. In a 100-byte file with
        // pos at 80, 8 data bytes fit and a length of 9 is refused.
        if (length > file.size() - pos - 12) {
            *error = "a chunk runs past the end of the file";
            return false;
        }
        const uint8_t* data = &file[pos + 8];
        // An IHDR that is too short is passed over, which leaves sawIhdr false and ends in the "no
        // usable IHDR" error.
        if (type == pngformat::kIhdr && length >= pngformat::kIhdrLength) {
            facts->width = Be32(data);
            facts->height = Be32(data + 4);
            facts->bitDepth = data[8];
            facts->colorType = data[9];
            facts->interlace = data[12];
            sawIhdr = true;
        } else if (type == pngformat::kPlte) {
            facts->plte.assign(data, data + length);
        } else if (type == pngformat::kTrns) {
            facts->trns.assign(data, data + length);
        } else if (type == pngformat::kGama) {
            facts->hasGama = true;
        } else if (type == pngformat::kIdat) {
            facts->idat.insert(facts->idat.end(), data, data + length);
        } else if (type == pngformat::kIend) {
            // Bytes after IEND are ignored. A file without IEND is accepted too, as the loop also
            // ends when fewer than 12 bytes remain.
            break;
        }
        pos += 12 + size_t(length);
    }
    if (!sawIhdr || facts->width == 0 || facts->height == 0) {
        *error = "no usable IHDR";
        return false;
    }
    if (facts->idat.empty()) {
        *error = "no image data";
        return false;
    }
    return true;
}

// Unpacks decoder output to one byte per sample, so that results of different decoders can be
// compared. Palette images keep their indices. A stride of 0 means that the rows follow each other
// with no padding bits between them.
void CanonFromPacked(const uint8_t* rows, uint64_t stride, const PngFacts& facts, bool bigEndian16,
                     Canon* out) {
    out->width = facts.width;
    out->height = facts.height;
    out->channels = facts.Channels();
    uint64_t perRow = uint64_t(facts.width) * out->channels;
    out->samples.resize(perRow * facts.height);
    uint32_t depth = facts.bitDepth;
    for (uint32_t y = 0; y < facts.height; ++y) {
        const uint8_t* p = rows + stride * y;
        uint8_t* o = &out->samples[perRow * y];
        if (stride == 0) {
            uint32_t mask = (1u << depth) - 1;
            for (uint64_t k = 0; k < perRow; ++k) {
                // The bit position runs on from the start of the image. With 10 one-bit samples
                // per row, the first sample of row 1 is bit 10: byte 1, shifted right by 8 - 1 - 2
                // = 5. This branch is for depths up to 8.
                uint64_t bit = (perRow * y + k) * depth;
                o[k] = uint8_t((rows[bit / 8] >> (8 - depth - bit % 8)) & mask);
            }
        } else if (depth == 8) {
            std::memcpy(o, p, perRow);
        } else if (depth == 16) {
            // Keeps the high byte of each sample, which comes first in big-endian data and second
            // in little-endian: 0x1234 becomes 0x12 either way.
            for (uint64_t k = 0; k < perRow; ++k) o[k] = bigEndian16 ? p[2 * k] : p[2 * k + 1];
        } else {
            uint32_t mask = (1u << depth) - 1;
            for (uint64_t k = 0; k < perRow; ++k) {
                // Here counting restarts at each row, as rows begin on a byte boundary. At depth
                // 2, sample 5 is bit 10: byte 1, shifted right by 8 - 2 - 2 = 4. The leftmost
                // sample sits in the high bits.
                uint64_t bit = k * depth;
                o[k] = uint8_t((p[bit / 8] >> (8 - depth - bit % 8)) & mask);
            }
        }
    }
}

// Turns samples into full-range 8-bit channels, with palette indices replaced by their colours.
// Returns false where it has no conversion: a tRNS chunk on an image without a palette.
bool CanonToStbForm(const Canon& in, const PngFacts& facts, Canon* out) {
    out->width = in.width;
    out->height = in.height;
    uint64_t pixels = uint64_t(in.width) * in.height;
    if (facts.colorType == 3) {
        out->channels = facts.trns.empty() ? 3 : 4;
        out->samples.resize(pixels * out->channels);
        uint32_t entries = uint32_t(facts.plte.size() / 3);
        for (uint64_t i = 0; i < pixels; ++i) {
            uint32_t idx = in.samples[i];
            uint8_t* o = &out->samples[i * out->channels];
            // An index past the palette gives black instead of reading out of bounds.
            for (uint32_t c = 0; c < 3; ++c) o[c] = idx < entries ? facts.plte[3 * idx + c] : 0;
            // tRNS may be shorter than the palette; the entries it leaves out are opaque.
            if (out->channels == 4) o[3] = idx < facts.trns.size() ? facts.trns[idx] : 255;
        }
        return true;
    }
    if (!facts.trns.empty()) return false;
    out->channels = in.channels;
    out->samples = in.samples;
    if (facts.bitDepth < 8) {
        // Stretches low depths to 0..255: the factor is 255 for 1 bit, 85 for 2 and 17 for 4, so
        // the 2-bit sample 3 becomes 255. Samples of 16-bit images are already cut to 8 bits and
        // need no scaling.
        uint32_t scale = 255 / ((1u << facts.bitDepth) - 1);
        for (uint8_t& v : out->samples) v = uint8_t(v * scale);
    }
    return true;
}

// An empty string means the two are equal; otherwise the text tells the first difference found.
std::string CompareCanon(const Canon& got, const Canon& want) {
    char buf[160];
    if (got.width != want.width || got.height != want.height || got.channels != want.channels) {
        std::snprintf(buf, sizeof buf, "shape %ux%ux%u, expected %ux%ux%u", got.width, got.height,
                      got.channels, want.width, want.height, want.channels);
        return buf;
    }
    // The loop below indexes both lists with one counter, so their lengths must agree.
    if (got.samples.size() != want.samples.size()) return "sample count differs";
    uint64_t diffs = 0, first = 0;
    for (uint64_t i = 0; i < got.samples.size(); ++i) {
        // diffs goes up only for unequal samples, because && skips its right side otherwise; first
        // is set at the first of them.
        if (got.samples[i] != want.samples[i] && diffs++ == 0) first = i;
    }
    if (diffs == 0) return "";
    uint64_t perRow = uint64_t(want.width) * want.channels;
    // Turns the sample index back into a position. At width 4 with 3 channels a row has 12
    // samples, so index 17 is y 1 and x (17 % 12) / 3 = 1.
    std::snprintf(buf, sizeof buf, "%llu samples differ, first at x %llu y %llu: %u vs %u",
                  (unsigned long long)diffs, (unsigned long long)(first % perRow / want.channels),
                  (unsigned long long)(first / perRow), got.samples[first], want.samples[first]);
    return buf;
}

// ---- libpng encoding ------------------------------------------------------------------------

namespace {

struct MemReader {
    // Not owned: the buffer has to outlive the libpng read that uses it.
    const Bytes* data;
    size_t pos;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
    // pos stays within the data, so the subtraction cannot wrap. png_error does not return, so the
    // copy below runs only when n bytes are left.
    if (n > r->data->size() - r->pos) png_error(png, "read past the end");
    std::memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

void WriteToMemory(png_structp png, png_bytep in, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), in, in + n);
}

// Passed explicitly because libpng would otherwise use its own flush, which treats the I/O pointer
// as a FILE*, and here that pointer is a Bytes.
void FlushNothing(png_structp) {}

// The error pointer must be a buffer of at least 128 chars, the size written here. libpng expects
// an error handler not to return, so control jumps to the caller's setjmp with the text already
// saved.
void ErrorToJump(png_structp png, png_const_charp message) {
    std::snprintf(static_cast<char*>(png_get_error_ptr(png)), 128, "%s", message);
    png_longjmp(png, 1);
}

void WarnNothing(png_structp, png_const_charp) {}

// The file's rows in its own packing, and the chunks a re-encoding keeps.
struct Decoded {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0;
    std::vector<png_color> palette;
    // Alpha values by palette index. Without a palette, tRNS names one transparent colour instead,
    // and that is kept in trnsColor.
    Bytes trnsIndex;
    png_color_16 trnsColor{};
    bool hasTrns = false;
    Bytes pixels;
    size_t rowBytes = 0;
};

// Reads the whole image into d without any transform that expands samples, so depth and packing
// stay as in the file. On failure the libpng structs are freed and message holds the reason, if
// libpng gave one.
bool DecodeForCopy(const Bytes& file, Decoded* d, char* message) {
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, message, ErrorToJump, WarnNothing);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    MemReader reader{&file, 0};
    // Declared before setjmp, so that a jump back does not skip over its construction and its
    // memory is still released on return.
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_read_info(png, info);
    png_get_IHDR(png, info, &d->width, &d->height, &d->bitDepth, &d->colorType, nullptr, nullptr,
                 nullptr);
    png_colorp pal = nullptr;
    int palCount = 0;
    // pal points at memory that libpng owns and frees with info, so the entries are copied.
    if (png_get_PLTE(png, info, &pal, &palCount)) d->palette.assign(pal, pal + palCount);
    png_bytep trans = nullptr;
    int transCount = 0;
    png_color_16p transColor = nullptr;
    if (png_get_tRNS(png, info, &trans, &transCount, &transColor)) {
        d->hasTrns = true;
        if (trans) d->trnsIndex.assign(trans, trans + transCount);
        if (transColor) d->trnsColor = *transColor;
    }
    // Interlace handling is asked for before the update call, and the row size is read after it,
    // when libpng has settled the output layout.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    d->rowBytes = png_get_rowbytes(png, info);
    d->pixels.resize(d->rowBytes * d->height);
    rows.resize(d->height);
    // The row pointers lead into one block, so pixels must not be resized from here on.
    for (png_uint_32 y = 0; y < d->height; ++y) rows[y] = &d->pixels[d->rowBytes * y];
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

// Decodes the original and writes the same pixels again with Adam7 interlacing. Only the header
// fields, palette and transparency carry over; other chunks, such as gAMA, are dropped.
bool EncodeInterlacedCopy(const Bytes& original, Bytes* out, std::string* error) {
    // The starting text serves for failures where no handler wrote a message. The size must match
    // the limit in ErrorToJump.
    char message[128] = "libpng failed";
    Decoded d;
    if (!DecodeForCopy(original, &d, message)) {
        *error = message;
        return false;
    }
    // WriteToMemory appends, so old contents would end up in front of the new file.
    out->clear();
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, message, ErrorToJump, WarnNothing);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows(d.height);
    // Errors in the write calls below come back here. By then out may already hold part of a file,
    // so it is of use only when the function returns true.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *error = message;
        return false;
    }
    png_set_write_fn(png, out, WriteToMemory, FlushNothing);
    png_set_IHDR(png, info, d.width, d.height, d.bitDepth, d.colorType, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!d.palette.empty()) png_set_PLTE(png, info, d.palette.data(), int(d.palette.size()));
    if (d.hasTrns) {
        // A palette image passes its alpha list and no colour; other types pass the colour and a
        // null list with count 0.
        png_set_tRNS(png, info, d.trnsIndex.empty() ? nullptr : d.trnsIndex.data(),
                     int(d.trnsIndex.size()), d.colorType == 3 ? nullptr : &d.trnsColor);
    }
    png_write_info(png, info);
    // Lets libpng pick each pass's pixels from full-width rows, so the rows need no rearranging
    // here.
    png_set_interlace_handling(png);
    for (png_uint_32 y = 0; y < d.height; ++y) rows[y] = &d.pixels[d.rowBytes * y];
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// ---- The synthetic screenshot ----------------------------------------------------------------

namespace {

// Mixes up to three numbers into one with no stored state, so the same arguments give the same
// value and the picture is identical on each run. The unsigned products wrap by design.
uint32_t Hash(uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    uint32_t h =
        a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

// A multiple of kLineRows (50 lines), so text lines start afresh at each block edge even though
// they are counted from the top of the image.
constexpr uint32_t kBlockRows = 1000;  // one "window" per block
constexpr uint32_t kTitleRows = 28;
constexpr uint32_t kSidebar = 220;
constexpr uint32_t kLineRows = 20;
constexpr uint32_t kGlyphW = 7, kGlyphH = 12, kGlyphs = 64;

// A glyph is 7 x 12 bits, fixed per glyph number, like the letters of one font.
bool GlyphBit(uint32_t glyph, uint32_t gx, uint32_t gy) {
    if (gy < 2 || gy >= kGlyphH - 1) return false;  // ascender and baseline room
    uint32_t h = Hash(glyph, gy);
    // Each column takes its own three bits of the row's hash, and 0, 1 or 2 out of 8 lights the
    // pixel, so about three in eight are set.
    return (h >> (gx * 3)) % 8 < 3;
}

// The glyph at text column tx of a line, or -1 for a space or past the line's ragged end.
int GlyphAt(uint32_t line, uint32_t tx, uint32_t lineEnd) {
    if (tx >= lineEnd) return -1;
    uint32_t word = tx / 6;  // words of 5 glyphs and a space, jittered
    // Words are 3 to 5 glyphs long, so the last of the six columns is always a space.
    uint32_t len = 3 + Hash(line, word, 7) % 3;
    if (tx % 6 >= len) return -1;
    return int(Hash(line, word, tx % 6) % kGlyphs);
}

// Fills one row of width * 3 bytes. Each pixel depends only on its position and the width, so rows
// can be drawn in any order and none needs the one before.
void RenderRow(uint32_t y, uint32_t width, uint8_t* rgb) {
    uint32_t block = y / kBlockRows, by = y % kBlockRows;
    for (uint32_t x = 0; x < width; ++x) {
        uint8_t* px = rgb + 3 * x;
        uint8_t r, g, b;
        if (by < kTitleRows) {  // title bar: a vertical gradient, three buttons at the right
            // by is at most 27 here, so none of the three values drops below zero; the last title
            // row is 47, 63, 106.
            r = uint8_t(60 - by / 2);
            g = uint8_t(90 - by);
            b = uint8_t(160 - by * 2);
            // Written as x + 100 > width, because width - 100 would wrap on an image narrower than
            // that.
            if (by >= 7 && by < 21 && x + 100 > width && (width - x) % 30 < 14) r = g = b = 230;
        } else if (x < kSidebar) {  // sidebar: flat, with an icon every 40 rows
            r = g = 236;
            b = 240;
            // The title branch has taken the rows below kTitleRows, so this subtraction cannot
            // wrap.
            uint32_t iy = (by - kTitleRows) % 40;
            if (x >= 16 && x < 40 && iy >= 8 && iy < 32) {
                uint32_t h = Hash(block, (by - kTitleRows) / 40);
                r = uint8_t(h), g = uint8_t(h >> 8), b = uint8_t(h >> 16);
            }
        } else {
            r = g = b = 255;
            // About one block in three has a picture, decided by the block's hash, so all 300 of
            // its rows agree. On images 600 pixels wide or less none is seen.
            bool picture =
                Hash(block, 99) % 3 == 0 && by >= 300 && by < 600 && x >= 600 && x < 1200;
            if (picture) {  // a smooth photograph with a little sensor noise
                // The noise is 0 to 6, and the waves leave room for it: red runs from 28 to at
                // most 234, so the casts to a byte do not wrap.
                uint32_t n = Hash(x, y) % 7;
                r = uint8_t(128 + 100 * std::sin(x * 0.013 + y * 0.007) + n);
                g = uint8_t(120 + 90 * std::sin(x * 0.005 - y * 0.011) + n);
                b = uint8_t(110 + 80 * std::cos(x * 0.009 + y * 0.003) + n);
            } else {
                uint32_t line = y / kLineRows, ly = y % kLineRows;
                // A cell is a glyph plus one blank column. At x 300 this is (300 - 236) / 8 =
                // column 8, with gx 0. Left of the margin the subtraction wraps, but the test on x
                // below discards the result.
                uint32_t tx = (x - kSidebar - 16) / (kGlyphW + 1);
                uint32_t gx = (x - kSidebar - 16) % (kGlyphW + 1);
                // About one line in eight is blank; the others end between columns 120 and 219.
                uint32_t lineEnd = Hash(line, 1) % 8 == 0 ? 0 : 120 + Hash(line, 2) % 100;
                int glyph = x >= kSidebar + 16 && ly < kGlyphH ? GlyphAt(line, tx, lineEnd) : -1;
                if (glyph >= 0 && gx < kGlyphW) {
                    bool on = GlyphBit(uint32_t(glyph), gx, ly);
                    // Looks one pixel left and right within the same glyph, so an edge never
                    // spills into the next cell.
                    bool near = (gx > 0 && GlyphBit(uint32_t(glyph), gx - 1, ly)) ||
                                (gx + 1 < kGlyphW && GlyphBit(uint32_t(glyph), gx + 1, ly));
                    if (on) {
                        r = g = b = 30;
                    } else if (near) {  // anti-aliased edge
                        r = g = b = 190;
                    }
                }
            }
        }
        px[0] = r;
        px[1] = g;
        px[2] = b;
    }
}

}  // namespace

// Renders and compresses one row at a time, so the raw image is never held whole; only the encoded
// file grows in out.
bool EncodeSyntheticScreenshot(uint32_t width, uint32_t height, Bytes* out, std::string* error) {
    char message[128] = "libpng failed";
    out->clear();
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, message, ErrorToJump, WarnNothing);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // Built before setjmp, so an error jump does not pass over its construction and the buffer is
    // freed on return.
    Bytes row(size_t(width) * 3);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *error = message;
        return false;
    }
    png_set_write_fn(png, out, WriteToMemory, FlushNothing);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) {
        RenderRow(y, width, row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace bench
