// Builds PNG files byte by byte for tests; lengths and CRCs are computed with zlib's crc32.
#include "support/png_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

namespace {

// Assembles a PNG in one growing byte buffer; the chunk calls append to it and return the builder,
// so they can be chained. Each chunk ends up in ChunkWithLength, which writes the length field,
// type, data and a CRC. No order is enforced: the buffer holds what was called, in call order, so
// a test can leave chunks out or misplace them. FilterRows prepares pixel rows, which ImageData
// then compresses and cuts into IDATs.
void PutBe32(Bytes& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Ties go to a, then b, then c, as PNG decoders expect; ints keep a + b - c from wrapping. With
// a=10, b=20, c=15, p is 15, so pa=5, pb=5, pc=0 and c wins.
uint8_t Paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return uint8_t(a);
    return uint8_t(pb <= pc ? b : c);
}

}  // namespace

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes ZlibCompress(const Bytes& raw, int level) {
    uLongf size = compressBound(uLong(raw.size()));
    Bytes out(size);
    // size goes in as the capacity and comes out as the bytes written, hence the resize below.
    if (compress2(out.data(), &size, raw.data(), uLong(raw.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

PngBuilder::PngBuilder() : bytes_{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} {}

// Empties the whole buffer, earlier chunks included, so it belongs first in the chain.
PngBuilder& PngBuilder::NoSignature() {
    bytes_.clear();
    return *this;
}

PngBuilder& PngBuilder::Raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

PngBuilder& PngBuilder::Ihdr(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colorType,
                             uint8_t interlace, uint8_t compression, uint8_t filter) {
    Bytes d;
    PutBe32(d, width);
    PutBe32(d, height);
    // The chunk stores interlace last, though it comes first among the optional parameters.
    d.insert(d.end(), {bitDepth, colorType, compression, filter, interlace});
    return Chunk("IHDR", d);
}

PngBuilder& PngBuilder::Chunk(const std::string& type, const Bytes& data) {
    return ChunkWithLength(type, uint32_t(data.size()), data);
}

PngBuilder& PngBuilder::ChunkWithLength(const std::string& type, uint32_t lengthField,
                                        const Bytes& data) {
    // Checked before the first write, so a throw leaves the builder as it was.
    if (type.size() != 4) throw std::invalid_argument("chunk type must be 4 bytes");
    PutBe32(bytes_, lengthField);
    Bytes typed(type.begin(), type.end());
    typed.insert(typed.end(), data.begin(), data.end());
    bytes_.insert(bytes_.end(), typed.begin(), typed.end());
    // Covers type and real data but not the length field, so it still matches when lengthField is
    // false.
    PutBe32(bytes_, uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
    return *this;
}

PngBuilder& PngBuilder::Idat(const Bytes& zlibData) { return Chunk("IDAT", zlibData); }

PngBuilder& PngBuilder::ImageData(const Bytes& filtered, int chunks) {
    Bytes z = ZlibCompress(filtered);
    if (chunks < 1) chunks = 1;
    // Rounds up: 10 bytes in 4 chunks give 3, 3, 3 and 1. With 2 bytes, per is 1 and the last two
    // IDATs are empty, since from and to stop at z.size().
    size_t per = (z.size() + chunks - 1) / chunks;
    for (int i = 0; i < chunks; ++i) {
        size_t from = std::min(z.size(), i * per), to = std::min(z.size(), from + per);
        Idat(Bytes(z.begin() + from, z.begin() + to));
    }
    return *this;
}

PngBuilder& PngBuilder::Text(const std::string& keyword, const std::string& text) {
    Bytes d = ToBytes(keyword);
    d.push_back(0);
    d.insert(d.end(), text.begin(), text.end());
    return Chunk("tEXt", d);
}

PngBuilder& PngBuilder::Ztxt(const std::string& keyword, const std::string& text, uint8_t method) {
    Bytes d = ToBytes(keyword);
    d.push_back(0);
    d.push_back(method);
    Bytes z = ZlibCompress(ToBytes(text));
    d.insert(d.end(), z.begin(), z.end());
    return Chunk("zTXt", d);
}

PngBuilder& PngBuilder::Itxt(const std::string& keyword, const std::string& text, bool compressed,
                             const std::string& language, const std::string& translated) {
    Bytes d = ToBytes(keyword);
    d.push_back(0);
    d.push_back(compressed ? 1 : 0);
    // Compression method, 0 whether or not the text is compressed.
    d.push_back(0);
    d.insert(d.end(), language.begin(), language.end());
    d.push_back(0);
    d.insert(d.end(), translated.begin(), translated.end());
    d.push_back(0);
    Bytes body = compressed ? ZlibCompress(ToBytes(text)) : ToBytes(text);
    d.insert(d.end(), body.begin(), body.end());
    return Chunk("iTXt", d);
}

PngBuilder& PngBuilder::Iend() { return Chunk("IEND", {}); }

Bytes FilterRows(const std::vector<Bytes>& rows, uint8_t filterType, uint32_t stride) {
    Bytes out;
    Bytes zero;
    const Bytes* prior = nullptr;
    for (const Bytes& row : rows) {
        if (zero.size() < row.size()) zero.assign(row.size(), 0);
        // prior is the unfiltered row above; the first row uses zeros. up[i] is read for the whole
        // row, so no row may be longer than the one before it.
        const Bytes& up = prior ? *prior : zero;
        out.push_back(filterType);
        for (size_t i = 0; i < row.size(); ++i) {
            int a = i >= stride ? row[i - stride] : 0;
            int b = up[i];
            int c = i >= stride ? up[i - stride] : 0;
            int pred = 0;
            switch (filterType) {
                case 1:
                    pred = a;
                    break;
                case 2:
                    pred = b;
                    break;
                case 3:
                    pred = (a + b) / 2;
                    break;
                case 4:
                    pred = Paeth(a, b, c);
                    break;
                default:
                    pred = 0;
                    break;
            }
            // Wraps modulo 256: 5 minus a prediction of 10 is stored as 251.
            out.push_back(uint8_t(row[i] - pred));
        }
        prior = &row;
    }
    return out;
}

}  // namespace testing_support
