// The decompressing stream's state, shared by its parts: the limits every part works within,
// the cursors, access points, cache blocks and read sequences, the stream record, and the calls
// the parts make into each other. How they fit together: inflate_stream.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "streams/inflate_engine.h"
#include "streams/parallel_inflate.h"
#include "streams/stream_ops.h"
#include "streams/streams.h"

namespace platform::inflate {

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
// Below the first spacing, finer levels: up to kFinePoints points from kFineSpacing on, the
// spacing doubling as they fill, for the first kFineEndBytes of output. A jump back then costs
// at most about a twentieth of a stream of that size; past it the levels go on from the first
// spacing as they always did, so long streams keep as few points.
constexpr uint64_t kFineSpacing = 64 * 1024;
constexpr int kFinePoints = 40;
constexpr uint64_t kFineEndBytes = uint64_t(32) << 20;
// The blocks of a short stream stay: while the data inflated in order from the start is at
// most kKeptPrefixBytes, its blocks are kept, and a jump back there costs a copy. Once the data
// goes past it the blocks go, and the access points taken meanwhile get their windows from them.
constexpr uint64_t kKeptPrefixBytes = uint64_t(1280) << 10;
constexpr int kMaxKeptBlocks = 96;  // blocks of 16 KiB and more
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
    bool windowed;    // false: the kept prefix holds the window, copied in when it goes
    // Inside a long block: the engine's state instead of a window, and the base offset its
    // input goes on from (bitPos, windowLength and partial unused).
    EngineSnapshot* state;
    uint64_t inPos;
};

inline uint8_t* WindowOf(AccessPoint* p) { return reinterpret_cast<uint8_t*>(p + 1); }
inline const uint8_t* WindowOf(const AccessPoint* p) {
    return reinterpret_cast<const uint8_t*>(p + 1);
}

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
    StreamContext* context = nullptr;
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
    uint64_t firstSpacing = kFirstSpacing;
    bool fine = false;  // on the finer levels below the first spacing
    int pointCap = kFirstLevelPoints;
    int maxPoints = kMaxAccessPoints;
    uint64_t clock = 0;
    uint64_t inflatedBytes = 0;
    uint64_t reads = 0;
    int sequence = -1;         // of the read under way
    Cursor* recent = nullptr;  // the cursor that served the last read
    int pointCount = 0;
    uint64_t pointBytes = 0;       // what the points hold: within maxPoints windows' worth
    CachedBlock* cache = nullptr;  // cacheCount of cacheRoom, sorted by start, disjoint
    int cacheCount = 0;
    int cacheRoom = 0;
    uint64_t cacheBytes = 0;   // capacities of the cached blocks and the spares
    uint64_t cacheBudget = 0;  // 0: no cache
    int served = -1;           // the cache block the last Locate answered from, or -1
    uint8_t* spares[kSpareBuffers] = {};
    bool keeping = false;                   // blocks inflated in order from the start are kept
    CachedBlock kept[kMaxKeptBlocks] = {};  // keptCount, in order, covering [0, keptEnd)
    int keptCount = 0;
    uint64_t keptEnd = 0;
    uint64_t keptBytes = 0;  // their capacities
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
    ImageDataInspector inspect;  // the host's, sees what the sum takes in
    bool goesOn = false;         // FinishChecksum found output past the furthest byte read
    uint64_t streamBytes = 0;    // base bytes up to the end of the trailer, once it was read
    // The parallel pass (parallel_inflate.cpp) and what it starts under (StreamConfig).
    ParallelInflate* parallel = nullptr;
    uint32_t threads = 1;
    uint64_t parallelFrom = 0;
    uint32_t parallelChunk = 0;
    bool parallelTried = false;
    uint64_t wholeBytes = 0;       // > 0: InflateWhole is still to try, for data this long
    uint64_t wholeCompressed = 0;  // the zlib datastream's length as told, 0 unknown
};

InflateStream* AsInflate(HostStream* s);

// Cursors (inflate_cursor.cpp).
void FreeCursor(Cursor* c);
int32_t CheckHeader(InflateStream* s);
uint32_t FillInput(InflateStream* s, Cursor* c);
void Step(InflateStream* s, Cursor* c, uint64_t limit);
int32_t CloneCursor(Cursor* c, const Cursor* from);
int32_t StartCursor(InflateStream* s, Cursor* c, uint64_t target, bool* feeds);

// The cache of inflated blocks (inflate_cache.cpp).
int CachedAt(const InflateStream* s, uint64_t t);
void DropCached(InflateStream* s, int i);
bool SpillBlock(InflateStream* s, Cursor* c);
void KeepBlock(InflateStream* s, Cursor* c);
const CachedBlock* KeptAt(const InflateStream* s, uint64_t t);
void FreeKept(InflateStream* s);
bool CopyKept(const InflateStream* s, uint64_t from, uint32_t length, uint8_t* dst);

// The seek index (inflate_index.cpp).
const AccessPoint* PointBefore(const InflateStream* s, uint64_t at, bool windowed = false);
void GiveWindows(InflateStream* s);
bool PointDue(const InflateStream* s, const Cursor* c, uint64_t at);
void TakeAccessPoint(InflateStream* s, const Cursor* c, uint64_t bitPos);
bool StatePointDue(const InflateStream* s, const Cursor* c);
void TakeStatePoint(InflateStream* s, const Cursor* c);
void FreePoint(AccessPoint* p);
void OfferAccessPoint(InflateStream* s, uint64_t at, uint64_t bitPos, uint8_t partial,
                      const uint8_t* window, uint32_t windowLength, bool force);
size_t PointBytes(const AccessPoint* p);

// Where the data ends, and its checksum (inflate_outcome.cpp).
void NoteFailure(InflateStream* s, uint64_t at, int32_t code);
void TakeIntoChecksum(InflateStream* s, uint64_t at, const uint8_t* data, uint32_t length);
void CheckTrailer(InflateStream* s, Cursor* c);
void CompareTrailer(InflateStream* s, const uint8_t* trailer, uint32_t have, uint64_t deflateEnd);
void FinishChecksum(InflateStream* s);
void SummarizeImageData(InflateStream* s);

// Short data inflated in one call (inflate_whole.cpp).
bool WholeInflateAvailable();
bool InflateWhole(InflateStream* s);

// Which cursor serves a read (inflate_locate.cpp).
bool BlockServesOthers(const InflateStream* s, const Cursor* c);
int32_t Locate(InflateStream* s, uint64_t target, const uint8_t** data);
void BeginSequence(InflateStream* s);

}  // namespace platform::inflate
