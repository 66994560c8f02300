// The parallel pass over one image's deflate data. The reader's thread reads the input ahead in
// segments and hands out up to threads + 2 chunks of about `chunk` input bytes. A worker finds
// the first dynamic block header in its chunk's first `chunk` bytes (its start) and in the next
// chunk's (its end), and decodes from start to end: window references kept as markers
// (deflate_chunk.cpp) until 32 KiB pass without one, then ISA-L from the next block boundary with
// those bytes as its window, its run checked to stop exactly between two blocks at the end.
// Without ISA-L, or when that check fails, the marker decoder goes on to the first boundary at
// or past the next chunk's start. The reader's thread takes the chunks in order: a chunk counts
// only when it starts exactly where the one before ended (a boundary reached by decoding from a
// known boundary, so the header it found is a real one); its markers are resolved from the
// 32 KiB before it and its bytes join the checksum, in order, as the cursors' would. A chunk
// whose start was wrong (a false header, a fixed or stored block first) or whose decode failed
// is decoded again from the known boundary; when that fails too, or kMaxRedoneInRow in a row
// need it, or the final block comes, the pass stops at its last boundary and the cursors go on
// from an access point there, so errors, the end and the trailer are found as they always were.
//
// Memory, per chunk in flight (threads + 3 of them with the one being read): its input (two
// chunks, at most 2 MiB) and its output (about 1 MiB, chunks being sized from the ratio seen;
// kOutCap and one block at most, kHardCap at worst), plus 2 bytes per byte of its marked
// stretch (tens of KiB in photographs, all of it where references chain back to the start).
// Buffers are reused from chunk to chunk (BufferPool): their address space is reserved at
// kHardCap, but only what chunks wrote is resident. Measured on 144-megapixel photographs: about
// 40 MiB with 8 threads, 25 MiB with 4 (docs/performance.md).
#include "streams/parallel_inflate.h"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "streams/deflate_chunk.h"
#include "streams/inflate_state.h"

namespace platform::inflate {
namespace {

constexpr uint32_t kOutCap = 2u << 20;   // a chunk stops at the next boundary past this
constexpr uint32_t kHardCap = 8u << 20;  // a block longer than this is the cursors'
constexpr uint64_t kTargetOut = 1u << 20;
constexpr uint32_t kMinChunk = 64u << 10;
constexpr uint32_t kMaxChunk = 1u << 20;
constexpr uint32_t kFirstChunk = 1u << 20;
constexpr int kMaxRedoneInRow = 3;
constexpr int kMaxMarkedInRow = 2;
constexpr size_t kMaxInput = 16u << 20;  // a chunk's input, a long block's included
constexpr uint32_t kPad = 16;            // readable bytes past a chunk's input

// Deflate bytes read from the base, shared by the reader and the chunks that copy from them.
struct Segment {
    uint64_t start;  // deflate byte offset
    uint8_t* data;
    uint32_t length;
    Segment(uint64_t at, uint8_t* bytes, uint32_t n) : start(at), data(bytes), length(n) {}
    ~Segment() { std::free(data); }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
};
using Segments = std::vector<std::shared_ptr<const Segment>>;

// Chunk buffers reused from chunk to chunk: fresh ones would cost page faults to fill and, freed,
// an unmapping that interrupts every thread of the process.
class BufferPool {
public:
    ~BufferPool() {
        for (auto& [p, n] : free_) std::free(p);
    }
    void* Take(size_t want, size_t* capacity) {
        {
            std::lock_guard<std::mutex> lock(m_);
            size_t best = free_.size();
            for (size_t i = 0; i < free_.size(); ++i)
                if (free_[i].second >= want &&
                    (best == free_.size() || free_[i].second < free_[best].second))
                    best = i;
            if (best < free_.size()) {
                auto [p, n] = free_[best];
                free_[best] = free_.back();
                free_.pop_back();
                *capacity = n;
                return p;
            }
        }
        *capacity = want;
        return std::malloc(want);
    }
    void Give(void* p, size_t capacity) {
        if (!p) return;
        std::lock_guard<std::mutex> lock(m_);
        if (free_.size() < kMaxFree) {
            free_.emplace_back(p, capacity);
            return;
        }
        std::free(p);
    }
    size_t Bytes() {
        std::lock_guard<std::mutex> lock(m_);
        size_t bytes = 0;
        for (auto& [p, n] : free_) bytes += n;
        return bytes;
    }

private:
    static constexpr size_t kMaxFree = 48;
    std::mutex m_;
    std::vector<std::pair<void*, size_t>> free_;
};

constexpr size_t kBytesCapacity = size_t(kHardCap) + kChunkSlack;

struct Job {
    bool confirmed = false;  // starts at a known boundary (startBit); else searched for
    bool isal = false;       // ISA-L may inflate past the chunk's first marked stretch
    uint64_t inBase = 0;     // bit of the deflate data at in[0]
    uint8_t* in = nullptr;   // copied from `from` by the worker
    size_t inBytes = 0;
    Segments from;
    uint64_t searchFrom = 0, searchTo = 0, startBit = 0, stopBit = 0;
    uint64_t nextSearchTo = 0;  // where the next chunk's search ends
    uint32_t windowLength = 0;
    uint8_t* window = nullptr;   // confirmed: the windowLength bytes before startBit
    BufferPool* pool = nullptr;  // three: inputs, outputs, marked stretches
    size_t inCapacity = 0;
    uint8_t* bytes = nullptr;    // kBytesCapacity, the output
    uint16_t* marked = nullptr;  // kBytesCapacity entries, the marked stretch
    // Written by the worker, read once done (both under the lock).
    bool done = false;
    bool found = false;
    ChunkStatus status = ChunkStatus::Corrupt;
    ChunkOutput out;
};

void GiveMarked(Job* j) {
    j->pool[2].Give(j->marked, kBytesCapacity * 2);
    j->marked = nullptr;
}

void FreeJob(Job* j) {
    if (!j) return;
    j->pool[0].Give(j->in, j->inCapacity);
    j->pool[1].Give(j->bytes, kBytesCapacity);
    GiveMarked(j);
    std::free(j->window);
    delete j;
}

// A chunk's output buffers, from the pool; false when out of memory.
bool TakeOutput(Job* j) {
    size_t n = 0;
    j->bytes = static_cast<uint8_t*>(j->pool[1].Take(kBytesCapacity, &n));
    j->marked = static_cast<uint16_t*>(j->pool[2].Take(kBytesCapacity * 2, &n));
    return j->bytes && j->marked;
}

// Copies the chunk's input out of its segments (on the worker: the reader only hands them on).
bool GatherInput(Job* j) {
    const uint64_t from = j->inBase / 8;
    j->in = static_cast<uint8_t*>(j->pool[0].Take(j->inBytes + kPad, &j->inCapacity));
    if (!j->in) return false;
    for (const auto& g : j->from) {
        uint64_t end = g->start + g->length, to = from + j->inBytes;
        if (end <= from || g->start >= to) continue;
        uint64_t a = std::max(from, g->start), b = std::min(to, end);
        std::memcpy(j->in + (a - from), g->data + (a - g->start), size_t(b - a));
    }
    std::memset(j->in + j->inBytes, 0, kPad);
    j->from.clear();
    return true;
}

// The chunk from bit `start` (relative to in) to the next chunk's header at `next`: the marked
// stretch by DecodeChunk, up to the first boundary after a window's worth of bytes without a
// marker, then ISA-L from there with those bytes as its window, its run checked to end exactly
// at `next`. False when that does not hold (the caller decodes the chunk the other way).
bool IsalChunk(Job* j, uint64_t start, uint64_t next) {
    ChunkOutput head;
    uint64_t at = start;
    const uint8_t* window = j->window;
    uint32_t windowLength = j->windowLength;
    if (!(j->confirmed && windowLength == kWindowBytes)) {
        ChunkStatus st = DecodeChunk(j->in, j->inBytes, start, next, UINT32_MAX, kHardCap,
                                     j->confirmed ? windowLength : kWindowBytes, j->bytes,
                                     j->marked, &head, true);
        if (st != ChunkStatus::Ok) return false;
        if (head.final || head.endBit >= next) {  // the whole chunk came out marked
            j->status = st;
            j->out = head;
            return true;
        }
        if (head.length < head.markedLength + kWindowBytes) return false;
        at = head.endBit;
        window = head.bytes + head.length - kWindowBytes;
        windowLength = kWindowBytes;
    }
    const size_t capacity = kHardCap;
    uint8_t* bytes = j->bytes;
    head.bytes = bytes;
    head.marked = j->marked;
    InflateEngine e;
    uint32_t used = uint32_t(at % 8);
    bool good = EngineStartAt(&e, InflateBackend::Isal, window, windowLength, used ? 8 - used : 0,
                              uint32_t(j->in[at / 8]) >> used) &&
                e.backend == InflateBackend::Isal;
    size_t inPos = size_t((at + 7) / 8), inEnd = size_t((next + 7) / 8), n = head.length;
    while (good) {
        uint32_t took = 0, made = 0;
        int32_t r = EngineRun(&e, j->in + inPos, uint32_t(inEnd - inPos), &took, bytes + n,
                              uint32_t(capacity - n), &made);
        inPos += took;
        n += made;
        if (r != EngineProgress || n == capacity) good = false;  // the end, damage, too long
        if (took == 0 && made == 0) break;
    }
    uint32_t pending = 0;
    good = good && inPos == inEnd && EngineBetweenBlocks(&e, &pending) &&
           uint64_t(inEnd) * 8 - pending == next;
    EngineFree(&e);
    if (!good) return false;
    head.length = uint32_t(n);
    head.endBit = next;
    head.final = false;
    j->status = ChunkStatus::Ok;
    j->out = head;
    return true;
}

void RunJob(Job* j) {
    if (!GatherInput(j)) {
        j->status = ChunkStatus::NoMemory;
        return;
    }
    j->found = true;
    if (!j->confirmed) {
        uint64_t at =
            FindDynamicBlock(j->in, j->inBytes, j->searchFrom - j->inBase, j->searchTo - j->inBase);
        j->found = at != UINT64_MAX;
        if (!j->found) {
            j->status = ChunkStatus::Corrupt;
            return;
        }
        j->startBit = j->inBase + at;
    }
    if (j->isal && j->nextSearchTo > j->searchTo) {
        uint64_t next = FindDynamicBlock(j->in, j->inBytes, j->searchTo - j->inBase,
                                         j->nextSearchTo - j->inBase);
        if (next != UINT64_MAX && next + j->inBase > j->startBit &&
            IsalChunk(j, j->startBit - j->inBase, next)) {
            if (j->status == ChunkStatus::Ok) j->out.endBit += j->inBase;
            return;
        }
    }
    uint64_t stop = j->stopBit > j->inBase ? j->stopBit - j->inBase : 0;
    j->status =
        DecodeChunk(j->in, j->inBytes, j->startBit - j->inBase, stop, kOutCap, kHardCap,
                    j->confirmed ? j->windowLength : kWindowBytes, j->bytes, j->marked, &j->out);
    if (j->status == ChunkStatus::Ok) j->out.endBit += j->inBase;
}

}  // namespace

struct ParallelInflate {
    BufferPool pool[3];  // first: the last to go
    InflateStream* s = nullptr;
    uint32_t threads = 1;
    uint32_t chunk = kFirstChunk;
    bool chunkFixed = false;
    std::mutex m;
    std::condition_variable work, finished;
    std::deque<Job*> queue;  // not yet taken by a worker
    bool quit = false;
    std::vector<std::thread> workers;
    // The reader's side.
    std::deque<Job*> ahead;  // handed out, in the order of their chunks
    std::deque<std::shared_ptr<const Segment>> segments;
    uint64_t readEnd = 0;  // deflate bytes read into segments
    bool inputDone = false;
    uint64_t nextNominal = 0;  // bit where the next chunk handed out starts its search
    uint64_t frontOut = 0, frontBit = 0;
    uint8_t history[kWindowBytes];
    uint32_t historyLength = 0;
    Job* current = nullptr;  // the chunk reads are served from: [currentStart, frontOut)
    uint64_t currentStart = 0;
    bool endNext = false;  // the pass ends at frontBit (the final block's header, say)
    bool stopped = false;
    int redoneInRow = 0;
    int markedInRow = 0;
    uint64_t acceptedIn = 0, acceptedOut = 0;

    // The marked stretch of the chunk being taken, resolved in pieces by whoever is free.
    struct Piece {
        uint32_t from, to, lowest;
    };
    std::vector<Piece> pieces;
    size_t nextPiece = 0, piecesLeft = 0;
    const uint16_t* resolveMarked = nullptr;
    uint8_t* resolveBytes = nullptr;
    uint8_t table[kMarkerTableBytes];

    // Runs pieces while there are any; called and returns with the lock held.
    void ResolvePieces(std::unique_lock<std::mutex>& lock) {
        while (nextPiece < pieces.size()) {
            Piece& piece = pieces[nextPiece++];
            lock.unlock();
            piece.lowest = ResolveRange(resolveMarked, resolveBytes, piece.from, piece.to, table);
            lock.lock();
            if (--piecesLeft == 0) finished.notify_all();
        }
    }

    void Worker() {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "pnginflate");  // for profilers and top
#endif
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            work.wait(lock, [this] { return quit || !queue.empty() || nextPiece < pieces.size(); });
            if (quit) return;
            if (nextPiece < pieces.size()) {
                ResolvePieces(lock);
                continue;
            }
            Job* j = queue.front();
            queue.pop_front();
            lock.unlock();
            RunJob(j);
            j->pool[0].Give(j->in, j->inCapacity);  // done with; inBytes stays for the accounting
            j->in = nullptr;
            lock.lock();
            j->done = true;
            finished.notify_all();
        }
    }
};

namespace {

// Reads deflate data into segments until `upTo` bytes are in or the base has no more.
void ReadInput(ParallelInflate* p, uint64_t upTo) {
    InflateStream* s = p->s;
    while (p->readEnd < upTo && !p->inputDone) {
        uint32_t want = std::max<uint32_t>(p->chunk, kMinChunk);
        uint8_t* data = static_cast<uint8_t*>(std::malloc(want));
        if (!data) {
            p->inputDone = true;
            return;
        }
        uint64_t at = s->dataStart + p->readEnd;
        uint32_t have = 0;
        if (BaseSeekTo(s->base, at, BaseTellOrUnknown(s->base)) != 0) {
            p->inputDone = true;
        } else {
            while (have < want) {
                uint32_t n = 0;
                int32_t r = BaseRead(s->base, data + have, int32_t(want - have), &n);
                if (n > want - have) n = want - have;
                have += n;
                if (r != 0 || n == 0) {  // the end, or a failure the cursors will meet too
                    p->inputDone = true;
                    break;
                }
            }
        }
        if (have == 0) {
            std::free(data);
            return;
        }
        p->segments.push_back(std::make_shared<const Segment>(p->readEnd, data, have));
        p->readEnd += have;
    }
}

// A chunk's input: deflate bytes from fromBit's byte to `to` (within what was read), copied
// from the segments by the worker.
bool GiveInput(const ParallelInflate* p, Job* j, uint64_t fromBit, uint64_t to) {
    uint64_t from = fromBit / 8;
    to = std::min(to, p->readEnd);
    if (to < from) to = from;
    j->inBase = from * 8;
    j->inBytes = size_t(to - from);
    for (const auto& g : p->segments)
        if (g->start + g->length > from && g->start < to) j->from.push_back(g);
    j->isal = p->s->backend == InflateBackend::Isal;
    return true;
}

void Submit(ParallelInflate* p, Job* j, bool first) {
    std::lock_guard<std::mutex> lock(p->m);
    if (first)
        p->queue.push_front(j);
    else
        p->queue.push_back(j);
    p->work.notify_one();
}

// A chunk decoded from the known boundary at the front, to where `stopBit` asks.
Job* ConfirmedJob(ParallelInflate* p, uint64_t stopBit, uint64_t inputEnd) {
    Job* j = new (std::nothrow) Job;
    if (!j) return nullptr;
    j->pool = p->pool;
    if (!TakeOutput(j)) {
        FreeJob(j);
        return nullptr;
    }
    j->confirmed = true;
    j->startBit = p->frontBit;
    j->stopBit = std::max(stopBit, p->frontBit + 1);
    j->searchTo = j->stopBit;
    j->nextSearchTo = j->searchTo + uint64_t(p->chunk) * 8;
    j->windowLength = p->historyLength;
    j->window = static_cast<uint8_t*>(std::malloc(kWindowBytes));
    if (!j->window) {
        FreeJob(j);
        return nullptr;
    }
    std::memcpy(j->window, p->history, p->historyLength);
    ReadInput(p, inputEnd);
    if (!GiveInput(p, j, p->frontBit, inputEnd)) {
        FreeJob(j);
        return nullptr;
    }
    return j;
}

// Hands out chunks until threads + 2 are ahead of the reader or the input ends.
void Dispatch(ParallelInflate* p) {
    const size_t most = size_t(p->threads) + 2;
    while (p->ahead.size() < most && !p->endNext) {
        uint64_t nominal = p->nextNominal;
        uint64_t next = nominal + uint64_t(p->chunk) * 8;
        // Room for the block running past the next chunk's start and for that chunk's first
        // header, which this chunk's run ends at.
        uint64_t inputEnd = next / 8 + uint64_t(p->chunk) + 8;
        ReadInput(p, inputEnd);
        if (nominal / 8 >= p->readEnd) return;
        Job* j;
        if (p->ahead.empty() && !p->current) {  // the first chunk starts at the known boundary
            j = ConfirmedJob(p, next, inputEnd);
        } else {
            j = new (std::nothrow) Job;
            if (j) j->pool = p->pool;
            if (j && !TakeOutput(j)) {
                FreeJob(j);
                j = nullptr;
            }
            if (j) {
                j->searchFrom = nominal;
                j->searchTo = next;
                j->nextSearchTo = next + uint64_t(p->chunk) * 8;
                if (!GiveInput(p, j, nominal, inputEnd)) {
                    FreeJob(j);
                    j = nullptr;
                }
            }
        }
        if (!j) return;
        // It stops at the first boundary at or past where the next chunk's search starts.
        if (!j->confirmed) j->stopBit = j->searchTo;
        p->nextNominal = next;
        p->ahead.push_back(j);
        Submit(p, j, false);
    }
}

// Resolves j's markers from the history, in pieces the idle workers share when it is long;
// false when one reaches before the data's start.
bool Resolve(ParallelInflate* p, Job* j) {
    constexpr uint32_t kPiece = 128 << 10;
    const uint32_t length = j->out.markedLength;
    if (length < 2 * kPiece || p->threads < 2)
        return ResolveChunk(&j->out, p->history, p->historyLength);
    MarkerTable(p->history, p->historyLength, p->table);
    std::unique_lock<std::mutex> lock(p->m);
    p->pieces.clear();
    for (uint32_t at = 0; at < length; at += kPiece)
        p->pieces.push_back({at, std::min(length, at + kPiece), 0xFFFF});
    p->nextPiece = 0;
    p->piecesLeft = p->pieces.size();
    p->resolveMarked = j->out.marked;
    p->resolveBytes = j->out.bytes;
    p->work.notify_all();
    p->ResolvePieces(lock);
    p->finished.wait(lock, [p] { return p->piecesLeft == 0; });
    uint32_t lowest = 0xFFFF;
    for (const ParallelInflate::Piece& piece : p->pieces) lowest = std::min(lowest, piece.lowest);
    p->pieces.clear();
    p->nextPiece = 0;
    j->out.markedLength = 0;
    return MarkersFit(lowest, p->historyLength);
}

void Wait(ParallelInflate* p, Job* j) {
    std::unique_lock<std::mutex> lock(p->m);
    p->finished.wait(lock, [j] { return j->done; });
}

uint8_t ByteAt(const ParallelInflate* p, uint64_t at) {
    for (const auto& g : p->segments)
        if (at >= g->start && at < g->start + g->length) return g->data[at - g->start];
    return 0;
}

void DropSegments(ParallelInflate* p) {
    uint64_t keepFrom = p->frontBit / 8;
    while (!p->segments.empty() &&
           p->segments.front()->start + p->segments.front()->length <= keepFrom)
        p->segments.pop_front();
}

void UpdateHistory(ParallelInflate* p, const uint8_t* data, uint32_t length) {
    if (length >= kWindowBytes) {
        std::memcpy(p->history, data + length - kWindowBytes, kWindowBytes);
        p->historyLength = kWindowBytes;
        return;
    }
    uint32_t keep = std::min<uint32_t>(p->historyLength, kWindowBytes - length);
    std::memmove(p->history, p->history + p->historyLength - keep, keep);
    std::memcpy(p->history + keep, data, length);
    p->historyLength = keep + length;
}

void EndWorkers(ParallelInflate* p) {
    {
        std::lock_guard<std::mutex> lock(p->m);
        p->quit = true;
        p->work.notify_all();
    }
    for (std::thread& t : p->workers) t.join();
    p->workers.clear();
    p->queue.clear();
    for (Job* j : p->ahead) FreeJob(j);
    p->ahead.clear();
}

// The pass ends at its front: the cursors go on from an access point there.
void Stop(ParallelInflate* p) {
    if (p->stopped) return;
    p->stopped = true;
    InflateStream* s = p->s;
    if (p->frontOut > 0 && p->historyLength == std::min<uint64_t>(p->frontOut, kWindowBytes)) {
        uint8_t partial = p->frontBit % 8 ? ByteAt(p, p->frontBit / 8) : 0;
        OfferAccessPoint(s, p->frontOut, p->frontBit, partial, p->history, p->historyLength, true);
    }
    EndWorkers(p);
    FreeJob(p->current);
    p->current = nullptr;
    p->segments.clear();
}

// Takes the next chunk in order; false when the pass stopped instead.
bool Advance(ParallelInflate* p) {
    InflateStream* s = p->s;
    if (p->endNext) {
        Stop(p);
        return false;
    }
    for (;;) {
        Dispatch(p);
        if (p->ahead.empty()) {  // no input left: the cursors find out how the data ends
            Stop(p);
            return false;
        }
        Job* j = p->ahead.front();
        Wait(p, j);
        bool good = j->status == ChunkStatus::Ok && (j->confirmed || j->startBit == p->frontBit);
        const uint32_t marked = good ? j->out.markedLength : 0;
        if (good && !Resolve(p, j)) good = false;
        GiveMarked(j);
        if (!good) {
            // A block running past the input given: once more with four times the input.
            bool longer = j->confirmed && j->status == ChunkStatus::NeedsInput &&
                          j->inBytes < kMaxInput &&
                          (!p->inputDone || j->inBase / 8 + j->inBytes < p->readEnd);
            if ((j->confirmed && !longer) || ++p->redoneInRow > kMaxRedoneInRow) {
                Stop(p);
                return false;
            }
            // Again from the known boundary, with room for a long block past the stop.
            uint64_t stop = j->confirmed ? j->stopBit : j->searchTo;
            uint64_t inputEnd = longer ? j->inBase / 8 + 4 * uint64_t(j->inBytes) + 8
                                       : stop / 8 + 4 * uint64_t(p->chunk) + 8;
            Job* again = ConfirmedJob(p, stop, inputEnd);
            FreeJob(j);
            p->ahead.front() = again;
            if (!again) {
                p->ahead.pop_front();
                Stop(p);
                return false;
            }
            Submit(p, again, true);
            continue;
        }
        if (!j->confirmed) p->redoneInRow = 0;
        p->ahead.pop_front();
        const uint32_t length = j->out.length;
        // References chaining back through whole chunks (a smooth image, rows copying rows)
        // keep them marked to the end: resolving them on this thread costs more than one
        // thread's inflate saves, so the pass ends after kMaxMarkedInRow such chunks.
        bool chained = marked > length / 2 && length >= 4 * kWindowBytes;
        p->markedInRow = chained ? p->markedInRow + 1 : 0;
        if (p->markedInRow >= kMaxMarkedInRow) p->endNext = true;
        // The seek index comes out of the same pass: the chunk's start is a boundary with its
        // window, taken when due by the index's spacing.
        if (p->frontOut > 0 && p->historyLength == std::min<uint64_t>(p->frontOut, kWindowBytes)) {
            uint8_t partial = p->frontBit % 8 ? ByteAt(p, p->frontBit / 8) : 0;
            OfferAccessPoint(s, p->frontOut, p->frontBit, partial, p->history, p->historyLength,
                             false);
        }
        if (length > 0) TakeIntoChecksum(s, p->frontOut, j->out.bytes, length);
        s->inflatedBytes += length;
        UpdateHistory(p, j->out.bytes, length);
        p->acceptedIn += (j->out.endBit - p->frontBit) / 8;
        p->acceptedOut += length;
        FreeJob(p->current);
        p->current = j;
        p->currentStart = p->frontOut;
        p->frontOut += length;
        p->frontBit = j->out.endBit;
        p->endNext = p->endNext || j->out.final;
        DropSegments(p);
        if (!p->chunkFixed && p->acceptedIn > 0) {
            uint64_t ratio = std::max<uint64_t>(p->acceptedOut / p->acceptedIn, 1);
            p->chunk = uint32_t(std::clamp<uint64_t>(kTargetOut / ratio, kMinChunk, kMaxChunk));
        }
        return true;
    }
}

bool Start(InflateStream* s, uint64_t target) {
    uint64_t outPos = 0, bitPos = 0;
    uint8_t window[kWindowBytes];
    uint32_t windowLength = 0;
    if (target >= s->parallelFrom && s->parallelFrom > 0) {
        // The nearest boundary point (an engine state inside a block is no start for a chunk).
        const AccessPoint* point = nullptr;
        for (int i = 0; i < s->pointCount && s->points[i]->outPos <= target; ++i)
            if (!s->points[i]->state) point = s->points[i];
        if (!point) return false;  // a later read may find one
        outPos = point->outPos;
        bitPos = point->bitPos;
        windowLength = point->windowLength;
        if (point->windowed)
            std::memcpy(window, WindowOf(point), windowLength);
        else if (!CopyKept(s, outPos - windowLength, windowLength, window))
            return false;
        if (outPos > s->checkedEnd && s->checking) return false;
    } else if (CheckHeader(s) != 0) {
        s->parallelTried = true;
        return false;
    }
    ParallelInflate* p = new (std::nothrow) ParallelInflate;
    if (!p) {
        s->parallelTried = true;
        return false;
    }
    p->s = s;
    p->threads = s->threads;
    if (s->parallelChunk != 0) {
        p->chunk = std::max<uint32_t>(s->parallelChunk, 64);
        p->chunkFixed = true;
    }
    p->frontOut = outPos;
    p->frontBit = bitPos;
    std::memcpy(p->history, window, windowLength);
    p->historyLength = windowLength;
    p->nextNominal = bitPos;
    p->readEnd = bitPos / 8;
    try {
        for (uint32_t i = 0; i < p->threads; ++i) p->workers.emplace_back([p] { p->Worker(); });
    } catch (...) {  // no threads to be had: one thread it is
        EndWorkers(p);
        delete p;
        s->parallelTried = true;
        return false;
    }
    s->parallel = p;
    s->parallelTried = true;
    return true;
}

}  // namespace

int32_t ParallelLocate(InflateStream* s, uint64_t target, const uint8_t** data) {
    if (s->threads <= 1 || s->mode != InflateModeZlib) return kNotServed;
    ParallelInflate* p = s->parallel;
    if (!p) {
        // Only a reader going through the data in order from its start, far enough in.
        if (s->parallelTried || target < s->parallelFrom) return kNotServed;
        if (s->sequence < 0 || s->sequences[s->sequence].first != 0) {
            s->parallelTried = true;
            return kNotServed;
        }
        if (!Start(s, target)) return kNotServed;
        p = s->parallel;
    }
    for (;;) {
        if (p->stopped) return kNotServed;
        if (p->current && target >= p->currentStart && target < p->frontOut) {
            *data = p->current->out.bytes + (target - p->currentStart);
            return int32_t(p->frontOut - target);
        }
        if (target < (p->current ? p->currentStart : p->frontOut)) return kNotServed;
        if (!Advance(p)) return kNotServed;
    }
}

void ParallelStop(InflateStream* s) {
    ParallelInflate* p = s->parallel;
    if (!p || p->stopped) return;
    uint64_t front = p->frontOut;
    Stop(p);
    // A cursor at the front, so the checksum can still be finished there.
    if (s->checking && s->checksum == ChecksumState::Unchecked && s->failPos == kUnknown &&
        s->checkedEnd == front && front < s->knownEnd) {
        const uint8_t* data = nullptr;
        Locate(s, front, &data);
    }
}

void ParallelFree(InflateStream* s) {
    ParallelInflate* p = s->parallel;
    if (!p) return;
    Stop(p);
    delete p;
    s->parallel = nullptr;
}

uint64_t ParallelDelivered(const InflateStream* s) {
    return s->parallel ? s->parallel->acceptedOut : 0;
}

size_t ParallelBytes(const InflateStream* s) {
    ParallelInflate* p = s->parallel;
    if (!p) return 0;
    size_t bytes = sizeof(ParallelInflate);
    for (const auto& g : p->segments) bytes += g->length;
    if (p->current) bytes += p->current->out.length;
    std::lock_guard<std::mutex> lock(p->m);
    for (const Job* j : p->ahead) {
        bytes += j->inBytes;
        if (j->done) bytes += j->out.length + size_t(j->out.markedLength) * 2;
    }
    return bytes;
}

}  // namespace platform::inflate
