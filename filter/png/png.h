// Stream open, section start (chunk scan, then row geometry): the png/ room's entry points.
#pragma once

#include <cstdint>

#include "interface/instance.h"

namespace png {

int16_t StreamOpen(HostStream* stream, uint16_t fileId, FileInfo* fileInfo, FilterInstance* inst);
int32_t StreamSection(HostStream* stream, FilterInstance* inst);

// Second half of section start: row and pass sizes, pass offsets, buffers, optional break.
// Returns FilterStatusOk, FilterStatusBadFile (width, row or pass size out of range) or
// FilterStatusNoMemory.
int32_t SetUpRowGeometry(FilterInstance* inst);

// Dots per metre to dots per inch, with the 39.37 check of the second step.
uint32_t DotsPerInch(uint32_t dotsPerMetre);

}  // namespace png
