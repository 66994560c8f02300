// What the benchmark needs to know about a PNG file (IHDR, palette, joined IDAT), the canonical
// pixel form every decoder's output is compared in, and the test images the benchmark makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

struct PngFacts {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bitDepth = 0;
    uint8_t colorType = 0;
    uint8_t interlace = 0;
    bool hasGama = false;
    Bytes plte;  // 3 bytes per entry
    Bytes trns;
    Bytes idat;  // every IDAT payload, joined: one zlib datastream

    uint32_t Channels() const;       // samples per pixel in the file: 1 to 4
    uint32_t BitsPerPixel() const;   // 1 to 64
    uint64_t RowBytes() const;       // one full-width row without its filter byte
    uint64_t RawBytes() const;       // height * RowBytes(): the image data every decoder makes
    uint64_t InflatedBytes() const;  // the filtered data inside the zlib stream, Adam7 included
    std::string Describe() const;    // "768x512 RGB8", "... Adam7"
};

bool ReadFile(const std::string& path, Bytes* out);
bool WriteFile(const std::string& path, const Bytes& data);
bool ParsePng(const Bytes& file, PngFacts* facts, std::string* error);

// One byte per sample, samples as in the file (palette: the index; alpha interleaved), 16-bit
// samples as their high byte, 1-, 2- and 4-bit samples as their raw value (not scaled).
struct Canon {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;
    Bytes samples;
};

// From rows in the file's own packing (stride bytes apart): 16-bit samples big-endian or in
// host order, sub-byte samples packed from the most significant bit. stride 0: sub-byte rows
// follow each other without padding bits (lodepng's raw form).
void CanonFromPacked(const uint8_t* rows, uint64_t stride, const PngFacts& facts, bool bigEndian16,
                     Canon* out);
// To what stb_image makes with req_comp 0: palette expanded to RGB or RGBA (tRNS), sub-byte
// grey scaled to 8 bits. False when that form is not predictable here (grey or RGB with tRNS).
bool CanonToStbForm(const Canon& in, const PngFacts& facts, Canon* out);
// "" when equal, else where they first differ.
std::string CompareCanon(const Canon& got, const Canon& want);

// libpng encodings used as test inputs.
bool EncodeInterlacedCopy(const Bytes& original, Bytes* out, std::string* error);
// A width x height RGB image laid out like a tall screenshot: window chrome, flat panels and
// lines of glyph-like text, with a few smooth picture areas; it compresses like one.
bool EncodeSyntheticScreenshot(uint32_t width, uint32_t height, Bytes* out, std::string* error);

}  // namespace bench
