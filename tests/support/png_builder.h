// Builds PNG files in test code: lengths and CRCs filled in, any of them breakable on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

Bytes ZlibCompress(const Bytes& raw, int level = 6);
Bytes ToBytes(const std::string& s);

class PngBuilder {
public:
    PngBuilder();                         // starts with the PNG signature
    PngBuilder& NoSignature();            // drops the signature written so far
    PngBuilder& Raw(const Bytes& bytes);  // appended as they are
    PngBuilder& Ihdr(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colorType,
                     uint8_t interlace = 0, uint8_t compression = 0, uint8_t filter = 0);
    // A chunk with the given data; lengthOverride replaces the length field only.
    PngBuilder& Chunk(const std::string& type, const Bytes& data);
    PngBuilder& ChunkWithLength(const std::string& type, uint32_t lengthField, const Bytes& data);
    PngBuilder& Idat(const Bytes& zlibData);
    // Compresses filtered image data (filter bytes included) and splits it into `chunks` IDATs.
    PngBuilder& ImageData(const Bytes& filtered, int chunks = 1);
    PngBuilder& Text(const std::string& keyword, const std::string& text);
    PngBuilder& Ztxt(const std::string& keyword, const std::string& text, uint8_t method = 0);
    PngBuilder& Itxt(const std::string& keyword, const std::string& text, bool compressed = false,
                     const std::string& language = "", const std::string& translated = "");
    PngBuilder& Iend();
    const Bytes& bytes() const { return bytes_; }
    Bytes Build() const { return bytes_; }

private:
    Bytes bytes_;
};

// Filtered image data for raw rows (rowBytes each), every row with the given filter type 0..4
// applied properly (stride in bytes per pixel, at least 1).
Bytes FilterRows(const std::vector<Bytes>& rows, uint8_t filterType, uint32_t stride);

}  // namespace testing_support
