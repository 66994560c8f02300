// Kind 0x13 decompressing streams: random access into the inflated bytes of a zlib datastream
// read through any HostStream-shaped base. This file: the stream's slots, its statistics and
// its open; the parts, by what each owns: inflate_state.h (the records and limits),
// inflate_cursor.cpp (cursors and their blocks), inflate_index.cpp (access points),
// inflate_cache.cpp (blocks kept for a reader behind), inflate_locate.cpp (which cursor serves a
// read), inflate_outcome.cpp (the data's end and checksum), inflate_engine.cpp (the inflaters),
// inflate_whole.cpp (short data inflated in one call).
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
//     the spacing doubles, so they cover any length. Under the default spacing, finer levels
//     come first (40 points from 64 KiB on, for the first 32 MiB of output), so a jump back in
//     a short image costs about a twentieth of it. A search that finds no boundary a quarter
//     spacing past the mark (blocks of megabytes of output in highly compressed images) takes
//     the engine's state there instead (ISA-L about 55 KiB, zlib 39 KiB); points of either
//     kind stay within maxPoints windows' worth of memory, fewer and further apart if need be;
//   - short data inflated whole: image data the host says is at most wholeInflateBytes long
//     (from its IHDR) is read whole at the first read and inflated by one libdeflate call
//     into one kept block; if that fails for any reason, the cursors below take over;
//   - the kept prefix: the blocks of the first 1.25 MiB inflated in order from the start stay
//     while the data is no longer (a restore in a small image is a copy); points taken there
//     meanwhile get their windows from it when it goes;
//   - a cache of inflated blocks for readers behind: a cursor that starts as a copy of one
//     another sequence is reading, and runs ahead to a far target (the next Adam7 pass), keeps
//     the blocks it passes instead of dropping them, within Limits.maxInflateCacheBytes. The
//     reader behind then finds its bytes there rather than inflating them a second time, and
//     a block is released once every byte of it has been read. Reads in order never fill it.
//   - the parallel pass (parallel_inflate.cpp, StreamConfig.inflateThreads > 1): a reader going
//     through image data in order from its start, once parallelFromBytes in, is served from
//     chunks inflated ahead on worker threads; it stops (the cursors going on from an access
//     point at its last boundary) at the final block, on damage, and where it cannot speculate.
// Seeks only set the position; Locate() is the one place that finds the bytes.
//
// Memory bound (ISA-L; zlib's engine is about 40 KiB, less):
//   cursors        <= 8  x (engine 86 KiB + out 128 KiB)     ~= 1.7 MiB
//   input blocks   <= max(8 x 128 KiB, kInputBudgetBytes)    =  4 MiB
//   access points  <= maxPoints x (32 KiB + 32 bytes): 40 ~= 1.25 MiB by default
//   kept prefix    <= kKeptPrefixBytes + one block              ~= 1.4 MiB, images that short
//   boundary search: one saved ISA-L state per stream        ~= 86 KiB
//   cache          <= Limits.maxInflateCacheBytes (default 64 MiB; an Adam7 image needs
//                     about half its inflated size at most, at its first rows)
// A non-interlaced image reads in order with one cursor: under 2 MiB whatever its height.
// A jump back re-inflates at most about total / 20 in the first 32 MiB, 4 MiB up to 64 MiB,
// max(8 MiB, total / 20) beyond, plus part of one deflate block; further when the points hold
// engine states (more memory each) or the kept prefix's long blocks had no boundary.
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
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "streams/inflate_state.h"

namespace platform {
namespace inflate {

InflateStream* AsInflate(HostStream* s) { return reinterpret_cast<InflateStream*>(s); }

namespace {

std::string SizeText(uint64_t bytes) {
    if (bytes % (uint64_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

void WarnLimitOnce(InflateStream* s) {
    if (s->warned) return;
    s->warned = true;
    if (s->mode == InflateModeZlibSecond)
        Warn(s->context, "decompressed text truncated at " + SizeText(s->limit) + " (--max-text)");
    else
        Warn(s->context, "image data larger than " + SizeText(s->limit) +
                             " (--max-inflated): the rest is not read");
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
    ParallelStop(s);
    FinishChecksum(s);
    SummarizeImageData(s);
    ParallelFree(s);
    for (Cursor& c : s->cursors) FreeCursor(&c);
    for (int i = 0; i < s->pointCount; ++i) FreePoint(s->points[i]);
    std::free(s->points);
    for (int i = 0; i < s->cacheCount; ++i) std::free(s->cache[i].data);
    std::free(s->cache);
    for (int i = 0; i < s->spareCount; ++i) std::free(s->spares[i]);
    FreeKept(s);
    ScratchFree(&s->scratch);
    ReportClosed(s->context, stream, 0);
    delete s;
    return 0;
}

}  // namespace
}  // namespace inflate

using namespace inflate;

bool GetInflateStreamStats(HostStream* stream, InflateStreamStats* stats) {
    if (!stream || !stats || stream->slot[StreamSlotClose] != AsSlot(InflateClose)) return false;
    const InflateStream* s = AsInflate(stream);
    *stats = InflateStreamStats{};
    stats->memoryBytes = sizeof(InflateStream) + ScratchBytes(&s->scratch) + s->cacheBytes +
                         s->keptBytes + sizeof(CachedBlock) * size_t(s->cacheRoom);
    stats->memoryBytes += ParallelBytes(s);
    stats->parallelBytes = ParallelDelivered(s);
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
        stats->memoryBytes += sizeof(AccessPoint) + (p->windowed ? p->windowLength : 0) +
                              (p->state ? SnapshotBytes(p->state) : 0);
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

int32_t OpenInflateStream(HostStream** handle, const InflateDescriptor* d, StreamContext* context) {
    if (d->mode != InflateModeZlib && d->mode != InflateModeZlibSecond)
        return StreamErrorBadRequest;
    const StreamConfig& config = context->config;
    InflateStream* s = new (std::nothrow) InflateStream;
    if (!s) return StreamErrorNoMemory;
    FillSlots(s, context);
    s->ops.slot[StreamSlotClose] = AsSlot(InflateClose);
    s->ops.slot[StreamSlotRead] = AsSlot(InflateRead);
    s->ops.slot[StreamSlotSeek] = AsSlot(InflateSeek);
    s->ops.slot[StreamSlotTell] = AsSlot(InflateTell);
    s->ops.slot[StreamSlotSeek64] = AsSlot(InflateSeek64);
    s->ops.slot[StreamSlotTell64] = AsSlot(InflateTell64);
    s->base = d->base;
    s->mode = d->mode;
    // One block holds it, read in int32_t pieces: whatever a host allows, under 2 GiB.
    constexpr uint64_t kMaxWholeBytes = uint64_t(1) << 30;
    // Data the host says is short is tried whole first, and the cursors' engine is settled
    // only if that fails: no ISA-L load for an image that needs none.
    const uint64_t told = context->imageDataBytes;
    if (d->mode == InflateModeZlib && WholeInflateAvailable() && told > 0 &&
        told <= std::min<uint64_t>(config.wholeInflateBytes, kMaxWholeBytes)) {
        s->wholeBytes = told;
        s->wholeCompressed = context->compressedImageDataBytes;
    }
    s->backend = s->wholeBytes != 0 || InflateBackendAvailable(config.backend)
                     ? config.backend
                     : InflateBackend::Zlib;
    s->limit =
        d->mode == InflateModeZlib ? config.limits.maxInflatedBytes : config.limits.maxTextBytes;
    s->dataStart = d->mode == InflateModeZlib ? 2 : 1;
    s->cacheBudget = d->mode == InflateModeZlib ? config.limits.maxInflateCacheBytes : 0;
    s->checking = d->mode == InflateModeZlib;
    if (d->mode == InflateModeZlib) {
        s->inspect = context->inspectImageData;
        s->maxPoints = int(std::clamp<uint32_t>(config.maxAccessPoints, 2, 1u << 16));
        s->spacing = std::max<uint64_t>(config.firstAccessSpacing, 64 * 1024);
        s->keeping = true;
        s->threads = std::max<uint32_t>(config.inflateThreads, 1);
        s->parallelFrom = config.parallelFromBytes;
        s->parallelChunk = config.parallelChunkBytes;
    }
    s->firstSpacing = s->spacing;
    s->pointCap = std::min(kFirstLevelPoints, s->maxPoints);
    // Finer levels first under the default spacing; a host that asks for its own gets it.
    if (d->mode == InflateModeZlib && s->spacing == kFirstSpacing) {
        s->fine = true;
        s->spacing = kFineSpacing;
        s->pointCap = std::min(kFinePoints, s->maxPoints);
    }
    s->points = static_cast<AccessPoint**>(std::calloc(size_t(s->maxPoints), sizeof(AccessPoint*)));
    if (!s->points) {
        delete s;
        return StreamErrorNoMemory;
    }
    *handle = &s->ops;
    return 0;
}

}  // namespace platform
