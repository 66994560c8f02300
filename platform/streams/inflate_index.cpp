// The seek index: access points at deflate block boundaries (a bit position and the 32 KiB
// window before it), taken by cursors as they pass the next mark, thinned to every other one
// when full so they cover any length (finer levels first, for short streams); a jump back
// starts from the nearest one.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "streams/inflate_state.h"

namespace platform::inflate {
namespace {

// Frees the points `drop` picks, in order; the rest close up.
template <typename Drop>
void DropPointsWhere(InflateStream* s, Drop drop) {
    int kept = 0;
    for (int i = 0; i < s->pointCount; ++i) {
        if (drop(s->points[i], i)) {
            s->pointBytes -= PointBytes(s->points[i]);
            FreePoint(s->points[i]);
            continue;
        }
        s->points[kept++] = s->points[i];
    }
    for (int i = kept; i < s->pointCount; ++i) s->points[i] = nullptr;
    s->pointCount = kept;
}

// Keeps every other point.
void HalvePoints(InflateStream* s) {
    DropPointsWhere(s, [](const AccessPoint*, int i) { return i % 2 == 0; });
}

// Keeps the points at least about a spacing after the one kept before.
void SpacePoints(InflateStream* s) {
    uint64_t least = s->spacing - s->spacing / 16, last = 0;
    DropPointsWhere(s, [&](const AccessPoint* p, int) {
        if (p->outPos - last < least) return true;
        last = p->outPos;
        return false;
    });
}

// From the finer levels to the first spacing, with as many points as the levels from there
// would hold at this length.
void EndFineLevels(InflateStream* s) {
    s->fine = false;
    s->spacing = s->firstSpacing;
    s->pointCap = std::min(kFirstLevelPoints, s->maxPoints);
    SpacePoints(s);
    while (s->pointCount >= s->pointCap) {
        s->spacing *= 2;
        s->pointCap = s->maxPoints;
        SpacePoints(s);
    }
}

// Keeps every other point when they are all used: the spacing doubles, so they cover any
// length. The first level keeps fewer: re-inflating 4 MiB is quick next to a short whole. The
// finer levels below it end when the next would reach the first spacing.
void ThinPoints(InflateStream* s) {
    if (s->fine && s->spacing * 2 >= s->firstSpacing) {
        EndFineLevels(s);
        return;
    }
    HalvePoints(s);
    s->spacing *= 2;
    if (!s->fine) s->pointCap = s->maxPoints;
}

void InsertPoint(InflateStream* s, AccessPoint* p) {
    int i = s->pointCount;  // sorted by outPos
    while (i > 0 && s->points[i - 1]->outPos > p->outPos) {
        s->points[i] = s->points[i - 1];
        --i;
    }
    s->points[i] = p;
    ++s->pointCount;
    s->pointBytes += PointBytes(p);
}

// Full: the count is at its cap, or `more` bytes would take the points past maxPoints windows.
bool PointsFull(const InflateStream* s, size_t more) {
    return s->pointCount == s->pointCap ||
           s->pointBytes + more > uint64_t(s->maxPoints) * (sizeof(AccessPoint) + kWindowBytes);
}

}  // namespace

// The access point at or before `at` nearest to it; null when there is none.
// windowed: only a point a cursor can start from (not one waiting for its window).
const AccessPoint* PointBefore(const InflateStream* s, uint64_t at, bool windowed) {
    const AccessPoint* best = nullptr;
    for (int i = 0; i < s->pointCount && s->points[i]->outPos <= at; ++i)
        if (!windowed || s->points[i]->windowed) best = s->points[i];
    return best;
}

// A cursor whose block starts at `at` looks for a block boundary when the last point before
// it is a spacing or more behind.
bool PointDue(const InflateStream* s, const Cursor* c, uint64_t at) {
    if (at < c->noSearchBefore) return false;
    const AccessPoint* prev = PointBefore(s, at);
    return at - (prev ? prev->outPos : 0) >= s->spacing - s->spacing / 16;
}

// c stands at a block boundary bitPos bits into the deflate data, with at least a window's
// worth of output (or all of it) in its block.
void TakeAccessPoint(InflateStream* s, const Cursor* c, uint64_t bitPos) {
    uint64_t at = c->End();
    uint64_t partialAt = s->dataStart + bitPos / 8;
    if (bitPos % 8 != 0 && (partialAt < c->inStart || partialAt >= c->inStart + c->inUsed))
        return;  // the byte holding the header's first bits is no longer in the block
    if (s->fine && at >= kFineEndBytes) EndFineLevels(s);
    if (PointsFull(s, sizeof(AccessPoint) + kWindowBytes)) ThinPoints(s);
    const AccessPoint* prev = PointBefore(s, at);
    if (at - (prev ? prev->outPos : 0) < s->spacing - s->spacing / 16) return;
    uint32_t window = at < kWindowBytes ? uint32_t(at) : kWindowBytes;
    if (window > c->outLength) return;
    // A block joining the kept prefix keeps the window too, until the prefix goes.
    bool windowed = !(s->keeping && c->outStart == s->keptEnd);
    AccessPoint* p =
        static_cast<AccessPoint*>(std::malloc(sizeof(AccessPoint) + (windowed ? window : 0)));
    if (!p) return;  // out of memory: one access point fewer, nothing else changes
    p->outPos = at;
    p->bitPos = bitPos;
    p->windowLength = window;
    p->partial = bitPos % 8 != 0 ? c->in[partialAt - c->inStart] : 0;
    p->windowed = windowed;
    p->state = nullptr;
    p->inPos = 0;
    if (windowed) std::memcpy(WindowOf(p), c->out + c->outLength - window, window);
    InsertPoint(s, p);
}

// A search for a boundary that has gone a quarter spacing past where the point was due finds
// none soon enough: c stands inside a long block.
bool StatePointDue(const InflateStream* s, const Cursor* c) {
    const AccessPoint* prev = PointBefore(s, c->End());
    return c->End() - (prev ? prev->outPos : 0) >= s->spacing + s->spacing / 4;
}

// c stands between two engine runs inside a block: its engine's state is the point.
void TakeStatePoint(InflateStream* s, const Cursor* c) {
    uint64_t at = c->End();
    if (s->fine && at >= kFineEndBytes) EndFineLevels(s);
    const AccessPoint* prev = PointBefore(s, at);
    if (at - (prev ? prev->outPos : 0) < s->spacing - s->spacing / 16) return;
    EngineSnapshot* state = EngineSave(&c->engine);
    if (!state) return;  // out of memory: one access point fewer, nothing else changes
    if (PointsFull(s, sizeof(AccessPoint) + SnapshotBytes(state))) ThinPoints(s);
    prev = PointBefore(s, at);
    AccessPoint* p = static_cast<AccessPoint*>(std::malloc(sizeof(AccessPoint)));
    if (!p || at - (prev ? prev->outPos : 0) < s->spacing - s->spacing / 16) {
        SnapshotFree(state);
        std::free(p);
        return;
    }
    if (!p) return;  // out of memory: one access point fewer, nothing else changes
    *p = AccessPoint{at, 0, 0, 0, true, state, c->inStart + c->inUsed};
    InsertPoint(s, p);
}

// A boundary found outside the cursors (the parallel pass): at `at` bytes of output, bitPos bits
// into the data, with its window. Taken when due by the spacing, or always (force: where the
// cursors go on from).
void OfferAccessPoint(InflateStream* s, uint64_t at, uint64_t bitPos, uint8_t partial,
                      const uint8_t* window, uint32_t windowLength, bool force) {
    if (s->fine && at >= kFineEndBytes) EndFineLevels(s);
    const AccessPoint* prev = PointBefore(s, at);
    if (prev && prev->outPos == at) return;
    auto due = [&] {
        prev = PointBefore(s, at);
        return force || at - (prev ? prev->outPos : 0) >= s->spacing - s->spacing / 16;
    };
    if (!due()) return;
    if (PointsFull(s, sizeof(AccessPoint) + windowLength)) ThinPoints(s);
    if (!due()) return;
    AccessPoint* p = static_cast<AccessPoint*>(std::malloc(sizeof(AccessPoint) + windowLength));
    if (!p) return;  // out of memory: one access point fewer, nothing else changes
    *p = AccessPoint{at, bitPos, windowLength, partial, true, nullptr, 0};
    std::memcpy(WindowOf(p), window, windowLength);
    InsertPoint(s, p);
}

size_t PointBytes(const AccessPoint* p) {
    return sizeof(AccessPoint) + (p->windowed ? p->windowLength : 0) +
           (p->state ? SnapshotBytes(p->state) : 0);
}

void FreePoint(AccessPoint* p) {
    if (p) SnapshotFree(p->state);
    std::free(p);
}

// The kept prefix is going: the points waiting for their windows copy them out of it (a point
// whose window it does not hold goes).
void GiveWindows(InflateStream* s) {
    int firstKept = 0;  // the kept blocks before it are freed: no window needs them
    for (int i = 0; i < s->pointCount; ++i) {
        AccessPoint* p = s->points[i];
        if (p->windowed) continue;
        void* grown = std::realloc(p, sizeof(AccessPoint) + p->windowLength);
        if (grown) {
            p = s->points[i] = static_cast<AccessPoint*>(grown);
            p->windowed = CopyKept(s, p->outPos - p->windowLength, p->windowLength, WindowOf(p));
            if (p->windowed) s->pointBytes += p->windowLength;
        }
        uint64_t next = i + 1 < s->pointCount ? s->points[i + 1]->outPos : UINT64_MAX;
        uint64_t needFrom = next > kWindowBytes ? next - kWindowBytes : 0;
        while (firstKept < s->keptCount &&
               s->kept[firstKept].start + s->kept[firstKept].length <= needFrom) {
            std::free(s->kept[firstKept].data);  // the block stays, empty, until FreeKept
            s->kept[firstKept].data = nullptr;
            s->kept[firstKept].length = 0;
            ++firstKept;
        }
    }
    DropPointsWhere(s, [](const AccessPoint* p, int) { return !p->windowed; });
}

}  // namespace platform::inflate
