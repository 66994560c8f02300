// PNG chunk types and the chunk header reader shared by open and section start.
// The chunk scan itself is in section.cpp; the IdatStream reads its own headers (decode/).
#pragma once

#include <cstdint>

#include "interface/instance.h"

namespace png {

constexpr uint32_t ChunkType(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 |
           uint32_t(uint8_t(d));
}
constexpr uint32_t kIhdr = ChunkType('I', 'H', 'D', 'R');
constexpr uint32_t kIdat = ChunkType('I', 'D', 'A', 'T');
constexpr uint32_t kIend = ChunkType('I', 'E', 'N', 'D');
constexpr uint32_t kPlte = ChunkType('P', 'L', 'T', 'E');
constexpr uint32_t kTrns = ChunkType('t', 'R', 'N', 'S');
constexpr uint32_t kPhys = ChunkType('p', 'H', 'Y', 's');
constexpr uint32_t kGama = ChunkType('g', 'A', 'M', 'A');
constexpr uint32_t kText = ChunkType('t', 'E', 'X', 't');
constexpr uint32_t kZtxt = ChunkType('z', 'T', 'X', 't');
constexpr uint32_t kItxt = ChunkType('i', 'T', 'X', 't');

inline uint32_t ReadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Reads 8 bytes from hostStream into chunkLength / chunkType. Fewer than 8: IEND of length 0
// and the read's own result. A length of 2^31 or more is stored and gives -1.
int32_t ReadChunkHeader(FilterInstance* inst);

}  // namespace png
