// The forty 16-entry gamma tables for 4-bit grey samples of interlaced images, and the
// selection of a row from a gAMA value.
#pragma once

#include <cstdint>

namespace decode {

constexpr int kGammaRows = 40;
extern const uint8_t gammaTables16[kGammaRows][16];

// Row for gAMA value g taken as signed 32-bit ((g + 5000) / 10000 - 1, the sum wrapping),
// or -1 when it selects none.
int SelectGammaRow(uint32_t gama);

}  // namespace decode
