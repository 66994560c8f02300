// The host's own checks of a file's integrity: the chunk walk with its CRCs, and the inflated
// size an IHDR implies. Chunk meanings are the module's; pnghost only checks framing and sums.
#include "pnghost/session/integrity.h"

#include <cstdio>
#include <memory>

#include "pnghost/session/identify.h"
#include "pnghost/session/stream_calls.h"
#include "streams/checksum.h"

namespace pnghost {

namespace {

// Looks for damage in a PNG file in two independent ways. CheckChunks walks the chunk framing
// through the stream in blocks, gathers the faults as lines of text and rewinds at the end.
// ImageDataBytes works out how many inflated bytes an image needs, and ImageDataShortfall compares
// that need with what a decompressing stream delivered. The size arithmetic saturates at
// UINT64_MAX instead of wrapping, so a huge image cannot come out as a small need.
uint32_t BigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Reads up to `count` bytes, fewer only at the end of the stream or on a failed read.
size_t ReadUpTo(HostStream* stream, uint8_t* out, size_t count) {
    size_t have = 0;
    while (have < count) {
        uint32_t want = count - have > (1u << 20) ? (1u << 20) : uint32_t(count - have);
        uint32_t got = 0;
        int32_t rc = CallRead(stream, out + have, int32_t(want), &got);
        // Callers rely on a result of at most count: CheckChunks subtracts it from left and runs
        // the CRC over that many buffer bytes.
        if (got > want) got = want;
        have += got;
        // Bytes delivered along with an error still count, as have was raised first. A read of
        // nothing must end the loop, which would otherwise spin.
        if (rc != 0 || got == 0) break;
    }
    return have;
}

// A chunk type as text: its four letters, or hex when they are not all ASCII letters.
std::string TypeName(const uint8_t* type) {
    bool letters = true;
    for (int i = 0; i < 4; ++i) {
        uint8_t c = type[i];
        letters = letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    }
    if (letters) return std::string(reinterpret_cast<const char*>(type), 4);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", BigEndian32(type));
    return hex;
}

// a * b, or UINT64_MAX when it passes 2^64.
uint64_t MulSat(uint64_t a, uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}
uint64_t AddSat(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The bytes of `rows` rows of `width` pixels with their filter bytes.
uint64_t PassBytes(uint64_t width, uint64_t rows, uint32_t pixelBits) {
    // An empty pass has no filter bytes either; without this, width 0 with 5 rows would count 5
    // bytes.
    if (width == 0 || rows == 0) return 0;
    uint64_t bits = MulSat(width, pixelBits);
    // Rows are padded to whole bytes: 10 pixels of 1 bit give 10 / 8 + 1 = 2 bytes, 3 with the
    // filter byte. A saturated count is kept as it is, since dividing it by 8 would make it look
    // like a real size.
    uint64_t rowBytes = bits == UINT64_MAX ? UINT64_MAX : bits / 8 + (bits % 8 != 0);
    return MulSat(AddSat(rowBytes, 1), rows);
}

}  // namespace

ChunkCheck CheckChunks(HostStream* stream) {
    ChunkCheck check;
    if (CallSeek(stream, StreamSeekSet, 8) != 0) return check;
    // Left uninitialised: zeroing it would touch all 16 pages for a file of a few hundred bytes.
    constexpr size_t kBufferBytes = size_t(1) << 16;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferBytes]);
    uint64_t at = 8;
    uint32_t failed = 0;
    std::string firstFailure;
    bool sawEnd = false;
    for (;;) {
        uint8_t head[8];
        size_t got = ReadUpTo(stream, head, 8);
        if (got == 0) break;
        if (got < 8) {
            check.damage.push_back("the file ends inside a chunk header at offset " +
                                   std::to_string(at));
            check.cut = true;
            break;
        }
        uint32_t length = BigEndian32(head);
        std::string type = TypeName(head + 4);
        if (length > 0x7FFFFFFFu) {
            check.damage.push_back("chunk " + type + " at offset " + std::to_string(at) +
                                   " has a length of " + std::to_string(length) +
                                   ", beyond 2^31 - 1");
            break;
        }
        // The sum covers type and data but not the length, so it starts with the type and carries
        // on through each block.
        uint32_t crc = platform::Crc32(0, head + 4, 4);
        uint64_t left = length;
        while (left > 0) {
            size_t want = left < kBufferBytes ? size_t(left) : kBufferBytes;
            size_t n = ReadUpTo(stream, buffer.get(), want);
            crc = platform::Crc32(crc, buffer.get(), n);
            left -= n;
            if (n < want) break;
        }
        uint8_t stored[4];
        if (left > 0 || ReadUpTo(stream, stored, 4) < 4) {
            check.damage.push_back("the file ends inside chunk " + type + " at offset " +
                                   std::to_string(at) + " (" + std::to_string(length - left) +
                                   " of its " + std::to_string(length) + " data bytes, no CRC)");
            check.cut = true;
            break;
        }
        // ++failed runs only on a mismatch, and the text is built only for the first. The walk
        // goes on, as a wrong sum does not affect where the next chunk starts.
        if (BigEndian32(stored) != crc && ++failed == 1) {
            char sums[64];
            std::snprintf(sums, sizeof sums, " (stored %08X, computed %08X)", BigEndian32(stored),
                          crc);
            firstFailure =
                "chunk " + type + " at offset " + std::to_string(at) + " fails its CRC" + sums;
        }
        // Length, type and CRC take 12 bytes: an IHDR of 13 data bytes at offset 8 puts the next
        // chunk at 33.
        at += 12 + uint64_t(length);
        if (type == "IEND") {
            sawEnd = true;
            break;
        }
    }
    if (failed > 1) {
        firstFailure += "; " + std::to_string(failed - 1) +
                        (failed == 2 ? " more chunk fails its CRC" : " more chunks fail theirs");
    }
    if (failed > 0) check.damage.insert(check.damage.begin(), firstFailure);
    // The size test holds when the CRC line is the only entry, or there is none. An oversized
    // length adds its own line and stops the walk early, so a missing IEND is not claimed then.
    if (!sawEnd && !check.cut && check.damage.size() == size_t(failed > 0)) {
        check.damage.push_back("the file ends without an IEND chunk");
    }
    CallSeek(stream, StreamSeekSet, 0);
    return check;
}

uint64_t ImageDataBytes(const Identification& id) {
    uint32_t pixelBits = PixelBits(id.colorType, id.bitDepth);
    if (pixelBits == 0 || id.interlace > 1) return 0;
    if (id.interlace == 0) return PassBytes(id.width, id.height, pixelBits);
    uint64_t total = 0;
    for (const Adam7Pass& p : kAdam7Passes) {
        // Columns of the pass, rounded up: width 10 with x0 4 and dx 8 gives (10 - 4 + 7) / 8 = 1.
        // The comparison keeps the unsigned subtraction from wrapping when the image ends before
        // the pass's first column.
        uint64_t w = id.width > p.x0 ? (uint64_t(id.width) - p.x0 + p.dx - 1) / p.dx : 0;
        uint64_t h = id.height > p.y0 ? (uint64_t(id.height) - p.y0 + p.dy - 1) / p.dy : 0;
        total = AddSat(total, PassBytes(w, h, pixelBits));
    }
    return total;
}

std::string ImageDataShortfall(const platform::ImageDataSummary& summary, uint64_t needed,
                               bool interlaced) {
    using End = platform::ImageDataSummary::End;
    if (needed == 0 || summary.end == End::NotReached) return "";
    const std::string got = std::to_string(summary.inflatedBytes);
    const std::string of = " of the " + std::to_string(needed) + " bytes the IHDR needs";
    const bool shortData = summary.inflatedBytes < needed;
    // A clean end is a fault only when bytes are missing; a cut or corrupt stream is reported even
    // when the image got all it needs.
    switch (summary.end) {
        case End::Clean:
            if (!shortData) return "";
            return "image data ends after " + got + of +
                   (interlaced ? " (the later Adam7 passes are missing)" : "");
        case End::Truncated:
            return shortData ? "image data is cut off inside its zlib stream after " + got + of
                             : "the zlib stream of the image data is cut off before its end";
        case End::Corrupt:
            return shortData ? "image data is corrupt after " + got + of
                             : "the zlib stream of the image data is corrupt after the " +
                                   std::to_string(needed) + " bytes the image needs";
        default:
            return "";
    }
}

}  // namespace pnghost
