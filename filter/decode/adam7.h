// The Adam7 pass geometry, shared by the pass-row reader (rows.cpp) and the assembly of image
// rows from pass rows (adam7.cpp).
#pragma once

#include <cstdint>

#include "interface/instance.h"

namespace decode {

//   column: 0 1 2 3 4 5 6 7      digits: the pass (0..6) that holds each pixel of an 8x8
//   row 0:  0 5 3 5 1 5 3 5      block; pass p is read for image row y when
//   row 1:  6 6 6 6 6 6 6 6      y mod rowStep == firstRow
//   row 2:  4 5 4 5 4 5 4 5
//   row 3:  6 6 6 6 6 6 6 6
//   row 4:  2 5 3 5 2 5 3 5
//   row 5:  6 6 6 6 6 6 6 6
//   row 6:  4 5 4 5 4 5 4 5
//   row 7:  6 6 6 6 6 6 6 6
struct PassGeometry {
    uint8_t firstRow;
    uint8_t rowStep;
    uint8_t firstColumn;
    uint8_t columnStep;
};
inline constexpr PassGeometry kAdam7Passes[iface::kPassCount] = {
    {0, 8, 0, 8}, {0, 8, 4, 8}, {4, 8, 0, 4}, {0, 4, 2, 4},
    {2, 4, 0, 2}, {0, 2, 1, 2}, {1, 2, 0, 1},
};

// True when image row y holds pixels of pass p; in increasing p this is the read order.
constexpr bool PassReadsRow(uint32_t pass, uint32_t y) {
    return y % kAdam7Passes[pass].rowStep == kAdam7Passes[pass].firstRow;
}

}  // namespace decode
