// Kind 0x13 decompressing streams: random access into the inflated bytes of a zlib datastream
// read through any HostStream-shaped base. The inflaters themselves: inflate_engine.cpp.
//
// Design. The module fetches every row by absolute offset: an Adam7 image jumps between seven
// regions of the data on every image row, and a host restoring a SaveBlock jumps back
// anywhere. So the stream keeps
//   - up to kMaxCursors live inflate cursors, each an engine with its own input block (read
//     from the base, growing while cursors take turns) and output block (inflated up to
//     kOutBlockBytes at a time, so the engine stays on its fast path). Both blocks start at
//     16 KiB and double while the data goes on, so a tiny stream costs little; nothing is
//     allocated before the first read, and ISA-L states are reused across a thread's streams.
//     A read is served from the cursor whose block holds it, else by the cursor standing just
//     before it, else by a free (or the least recently used) cursor started from the nearest
//     of: a copy of a cursor behind the target, an access point, the start of the data;
//   - read sequences: a read starting where an earlier one ended continues it (one Adam7 pass
//     after the other). A cursor whose block another recent sequence still reads is not moved
//     on: a copy of it goes on instead, so passes sharing a block do not inflate it again;
//   - up to maxPoints access points (StreamConfig; 40 unless a host asks for more), each the
//     32 KiB window and the bit position of a deflate block boundary (about 32 KiB): a cursor
//     passing the next mark (every `spacing` bytes of output) looks for the next boundary
//     (zlib: Z_BLOCK; ISA-L: see EngineRunToBoundary) and restarts from one with a preset
//     window and the first bits primed. When the points reach the cap (16 while the spacing
//     is the first one, 4 MiB by default, maxPoints after), every other one is dropped and
//     the spacing doubles, so they cover any length;
//   - a cache of inflated blocks for readers behind: a cursor that starts as a copy of one
//     another sequence is reading, and runs ahead to a far target (the next Adam7 pass), keeps
//     the blocks it passes instead of dropping them, within Limits.maxInflateCacheBytes. The
//     reader behind then finds its bytes there rather than inflating them a second time, and
//     a block is released once every byte of it has been read. Reads in order never fill it.
// Seeks only set the position; Locate() is the one place that finds the bytes.
//
// Memory bound (ISA-L; zlib's engine is about 40 KiB, less):
//   cursors        <= 8  x (engine 86 KiB + out 128 KiB)     ~= 1.7 MiB
//   input blocks   <= max(8 x 128 KiB, kInputBudgetBytes)    =  4 MiB
//   access points  <= maxPoints x (32 KiB + 32 bytes): 40 ~= 1.25 MiB by default
//   boundary search: one saved ISA-L state per stream        ~= 86 KiB
//   cache          <= Limits.maxInflateCacheBytes (default 64 MiB; an Adam7 image needs
//                     about half its inflated size at most, at its first rows)
// A non-interlaced image reads in order with one cursor: under 1.7 MiB whatever its height.
// With the spacing at 4 MiB up to 16 points and doubling from 8 MiB with up to 40, a jump back
// re-inflates about 4 MiB at most in the first 64 MiB, max(8 MiB, total / 20) beyond, plus
// the length of one deflate block.
//
// The zlib header is checked by the stream (mode 1: CMF and FLG; mode 7: FLG only, with some
// CMF of method 8 satisfying the check); a preset dictionary (FDICT) is refused. The data
// ends at the end of the final deflate block. Reads at the end return 0 with a short count.
//
// Checksum (mode 1). The Adler-32 trailer follows the final block; cursors start anywhere, so
// the stream keeps one running sum over the inflated bytes in order: every cursor starts at or
// before the furthest byte inflated so far (at the start, an access point, or another cursor's
// end), so the bytes past that point always come out of one run in order, and the sum takes
// each of them once as it first comes out. When the cursor holding the furthest byte reaches
// the end, the trailer is read and compared; a mismatch or a missing trailer is a warning (the
// bytes were delivered: the caller decides what a damaged image is worth). Text (mode 7) is
// not checked.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "streams/checksum.h"
#include "streams/inflate_engine.h"
#include "streams/stream_ops.h"
#include "streams/streams.h"

namespace platform {
namespace {

// Blocks start small, so a stream over a few hundred bytes costs little, and double while the
// data goes on. Input: moving an IdatStream costs one header read per chunk passed (from the
// first chunk when going back), so a cursor whose refill finds the base moved by another
// cursor keeps doubling its block, up to kMaxInBlockBytes, while all input blocks together
// stay within kInputBudgetBytes: cursors taking turns then move the base rarely.
constexpr uint32_t kFirstOutBytes = 16 * 1024;
constexpr uint32_t kOutBlockBytes = 128 * 1024;
constexpr uint32_t kFirstInBytes = 16 * 1024;
constexpr uint32_t kInBlockBytes = 128 * 1024;
constexpr uint32_t kMaxInBlockBytes = 1024 * 1024;
constexpr uint64_t kInputBudgetBytes = 4 * 1024 * 1024;
constexpr int kMaxCursors = 8;
constexpr int kFirstLevelPoints = 16;
constexpr int kMaxAccessPoints = 40;
constexpr uint64_t kFirstSpacing = uint64_t(4) << 20;
// A search for a block boundary starts a sixteenth of the spacing early, since the boundary
// lies somewhat past the start; one that finds none within this much input gives up for a
// quarter spacing (ISA-L sees no header between blocks with equal tables).
constexpr uint64_t kSearchBudgetBytes = 256 * 1024;
// A target at most this far past a cursor's end is reached by that cursor itself; farther
// targets get a cursor of their own, so regions read in turn do not steal each other's.
constexpr uint64_t kNearGapBytes = kOutBlockBytes;
// Reads that start where an earlier one ended continue its sequence (a pass of an Adam7 image,
// one row after the other); a sequence unused for kSequenceReads reads is forgotten.
constexpr int kMaxSequences = 8;
constexpr uint64_t kSequenceReads = 64;
constexpr uint64_t kUnknown = UINT64_MAX;

struct Cursor {
    bool live = false;
    InflateEngine engine;
    uint8_t* out = nullptr;  // outCapacity
    uint32_t outCapacity = 0;
    uint8_t* in = nullptr;  // inCapacity
    uint32_t inCapacity = 0;
    uint64_t outStart = 0;  // out holds inflated bytes [outStart, outStart + outLength)
    uint32_t outLength = 0;
    uint64_t inStart = 0;  // in holds base bytes [inStart, inStart + inLength), inUsed consumed
    uint32_t inLength = 0;
    uint32_t inUsed = 0;
    bool refilled = false;    // input was read since the cursor (re)started
    bool inputEnded = false;  // the base delivered nothing more
    int32_t inputResult = 0;  // a non-zero base result, reported when the input runs out
    bool done = false;        // the final block is inflated
    int32_t error = 0;
    uint64_t lastUse = 0;
    uint64_t searched = 0;        // input run through while looking for a block boundary
    uint64_t noSearchBefore = 0;  // output position before which no search starts again

    uint64_t End() const { return outStart + outLength; }
    bool Holds(uint64_t t) const { return t >= outStart && t < End(); }
};

// A restart point at a deflate block boundary: the bit position of the next block's header
// and the window inflated before it, which follows the record in the same allocation.
struct AccessPoint {
    uint64_t outPos;  // inflated bytes before this point
    uint64_t bitPos;  // bits of deflate data (from dataStart) before the next block
    uint32_t windowLength;
    uint8_t partial;  // the byte at bitPos / 8, whose high bits start the block
};

uint8_t* WindowOf(AccessPoint* p) { return reinterpret_cast<uint8_t*>(p + 1); }
const uint8_t* WindowOf(const AccessPoint* p) { return reinterpret_cast<const uint8_t*>(p + 1); }

// Inflated bytes [start, start + length) kept for a reader behind; `delivered` counts the bytes
// reads took from it.
struct CachedBlock {
    uint64_t start;
    uint8_t* data;  // capacity bytes
    uint32_t length;
    uint32_t capacity;
    uint32_t delivered;
};

// Buffers of released cache blocks, kept for the next blocks a cursor hands over.
constexpr int kSpareBuffers = 4;

struct Sequence {
    uint64_t first = kUnknown;  // where its first read started
    uint64_t next = kUnknown;   // where its next read starts
    uint64_t lastRead = 0;
};

struct InflateStream {
    HostStream ops;
    HostStream* base = nullptr;
    uint32_t mode = 0;
    InflateBackend backend = InflateBackend::Zlib;
    uint64_t limit = 0;  // 0: none
    bool warned = false;
    uint64_t pos = 0;
    uint64_t dataStart = 0;        // base offset of the first deflate byte
    int32_t headerStatus = 1;      // 1 unchecked, 0 good, else the error
    uint64_t knownEnd = kUnknown;  // total inflated length once a cursor reached the end
    uint64_t failPos = kUnknown;   // corrupt or truncated data from here on
    int32_t failCode = 0;
    uint64_t spacing = kFirstSpacing;
    int pointCap = kFirstLevelPoints;
    int maxPoints = kMaxAccessPoints;
    uint64_t clock = 0;
    uint64_t inflatedBytes = 0;
    uint64_t reads = 0;
    int sequence = -1;         // of the read under way
    Cursor* recent = nullptr;  // the cursor that served the last read
    int pointCount = 0;
    CachedBlock* cache = nullptr;  // cacheCount of cacheRoom, sorted by start, disjoint
    int cacheCount = 0;
    int cacheRoom = 0;
    uint64_t cacheBytes = 0;   // capacities of the cached blocks and the spares
    uint64_t cacheBudget = 0;  // 0: no cache
    int served = -1;           // the cache block the last Locate answered from, or -1
    uint8_t* spares[kSpareBuffers] = {};
    int spareCount = 0;
    EngineScratch scratch;
    Cursor cursors[kMaxCursors];
    AccessPoint** points = nullptr;  // maxPoints entries, sorted by outPos
    Sequence sequences[kMaxSequences];
    bool checking = false;  // mode 1, until a gap in the sum (never expected) turns it off
    uint32_t adler = 1;     // of the inflated bytes [0, checkedEnd)
    uint64_t checkedEnd = 0;
    ChecksumState checksum = ChecksumState::Unchecked;
    std::string checksumWarning;
};

InflateStream* AsInflate(HostStream* s) { return reinterpret_cast<InflateStream*>(s); }

void FreeCursor(Cursor* c) {
    EngineFree(&c->engine);
    std::free(c->out);
    std::free(c->in);
    c->out = c->in = nullptr;
    c->outCapacity = c->inCapacity = 0;
    c->live = false;
}

// The first cache block that starts at or after `at`.
int CacheIndexFrom(const InflateStream* s, uint64_t at) {
    int lo = 0, hi = s->cacheCount;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (s->cache[mid].start < at)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The cache block holding the inflated byte at t, or -1.
int CachedAt(const InflateStream* s, uint64_t t) {
    int i = CacheIndexFrom(s, t + 1) - 1;  // the last block starting at or before t
    if (i < 0) return -1;
    const CachedBlock& b = s->cache[i];
    return t - b.start < b.length ? i : -1;
}

void DropCached(InflateStream* s, int i) {
    CachedBlock& b = s->cache[i];
    if (b.capacity == kOutBlockBytes && s->spareCount < kSpareBuffers) {
        s->spares[s->spareCount++] = b.data;  // still counted in cacheBytes
    } else {
        std::free(b.data);
        s->cacheBytes -= b.capacity;
    }
    std::memmove(s->cache + i, s->cache + i + 1,
                 sizeof(CachedBlock) * size_t(s->cacheCount - i - 1));
    --s->cacheCount;
}

// Moves c's block into the cache and gives c a fresh buffer of the same size; false (c as it
// was) when the budget or memory does not allow it, or the cache holds some of those bytes.
bool SpillBlock(InflateStream* s, Cursor* c) {
    if (c->outLength == 0 || s->cacheBudget == 0) return false;
    uint64_t start = c->outStart;
    int i = CacheIndexFrom(s, start);
    if (i > 0 && s->cache[i - 1].start + s->cache[i - 1].length > start) return false;
    if (i < s->cacheCount && s->cache[i].start < c->End()) return false;
    if (s->cacheCount == s->cacheRoom) {
        int room = s->cacheRoom ? s->cacheRoom * 2 : 64;
        void* grown = std::realloc(s->cache, sizeof(CachedBlock) * size_t(room));
        if (!grown) return false;
        s->cache = static_cast<CachedBlock*>(grown);
        s->cacheRoom = room;
    }
    uint8_t* fresh;
    if (c->outCapacity == kOutBlockBytes && s->spareCount > 0) {
        fresh = s->spares[--s->spareCount];  // leaves the spares, the block comes in: same sum
    } else {
        if (s->cacheBytes + c->outCapacity > s->cacheBudget) return false;
        fresh = static_cast<uint8_t*>(std::malloc(c->outCapacity));
        if (!fresh) return false;
        s->cacheBytes += c->outCapacity;
    }
    std::memmove(s->cache + i + 1, s->cache + i, sizeof(CachedBlock) * size_t(s->cacheCount - i));
    s->cache[i] = CachedBlock{start, c->out, c->outLength, c->outCapacity, 0};
    ++s->cacheCount;
    c->out = fresh;
    return true;
}

// Reads the zlib header bytes that precede the deflate data and checks them.
int32_t CheckHeader(InflateStream* s) {
    if (s->headerStatus != 1) return s->headerStatus;
    uint8_t header[2] = {0, 0};
    uint32_t need = s->mode == InflateModeZlib ? 2 : 1;
    int32_t r = BaseSeekTo(s->base, 0, BaseTellOrUnknown(s->base));
    if (r != 0) return r;
    uint32_t have = 0;
    while (have < need) {
        uint32_t n = 0;
        r = BaseRead(s->base, header + have, int32_t(need - have), &n);
        if (n > need - have) n = need - have;
        have += n;
        if (have < need && (n == 0 || r != 0)) {
            if (r != 0 && r != StreamEndOfData) return r;  // a base failure may pass
            s->headerStatus = StreamErrorTruncated;
            return s->headerStatus;
        }
    }
    bool good;
    if (s->mode == InflateModeZlib) {
        uint32_t cmf = header[0], flg = header[1];
        good =
            (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && !(flg & 0x20);
    } else {
        // CMF is the host's: accept FLG if some CMF of method 8 (any window size) fits it.
        uint32_t flg = header[0];
        good = false;
        for (uint32_t cinfo = 0; cinfo <= 7 && !good; ++cinfo)
            good = ((((cinfo << 4) | 8) << 8) | flg) % 31 == 0;
        good = good && !(flg & 0x20);
    }
    s->headerStatus = good ? 0 : StreamErrorData;
    if (!good) {
        s->failPos = 0;
        s->failCode = StreamErrorData;
    }
    return s->headerStatus;
}

void CompactInput(Cursor* c) {
    if (c->inUsed == 0) return;
    std::memmove(c->in, c->in + c->inUsed, c->inLength - c->inUsed);
    c->inStart += c->inUsed;
    c->inLength -= c->inUsed;
    c->inUsed = 0;
}

bool TakesInput(const Cursor* c) {
    return c->live && !c->done && c->error == 0 && !c->inputEnded && c->inputResult == 0 &&
           c->inLength < c->inCapacity;
}

void GrowInput(InflateStream* s, Cursor* c) {
    if (c->inCapacity >= kMaxInBlockBytes) return;
    uint64_t total = 0;
    for (const Cursor& other : s->cursors) total += other.inCapacity;
    if (total + c->inCapacity > kInputBudgetBytes) return;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(c->in, size_t(c->inCapacity) * 2));
    if (!grown) return;  // out of memory: the block stays as it is
    c->in = grown;
    c->inCapacity *= 2;
}

// Keeps c's unconsumed input and appends from the base; returns the bytes added.
uint32_t FillInput(InflateStream* s, Cursor* c) {
    CompactInput(c);
    uint64_t at = c->inStart + c->inLength;
    uint64_t basePos = BaseTellOrUnknown(s->base);
    // A block the data filled grows to kInBlockBytes; beyond that only when another cursor
    // moved the base since this one's last refill.
    if (c->refilled && (c->inCapacity < kInBlockBytes || at != basePos)) GrowInput(s, c);
    if (!TakesInput(c)) return 0;
    c->refilled = true;
    int32_t r = BaseSeekTo(s->base, at, basePos);
    if (r != 0) {
        c->inputResult = r;
        return 0;
    }
    uint32_t added = 0;
    while (c->inLength < c->inCapacity) {
        uint32_t room = c->inCapacity - c->inLength, n = 0;
        r = BaseRead(s->base, c->in + c->inLength, int32_t(room), &n);
        if (n > room) n = room;
        c->inLength += n;
        added += n;
        if (r == StreamEndOfData || (r == 0 && n == 0)) {
            c->inputEnded = true;
            break;
        }
        if (r != 0) {
            c->inputResult = r;
            break;
        }
    }
    return added;
}

// The access point at or before `at` nearest to it; null when there is none.
const AccessPoint* PointBefore(const InflateStream* s, uint64_t at) {
    const AccessPoint* best = nullptr;
    for (int i = 0; i < s->pointCount && s->points[i]->outPos <= at; ++i) best = s->points[i];
    return best;
}

// A cursor whose block starts at `at` looks for a block boundary when the last point before
// it is a spacing or more behind.
bool PointDue(const InflateStream* s, const Cursor* c, uint64_t at) {
    if (at < c->noSearchBefore) return false;
    const AccessPoint* prev = PointBefore(s, at);
    return at - (prev ? prev->outPos : 0) >= s->spacing - s->spacing / 16;
}

// Keeps every other point when they are all used: the spacing doubles, so they cover any
// length. The first level keeps fewer: re-inflating 4 MiB is quick next to a short whole.
void ThinPoints(InflateStream* s) {
    int kept = 0;
    for (int i = 0; i < s->pointCount; ++i) {
        if (i % 2 == 0) {
            std::free(s->points[i]);
            continue;
        }
        s->points[kept++] = s->points[i];
    }
    for (int i = kept; i < s->pointCount; ++i) s->points[i] = nullptr;
    s->pointCount = kept;
    s->spacing *= 2;
    s->pointCap = s->maxPoints;
}

// c stands at a block boundary bitPos bits into the deflate data, with at least a window's
// worth of output (or all of it) in its block.
void TakeAccessPoint(InflateStream* s, const Cursor* c, uint64_t bitPos) {
    uint64_t at = c->End();
    uint64_t partialAt = s->dataStart + bitPos / 8;
    if (bitPos % 8 != 0 && (partialAt < c->inStart || partialAt >= c->inStart + c->inUsed))
        return;  // the byte holding the header's first bits is no longer in the block
    if (s->pointCount == s->pointCap) ThinPoints(s);
    const AccessPoint* prev = PointBefore(s, at);
    if (at - (prev ? prev->outPos : 0) < s->spacing - s->spacing / 16) return;
    uint32_t window = at < kWindowBytes ? uint32_t(at) : kWindowBytes;
    if (window > c->outLength) return;
    AccessPoint* p = static_cast<AccessPoint*>(std::malloc(sizeof(AccessPoint) + window));
    if (!p) return;  // out of memory: one access point fewer, nothing else changes
    p->outPos = at;
    p->bitPos = bitPos;
    p->windowLength = window;
    p->partial = bitPos % 8 != 0 ? c->in[partialAt - c->inStart] : 0;
    std::memcpy(WindowOf(p), c->out + c->outLength - window, window);
    int i = s->pointCount;  // sorted by outPos
    while (i > 0 && s->points[i - 1]->outPos > at) {
        s->points[i] = s->points[i - 1];
        --i;
    }
    s->points[i] = p;
    ++s->pointCount;
}

void NoteFailure(InflateStream* s, uint64_t at, int32_t code) {
    if (code != StreamErrorData && code != StreamErrorTruncated) return;  // base failures may pass
    if (at < s->failPos) {
        s->failPos = at;
        s->failCode = code;
    }
}

// Output [at, at + length) just came out of a cursor: the part past checkedEnd joins the sum.
void TakeIntoChecksum(InflateStream* s, uint64_t at, const uint8_t* data, uint32_t length) {
    if (!s->checking || at + length <= s->checkedEnd) return;
    if (at > s->checkedEnd) {  // bytes inflated out of order: the sum can no longer be whole
        s->checking = false;
        return;
    }
    uint32_t skip = uint32_t(s->checkedEnd - at);
    s->adler = Adler32(s->adler, data + skip, length - skip);
    s->checkedEnd = at + length;
}

// c has inflated the final block and holds the furthest byte: compares the four bytes after
// it (big-endian) with the sum. A base that fails (rather than ends) leaves it unchecked.
void CheckTrailer(InflateStream* s, Cursor* c) {
    if (!s->checking || s->checksum != ChecksumState::Unchecked || c->End() != s->checkedEnd)
        return;
    uint8_t trailer[4];
    uint32_t have = EngineBytesPastEnd(&c->engine, trailer, 4);
    uint32_t buffered = c->inLength - c->inUsed;
    if (buffered > 4 - have) buffered = 4 - have;
    std::memcpy(trailer + have, c->in + c->inUsed, buffered);
    have += buffered;
    if (have < 4 && !c->inputEnded) {
        if (c->inputResult != 0) return;
        uint64_t at = c->inStart + c->inLength;
        if (BaseSeekTo(s->base, at, BaseTellOrUnknown(s->base)) != 0) return;
        while (have < 4) {
            uint32_t n = 0;
            int32_t r = BaseRead(s->base, trailer + have, int32_t(4 - have), &n);
            if (n > 4 - have) n = 4 - have;
            have += n;
            if (have == 4 || r == StreamEndOfData || (r == 0 && n == 0)) break;
            if (r != 0) return;
        }
    }
    if (have < 4) {
        s->checksum = ChecksumState::Missing;
        s->checksumWarning = "image data ends without its zlib checksum (Adler-32)";
        Warn(s->checksumWarning);
        return;
    }
    uint32_t stored = uint32_t(trailer[0]) << 24 | uint32_t(trailer[1]) << 16 |
                      uint32_t(trailer[2]) << 8 | trailer[3];
    if (stored == s->adler) {
        s->checksum = ChecksumState::Matched;
        return;
    }
    s->checksum = ChecksumState::Mismatched;
    char text[112];
    std::snprintf(
        text, sizeof text,
        "image data fails its zlib checksum (stored Adler-32 %08X, the inflated data's %08X)",
        stored, s->adler);
    s->checksumWarning = text;
    Warn(text);
}

// A reader that took exactly the inflated bytes may stop before the engine met the end of the
// final block (an output block ended just there). At close the cursor holding the furthest
// byte goes on to that end, if no more output comes first, so the trailer is still compared;
// data going on past what was read stays unchecked (it is not inflated for the sum alone).
void FinishChecksum(InflateStream* s) {
    if (!s->checking || s->checksum != ChecksumState::Unchecked || s->failPos != kUnknown) return;
    Cursor* c = nullptr;
    for (Cursor& k : s->cursors)
        if (k.live && k.error == 0 && !k.done && k.End() == s->checkedEnd) c = &k;
    if (!c) return;
    uint8_t more[64];
    for (int round = 0; round < 64; ++round) {
        uint32_t used = 0, made = 0;
        int32_t r = EngineRun(&c->engine, c->in + c->inUsed, c->inLength - c->inUsed, &used, more,
                              sizeof more, &made);
        c->inUsed += used;
        if (made > 0) return;
        if (r < 0) {
            NoteFailure(s, c->End(), r);
            return;
        }
        if (r == EngineEnd) {
            c->done = true;
            s->knownEnd = c->End();
            CheckTrailer(s, c);
            return;
        }
        if (used == 0 && FillInput(s, c) == 0) {
            if (c->inputEnded) NoteFailure(s, c->End(), StreamErrorTruncated);
            return;
        }
    }
}

// The mode 1 summary for the observer: where the data ends or fails, as far as it was read.
void SummarizeImageData(InflateStream* s) {
    if (s->mode != InflateModeZlib) return;
    ImageDataSummary summary;
    if (s->knownEnd != kUnknown) {
        summary.end = ImageDataSummary::End::Clean;
        summary.inflatedBytes = s->knownEnd;
    } else if (s->failPos != kUnknown) {
        summary.end = s->failCode == StreamErrorData ? ImageDataSummary::End::Corrupt
                                                     : ImageDataSummary::End::Truncated;
        summary.inflatedBytes = s->failPos;
    } else {
        summary.inflatedBytes = s->checkedEnd;
    }
    summary.checksum = s->checksum;
    summary.checksumWarning = s->checksumWarning;
    NotifyImageData(summary);
}

// Inflates the cursor's next output block (replacing the last one), ending at `limit` when
// that comes first. When an access point is due, the block's first window is inflated plainly
// and the rest by runs that stop at a block boundary, where the point is taken.
void Step(InflateStream* s, Cursor* c, uint64_t limit) {
    c->outStart += c->outLength;
    if (c->outLength == c->outCapacity && c->outCapacity < kOutBlockBytes) {
        uint8_t* grown = static_cast<uint8_t*>(std::malloc(size_t(c->outCapacity) * 2));
        if (grown) {  // the old block's bytes are done with
            std::free(c->out);
            c->out = grown;
            c->outCapacity *= 2;
        }
    }
    c->outLength = 0;
    uint32_t capacity = c->outCapacity;
    if (limit > c->outStart && limit - c->outStart < capacity)
        capacity = uint32_t(limit - c->outStart);
    bool search = capacity > kWindowBytes && PointDue(s, c, c->outStart);
    // The engine runs first even with no input left: it may still owe output (a long match,
    // bits already taken); only a run that makes nothing asks the base for more.
    bool wantInput = false;
    while (c->outLength < capacity && !c->done && c->error == 0) {
        if (wantInput) {
            bool full = c->inUsed == 0 && c->inLength == c->inCapacity;
            if (FillInput(s, c) == 0) {
                c->error = full             ? StreamErrorData
                           : c->inputResult ? c->inputResult
                                            : StreamErrorTruncated;
                break;
            }
            wantInput = false;
        }
        uint32_t used = 0, made = 0, room = capacity - c->outLength, pending = 0;
        bool boundary = false;
        int32_t r;
        const uint8_t* in = c->in + c->inUsed;
        uint32_t inLength = c->inLength - c->inUsed;
        if (search && c->outLength >= kWindowBytes) {
            r = EngineRunToBoundary(&c->engine, &s->scratch, in, inLength, &used,
                                    c->out + c->outLength, room, &made, &boundary, &pending);
        } else {
            if (search && room > kWindowBytes - c->outLength) room = kWindowBytes - c->outLength;
            r = EngineRun(&c->engine, in, inLength, &used, c->out + c->outLength, room, &made);
        }
        c->inUsed += used;
        c->outLength += made;
        s->inflatedBytes += made;
        if (made > 0) TakeIntoChecksum(s, c->End() - made, c->out + c->outLength - made, made);
        if (search) c->searched += used;
        if (r == EngineEnd) {
            c->done = true;
            s->knownEnd = c->End();
            CheckTrailer(s, c);
        } else if (r < 0) {
            c->error = r;
        } else {
            if (boundary) {
                uint64_t bit = (c->inStart + c->inUsed - s->dataStart) * 8;
                if (bit >= pending) TakeAccessPoint(s, c, bit - pending);
            }
            if (search && (boundary || c->searched > kSearchBudgetBytes)) {
                if (!boundary) c->noSearchBefore = c->End() + s->spacing / 4;
                search = false;
                c->searched = 0;
            }
            wantInput = made == 0 && used == 0;
        }
    }
    if (c->error != 0) NoteFailure(s, c->End(), c->error);
}

bool PrepareCursor(Cursor* c) {
    if (!c->out) {
        c->out = static_cast<uint8_t*>(std::malloc(kFirstOutBytes));
        c->outCapacity = c->out ? kFirstOutBytes : 0;
    }
    if (!c->in) {
        c->in = static_cast<uint8_t*>(std::malloc(kFirstInBytes));
        c->inCapacity = c->in ? kFirstInBytes : 0;
    }
    return c->out && c->in;
}

void ResetCursorPosition(Cursor* c, uint64_t outPos, uint64_t inPos) {
    c->outStart = outPos;
    c->outLength = 0;
    c->inStart = inPos;
    c->inLength = c->inUsed = 0;
    c->refilled = false;
    c->inputEnded = false;
    c->inputResult = 0;
    c->done = false;
    c->error = 0;
    c->searched = 0;
    c->noSearchBefore = 0;
}

// c goes on from where `from` stands: a copy of its engine and of its unread input.
int32_t CloneCursor(Cursor* c, const Cursor* from) {
    if (!PrepareCursor(c)) return StreamErrorNoMemory;
    c->live = true;
    ResetCursorPosition(c, from->End(), from->inStart + from->inUsed);
    c->noSearchBefore = from->noSearchBefore;
    if (!EngineCopy(&c->engine, &from->engine)) return StreamErrorNoMemory;
    uint32_t rest = from->inLength - from->inUsed;  // spares a base seek
    while (rest > c->inCapacity && c->inCapacity < kInBlockBytes) {
        uint8_t* grown = static_cast<uint8_t*>(std::realloc(c->in, size_t(c->inCapacity) * 2));
        if (!grown) break;
        c->in = grown;
        c->inCapacity *= 2;
    }
    if (rest > c->inCapacity) rest = c->inCapacity;  // the rest is read again
    std::memcpy(c->in, from->in + from->inUsed, rest);
    c->inLength = rest;
    if (rest == from->inLength - from->inUsed) {
        c->inputEnded = from->inputEnded;
        c->inputResult = from->inputResult;
    }
    return 0;
}

bool BlockServesOthers(const InflateStream* s, const Cursor* c);

// Starts cursor c from the best point at or before target: a copy of another cursor, an
// access point, or the start of the data; c itself goes on when it stands nearest. *feeds:
// c is a copy of a cursor whose block another sequence is reading, which will read on into
// the bytes c now passes.
int32_t StartCursor(InflateStream* s, Cursor* c, uint64_t target, bool* feeds) {
    *feeds = false;
    const Cursor* fromCursor = nullptr;
    uint64_t best = 0;
    for (Cursor& other : s->cursors)
        if (other.live && other.error == 0 && !other.done && other.End() <= target &&
            other.End() > best)
            fromCursor = &other, best = other.End();
    const AccessPoint* point = PointBefore(s, target);
    if (point && point->outPos > best) fromCursor = nullptr;
    if (fromCursor == c) return 0;
    if (fromCursor) {
        *feeds = BlockServesOthers(s, fromCursor);
        return CloneCursor(c, fromCursor);
    }
    if (!PrepareCursor(c)) return StreamErrorNoMemory;
    c->live = true;
    if (point) {
        uint32_t used = uint32_t(point->bitPos % 8);
        ResetCursorPosition(c, point->outPos, s->dataStart + (point->bitPos + 7) / 8);
        if (!EngineStartAt(&c->engine, s->backend, WindowOf(point), point->windowLength,
                           used ? 8 - used : 0, uint32_t(point->partial) >> used))
            return StreamErrorNoMemory;
        return 0;
    }
    int32_t r = CheckHeader(s);
    if (r != 0) return r;
    ResetCursorPosition(c, 0, s->dataStart);
    if (!EngineStart(&c->engine, s->backend)) return StreamErrorNoMemory;
    return 0;
}

bool OtherRecentSequence(const InflateStream* s, int i) {
    const Sequence& q = s->sequences[i];
    return i != s->sequence && q.next != kUnknown && s->reads - q.lastRead <= kSequenceReads;
}

// True when another sequence read lately will read next inside c's block: moving c on would
// make that sequence inflate the block again.
bool BlockServesOthers(const InflateStream* s, const Cursor* c) {
    for (int i = 0; i < kMaxSequences; ++i)
        if (OtherRecentSequence(s, i) && c->Holds(s->sequences[i].next)) return true;
    return false;
}

// Where the next sequence after target began: the bytes from there on were read already (by
// the next Adam7 pass), so a block reaching target stops there.
uint64_t StepLimit(const InflateStream* s, uint64_t target) {
    uint64_t limit = kUnknown;
    for (int i = 0; i < kMaxSequences; ++i) {
        uint64_t first = s->sequences[i].first;
        if (OtherRecentSequence(s, i) && first > target && first < limit) limit = first;
    }
    return limit;
}

// A slot for a cursor of its own: a free one, else the least recently used whose block no
// other sequence needs, else the least recently used.
Cursor* FreeSlot(InflateStream* s, const Cursor* keep) {
    Cursor* pick = nullptr;
    bool pickServes = true;
    for (Cursor& c : s->cursors) {
        if (&c == keep) continue;
        if (!c.live) return &c;
        bool serves = BlockServesOthers(s, &c);
        if (!pick || (pickServes && !serves) ||
            (pickServes == serves && c.lastUse < pick->lastUse)) {
            pick = &c;
            pickServes = serves;
        }
    }
    return pick;
}

// The one seek path: makes some cursor hold the inflated byte at target. Returns the bytes
// available there (*data points at them), 0 at the end of the data, or an error.
int32_t Locate(InflateStream* s, uint64_t target, const uint8_t** data) {
    s->served = -1;
    if (target >= s->knownEnd) return 0;
    if (target >= s->failPos) return s->failCode;
    Cursor* use = s->recent && s->recent->live && s->recent->Holds(target) ? s->recent : nullptr;
    for (Cursor& c : s->cursors)
        if (!use && c.live && c.Holds(target)) use = &c;
    if (!use && s->cacheCount > 0) {
        int i = CachedAt(s, target);
        if (i >= 0) {
            const CachedBlock& b = s->cache[i];
            s->served = i;
            *data = b.data + (target - b.start);
            return int32_t(b.start + b.length - target);
        }
    }
    bool feeds = false;  // the blocks passed on the way go to the cache
    if (!use) {          // a cursor just behind the target goes on
        Cursor* behind = nullptr;
        for (Cursor& c : s->cursors)
            if (c.live && c.error == 0 && c.End() <= target && target - c.End() <= kNearGapBytes &&
                (!behind || c.End() > behind->End()))
                behind = &c;
        if (behind && !behind->done && BlockServesOthers(s, behind)) {
            use = FreeSlot(s, behind);  // a copy goes on; the block stays for the others
            int32_t r = CloneCursor(use, behind);
            if (r != 0) {
                use->live = false;
                return r;
            }
            feeds = true;
        } else {
            use = behind;
        }
    }
    if (!use) {
        use = FreeSlot(s, nullptr);
        int32_t r = StartCursor(s, use, target, &feeds);
        if (r != 0) {
            use->live = false;
            return r;
        }
    }
    use->lastUse = ++s->clock;
    uint64_t limit = use->Holds(target) ? kUnknown : StepLimit(s, target);
    bool passed = false;  // use's block was inflated on the way, not read
    while (!use->Holds(target)) {
        if (use->error != 0) return use->error;
        if (use->done) return 0;
        if (feeds && passed) feeds = SpillBlock(s, use);
        passed = true;
        // While the blocks go to the cache, the last one ends at target: its bytes too are the
        // reader's behind, and the cursor's own blocks start at what its sequence reads.
        Step(s, use, feeds && target < limit ? target : limit);
        if (target >= s->failPos && !use->Holds(target)) return s->failCode;
    }
    s->recent = use;
    *data = use->out + (target - use->outStart);
    return int32_t(use->End() - target);
}

std::string SizeText(uint64_t bytes) {
    if (bytes % (uint64_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

void WarnLimitOnce(InflateStream* s) {
    if (s->warned) return;
    s->warned = true;
    if (s->mode == InflateModeZlibSecond)
        Warn("decompressed text truncated at " + SizeText(s->limit) + " (--max-text)");
    else
        Warn("image data larger than " + SizeText(s->limit) +
             " (--max-inflated): the rest is not read");
}

// The read starting at s->pos continues the sequence that ended there, or starts one in the
// place of the least recently read.
void BeginSequence(InflateStream* s) {
    ++s->reads;
    int pick = 0;
    for (int i = 0; i < kMaxSequences; ++i) {
        if (s->sequences[i].next == s->pos) {
            pick = i;
            break;
        }
        if (s->sequences[i].lastRead < s->sequences[pick].lastRead) pick = i;
    }
    if (s->sequences[pick].next != s->pos) s->sequences[pick].first = s->pos;
    s->sequence = pick;
    s->sequences[pick].lastRead = s->reads;
}

int32_t ReadAt(InflateStream* s, void* buffer, uint32_t want, uint32_t* got) {
    uint8_t* dst = static_cast<uint8_t*>(buffer);
    while (want > 0) {
        const uint8_t* data = nullptr;
        if (s->limit != 0 && s->pos >= s->limit) {
            // Past the cap: text ends there quietly; image data fails.
            int32_t beyond = Locate(s, s->limit, &data);
            if (beyond > 0) {
                WarnLimitOnce(s);
                return s->mode == InflateModeZlibSecond ? 0 : StreamErrorLimit;
            }
            return s->mode == InflateModeZlibSecond ? 0 : beyond;
        }
        int32_t avail = Locate(s, s->pos, &data);
        if (avail <= 0) return avail;
        uint64_t n = uint64_t(avail) < want ? uint64_t(avail) : want;
        if (s->limit != 0 && n > s->limit - s->pos) n = s->limit - s->pos;
        std::memcpy(dst, data, n);
        if (s->served >= 0) {
            CachedBlock& b = s->cache[s->served];
            b.delivered += uint32_t(n);
            if (b.delivered >= b.length) DropCached(s, s->served);  // read through: not needed
            s->served = -1;
        }
        dst += n;
        want -= uint32_t(n);
        *got += uint32_t(n);
        s->pos += n;
    }
    return 0;
}

int32_t InflateRead(HostStream* stream, void* buffer, int32_t count, uint32_t* got) {
    InflateStream* s = AsInflate(stream);
    uint32_t gotLocal = 0;
    if (!got) got = &gotLocal;
    *got = 0;
    if (count <= 0) return 0;
    BeginSequence(s);
    int32_t r = ReadAt(s, buffer, uint32_t(count), got);
    s->sequences[s->sequence].next = s->pos;
    s->sequence = -1;
    return r;
}

int32_t SeekTo(InflateStream* s, uint32_t mode, int64_t offset) {
    int64_t target;
    if (mode == StreamSeekSet)
        target = offset;
    else if (mode == StreamSeekCur)
        target = int64_t(s->pos) + offset;  // pos < 2^62 in practice: capped inflation
    else
        return StreamErrorBadRequest;
    if (target < 0) return StreamErrorBadRequest;
    s->pos = uint64_t(target);  // the work happens at the next read
    return 0;
}

int32_t InflateSeek(HostStream* stream, uint32_t mode, int32_t offset) {
    return SeekTo(AsInflate(stream), mode, offset);
}

int32_t InflateSeek64(HostStream* stream, uint32_t mode, int32_t low, int32_t high) {
    return SeekTo(AsInflate(stream), mode,
                  int64_t((uint64_t(uint32_t(high)) << 32) | uint32_t(low)));
}

int32_t InflateTell(HostStream* stream, uint32_t* pos) {
    InflateStream* s = AsInflate(stream);
    if (!pos || s->pos > UINT32_MAX) return StreamErrorBadRequest;
    *pos = uint32_t(s->pos);
    return 0;
}

int32_t InflateTell64(HostStream* stream, uint64_t* pos) {
    if (!pos) return StreamErrorBadRequest;
    *pos = AsInflate(stream)->pos;
    return 0;
}

int32_t InflateClose(HostStream* stream) {
    InflateStream* s = AsInflate(stream);
    FinishChecksum(s);
    SummarizeImageData(s);
    for (Cursor& c : s->cursors) FreeCursor(&c);
    for (int i = 0; i < s->pointCount; ++i) std::free(s->points[i]);
    std::free(s->points);
    for (int i = 0; i < s->cacheCount; ++i) std::free(s->cache[i].data);
    std::free(s->cache);
    for (int i = 0; i < s->spareCount; ++i) std::free(s->spares[i]);
    ScratchFree(&s->scratch);
    delete s;
    return 0;
}

}  // namespace

bool GetInflateStreamStats(HostStream* stream, InflateStreamStats* stats) {
    if (!stream || !stats || stream->slot[StreamSlotClose] != AsSlot(InflateClose)) return false;
    const InflateStream* s = AsInflate(stream);
    *stats = InflateStreamStats{};
    stats->memoryBytes = sizeof(InflateStream) + ScratchBytes(&s->scratch) + s->cacheBytes +
                         sizeof(CachedBlock) * size_t(s->cacheRoom);
    stats->cachedBytes = s->cacheBytes;
    uint64_t furthest = 0;
    for (const Cursor& c : s->cursors) {
        if (c.live) ++stats->cursors;
        if (c.live && c.End() > furthest) furthest = c.End();
        stats->memoryBytes += EngineBytes(&c.engine) + c.outCapacity + c.inCapacity;
    }
    // The widest stretch a jump may have to re-inflate: between the start, the points and
    // the furthest byte inflated; never below the spacing asked for.
    uint64_t last = 0, widest = s->spacing;
    for (int i = 0; i < s->pointCount; ++i) {
        const AccessPoint* p = s->points[i];
        stats->memoryBytes += sizeof(AccessPoint) + p->windowLength;
        if (p->outPos - last > widest) widest = p->outPos - last;
        last = p->outPos;
    }
    if (furthest > last && furthest - last > widest) widest = furthest - last;
    stats->accessPoints = uint32_t(s->pointCount);
    stats->inflatedBytes = s->inflatedBytes;
    stats->accessSpacing = widest;
    stats->checksum = s->checksum;
    return true;
}

int32_t OpenInflateStream(HostStream** handle, const InflateDescriptor* d) {
    if (d->mode != InflateModeZlib && d->mode != InflateModeZlibSecond)
        return StreamErrorBadRequest;
    const StreamConfig& config = GetStreamConfig();
    InflateStream* s = new (std::nothrow) InflateStream;
    if (!s) return StreamErrorNoMemory;
    FillCommonSlots(&s->ops);
    s->ops.slot[StreamSlotClose] = AsSlot(InflateClose);
    s->ops.slot[StreamSlotRead] = AsSlot(InflateRead);
    s->ops.slot[StreamSlotSeek] = AsSlot(InflateSeek);
    s->ops.slot[StreamSlotTell] = AsSlot(InflateTell);
    s->ops.slot[StreamSlotSeek64] = AsSlot(InflateSeek64);
    s->ops.slot[StreamSlotTell64] = AsSlot(InflateTell64);
    s->base = d->base;
    s->mode = d->mode;
    s->backend = InflateBackendAvailable(config.backend) ? config.backend : InflateBackend::Zlib;
    s->limit =
        d->mode == InflateModeZlib ? config.limits.maxInflatedBytes : config.limits.maxTextBytes;
    s->dataStart = d->mode == InflateModeZlib ? 2 : 1;
    s->cacheBudget = d->mode == InflateModeZlib ? config.limits.maxInflateCacheBytes : 0;
    s->checking = d->mode == InflateModeZlib;
    if (d->mode == InflateModeZlib) {
        s->maxPoints = int(std::clamp<uint32_t>(config.maxAccessPoints, 2, 1u << 16));
        s->spacing = std::max<uint64_t>(config.firstAccessSpacing, 64 * 1024);
    }
    s->pointCap = std::min(kFirstLevelPoints, s->maxPoints);
    s->points = static_cast<AccessPoint**>(std::calloc(size_t(s->maxPoints), sizeof(AccessPoint*)));
    if (!s->points) {
        delete s;
        return StreamErrorNoMemory;
    }
    *handle = &s->ops;
    return 0;
}

}  // namespace platform
