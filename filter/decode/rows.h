// Producing, assembling, converting and delivering image rows: the read side of a section.
#pragma once

#include <cstdint>

#include "interface/instance.h"

namespace decode {

constexpr uint32_t RowFailed = 0x80000001u;
constexpr uint32_t RowTruncated = 0x80000002u;

int32_t StreamRead(HostStream* stream, FilterInstance* inst);  // VwStreamRead, always 0
uint32_t DeliverRow(FilterInstance* inst);
uint32_t FetchRow(uint32_t rowIndex, uint8_t* buffer, FilterInstance* inst);
int32_t FetchPassRow(uint32_t pass, FilterInstance* inst);
void AssembleInterlacedRow(FilterInstance* inst);
void SplitAlpha(uint8_t* row, uint8_t* alphaPlane, FilterInstance* inst);
void ReduceSixteenBitRow(uint8_t* row, FilterInstance* inst);
void WidenTwoBitRow(uint8_t* row, FilterInstance* inst);

}  // namespace decode
