// The four PNG filter reversals and the palette clamp, in place on a row buffer whose byte 0
// is the filter type. The kernels below the instance wrappers take plain sizes so a
// vectorised version can stand behind the same functions.
#pragma once

#include <cstdint>

#include "interface/instance.h"

namespace decode {

// pass selects the length passRowBytes[pass] and the first-row mark passRow[pass] == 0.
void UnfilterSub(uint8_t* row, uint32_t pass, FilterInstance* inst);
void UnfilterUp(uint8_t* row, uint32_t pass, const uint8_t* prior, FilterInstance* inst);
void UnfilterAverage(uint8_t* row, uint32_t pass, const uint8_t* prior, FilterInstance* inst);
void UnfilterPaeth(uint8_t* row, uint32_t pass, const uint8_t* prior, FilterInstance* inst);

// Dispatch by row[0] (types 0 and above 4 leave the row as read).
void UnfilterRow(uint8_t* row, uint32_t pass, const uint8_t* prior, FilterInstance* inst);

// Reference kernels: x points at the row's first data byte (byte 1), prior likewise or null
// for a first row; n bytes, stride s.
void UnfilterSubScalar(uint8_t* x, uint32_t n, uint32_t s);
void UnfilterUpScalar(uint8_t* x, const uint8_t* prior, uint32_t n);
void UnfilterAverageScalar(uint8_t* x, const uint8_t* prior, uint32_t n, uint32_t s);
void UnfilterPaethScalar(uint8_t* x, const uint8_t* prior, uint32_t n, uint32_t s);
// The reference kernel of filter type 1 to 4 (others: nothing), as UnfilterRowSimd takes it.
void UnfilterRowScalar(uint8_t filterType, uint8_t* x, const uint8_t* prior, uint32_t n,
                       uint32_t s);

// Clamps palette indices >= paletteCount to paletteCount - 1 over bytes 1..rowBytes.
void ClampPaletteRow(uint8_t* row, FilterInstance* inst);

}  // namespace decode
