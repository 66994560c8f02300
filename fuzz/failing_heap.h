// A process heap for the module that refuses allocations on purpose. failing_heap.cpp defines
// the module's iface::HeapAlloc, HeapAllocZeroed and HeapFree, so a binary that links it takes
// them instead of filter/interface/heap.cpp (the fuzz targets, and the hostile-input tests).
#pragma once

#include <cstdint>

namespace fuzzing {

// From now on the first `n` module allocations succeed and every later one fails; a negative
// n makes none fail. Not thread-safe: the fuzz targets and tests run one document at a time.
void FailAllocationsAfter(int64_t n);
// Makes no allocation fail again; the count of AllocationsAsked stays.
void StopFailingAllocations();
// Module allocations asked for since the last FailAllocationsAfter.
uint64_t AllocationsAsked();

// Arms a failure for one scope and disarms it at the end.
class AllocationFailure {
public:
    explicit AllocationFailure(int64_t after) { FailAllocationsAfter(after); }
    ~AllocationFailure() { StopFailingAllocations(); }
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;
};

}  // namespace fuzzing
