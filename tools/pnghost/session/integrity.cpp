// The host's own checks of a file's integrity: the chunk walk with its CRCs, and the inflated
// size an IHDR implies. Chunk meanings are the module's; pnghost only checks framing and sums.
#include "pnghost/session/integrity.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pnghost/session/identify.h"
#include "pnghost/session/outcome.h"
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

// What the walk knows of the chunks before the one at hand, for the order and field checks.
struct ChunkOrder {
    uint32_t ihdrs = 0;
    uint8_t colorType = 0;
    uint8_t bitDepth = 0;
    bool plte = false;
    uint32_t plteEntries = 0;
    bool idat = false;
    ChunkCheck* check = nullptr;

    void Find(Outcome outcome, const std::string& chunk, uint64_t at, uint64_t count = 0,
              uint64_t limit = 0, const std::string& detail = "") {
        OutcomeFacts f;
        f.chunk = chunk;
        f.offset = at;
        f.count = count;
        f.limit = limit;
        f.detail = detail;
        AddUnique(WarnOnly(outcome) ? &check->warnings : &check->damage, Describe(outcome, f));
    }
};

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Inflates a zTXt's text to check it, keeping none of it and stopping after kTextCheckBytes:
// a text bomb costs the check a bounded time and no memory.
class ZtxtCheck {
public:
    static constexpr uint64_t kTextCheckBytes = uint64_t(64) << 20;
    ZtxtCheck() = default;
    ~ZtxtCheck() {
        if (started_) inflateEnd(&z_);
    }
    ZtxtCheck(const ZtxtCheck&) = delete;
    ZtxtCheck& operator=(const ZtxtCheck&) = delete;

    // The chunk's data in pieces, in order.
    void Take(const uint8_t* data, size_t length) {
        while (length > 0 && fault_.empty() && !ended_) {
            if (!started_) {
                // keyword (1 to 79 bytes), NUL, method, then the zlib stream
                if (head_ < 81) {
                    uint8_t c = *data++;
                    --length;
                    if (sawNul_) {
                        if (c != 0) fault_ = "compression method " + std::to_string(c) + ", not 0";
                        if (inflateInit(&z_) != Z_OK) return;
                        started_ = true;
                        continue;
                    }
                    if (c == 0) {
                        if (head_ == 0) fault_ = "the keyword is empty";
                        sawNul_ = true;
                    }
                    ++head_;
                    if (head_ > 79 && !sawNul_) fault_ = "the keyword is longer than 79 bytes";
                    continue;
                }
            }
            uint8_t out[16384];
            z_.next_in = const_cast<uint8_t*>(data);
            z_.avail_in = uInt(length > (1u << 30) ? (1u << 30) : length);
            uInt before = z_.avail_in;
            z_.next_out = out;
            z_.avail_out = sizeof out;
            int rc = inflate(&z_, Z_NO_FLUSH);
            size_t used = before - z_.avail_in;
            data += used;
            length -= used;
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                fault_ = std::string("the compressed text is corrupt (") +
                         (z_.msg ? z_.msg : "zlib error") + ")";
            } else if (z_.total_out >= kTextCheckBytes) {
                ended_ = true;  // checked far enough
            } else if (used == 0 && z_.avail_out != 0) {
                break;
            }
        }
    }
    // The fault found, once the chunk's data has all been given.
    std::string Finish() {
        if (!fault_.empty()) return fault_;
        if (!sawNul_) return "the keyword has no end";
        if (!started_) return "no compression method";
        if (!ended_) return "the compressed text is cut off";
        return "";
    }

private:
    z_stream z_{};
    bool started_ = false, sawNul_ = false, ended_ = false;
    uint32_t head_ = 0;
    std::string fault_;
};

// The order and field checks of one chunk whose first bytes (up to the buffer) are `data`.
void CheckOrder(ChunkOrder* o, const uint8_t* typeBytes, const std::string& type, uint64_t at,
                uint32_t length, const uint8_t* data) {
    bool letters = true;
    for (int i = 0; i < 4; ++i) letters = letters && IsLetter(typeBytes[i]);
    if (!letters) {
        o->Find(Outcome::InvalidChunkName, type, at);
        return;
    }
    const bool critical = (typeBytes[0] & 0x20) == 0;
    if (type == "IHDR") {
        if (++o->ihdrs > 1) {
            o->Find(Outcome::SecondIhdr, type, at);
            return;
        }
        if (length < 13) return;  // the identification refuses it
        o->bitDepth = data[8];
        o->colorType = data[9];
        const char* fields[3] = {"compression", "filter", "interlace"};
        for (int i = 0; i < 3; ++i) {
            if (data[10 + i] > (i == 2 ? 1 : 0))
                o->Find(Outcome::IhdrMethod, type, at, data[10 + i], 0, fields[i]);
        }
    } else if (type == "PLTE") {
        if (o->plte) {
            o->Find(Outcome::DuplicatePlte, type, at);
        } else if (o->idat) {
            if (o->colorType != 3) o->Find(Outcome::PlteAfterIdat, type, at);
        } else if ((o->colorType & 2) == 0) {
            o->Find(Outcome::PlteInGrey, type, at);
        } else if (length == 0 || length % 3 != 0 || length > 768) {
            o->Find(o->colorType == 3 ? Outcome::PlteLengthInvalid : Outcome::PlteLengthIgnored,
                    type, at, length);
        } else if (o->colorType == 3 && o->bitDepth < 8 && length / 3 > (1u << o->bitDepth)) {
            // A PNG reader keeps the entries the depth reaches: tRNS is checked against them.
            o->plteEntries = 1u << o->bitDepth;
            o->Find(Outcome::PlteTooLong, type, at, length / 3, o->plteEntries,
                    std::to_string(o->bitDepth));
        } else {
            o->plteEntries = length / 3;
        }
        o->plte = true;
    } else if (type == "IDAT") {
        if (!o->idat && o->colorType == 3 && o->plteEntries == 0)
            o->Find(Outcome::PlteMissing, type, at);
        if (!o->idat && o->check->firstIdat == 0) o->check->firstIdat = at;
        o->idat = true;
    } else if (type == "tRNS") {
        const uint8_t ct = o->colorType;
        if (ct == 4 || ct == 6) {
            o->Find(Outcome::TrnsWithAlpha, type, at);
        } else if (ct == 0 || ct == 2) {
            if (length != (ct == 0 ? 2u : 6u))
                o->Find(Outcome::TrnsWrongLength, type, at, length, ct == 0 ? 2 : 6);
        } else if (ct == 3) {
            if (!o->plte)
                o->Find(Outcome::TrnsBeforePlte, type, at);
            else if (length == 0 || length > o->plteEntries)
                o->Find(Outcome::TrnsTooLong, type, at, length, o->plteEntries);
        }
    } else if (critical && type != "IEND") {
        o->Find(Outcome::UnknownCritical, type, at);
    }
}

// A chunk as its header gave it: the header's 8 bytes, the type's name, the header's offset.
struct ChunkAt {
    const uint8_t* head;
    const std::string& type;
    uint64_t at;
    uint32_t length;
};

struct Buffer {
    uint8_t* bytes;
    size_t size;
};

// Reads a chunk's data through buffer, taking it into *crc and the zTXt check (when given),
// and handing the first buffer-full, when whole, to the order check; its first bytes go to
// *walked, and all of them to *kept when given. Returns the data bytes the file ended before.
uint64_t ReadChunkData(HostStream* stream, Buffer buffer, const ChunkAt& chunk, ChunkOrder* order,
                       ZtxtCheck* text, uint32_t* crc, WalkedChunk* walked, std::string* kept) {
    uint64_t left = chunk.length;
    bool first = true;
    while (left > 0 || first) {
        size_t want = left < buffer.size ? size_t(left) : buffer.size;
        size_t n = want > 0 ? ReadUpTo(stream, buffer.bytes, want) : 0;
        *crc = platform::Crc32(*crc, buffer.bytes, n);
        if (first && n == want)
            CheckOrder(order, chunk.head + 4, chunk.type, chunk.at, chunk.length, buffer.bytes);
        if (first) {
            walked->headBytes = uint32_t(std::min<size_t>(n, sizeof walked->head));
            std::memcpy(walked->head, buffer.bytes, walked->headBytes);
        }
        if (kept) kept->append(reinterpret_cast<const char*>(buffer.bytes), n);
        first = false;
        if (text) text->Take(buffer.bytes, n);
        left -= n;
        if (n < want) break;
    }
    return left;
}

// The bytes from here to the end of the stream.
uint64_t ReadToEnd(HostStream* stream, Buffer buffer) {
    uint64_t after = 0;
    for (size_t n; (n = ReadUpTo(stream, buffer.bytes, buffer.size)) > 0;) after += n;
    return after;
}

// What the walk learns across chunks, and the damage it comes to once the walk ends.
struct WalkSummary {
    uint32_t failed = 0;  // chunks whose CRC fails; the first one named
    std::string firstFailure;
    bool sawEnd = false, sawIdat = false, overLength = false;
    uint64_t endAt = 0;
    bool inIdatRun = false, idatRunEnded = false;  // the IDAT chunks the image data joins

    void CrcFailed(const std::string& type, uint64_t at, uint32_t stored, uint32_t computed) {
        if (++failed != 1) return;
        char sums[64];
        std::snprintf(sums, sizeof sums, " (stored %08X, computed %08X)", stored, computed);
        firstFailure =
            "chunk " + type + " at offset " + std::to_string(at) + " fails its CRC" + sums;
    }

    void OverLength(const std::string& type, uint64_t at, uint32_t length, ChunkCheck* check) {
        check->damage.push_back("chunk " + type + " at offset " + std::to_string(at) +
                                " has a length of " + std::to_string(length) + ", beyond 2^31 - 1");
        overLength = true;
    }

    void ImageDataRun(const std::string& type, uint32_t length, ChunkCheck* check) {
        if (type == "IDAT") sawIdat = true;
        if (type == "IDAT" && !idatRunEnded) {
            inIdatRun = true;
            check->idatBytes += length;
        } else if (inIdatRun) {
            inIdatRun = false;
            idatRunEnded = true;
        }
    }

    void AddDamage(ChunkCheck* check) {
        if (failed > 1) {
            firstFailure +=
                "; " + std::to_string(failed - 1) +
                (failed == 2 ? " more chunk fails its CRC" : " more chunks fail theirs");
        }
        if (failed > 0) check->damage.insert(check->damage.begin(), firstFailure);
        if (!sawEnd && !check->cut && !overLength && !check->readFailed) {
            check->damage.push_back("the file ends without an IEND chunk");
        }
        if (sawEnd && !sawIdat) {
            check->damage.push_back("no IDAT chunk before the IEND chunk at offset " +
                                    std::to_string(endAt) + ": the file has no image data");
        }
    }
};

// The next chunk's length and type; false at the end of the file, after a failed read, or
// with the file cut inside the header (then said in check).
bool ReadChunkHeader(HostStream* stream, uint64_t at, uint8_t head[8], ChunkCheck* check) {
    const size_t got = ReadUpTo(stream, head, 8);
    // A read the system failed is no end of the file: the session reports it as such.
    if (got < 8 && (check->readFailed = platform::GetStreamReadFailure(stream, nullptr, nullptr)))
        return false;
    if (got == 0) return false;
    if (got < 8) {
        check->damage.push_back("the file ends inside a chunk header at offset " +
                                std::to_string(at));
        check->cut = true;
        return false;
    }
    return true;
}

}  // namespace

ChunkCheck CheckChunks(HostStream* stream, ChunkVisitor* visitor) {
    ChunkCheck check;
    if (CallSeek(stream, StreamSeekSet, 8) != 0) return check;
    std::string kept;  // the data of the chunk at hand, when the visitor keeps it
    uint64_t afterEnd = 0;
    // Left uninitialised: zeroing it would touch all 16 pages for a file of a few hundred bytes.
    constexpr size_t kBufferBytes = size_t(1) << 16;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferBytes]);
    uint64_t at = 8;
    WalkSummary walk;
    ChunkOrder order;
    order.check = &check;
    for (;;) {
        uint8_t head[8];
        if (!ReadChunkHeader(stream, at, head, &check)) break;
        uint32_t length = BigEndian32(head);
        std::string type = TypeName(head + 4);
        WalkedChunk walked;
        walked.type = head + 4;
        walked.typeCode = BigEndian32(head + 4);
        walked.offset = at;
        walked.length = length;
        walked.afterImageData = check.firstIdat != 0 && type != "IDAT";
        // Shows the chunk as it ends: whole, or cut off by the file.
        auto visit = [&](WalkedChunk::Crc crc) {
            if (visitor == nullptr) return;
            walked.crc = crc;
            visitor->Chunk(walked);
        };
        if (length > 0x7FFFFFFFu) {
            visit(WalkedChunk::Crc::Cut);
            walk.OverLength(type, at, length, &check);
            break;
        }
        uint32_t crc = platform::Crc32(0, head + 4, 4);
        std::unique_ptr<ZtxtCheck> text;
        if (type == "zTXt") text = std::make_unique<ZtxtCheck>();
        const ChunkAt chunk{head, type, at, length};
        const bool keep = visitor != nullptr && visitor->Keep(walked.typeCode, length);
        kept.clear();
        const uint64_t left = ReadChunkData(stream, {buffer.get(), kBufferBytes}, chunk, &order,
                                            text.get(), &crc, &walked, keep ? &kept : nullptr);
        uint8_t stored[4];
        const bool whole = left == 0 && ReadUpTo(stream, stored, 4) == 4;
        if (!whole && (check.readFailed = platform::GetStreamReadFailure(stream, nullptr, nullptr)))
            break;
        if (!whole) {
            visit(WalkedChunk::Crc::Cut);
            check.damage.push_back("the file ends inside chunk " + type + " at offset " +
                                   std::to_string(at) + " (" + std::to_string(length - left) +
                                   " of its " + std::to_string(length) + " data bytes, no CRC)");
            check.cut = true;
            break;
        }
        if (BigEndian32(stored) != crc) walk.CrcFailed(type, at, BigEndian32(stored), crc);
        if (text) {
            std::string fault = text->Finish();
            if (!fault.empty()) order.Find(Outcome::ZtxtDamage, type, at, 0, 0, fault);
        }
        if (keep) walked.data = &kept;
        visit(BigEndian32(stored) == crc ? WalkedChunk::Crc::Ok : WalkedChunk::Crc::Mismatch);
        const uint64_t chunkAt = at;
        at += 12 + uint64_t(length);
        walk.ImageDataRun(type, length, &check);
        if (type == "IEND") {
            walk.sawEnd = true;
            walk.endAt = chunkAt;
            afterEnd = ReadToEnd(stream, {buffer.get(), kBufferBytes});
            if (afterEnd > 0) order.Find(Outcome::DataAfterIend, type, chunkAt, afterEnd);
            break;
        }
    }
    check.plteEntries = order.plteEntries;
    if (visitor != nullptr) visitor->End(walk.sawEnd, afterEnd);
    walk.AddDamage(&check);
    CallSeek(stream, StreamSeekSet, 0);
    return check;
}

FilterTypeCheck::FilterTypeCheck(const Identification& id, uint64_t idatOffset)
    : pixelBits_(PixelBits(id.colorType, id.bitDepth)),
      width_(id.width),
      height_(id.height),
      interlaced_(id.interlace == 1),
      idatOffset_(idatOffset) {
    done_ = pixelBits_ == 0 || id.interlace > 1;
    if (!done_) NextPass();
}

// Moves to the next pass with rows (the image itself when not interlaced).
void FilterTypeCheck::NextPass() {
    for (;;) {
        ++pass_;
        if (pass_ >= (interlaced_ ? 7 : 1)) {
            done_ = true;
            return;
        }
        uint64_t w = width_, h = height_;
        if (interlaced_) {
            const Adam7Pass& p = kAdam7Passes[pass_];
            w = width_ > p.x0 ? (uint64_t(width_) - p.x0 + p.dx - 1) / p.dx : 0;
            h = height_ > p.y0 ? (uint64_t(height_) - p.y0 + p.dy - 1) / p.dy : 0;
        }
        if (w == 0 || h == 0) continue;
        rowBytes_ = (w * pixelBits_ + 7) / 8 + 1;
        rowsLeft_ = h;
        row_ = 0;
        return;
    }
}

void FilterTypeCheck::Take(uint64_t at, const uint8_t* data, uint32_t length) {
    if (at + length <= seen_ || at > seen_) return;  // again, or after a gap
    const uint64_t end = at + length;
    seen_ = end;
    while (!done_ && next_ < end) {
        if (next_ >= at) {
            uint8_t type = data[next_ - at];
            if (type > 4) {
                OutcomeFacts f;
                f.offset = idatOffset_;
                f.rows = row_;
                f.count = type;
                f.limit = next_;
                damage_ = Describe(Outcome::BadFilterType, f);
                done_ = true;
                return;
            }
        }
        next_ += rowBytes_;
        ++row_;
        if (--rowsLeft_ == 0) NextPass();
    }
}

PaletteIndexCheck::PaletteIndexCheck(const Identification& id, uint32_t entries,
                                     uint64_t idatOffset)
    : depth_(id.bitDepth), width_(id.width), height_(id.height), idatOffset_(idatOffset) {
    const bool clamped = id.colorType == 3 && id.interlace == 0 &&
                         (depth_ == 2 || depth_ == 4 || depth_ == 8) && entries > 0 &&
                         entries < (1u << depth_) && width_ > 0 && height_ > 0;
    if (!clamped) return;
    entries_ = entries;
    const uint32_t mask = (1u << depth_) - 1;
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t most = 0;
        for (uint32_t shift = 0; shift < 8; shift += depth_)
            most = std::max(most, v >> shift & mask);
        fieldMax_[v] = uint8_t(most);
    }
    const size_t rowBytes = (uint64_t(width_) * depth_ + 7) / 8 + 1;
    row_.assign(rowBytes, 0);
    prev_.assign(rowBytes, 0);
}

void PaletteIndexCheck::Take(uint64_t at, const uint8_t* data, uint32_t length) {
    if (entries_ == 0 || at + length <= seen_ || at > seen_) return;  // again, or after a gap
    const uint32_t skip = uint32_t(seen_ - at);
    data += skip;
    length -= skip;
    seen_ += length;
    while (length > 0 && entries_ != 0) {
        const size_t take = std::min<size_t>(length, row_.size() - have_);
        std::memcpy(row_.data() + have_, data, take);
        have_ += take;
        data += take;
        length -= uint32_t(take);
        if (have_ < row_.size()) break;
        have_ = 0;
        CheckRow();
        if (++rowIndex_ == height_) entries_ = 0;  // what follows is no row
    }
}

// Reverses the row's filter against the previous row as the module does (bytes of 1 pixel or
// less: the left neighbour is the byte before; a type beyond 4 is taken as stored), then looks
// at every pixel's index and clamps the row for the next one.
void PaletteIndexCheck::CheckRow() {
    uint8_t* x = row_.data() + 1;
    const uint8_t* b = prev_.data() + 1;
    const size_t n = row_.size() - 1;
    switch (row_[0]) {
        case 1:
            for (size_t i = 1; i < n; ++i) x[i] = uint8_t(x[i] + x[i - 1]);
            break;
        case 2:
            for (size_t i = 0; i < n; ++i) x[i] = uint8_t(x[i] + b[i]);
            break;
        case 3:
            for (size_t i = 0; i < n; ++i) x[i] = uint8_t(x[i] + ((i ? x[i - 1] : 0) + b[i]) / 2);
            break;
        case 4: {
            int a = 0, c = 0;  // left and upper left, 0 at the row's start
            for (size_t i = 0; i < n; ++i) {
                const int up = b[i];
                const int pa = std::abs(up - c), pb = std::abs(a - c),
                          pc = std::abs(a + up - 2 * c);
                const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
                a = x[i] = uint8_t(x[i] + predictor);
                c = up;
            }
            break;
        }
        default:
            break;
    }
    const uint32_t last = entries_ - 1;
    // Most rows hold no index past the PLTE: one look at every byte's largest field first.
    uint8_t most = 0;
    if (depth_ == 8) {
        for (size_t i = 0; i < n; ++i) most = std::max(most, x[i]);  // vectorised
    } else {
        for (size_t i = 0; i < n; ++i) most = std::max(most, fieldMax_[x[i]]);
    }
    if (most > last) {
        const uint32_t perByte = 8 / depth_, mask = (1u << depth_) - 1;
        for (size_t i = 0; i < n; ++i) {
            for (uint32_t k = 0; k < perByte; ++k) {
                const uint32_t shift = 8 - depth_ * (k + 1);
                const uint32_t index = x[i] >> shift & mask;
                if (index <= last) continue;
                if (warning_.empty() && i * perByte + k < width_) {
                    OutcomeFacts f;
                    f.offset = idatOffset_;
                    f.rows = rowIndex_;
                    f.count = index;
                    f.limit = last;
                    warning_ = Describe(Outcome::PaletteIndexClamped, f);
                }
                // Padding bits too: the next row is unfiltered against the clamped bytes.
                x[i] = uint8_t((x[i] & ~(mask << shift)) | last << shift);
            }
        }
    }
    if (!warning_.empty()) entries_ = 0;  // said once
    prev_.swap(row_);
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
