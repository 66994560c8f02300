// The IdatStream: the payloads of consecutive IDAT chunks as one HostStream-shaped stream,
// over which the host's decompressing stream (the InflateStream) is opened.
#pragma once

#include <cstdint>

#include "interface/instance.h"

namespace decode {

// Called by section start with hostStream on the first IDAT chunk's first data byte and
// chunkLength its length. Builds the IdatStream, sets idatOffset, opens the InflateStream
// (mode 1) and returns the open's result (0 on success; not 0 either when the open answered
// 0 without a handle). Releases an InflateStream of an earlier section of the same open first.
int32_t BuildIdatStream(FilterInstance* inst);

int32_t IdatStreamRead(HostStream* stream, void* buffer, int32_t count, uint32_t* got);
int32_t IdatStreamSeek(HostStream* stream, uint32_t mode, int32_t offset);
int32_t IdatStreamTell(HostStream* stream, uint32_t* pos);
int32_t IdatStreamTell64(HostStream* stream, uint64_t* pos);
int32_t IdatStreamForward(HostStream* stream, uintptr_t a, uintptr_t b, uintptr_t c);

}  // namespace decode
