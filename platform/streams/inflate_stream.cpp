// Kind 0x13 decompressing streams: random access into the inflated bytes of a zlib datastream
// read through any HostStream-shaped base. The inflaters themselves: inflate_engine.cpp.
//
// Design. The module fetches every row by absolute offset: an Adam7 image jumps between seven
// regions of the data on every image row, and a host restoring a SaveBlock jumps back
// anywhere. So the stream keeps
//   - up to kMaxCursors live inflate cursors, each an engine with its own input block (read
//     from the base, 128 KiB, growing while cursors take turns) and output block (inflated
//     kOutBlockBytes at a time, so the engine stays on its fast path); a read is served from
//     the cursor whose block holds it, else by the cursor standing just before it, else by a
//     free (or the least recently used) cursor started from the nearest of: a copy of a
//     cursor behind the target, an access point, the start of the data;
//   - up to kMaxAccessPoints access points: whole engine states taken every `spacing` bytes
//     of output by any cursor that passes the mark; when they are all used, every other one
//     is dropped and the spacing doubles, so they cover any length.
// Seeks only set the position; Locate() is the one place that finds the bytes.
//
// Memory bound (ISA-L; zlib's engine is about 40 KiB, less):
//   cursors        <= 8  x (engine 86 KiB + out 128 KiB)     ~= 1.7 MiB
//   input blocks   <= max(8 x 128 KiB, kInputBudgetBytes)    =  4 MiB
//   access points  <= 16 x (at most 86 KiB, mostly 53 KiB)   ~= 1.4 MiB
// A non-interlaced image reads in order with one cursor whose block never grows: under
// 1.8 MiB whatever its height. The spacing starts at 4 MiB and doubles whenever the 16 points
// are used up, so a jump back re-inflates at most about max(4 MiB, total / 8) bytes.
//
// The zlib header is checked by the stream (mode 1: CMF and FLG; mode 7: FLG only, with some
// CMF of method 8 satisfying the check); a preset dictionary (FDICT) is refused. The data
// ends at the end of the final deflate block: the Adler-32 trailer is not read or checked.
// Reads at the end return 0 with a short count.
#include <cstdlib>
#include <cstring>
#include <new>

#include "streams/inflate_engine.h"
#include "streams/stream_ops.h"
#include "streams/streams.h"

namespace platform {
namespace {

constexpr uint32_t kOutBlockBytes = 128 * 1024;
// Input blocks start at kInBlockBytes. Moving an IdatStream costs one header read per chunk
// passed (from the first chunk when going back), so a cursor whose refill finds the base
// moved by another cursor doubles its block, up to kMaxInBlockBytes, while all input blocks
// together stay within kInputBudgetBytes: cursors taking turns then move the base rarely.
constexpr uint32_t kInBlockBytes = 128 * 1024;
constexpr uint32_t kMaxInBlockBytes = 1024 * 1024;
constexpr uint64_t kInputBudgetBytes = 4 * 1024 * 1024;
constexpr int kMaxCursors = 8;
constexpr int kMaxAccessPoints = 16;
constexpr uint64_t kFirstSpacing = uint64_t(4) << 20;
// A target at most this far past a cursor's end is reached by that cursor itself; farther
// targets get a cursor of their own, so regions read in turn do not steal each other's.
constexpr uint64_t kNearGapBytes = kOutBlockBytes;
constexpr uint64_t kUnknown = UINT64_MAX;

struct Cursor {
    bool live = false;
    InflateEngine engine;
    uint8_t* out = nullptr;  // kOutBlockBytes
    uint8_t* in = nullptr;   // inCapacity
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

    uint64_t End() const { return outStart + outLength; }
    bool Holds(uint64_t t) const { return t >= outStart && t < End(); }
};

struct AccessPoint {
    uint64_t outPos = 0;             // inflated bytes before this point
    uint64_t inPos = 0;              // base offset of the next byte the engine takes
    EngineSnapshot* snap = nullptr;  // on the heap: a zlib state must not move
};

void FreePoint(AccessPoint* p) {
    if (!p->snap) return;
    SnapshotFree(p->snap);
    delete p->snap;
    p->snap = nullptr;
}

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
    uint64_t clock = 0;
    uint64_t inflatedBytes = 0;
    int pointCount = 0;
    Cursor cursors[kMaxCursors];
    AccessPoint points[kMaxAccessPoints];
};

InflateStream* AsInflate(HostStream* s) { return reinterpret_cast<InflateStream*>(s); }

void FreeCursor(Cursor* c) {
    EngineFree(&c->engine);
    std::free(c->out);
    std::free(c->in);
    c->out = c->in = nullptr;
    c->live = false;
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
    if (!TakesInput(c)) return 0;
    uint64_t at = c->inStart + c->inLength;
    uint64_t basePos = BaseTellOrUnknown(s->base);
    if (at != basePos && c->refilled) GrowInput(s, c);  // another cursor moved the base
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

void TakeAccessPoint(InflateStream* s, const Cursor* c) {
    uint64_t at = c->End();
    uint64_t last = 0;
    for (int i = 0; i < s->pointCount; ++i)
        if (s->points[i].outPos <= at && s->points[i].outPos > last) last = s->points[i].outPos;
    if (at - last < s->spacing) return;
    if (s->pointCount == kMaxAccessPoints) {  // keep every other one, double the spacing
        int kept = 0;
        for (int i = 0; i < s->pointCount; ++i) {
            if (i % 2 == 0) {
                FreePoint(&s->points[i]);
                continue;
            }
            s->points[kept++] = s->points[i];
            s->points[i].snap = nullptr;
        }
        s->pointCount = kept;
        s->spacing *= 2;
        return;  // the next block past the wider mark takes it
    }
    AccessPoint point;
    point.outPos = at;
    point.inPos = c->inStart + c->inUsed;
    point.snap = new (std::nothrow) EngineSnapshot;
    if (!point.snap || !EngineSave(&c->engine, point.snap)) {
        FreePoint(&point);
        return;  // out of memory: one access point fewer, nothing else changes
    }
    int i = s->pointCount;  // sorted by outPos
    while (i > 0 && s->points[i - 1].outPos > at) {
        s->points[i] = s->points[i - 1];
        --i;
    }
    s->points[i] = point;
    ++s->pointCount;
}

void NoteFailure(InflateStream* s, uint64_t at, int32_t code) {
    if (code != StreamErrorData && code != StreamErrorTruncated) return;  // base failures may pass
    if (at < s->failPos) {
        s->failPos = at;
        s->failCode = code;
    }
}

// Inflates the cursor's next output block (replacing the last one).
void Step(InflateStream* s, Cursor* c) {
    c->outStart += c->outLength;
    c->outLength = 0;
    // The engine runs first even with no input left: it may still owe output (a long match,
    // bits already taken); only a run that makes nothing asks the base for more.
    bool wantInput = false;
    while (c->outLength < kOutBlockBytes && !c->done && c->error == 0) {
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
        uint32_t used = 0, made = 0;
        int32_t r = EngineRun(&c->engine, c->in + c->inUsed, c->inLength - c->inUsed, &used,
                              c->out + c->outLength, kOutBlockBytes - c->outLength, &made);
        c->inUsed += used;
        c->outLength += made;
        s->inflatedBytes += made;
        if (r == EngineEnd) {
            c->done = true;
            s->knownEnd = c->End();
        } else if (r < 0) {
            c->error = r;
        } else {
            wantInput = made == 0 && (used == 0 || c->inUsed == c->inLength);
        }
    }
    if (c->error != 0) NoteFailure(s, c->End(), c->error);
    if (c->error == 0 && !c->done) TakeAccessPoint(s, c);
}

bool PrepareCursor(Cursor* c) {
    if (!c->out) c->out = static_cast<uint8_t*>(std::malloc(kOutBlockBytes));
    if (!c->in) {
        c->in = static_cast<uint8_t*>(std::malloc(kInBlockBytes));
        c->inCapacity = c->in ? kInBlockBytes : 0;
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
}

// Starts cursor c from the best point at or before target: a copy of another cursor, an
// access point, or the start of the data; c itself goes on when it stands nearest.
int32_t StartCursor(InflateStream* s, Cursor* c, uint64_t target) {
    const Cursor* fromCursor = nullptr;
    const AccessPoint* fromPoint = nullptr;
    uint64_t best = 0;
    for (Cursor& other : s->cursors)
        if (other.live && other.error == 0 && !other.done && other.End() <= target &&
            other.End() > best)
            fromCursor = &other, best = other.End();
    for (int i = 0; i < s->pointCount; ++i)
        if (s->points[i].outPos <= target && s->points[i].outPos > best)
            fromPoint = &s->points[i], fromCursor = nullptr, best = s->points[i].outPos;
    if (fromCursor == c) return 0;
    if (!PrepareCursor(c)) return StreamErrorNoMemory;
    c->live = true;
    if (fromPoint) {
        ResetCursorPosition(c, fromPoint->outPos, fromPoint->inPos);
        if (!EngineRestore(&c->engine, fromPoint->snap)) return StreamErrorNoMemory;
        return 0;
    }
    if (fromCursor) {
        ResetCursorPosition(c, fromCursor->End(), fromCursor->inStart + fromCursor->inUsed);
        if (!EngineCopy(&c->engine, &fromCursor->engine)) return StreamErrorNoMemory;
        uint32_t rest = fromCursor->inLength - fromCursor->inUsed;  // spares a base seek
        if (rest > c->inCapacity) rest = c->inCapacity;             // the rest is read again
        std::memcpy(c->in, fromCursor->in + fromCursor->inUsed, rest);
        c->inLength = rest;
        if (rest == fromCursor->inLength - fromCursor->inUsed) {
            c->inputEnded = fromCursor->inputEnded;
            c->inputResult = fromCursor->inputResult;
        }
        return 0;
    }
    int32_t r = CheckHeader(s);
    if (r != 0) return r;
    ResetCursorPosition(c, 0, s->dataStart);
    if (!EngineStart(&c->engine, s->backend)) return StreamErrorNoMemory;
    return 0;
}

// The one seek path: makes some cursor hold the inflated byte at target. Returns the bytes
// available there (*data points at them), 0 at the end of the data, or an error.
int32_t Locate(InflateStream* s, uint64_t target, const uint8_t** data) {
    if (target >= s->knownEnd) return 0;
    if (target >= s->failPos) return s->failCode;
    Cursor* use = nullptr;
    for (Cursor& c : s->cursors)
        if (c.live && c.Holds(target)) use = &c;
    if (!use) {  // a cursor just behind the target goes on
        for (Cursor& c : s->cursors)
            if (c.live && c.End() <= target && target - c.End() <= kNearGapBytes &&
                (!use || c.End() > use->End()))
                use = &c;
    }
    if (!use) {  // a cursor of its own: a free slot, or the least recently used one
        for (Cursor& c : s->cursors)
            if (!c.live || !use || (use->live && c.lastUse < use->lastUse)) use = &c;
        int32_t r = StartCursor(s, use, target);
        if (r != 0) {
            use->live = false;
            return r;
        }
    }
    use->lastUse = ++s->clock;
    while (!use->Holds(target)) {
        if (use->error != 0) return use->error;
        if (use->done) return 0;
        Step(s, use);
        if (target >= s->failPos && !use->Holds(target)) return s->failCode;
    }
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

int32_t InflateRead(HostStream* stream, void* buffer, int32_t count, uint32_t* got) {
    InflateStream* s = AsInflate(stream);
    uint32_t gotLocal = 0;
    if (!got) got = &gotLocal;
    *got = 0;
    if (count <= 0) return 0;
    uint8_t* dst = static_cast<uint8_t*>(buffer);
    uint32_t want = uint32_t(count);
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
        dst += n;
        want -= uint32_t(n);
        *got += uint32_t(n);
        s->pos += n;
    }
    return 0;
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
    for (Cursor& c : s->cursors) FreeCursor(&c);
    for (int i = 0; i < s->pointCount; ++i) FreePoint(&s->points[i]);
    delete s;
    return 0;
}

}  // namespace

bool GetInflateStreamStats(HostStream* stream, InflateStreamStats* stats) {
    if (!stream || !stats || stream->slot[StreamSlotClose] != AsSlot(InflateClose)) return false;
    const InflateStream* s = AsInflate(stream);
    *stats = InflateStreamStats{};
    stats->memoryBytes = sizeof(InflateStream);
    for (const Cursor& c : s->cursors) {
        if (c.live) ++stats->cursors;
        stats->memoryBytes += EngineBytes(&c.engine) + (c.out ? kOutBlockBytes : 0) + c.inCapacity;
    }
    stats->accessPoints = uint32_t(s->pointCount);
    for (int i = 0; i < s->pointCount; ++i) stats->memoryBytes += SnapshotBytes(s->points[i].snap);
    stats->inflatedBytes = s->inflatedBytes;
    stats->accessSpacing = s->spacing;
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
    *handle = &s->ops;
    return 0;
}

}  // namespace platform
