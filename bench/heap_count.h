// Live-byte accounting of the process heap: the benchmark binary interposes malloc and free
// (heap_count.cpp), so allocations of the dlopen'ed module are seen like any other.
#pragma once

#include <cstdint>

namespace bench {

// Counting is off until started; while off the hooks cost one test per call.
void HeapCountStart();  // live and peak back to 0
void HeapCountStop();
int64_t HeapCountPeak();  // highest live-byte count since the start (blocks freed that were
                          // allocated before the start count negative)
bool HeapCountWorks();    // the interposed malloc is the one the process uses

}  // namespace bench
