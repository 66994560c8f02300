// The process heap behind every buffer of the module: sizes are 64-bit so callers can pass
// unchecked products, and a size that does not fit size_t is refused like an exhausted heap.
#include <cstdlib>

#include "interface/api.h"

namespace iface {
namespace {

bool FitsSizeT(uint64_t bytes) {
    if constexpr (sizeof(size_t) < sizeof(uint64_t)) return bytes <= SIZE_MAX;
    return true;
}

}  // namespace

void* HeapAlloc(uint64_t bytes) {
    if (!FitsSizeT(bytes)) return nullptr;
    // malloc(0) may answer null; a zero-byte buffer is still a buffer to the callers.
    return std::malloc(bytes == 0 ? 1 : size_t(bytes));
}

void* HeapAllocZeroed(uint64_t bytes) {
    if (!FitsSizeT(bytes)) return nullptr;
    return std::calloc(1, bytes == 0 ? 1 : size_t(bytes));
}

void HeapFree(void* p) { std::free(p); }

}  // namespace iface
