// Raw deflate decoded from a block boundary without the data before it: back-references into the
// unknown 32 KiB before the start come out as markers (the window offset they copy), resolved
// once that window is known; and the search for a dynamic block's header at an unknown bit
// position. Used by parallel_inflate.cpp, which decides which results to trust.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::inflate {

// A marker: 0x8000 + the offset into the 32 KiB before the chunk's start; literals are < 256.
constexpr uint16_t kMarkerBase = 0x8000;

// Room a chunk's buffers need past hardCap bytes of output.
constexpr uint32_t kChunkSlack = 1024;

struct ChunkOutput {
    // Output [0, length): bytes[i] for i >= markedLength; below it marked[i] (a literal or a
    // marker) until ResolveChunk fills bytes. Both are the caller's buffers.
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint16_t* marked = nullptr;
    uint32_t markedLength = 0;
    uint64_t endBit = 0;  // the block boundary the decode stopped at
    bool final = false;   // a final block's header starts at endBit (not decoded)
};

enum class ChunkStatus { Ok, Corrupt, NeedsInput, TooLong, NoMemory };

// Decodes in[0, inBytes) (with at least 8 readable bytes after it) from the block boundary at
// startBit until the first block boundary at stopBit or later, or the first past outCap bytes
// of output, or a final block's header; at least one block is decoded. A chunk reaching more
// than hardCap bytes is TooLong. windowLength (at most 32 KiB): the bytes known to exist before
// the start (a reference further back is Corrupt), 32 KiB when unknown. untilClean: stop too
// at the first boundary after 32 KiB of output without a marker (from there a decoder given
// those bytes as its window can go on). bytes and marked: hardCap + kChunkSlack entries each,
// the caller's; out points into them.
ChunkStatus DecodeChunk(const uint8_t* in, size_t inBytes, uint64_t startBit, uint64_t stopBit,
                        uint32_t outCap, uint32_t hardCap, uint32_t windowLength, uint8_t* bytes,
                        uint16_t* marked, ChunkOutput* out, bool untilClean = false);

// Fills bytes below markedLength from the window (the windowLength bytes before the start);
// false when a marker reaches before them.
bool ResolveChunk(ChunkOutput* out, const uint8_t* window, uint32_t windowLength);
// The same in pieces (on several threads): the table of every value's byte (kMarkerTableBytes,
// from the window), then ranges of the marked stretch; a range answers the lowest marker it
// met (0xFFFF: none), which MarkersFit checks against the window's length.
constexpr size_t kMarkerTableBytes = size_t(kMarkerBase) + 32768;
void MarkerTable(const uint8_t* window, uint32_t windowLength, uint8_t* table);
uint32_t ResolveRange(const uint16_t* marked, uint8_t* bytes, uint32_t from, uint32_t to,
                      const uint8_t* table);
bool MarkersFit(uint32_t lowest, uint32_t windowLength);

// The first bit position in [fromBit, toBit) where a non-final dynamic block starts whose
// header is valid, whose codes decode a whole block ending within the input, and whose next
// header is plausible; UINT64_MAX when none.
uint64_t FindDynamicBlock(const uint8_t* in, size_t inBytes, uint64_t fromBit, uint64_t toBit);

}  // namespace platform::inflate
