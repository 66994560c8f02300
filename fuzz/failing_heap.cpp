// The module's process heap with failure injection (see failing_heap.h). Sizes that do not fit
// size_t are refused like an exhausted heap, as the module's own heap does.
#include "failing_heap.h"

#include <cstdint>
#include <cstdlib>

#include "interface/api.h"

namespace fuzzing {
namespace {

int64_t gSucceedLeft = -1;  // negative: never fail
uint64_t gAsked = 0;

bool Refuse(uint64_t bytes) {
    ++gAsked;
    if (bytes > SIZE_MAX) return true;
    if (gSucceedLeft < 0) return false;
    if (gSucceedLeft == 0) return true;
    --gSucceedLeft;
    return false;
}

}  // namespace

void FailAllocationsAfter(int64_t n) {
    gSucceedLeft = n;
    gAsked = 0;
}

void StopFailingAllocations() { gSucceedLeft = -1; }

uint64_t AllocationsAsked() { return gAsked; }

}  // namespace fuzzing

namespace iface {

void* HeapAlloc(uint64_t bytes) {
    if (fuzzing::Refuse(bytes)) return nullptr;
    return std::malloc(bytes == 0 ? 1 : size_t(bytes));
}

void* HeapAllocZeroed(uint64_t bytes) {
    if (fuzzing::Refuse(bytes)) return nullptr;
    return std::calloc(1, bytes == 0 ? 1 : size_t(bytes));
}

void HeapFree(void* p) { std::free(p); }

}  // namespace iface
