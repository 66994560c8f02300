// A deflate decoder that starts at any block boundary: output is 16-bit (literals and markers for
// the unknown window) until 32 KiB pass without a marker, bytes after that; and the block finder
// that guesses where a dynamic block starts. Strict as zlib is: any code zlib refuses is Corrupt
// here, so a chunk decoded here never holds bytes the one-thread path would not deliver.
#include "streams/deflate_chunk.h"

#include <cstdlib>
#include <cstring>

namespace platform::inflate {
namespace {

constexpr int kLitRoot = 10;
constexpr int kDistRoot = 8;
constexpr int kMaxBits = 15;
// Every subtable is as wide as the longest code asks, at most one per symbol.
constexpr size_t kLitTableSize =
    (size_t(1) << kLitRoot) + 288 * (size_t(1) << (kMaxBits - kLitRoot));
constexpr size_t kDistTableSize =
    (size_t(1) << kDistRoot) + 32 * (size_t(1) << (kMaxBits - kDistRoot));
constexpr uint32_t kWindow = 32768;
constexpr uint32_t kSlack = 258 + 16;  // a match and an 8-byte copy's overrun

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                    11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class Kind { CodeLengths, Literals, Distances };

// Table entries: a code: (symbol << 16) | its length; a link to a subtable: (offset << 16) |
// 0x8000 | the subtable's index bits; 0: no code (an incomplete set's hole).
bool BuildTable(const uint8_t* lens, int n, uint32_t* table, int root, Kind kind) {
    int count[kMaxBits + 1] = {};
    for (int i = 0; i < n; ++i) ++count[lens[i]];
    int max = kMaxBits;
    while (max > 0 && count[max] == 0) --max;
    std::memset(table, 0, sizeof(uint32_t) << root);
    if (max == 0) return true;  // no codes: any use of the table fails
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left = (left << 1) - count[len];
        if (left < 0) return false;  // over-subscribed
    }
    if (left > 0 && (kind == Kind::CodeLengths || max != 1)) return false;  // incomplete
    uint32_t next[kMaxBits + 2] = {};
    uint32_t code = 0;
    count[0] = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
        code = (code + uint32_t(count[len - 1])) << 1;
        next[len] = code;
    }
    size_t sub = size_t(1) << root;
    const int subBits = max > root ? max - root : 0;
    for (int sym = 0; sym < n; ++sym) {
        int len = lens[sym];
        if (len == 0) continue;
        uint32_t c = next[len]++, rev = 0;
        for (int i = 0; i < len; ++i) rev |= ((c >> i) & 1) << (len - 1 - i);
        uint32_t entry = (uint32_t(sym) << 16) | uint32_t(len);
        if (len <= root) {
            for (uint32_t r = rev; r < (1u << root); r += 1u << len) table[r] = entry;
            continue;
        }
        uint32_t prefix = rev & ((1u << root) - 1);
        uint32_t link = table[prefix];
        if (!(link & 0x8000)) {
            link = (uint32_t(sub) << 16) | 0x8000 | uint32_t(subBits);
            table[prefix] = link;
            std::memset(table + sub, 0, sizeof(uint32_t) << subBits);
            sub += size_t(1) << subBits;
        }
        uint32_t* st = table + (link >> 16);
        for (uint32_t r = rev >> root; r < (1u << subBits); r += 1u << (len - root)) st[r] = entry;
    }
    return true;
}

struct Tables {
    uint32_t lit[kLitTableSize];
    uint32_t dist[kDistTableSize];
};

const Tables& FixedTables() {
    static const Tables* fixed = [] {
        Tables* t = static_cast<Tables*>(std::malloc(sizeof(Tables)));
        uint8_t lens[288 + 32];
        for (int i = 0; i < 288; ++i) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        for (int i = 0; i < 32; ++i) lens[288 + i] = 5;
        BuildTable(lens, 288, t->lit, kLitRoot, Kind::Literals);
        BuildTable(lens + 288, 32, t->dist, kDistRoot, Kind::Distances);
        return t;
    }();
    return *fixed;
}

// Little-endian bit reader over in[0, end) with 8 readable bytes past end.
struct Bits {
    const uint8_t* in;
    const uint8_t* end;
    const uint8_t* p;
    uint64_t buf = 0;
    unsigned cnt = 0;

    Bits(const uint8_t* data, size_t bytes) : in(data), end(data + bytes), p(data) {}
    uint64_t Pos() const { return uint64_t(p - in) * 8 - cnt; }
    bool Over() const { return p > end; }
    void Refill() {
        uint64_t v;
        std::memcpy(&v, p, 8);
        buf |= v << cnt;
        unsigned n = (63 - cnt) >> 3;
        p += n;
        cnt += n * 8;
    }
    uint32_t Peek(unsigned n) const { return uint32_t(buf & ((uint64_t(1) << n) - 1)); }
    void Drop(unsigned n) {
        buf >>= n;
        cnt -= n;
    }
    uint32_t Take(unsigned n) {
        uint32_t v = Peek(n);
        Drop(n);
        return v;
    }
    void Seek(uint64_t bit) {
        p = in + bit / 8;
        buf = 0;
        cnt = 0;
        Refill();
        Drop(unsigned(bit % 8));
    }
};

inline uint32_t Lookup(const uint32_t* table, int root, uint64_t buf) {
    uint32_t e = table[buf & ((uint64_t(1) << root) - 1)];
    if (e & 0x8000) e = table[(e >> 16) + ((buf >> root) & ((uint64_t(1) << (e & 0xFF)) - 1))];
    return e;
}

// A dynamic block's header, after its three bits: the tables, or false when zlib refuses it.
bool ReadDynamicHeader(Bits& b, Tables* t) {
    if (b.Over()) return false;
    b.Refill();
    uint32_t nlen = b.Take(5) + 257, ndist = b.Take(5) + 1, ncode = b.Take(4) + 4;
    if (nlen > 286 || ndist > 30) return false;
    uint8_t codeLens[19] = {};
    for (uint32_t i = 0; i < ncode; ++i) {
        b.Refill();
        codeLens[kCodeOrder[i]] = uint8_t(b.Take(3));
    }
    uint32_t codeTable[128];
    if (!BuildTable(codeLens, 19, codeTable, 7, Kind::CodeLengths)) return false;
    uint8_t lens[286 + 30];
    uint32_t n = 0, total = nlen + ndist;
    while (n < total) {
        if (b.Over()) return false;
        b.Refill();
        uint32_t e = codeTable[b.Peek(7)];
        uint32_t len = e & 0xFF;
        if (len == 0) return false;
        b.Drop(len);
        uint32_t sym = e >> 16;
        if (sym < 16) {
            lens[n++] = uint8_t(sym);
            continue;
        }
        uint32_t repeat;
        uint8_t value = 0;
        if (sym == 16) {
            if (n == 0) return false;
            value = lens[n - 1];
            repeat = 3 + b.Take(2);
        } else if (sym == 17) {
            repeat = 3 + b.Take(3);
        } else {
            repeat = 11 + b.Take(7);
        }
        if (n + repeat > total) return false;
        std::memset(lens + n, value, repeat);
        n += repeat;
    }
    if (lens[256] == 0) return false;
    return BuildTable(lens, int(nlen), t->lit, kLitRoot, Kind::Literals) &&
           BuildTable(lens + nlen, int(ndist), t->dist, kDistRoot, Kind::Distances);
}

enum BodyResult { BodyEnd, BodyGrow, BodySwitch, BodyCorrupt, BodyInput };

struct Output {
    uint16_t* marked = nullptr;
    uint8_t* bytes = nullptr;
    uint32_t capacity = 0;  // of whichever buffer the phase writes
    uint32_t n = 0;
    uint32_t markEnd = 0;  // output before it may hold markers (16-bit phase)
    bool wide = true;      // the 16-bit phase
};

// One block's symbols from b into out (16-bit with markers, or bytes) until its end of block,
// a buffer that needs to grow, or (16-bit) a window's worth of output without a marker.
// Kept whole: the symbol loop is the decoder's inner loop; calls would spill its bit state.
template <typename T>
BodyResult Body(Bits& b, const Tables& t, T* out, Output& o, uint32_t windowLength) {
    uint32_t n = o.n;
    const uint32_t room = o.capacity - kSlack;
    BodyResult result = BodyEnd;
    for (;;) {
        if (n > room) {
            result = BodyGrow;
            break;
        }
        if constexpr (sizeof(T) == 2) {
            if (n - o.markEnd >= kWindow) {
                result = BodySwitch;
                break;
            }
        }
        if (b.Over()) {
            result = BodyInput;
            break;
        }
        b.Refill();
        uint32_t e = Lookup(t.lit, kLitRoot, b.buf);
        uint32_t len = e & 0xFF;
        if (len == 0) {
            result = BodyCorrupt;
            break;
        }
        b.Drop(len);
        uint32_t sym = e >> 16;
        if (sym < 256) {
            out[n++] = T(sym);
            continue;
        }
        if (sym == 256) break;
        sym -= 257;
        if (sym >= 29) {
            result = BodyCorrupt;
            break;
        }
        uint32_t length = kLenBase[sym] + b.Take(kLenExtra[sym]);
        e = Lookup(t.dist, kDistRoot, b.buf);
        len = e & 0xFF;
        uint32_t dsym = e >> 16;
        if (len == 0 || dsym >= 30) {
            result = BodyCorrupt;
            break;
        }
        b.Drop(len);
        uint32_t d = kDistBase[dsym] + b.Take(kDistExtra[dsym]);
        if constexpr (sizeof(T) == 2) {
            if (d > n + windowLength) {
                result = BodyCorrupt;
                break;
            }
            for (uint32_t k = 0; k < length; ++k, ++n) {
                uint16_t v;
                if (d > n) {
                    v = uint16_t(kMarkerBase + (kWindow - (d - n)));
                    o.markEnd = n + 1;
                } else {
                    v = out[n - d];
                    if (v >= 256) o.markEnd = n + 1;
                }
                out[n] = v;
            }
        } else {
            if (d > n) {
                result = BodyCorrupt;
                break;
            }
            uint8_t* dst = out + n;
            const uint8_t* src = dst - d;
            if (d >= 8) {
                for (uint32_t k = 0; k < length; k += 8) std::memcpy(dst + k, src + k, 8);
            } else if (d == 1) {
                std::memset(dst, *src, length);
            } else {
                for (uint32_t k = 0; k < length; ++k) dst[k] = src[k];
            }
            n += length;
        }
    }
    o.n = n;
    return result;
}

// From the 16-bit phase to bytes: the bytes buffer holds every position, the marked prefix
// stays 16-bit until resolved.
void ToBytes(Output& o, uint8_t* bytes) {
    for (uint32_t i = o.markEnd; i < o.n; ++i) bytes[i] = uint8_t(o.marked[i]);
    o.bytes = bytes;
    o.wide = false;
}

// The next block's header at b is one a real stream could have.
bool PlausibleHeader(const uint8_t* in, size_t inBytes, uint64_t bit) {
    Bits b(in, inBytes);
    b.Seek(bit);
    uint32_t final = b.Take(1), type = b.Take(2);
    if (type == 3) return false;
    if (type == 2) {
        static thread_local Tables t;
        return ReadDynamicHeader(b, &t);
    }
    if (type == 0) {
        uint64_t at = (b.Pos() + 7) / 8;
        if (at + 4 > inBytes) return true;
        uint32_t len = in[at] | uint32_t(in[at + 1]) << 8;
        uint32_t nlen = in[at + 2] | uint32_t(in[at + 3]) << 8;
        return (len ^ 0xFFFF) == nlen;
    }
    (void) final;
    return true;
}

// Decodes the dynamic block at bit (its header checked) to its end of block without keeping
// the output: true when it ends within the input and the next header is plausible.
bool TrialBlock(const uint8_t* in, size_t inBytes, uint64_t bit) {
    static thread_local Tables t;
    Bits b(in, inBytes);
    b.Seek(bit + 3);
    if (!ReadDynamicHeader(b, &t)) return false;
    for (uint32_t symbols = 0; symbols < (1u << 20); ++symbols) {
        if (b.Over()) return false;
        b.Refill();
        uint32_t e = Lookup(t.lit, kLitRoot, b.buf);
        uint32_t len = e & 0xFF;
        if (len == 0) return false;
        b.Drop(len);
        uint32_t sym = e >> 16;
        if (sym < 256) continue;
        if (sym == 256) {
            uint64_t end = b.Pos();
            return end + 3 <= uint64_t(inBytes) * 8 && PlausibleHeader(in, inBytes, end);
        }
        sym -= 257;
        if (sym >= 29) return false;
        b.Drop(kLenExtra[sym]);
        e = Lookup(t.dist, kDistRoot, b.buf);
        len = e & 0xFF;
        if (len == 0 || (e >> 16) >= 30) return false;
        b.Drop(len + kDistExtra[e >> 16]);
    }
    return false;
}

}  // namespace

// Kept whole: one block loop around Body(); its many exits share the single status path below.
ChunkStatus DecodeChunk(const uint8_t* in, size_t inBytes, uint64_t startBit, uint64_t stopBit,
                        uint32_t outCap, uint32_t hardCap, uint32_t windowLength, uint8_t* bytes,
                        uint16_t* marked, ChunkOutput* result, bool untilClean) {
    *result = ChunkOutput{};
    if (windowLength > kWindow) windowLength = kWindow;
    const uint64_t inBits = uint64_t(inBytes) * 8;
    if (startBit > inBits) return ChunkStatus::NeedsInput;
    static thread_local Tables dynamic;
    static_assert(kChunkSlack >= kSlack);
    Output o;
    o.capacity = hardCap + kSlack;
    o.marked = marked;
    Bits b(in, inBytes);
    b.Seek(startBit);
    ChunkStatus status = ChunkStatus::Ok;
    uint32_t blocks = 0;
    for (;;) {
        uint64_t pos = b.Pos();
        if (pos > inBits || b.Over()) {
            status = ChunkStatus::NeedsInput;
            break;
        }
        if (blocks > 0 && (pos >= stopBit || o.n >= outCap || (untilClean && !o.wide))) {
            result->endBit = pos;
            break;
        }
        b.Refill();
        if (b.Peek(1)) {  // the final block is the one-thread path's, with the trailer
            result->endBit = pos;
            result->final = true;
            break;
        }
        b.Drop(1);
        uint32_t type = b.Take(2);
        const Tables* t = &dynamic;
        if (type == 0) {
            uint64_t at = (b.Pos() + 7) / 8;
            if (at + 4 > inBytes) {
                status = ChunkStatus::NeedsInput;
                break;
            }
            uint32_t len = in[at] | uint32_t(in[at + 1]) << 8;
            uint32_t nlen = in[at + 2] | uint32_t(in[at + 3]) << 8;
            if ((len ^ 0xFFFF) != nlen) {
                status = ChunkStatus::Corrupt;
                break;
            }
            if (at + 4 + len > inBytes) {
                status = ChunkStatus::NeedsInput;
                break;
            }
            if (o.n + len + kSlack > o.capacity) {
                status = ChunkStatus::TooLong;
                break;
            }
            const uint8_t* src = in + at + 4;
            if (o.wide) {
                for (uint32_t k = 0; k < len; ++k) o.marked[o.n + k] = src[k];
            } else {
                std::memcpy(o.bytes + o.n, src, len);
            }
            o.n += len;
            b.Seek((at + 4 + len) * 8);
            if (o.wide && o.n - o.markEnd >= kWindow) ToBytes(o, bytes);
            ++blocks;
            continue;
        }
        if (type == 3) {
            status = ChunkStatus::Corrupt;
            break;
        }
        if (type == 1) {
            t = &FixedTables();
        } else if (!ReadDynamicHeader(b, &dynamic)) {
            status = ChunkStatus::Corrupt;
            break;
        }
        for (;;) {
            BodyResult r = o.wide ? Body(b, *t, o.marked, o, windowLength)
                                  : Body(b, *t, o.bytes, o, windowLength);
            if (r == BodyEnd) break;
            if (r == BodyGrow) {
                status = ChunkStatus::TooLong;
                break;
            }
            if (r == BodySwitch) {
                ToBytes(o, bytes);
                continue;
            }
            status = r == BodyCorrupt ? ChunkStatus::Corrupt : ChunkStatus::NeedsInput;
            break;
        }
        if (status != ChunkStatus::Ok) break;
        ++blocks;
    }
    if (status != ChunkStatus::Ok) {
        *result = ChunkOutput{};
        return status;
    }
    if (o.wide) {
        o.markEnd = o.n;  // all of it stays 16-bit until resolved
        ToBytes(o, bytes);
    }
    result->bytes = bytes;
    result->length = o.n;
    result->marked = marked;
    result->markedLength = o.markEnd;
    return ChunkStatus::Ok;
}

void MarkerTable(const uint8_t* window, uint32_t windowLength, uint8_t* table) {
    if (windowLength > kWindow) {
        window += windowLength - kWindow;
        windowLength = kWindow;
    }
    // Every value's byte (literals, then the window behind the markers), so resolving is a
    // lookup without branches; a marker before the window is caught by MarkersFit.
    const uint32_t skip = kWindow - windowLength;
    for (uint32_t v = 0; v < 256; ++v) table[v] = uint8_t(v);
    std::memset(table + kMarkerBase, 0, skip);
    std::memcpy(table + kMarkerBase + skip, window, windowLength);
}

uint32_t ResolveRange(const uint16_t* marked, uint8_t* bytes, uint32_t from, uint32_t to,
                      const uint8_t* table) {
    uint32_t lowest = 0xFFFF;
    for (uint32_t i = from; i < to; ++i) {
        uint32_t v = marked[i];
        lowest = v >= kMarkerBase && v < lowest ? v : lowest;
        bytes[i] = table[v];
    }
    return lowest;
}

bool MarkersFit(uint32_t lowest, uint32_t windowLength) {
    if (windowLength > kWindow) windowLength = kWindow;
    return lowest == 0xFFFF || lowest - kMarkerBase >= kWindow - windowLength;
}

bool ResolveChunk(ChunkOutput* out, const uint8_t* window, uint32_t windowLength) {
    static thread_local uint8_t table[kMarkerTableBytes];
    MarkerTable(window, windowLength, table);
    uint32_t lowest = ResolveRange(out->marked, out->bytes, 0, out->markedLength, table);
    out->markedLength = 0;
    return MarkersFit(lowest, windowLength);
}

uint64_t FindDynamicBlock(const uint8_t* in, size_t inBytes, uint64_t fromBit, uint64_t toBit) {
    for (uint64_t bit = fromBit; bit < toBit; ++bit) {
        uint64_t byte = bit >> 3;
        if (byte + 16 > inBytes) break;
        uint64_t v;
        std::memcpy(&v, in + byte, 8);
        v >>= bit & 7;
        if ((v & 7) != 4) continue;  // not final, dynamic
        if (((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29) continue;
        uint32_t ncode = uint32_t((v >> 13) & 15) + 4;
        uint64_t w;
        std::memcpy(&w, in + ((bit + 17) >> 3), 8);
        w >>= (bit + 17) & 7;
        int left = 128;  // the code-length code must be complete
        for (uint32_t i = 0; i < ncode; ++i) {
            uint32_t l = uint32_t(w >> (3 * i)) & 7;
            if (l) left -= 128 >> l;
        }
        if (left != 0) continue;
        if (TrialBlock(in, inBytes, bit)) return bit;
    }
    return UINT64_MAX;
}

}  // namespace platform::inflate
