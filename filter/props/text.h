// tEXt, zTXt and iTXt chunks as text properties, and the XMP packet hand-over.
// Each handler is entered with hostStream on the chunk's first data byte and chunkLength its
// length, and returns with both as they were.
#pragma once

#include <cstdint>

#include "interface/instance.h"

namespace props {

constexpr uint32_t kCharBatchUnits = 256;

uint32_t SendBytesAsChars(const uint8_t* bytes, uint32_t count, uint32_t charSet,
                          uint32_t stopAtNul, FilterInstance* inst);
void SendStreamAsChars(HostStream* stream, uint32_t charSet, FilterInstance* inst);

void ReportTextChunk(FilterInstance* inst);
void ReportCompressedTextChunk(FilterInstance* inst);
void ReportInternationalTextChunk(FilterInstance* inst);

// dataOffset: HostStream offset of the compression flag byte; dataLength: chunkLength - 18.
void HandOverXmpPacket(uint32_t dataOffset, uint32_t dataLength, FilterInstance* inst);

}  // namespace props
