// The chunk walk behind `info --chunks` and the decoding of the standard ancillary chunks.
// Values are read as the file stores them; a chunk too short for its fields says so instead.
#include "pnghost/commands/info_chunks.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "pnghost/session/identify.h"
#include "pnghost/session/text_units.h"
#include "pnghost/system/printf.h"

namespace pnghost {

namespace {

using nlohmann::json;

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
int32_t BeSigned32(const uint8_t* p) { return int32_t(Be32(p)); }

std::string Printf(const char* format, ...) PNGHOST_PRINTF_FORMAT(1, 2);
std::string Printf(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// A Latin-1 string up to its NUL (or the end), as UTF-8 for display; *next after the NUL.
std::string Latin1Field(const std::string& d, size_t from, size_t* next) {
    size_t end = d.find('\0', from);
    if (end == std::string::npos) end = d.size();
    std::string out;
    for (size_t i = from; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(d[i]);
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        }
    }
    if (next != nullptr) *next = end < d.size() ? end + 1 : end;
    return out;
}

// The size a zlib stream inflates to, counted without keeping it; -1 when it is damaged.
int64_t InflatedSize(const uint8_t* data, size_t size) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return -1;
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = uInt(size);
    uint8_t out[16384];
    int64_t total = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = out;
        z.avail_out = sizeof out;
        rc = inflate(&z, Z_NO_FLUSH);
        total += int64_t(sizeof out - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? total : -1;
}

const char* kSampleNames[7][4] = {
    {"grey"},          {}, {"red", "green", "blue"},         {"red", "green", "blue"},
    {"grey", "alpha"}, {}, {"red", "green", "blue", "alpha"}};
int SbitCount(uint8_t colorType) {
    switch (colorType) {
        case 0:
            return 1;
        case 2:
        case 3:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 0;
    }
}

struct Decoder {
    const Identification& id;
    const std::string& d;
    const uint8_t* p() const { return reinterpret_cast<const uint8_t*>(d.data()); }
};

// True, with the error as the chunk's fields and text, when it has fewer than need bytes.
bool TooShort(const std::string& d, DecodedChunk* out, size_t need) {
    if (d.size() >= need) return false;
    out->fields["error"] = Printf("%zu bytes, too short (needs %zu)", d.size(), need);
    out->text = out->fields["error"].get<std::string>();
    return true;
}

// The colour chunks: gAMA, cHRM, sRGB, iCCP, sBIT. False when the type is none of them.
bool DecodeColour(const std::string& type, const Decoder& in, DecodedChunk* out) {
    const std::string& d = in.d;
    const uint8_t* p = in.p();
    json& f = out->fields;
    std::string& t = out->text;
    auto tooShort = [&](size_t need) { return TooShort(d, out, need); };
    if (type == "gAMA") {
        if (tooShort(4)) return true;
        f = {{"gamma", Be32(p) / 100000.0}, {"stored", Be32(p)}};
        t = Printf("gamma %.5f", Be32(p) / 100000.0);
    } else if (type == "cHRM") {
        if (tooShort(32)) return true;
        static const char* names[8] = {"white_x", "white_y", "red_x",  "red_y",
                                       "green_x", "green_y", "blue_x", "blue_y"};
        for (int i = 0; i < 8; ++i) f[names[i]] = Be32(p + 4 * i) / 100000.0;
        t = Printf("white %.5f,%.5f red %.5f,%.5f green %.5f,%.5f blue %.5f,%.5f", Be32(p) / 1e5,
                   Be32(p + 4) / 1e5, Be32(p + 8) / 1e5, Be32(p + 12) / 1e5, Be32(p + 16) / 1e5,
                   Be32(p + 20) / 1e5, Be32(p + 24) / 1e5, Be32(p + 28) / 1e5);
    } else if (type == "sRGB") {
        if (tooShort(1)) return true;
        static const char* intents[4] = {"perceptual", "relative colorimetric", "saturation",
                                         "absolute colorimetric"};
        const char* name = p[0] < 4 ? intents[p[0]] : "invalid";
        f = {{"rendering_intent", p[0]}, {"rendering_intent_name", name}};
        t = Printf("rendering intent %u (%s)", p[0], name);
    } else if (type == "iCCP") {
        size_t next = 0;
        std::string name = Latin1Field(d, 0, &next);
        if (tooShort(next + 1)) return true;
        size_t compressed = d.size() - next - 1;
        int64_t size = InflatedSize(p + next + 1, compressed);
        f = {{"profile_name", name}, {"compression", p[next]}, {"compressed_bytes", compressed}};
        if (size >= 0) f["profile_bytes"] = size;
        t = "profile " + EscapeForDisplay(name) + Printf(", %zu bytes compressed", compressed) +
            (size >= 0 ? Printf(", %" PRId64 " bytes", size) : ", damaged zlib stream");
    } else if (type == "sBIT") {
        int n = in.id.colorType < 7 ? SbitCount(in.id.colorType) : 0;
        if (n == 0 || tooShort(size_t(n))) return true;
        for (int i = 0; i < n; ++i) {
            f[kSampleNames[in.id.colorType][i]] = p[i];
            t += Printf("%s%s %u", i ? ", " : "", kSampleNames[in.id.colorType][i], p[i]);
        }
        t = "significant bits: " + t;
    } else {
        return false;
    }
    return true;
}

// Background, time, histogram, suggested palettes, physical size, Exif. False when the type is none
// of them.
bool DecodeAncillary(const std::string& type, const Decoder& in, DecodedChunk* out) {
    const std::string& d = in.d;
    const uint8_t* p = in.p();
    json& f = out->fields;
    std::string& t = out->text;
    auto tooShort = [&](size_t need) { return TooShort(d, out, need); };
    if (type == "bKGD") {
        if (in.id.colorType == 3) {
            if (tooShort(1)) return true;
            f = {{"palette_index", p[0]}};
            t = Printf("palette index %u", p[0]);
        } else if (in.id.colorType == 0 || in.id.colorType == 4) {
            if (tooShort(2)) return true;
            f = {{"grey", Be16(p)}};
            t = Printf("grey %u", Be16(p));
        } else {
            if (tooShort(6)) return true;
            f = {{"red", Be16(p)}, {"green", Be16(p + 2)}, {"blue", Be16(p + 4)}};
            t = Printf("red %u, green %u, blue %u", Be16(p), Be16(p + 2), Be16(p + 4));
        }
    } else if (type == "tIME") {
        if (tooShort(7)) return true;
        std::string when =
            Printf("%04u-%02u-%02uT%02u:%02u:%02uZ", Be16(p), p[2], p[3], p[4], p[5], p[6]);
        f = {{"utc", when}};
        t = "last modified " + when;
    } else if (type == "hIST") {
        f = {{"entries", d.size() / 2}};
        t = Printf("%zu entr%s", d.size() / 2, d.size() / 2 == 1 ? "y" : "ies");
    } else if (type == "sPLT") {
        size_t next = 0;
        std::string name = Latin1Field(d, 0, &next);
        if (tooShort(next + 1)) return true;
        uint8_t depth = p[next];
        size_t entry = depth == 16 ? 10 : 6;
        size_t entries = (d.size() - next - 1) / entry;
        f = {{"name", name}, {"sample_depth", depth}, {"entries", entries}};
        t = "palette " + EscapeForDisplay(name) +
            Printf(", sample depth %u, %zu entr%s", depth, entries, entries == 1 ? "y" : "ies");
    } else if (type == "pHYs") {
        if (tooShort(9)) return true;
        uint32_t x = Be32(p), y = Be32(p + 4);
        const char* unit = p[8] == 1 ? "metre" : p[8] == 0 ? "unknown (aspect ratio)" : "invalid";
        f = {{"x", x}, {"y", y}, {"unit", p[8]}, {"unit_name", unit}};
        t = Printf("%u x %u pixels per %s", x, y, p[8] == 1 ? "metre" : "unit (aspect ratio only)");
        if (p[8] == 1) {
            f["dpi_x"] = x * 0.0254;
            f["dpi_y"] = y * 0.0254;
            t += Printf(" (%.2f x %.2f dpi)", x * 0.0254, y * 0.0254);
        }
    } else if (type == "eXIf") {
        f = {{"bytes", d.size()}};
        if (d.size() >= 2) f["byte_order"] = d[0] == 'M' ? "big-endian" : "little-endian";
        t = Printf("Exif data, %zu bytes", d.size());
    } else {
        return false;
    }
    return true;
}

// The registered extensions: oFFs, sCAL, pCAL. False when the type is none of them.
bool DecodeExtension(const std::string& type, const Decoder& in, DecodedChunk* out) {
    const std::string& d = in.d;
    const uint8_t* p = in.p();
    json& f = out->fields;
    std::string& t = out->text;
    auto tooShort = [&](size_t need) { return TooShort(d, out, need); };
    if (type == "oFFs") {
        if (tooShort(9)) return true;
        const char* unit = p[8] == 0 ? "pixel" : p[8] == 1 ? "micrometre" : "invalid";
        f = {{"x", BeSigned32(p)}, {"y", BeSigned32(p + 4)}, {"unit", p[8]}, {"unit_name", unit}};
        t = Printf("offset %d, %d (%s)", BeSigned32(p), BeSigned32(p + 4), unit);
    } else if (type == "sCAL") {
        if (tooShort(4)) return true;
        size_t next = 0;
        std::string w = Latin1Field(d, 1, &next);
        std::string h = Latin1Field(d, next, nullptr);
        const char* unit = p[0] == 1 ? "metre" : p[0] == 2 ? "radian" : "invalid";
        f = {{"unit", p[0]}, {"unit_name", unit}, {"width", w}, {"height", h}};
        t = "pixel size " + EscapeForDisplay(w) + " x " + EscapeForDisplay(h) + " " + unit;
    } else if (type == "pCAL") {
        size_t next = 0;
        std::string name = Latin1Field(d, 0, &next);
        if (tooShort(next + 10)) return true;
        int32_t x0 = BeSigned32(p + next), x1 = BeSigned32(p + next + 4);
        uint8_t eq = p[next + 8], count = p[next + 9];
        size_t at = next + 10;
        std::string unit = Latin1Field(d, at, &at);
        json params = json::array();
        for (uint8_t i = 0; i < count && at < d.size(); ++i) {
            params.push_back(Latin1Field(d, at, &at));
        }
        static const char* eqs[4] = {"linear", "exponential", "arbitrary-base exponential",
                                     "hyperbolic"};
        f = {{"name", name},
             {"x0", x0},
             {"x1", x1},
             {"equation", eq},
             {"equation_name", eq < 4 ? eqs[eq] : "invalid"},
             {"unit", unit},
             {"parameters", params}};
        t = "calibration " + EscapeForDisplay(name) +
            Printf(", %d to %d, %s equation, %u parameter%s, unit ", x0, x1,
                   eq < 4 ? eqs[eq] : "invalid", count, count == 1 ? "" : "s") +
            EscapeForDisplay(unit);
    } else {
        return false;
    }
    return true;
}

// The palette, transparency and where each text's keyword is. False when the type is none of them.
bool DecodeCritical(const std::string& type, const Decoder& in, DecodedChunk* out) {
    const std::string& d = in.d;
    const uint8_t* p = in.p();
    json& f = out->fields;
    std::string& t = out->text;
    auto tooShort = [&](size_t need) { return TooShort(d, out, need); };
    if (type == "PLTE") {
        f = {{"entries", d.size() / 3}};
        t = Printf("%zu entr%s", d.size() / 3, d.size() / 3 == 1 ? "y" : "ies");
    } else if (type == "tRNS") {
        if (in.id.colorType == 3) {
            f = {{"entries", d.size()}};
            t = Printf("%zu alpha entr%s", d.size(), d.size() == 1 ? "y" : "ies");
        } else if (in.id.colorType == 0) {
            if (tooShort(2)) return true;
            f = {{"grey", Be16(p)}};
            t = Printf("transparent grey %u", Be16(p));
        } else {
            if (tooShort(6)) return true;
            f = {{"red", Be16(p)}, {"green", Be16(p + 2)}, {"blue", Be16(p + 4)}};
            t = Printf("transparent red %u, green %u, blue %u", Be16(p), Be16(p + 2), Be16(p + 4));
        }
    } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
        // The texts themselves are the module's report; here only where each keyword is.
        std::string keyword = Latin1Field(d, 0, nullptr);
        f = {{"keyword", keyword}};
        t = "keyword " + EscapeForDisplay(keyword);
    } else {
        return false;
    }
    return true;
}

// Fills fields and text for one chunk; false when the chunk is not one decoded here.
bool Decode(const std::string& type, const Decoder& in, DecodedChunk* out) {
    return DecodeColour(type, in, out) || DecodeAncillary(type, in, out) ||
           DecodeExtension(type, in, out) || DecodeCritical(type, in, out);
}

// Larger chunks are listed and CRC-checked but not decoded (no standard one comes near).
constexpr uint32_t kMaxDecodedChunkBytes = 64u << 20;

// The decoded entry of a chunk other than IDAT, if it is one decoded here; data: null for a
// chunk too large to decode.
void AddDecoded(const ChunkRecord& rec, const std::string& type, const std::string* data,
                const Identification& id, ChunkReport* report) {
    DecodedChunk dc;
    dc.type = rec.type;
    if (data == nullptr) {
        dc.fields = {{"error", Printf("%u bytes, too large to decode", rec.length)}};
        dc.text = dc.fields["error"].get<std::string>();
    } else if (!Decode(type, Decoder{id, *data}, &dc)) {
        return;
    }
    dc.fields["offset"] = rec.offset;
    report->decoded.push_back(std::move(dc));
}

}  // namespace

ChunkReportBuilder::ChunkReportBuilder(const Identification& id) : id_(id) {
    uint64_t raw = ImageDataBytes(id);
    report_.rawBytes = raw == UINT64_MAX ? 0 : raw;
}

// Image data is not kept, nor is a chunk too large to decode, so the walk's memory stays
// bounded whatever the file declares.
bool ChunkReportBuilder::Keep(uint32_t typeCode, uint32_t length) {
    return typeCode != pngformat::kIdat && length <= kMaxDecodedChunkBytes;
}

void ChunkReportBuilder::Chunk(const WalkedChunk& c) {
    const std::string type(reinterpret_cast<const char*>(c.type), 4);
    ChunkRecord rec;
    rec.type = SanitizeUtf8(type);
    rec.offset = c.offset;
    rec.length = c.length;
    rec.crc = c.crc == WalkedChunk::Crc::Ok         ? "ok"
              : c.crc == WalkedChunk::Crc::Mismatch ? "mismatch"
                                                    : "cut";
    report_.chunks.push_back(rec);
    if (c.crc == WalkedChunk::Crc::Cut) return;
    if (type == "IDAT") {
        ++report_.imageDataChunks;
        report_.compressedBytes += c.length;
        for (uint32_t i = 0; i < c.headBytes && zlibHave_ < 2; ++i)
            zlibHead_[zlibHave_++] = c.head[i];
        if (zlibHave_ == 2) {
            report_.zlibHeader = true;
            report_.zlibCmf = zlibHead_[0];
            report_.zlibFlg = zlibHead_[1];
        }
        return;
    }
    AddDecoded(rec, type, c.data, id_, &report_);
}

void ChunkReportBuilder::End(bool sawEnd, uint64_t bytesAfterEnd) {
    report_.sawEnd = sawEnd;
    report_.bytesAfterEnd = bytesAfterEnd;
}

std::string AfterEndWarning(const ChunkReport& report) {
    if (!report.sawEnd || report.bytesAfterEnd == 0) return "";
    return Printf("%" PRIu64 " byte%s of data after the IEND chunk", report.bytesAfterEnd,
                  report.bytesAfterEnd == 1 ? "" : "s");
}

namespace {

const char* kLevelNames[4] = {"fastest", "fast", "default", "maximum"};

json ZlibJson(const ChunkReport& r) {
    json z;
    z["method"] = r.zlibCmf & 0x0F;
    z["window_bytes"] = 1u << ((r.zlibCmf >> 4) + 8);
    z["level"] = r.zlibFlg >> 6;
    z["level_name"] = kLevelNames[r.zlibFlg >> 6];
    z["preset_dictionary"] = (r.zlibFlg & 0x20) != 0;
    z["header_ok"] = (r.zlibCmf * 256u + r.zlibFlg) % 31 == 0 && (r.zlibCmf & 0x0F) == 8 &&
                     (r.zlibCmf >> 4) <= 7;
    return z;
}

}  // namespace

json ChunkReportJson(const ChunkReport& r, bool withChunkList) {
    json png;
    if (withChunkList) {
        json list = json::array();
        for (const ChunkRecord& c : r.chunks) {
            list.push_back(
                {{"type", c.type}, {"offset", c.offset}, {"length", c.length}, {"crc", c.crc}});
        }
        png["chunks"] = list;
    }
    json counts = json::object();
    for (const ChunkRecord& c : r.chunks) counts[c.type] = counts.value(c.type, 0) + 1;
    png["chunk_counts"] = counts;
    json decoded = json::array();
    for (const DecodedChunk& d : r.decoded) {
        json entry = d.fields;
        entry["type"] = d.type;
        decoded.push_back(entry);
    }
    png["decoded"] = decoded;
    json data = {{"chunks", r.imageDataChunks},
                 {"compressed_bytes", r.compressedBytes},
                 {"raw_bytes", r.rawBytes}};
    if (r.compressedBytes > 0 && r.rawBytes > 0) {
        data["ratio"] = double(r.rawBytes) / double(r.compressedBytes);
    }
    if (r.zlibHeader) data["zlib"] = ZlibJson(r);
    png["image_data"] = data;
    png["iend"] = r.sawEnd;
    png["bytes_after_iend"] = r.bytesAfterEnd;
    return png;
}

void PrintChunkReport(const ChunkReport& r, bool withChunkList) {
    if (withChunkList) {
        std::printf("chunks (%zu):\n", r.chunks.size());
        for (const ChunkRecord& c : r.chunks) {
            std::printf("  %s at offset %" PRIu64 ", length %u, CRC %s\n",
                        EscapeForDisplay(c.type).c_str(), c.offset, c.length, c.crc);
        }
    }
    for (const DecodedChunk& d : r.decoded) {
        if (d.type == "IHDR" || d.type == "IEND") continue;
        std::printf("  %s: %s\n", EscapeForDisplay(d.type).c_str(), d.text.c_str());
    }
    std::printf("image data: %u IDAT chunk%s, %" PRIu64 " bytes compressed", r.imageDataChunks,
                r.imageDataChunks == 1 ? "" : "s", r.compressedBytes);
    if (r.compressedBytes > 0 && r.rawBytes > 0) {
        std::printf(", %" PRIu64 " bytes raw (ratio %.2f : 1)", r.rawBytes,
                    double(r.rawBytes) / double(r.compressedBytes));
    }
    std::printf("\n");
    if (r.zlibHeader) {
        json z = ZlibJson(r);
        std::printf("  zlib: window %u bytes, level %u (%s)%s%s\n",
                    z["window_bytes"].get<unsigned>(), r.zlibFlg >> 6, kLevelNames[r.zlibFlg >> 6],
                    z["preset_dictionary"].get<bool>() ? ", preset dictionary" : "",
                    z["header_ok"].get<bool>() ? "" : ", header invalid");
    }
}

}  // namespace pnghost
