// STUB: replaced by the IdatStream implementation.
#include "decode/idat_stream.h"
namespace decode {
int32_t BuildIdatStream(FilterInstance*) { return -1; }
int32_t IdatStreamRead(HostStream*, void*, int32_t, uint32_t*) { return -9; }
int32_t IdatStreamSeek(HostStream*, uint32_t, int32_t) { return -9; }
int32_t IdatStreamTell(HostStream*, uint32_t*) { return 0; }
int32_t IdatStreamTell64(HostStream*, uint64_t*) { return 0; }
int32_t IdatStreamForward(HostStream*, uintptr_t, uintptr_t, uintptr_t) { return 0; }
}  // namespace decode
