// Which cursor serves a read: the read sequences (a read continuing where another ended), the
// choice between cursors, the cache and a fresh start, and Locate, the one place that finds
// the bytes at an offset.
#include "streams/inflate_state.h"

namespace platform::inflate {
namespace {

bool OtherRecentSequence(const InflateStream* s, int i) {
    const Sequence& q = s->sequences[i];
    return i != s->sequence && q.next != kUnknown && s->reads - q.lastRead <= kSequenceReads;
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

}  // namespace

// True when another sequence read lately will read next inside c's block: moving c on would
// make that sequence inflate the block again.
bool BlockServesOthers(const InflateStream* s, const Cursor* c) {
    for (int i = 0; i < kMaxSequences; ++i)
        if (OtherRecentSequence(s, i) && c->Holds(s->sequences[i].next)) return true;
    return false;
}

// The one seek path: makes some cursor hold the inflated byte at target. Returns the bytes
// available there (*data points at them), 0 at the end of the data, or an error.
int32_t Locate(InflateStream* s, uint64_t target, const uint8_t** data) {
    s->served = -1;
    if (s->wholeBytes != 0) InflateWhole(s);
    if (target >= s->knownEnd) return 0;
    if (target >= s->failPos) return s->failCode;
    int32_t ahead = ParallelLocate(s, target, data);
    if (ahead != kNotServed) return ahead;
    Cursor* use = s->recent && s->recent->live && s->recent->Holds(target) ? s->recent : nullptr;
    for (Cursor& c : s->cursors)
        if (!use && c.live && c.Holds(target)) use = &c;
    if (!use && s->keptCount > 0) {
        const CachedBlock* b = KeptAt(s, target);
        if (b) {
            *data = b->data + (target - b->start);
            return int32_t(b->start + b->length - target);
        }
    }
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

}  // namespace platform::inflate
