// Facts of the PNG format that the host side shares (the platform, pnghost, the benchmark):
// the signature, chunk type numbers, colour types and their samples, the Adam7 passes. The
// module keeps its own (filter/png/chunk.h, filter/decode/adam7.h), as its rooms must;
// tests/png_format_test.cpp holds the two equal.
#pragma once

#include <cstdint>

namespace pngformat {

inline constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// A chunk type's four letters as one big-endian number, as a chunk header stores them.
constexpr uint32_t ChunkType(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 |
           uint32_t(uint8_t(d));
}
inline constexpr uint32_t kIhdr = ChunkType('I', 'H', 'D', 'R');
inline constexpr uint32_t kPlte = ChunkType('P', 'L', 'T', 'E');
inline constexpr uint32_t kIdat = ChunkType('I', 'D', 'A', 'T');
inline constexpr uint32_t kIend = ChunkType('I', 'E', 'N', 'D');
inline constexpr uint32_t kTrns = ChunkType('t', 'R', 'N', 'S');
inline constexpr uint32_t kGama = ChunkType('g', 'A', 'M', 'A');
inline constexpr uint32_t kPhys = ChunkType('p', 'H', 'Y', 's');
inline constexpr uint32_t kText = ChunkType('t', 'E', 'X', 't');
inline constexpr uint32_t kZtxt = ChunkType('z', 'T', 'X', 't');
inline constexpr uint32_t kItxt = ChunkType('i', 'T', 'X', 't');

inline constexpr uint32_t kIhdrLength = 13;  // IHDR's data, without its type and CRC

// IHDR colour types.
inline constexpr uint8_t kGrey = 0;
inline constexpr uint8_t kRgb = 2;
inline constexpr uint8_t kPalette = 3;
inline constexpr uint8_t kGreyAlpha = 4;
inline constexpr uint8_t kRgbAlpha = 6;

// Samples per pixel as the file stores them (a palette index is one); 0 for a colour type the
// format does not define.
constexpr uint32_t Channels(uint32_t colourType) {
    switch (colourType) {
        case kGrey:
        case kPalette:
            return 1;
        case kGreyAlpha:
            return 2;
        case kRgb:
            return 3;
        case kRgbAlpha:
            return 4;
        default:
            return 0;
    }
}

// True when the format allows bitDepth for colourType: grey 1, 2, 4, 8, 16; palette 1 to 8;
// the others 8 and 16.
constexpr bool DepthAllowed(uint32_t colourType, uint32_t bitDepth) {
    const bool small = bitDepth == 1 || bitDepth == 2 || bitDepth == 4;
    switch (colourType) {
        case kGrey:
            return small || bitDepth == 8 || bitDepth == 16;
        case kPalette:
            return small || bitDepth == 8;
        case kRgb:
        case kGreyAlpha:
        case kRgbAlpha:
            return bitDepth == 8 || bitDepth == 16;
        default:
            return false;
    }
}

// The Adam7 passes in read order: first column and row, and the steps between them.
//   column: 0 1 2 3 4 5 6 7      digits: the pass (0..6) that holds each pixel of an 8x8
//   row 0:  0 5 3 5 1 5 3 5      block
//   row 1:  6 6 6 6 6 6 6 6
//   row 2:  4 5 4 5 4 5 4 5
//   row 3:  6 6 6 6 6 6 6 6
//   row 4:  2 5 3 5 2 5 3 5
//   row 5:  6 6 6 6 6 6 6 6
//   row 6:  4 5 4 5 4 5 4 5
//   row 7:  6 6 6 6 6 6 6 6
struct Adam7Pass {
    uint32_t x0, y0, dx, dy;
};
inline constexpr Adam7Pass kAdam7Passes[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                              {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2},
                                              {0, 1, 1, 2}};

}  // namespace pngformat
