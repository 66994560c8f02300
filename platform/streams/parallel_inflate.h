// One image's deflate data inflated ahead of an in-order reader on worker threads: chunks of the
// input decoded speculatively from block boundaries found by scanning, checked against each
// other in order, their window references resolved from the bytes before them. The stream's
// Locate asks here first; whatever is not served here (reads behind, small data, anything the
// speculation cannot vouch for, the final block) goes to the cursors as before, from an access
// point this pass took. How: parallel_inflate.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::inflate {

struct InflateStream;
struct ParallelInflate;

// Locate's answer when the bytes at target are the cursors' to find.
constexpr int32_t kNotServed = INT32_MIN;

// The bytes at target (*data, the count returned) when the parallel pass holds or makes them;
// kNotServed otherwise. Starts the pass on the first in-order read at or past the stream's
// parallel threshold.
int32_t ParallelLocate(InflateStream* s, uint64_t target, const uint8_t** data);
// Ends the pass where it stands (its last boundary becomes an access point), so the cursors go
// on from there: at close, before the checksum is finished.
void ParallelStop(InflateStream* s);
void ParallelFree(InflateStream* s);
size_t ParallelBytes(const InflateStream* s);
uint64_t ParallelDelivered(const InflateStream* s);

}  // namespace platform::inflate
