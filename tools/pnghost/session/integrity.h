// Damage the module does not look for, found by the host: chunks whose CRC fails or that the
// file cuts off, and image data that ends before what the IHDR needs. The zlib checksum is
// the platform's decompressing stream's; Session::Run gathers all of it as its `damage`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pngfilter/pngfilter.h"
#include "streams/streams.h"

namespace pnghost {

struct Identification;

struct ChunkCheck {
    std::vector<std::string> damage;  // one line per kind of fault, none for a sound file
    bool cut = false;                 // the file ends inside a chunk
};

// Walks the chunks from offset 8 up to IEND through stream, checking every CRC, and leaves
// the stream at offset 0. Data after IEND is not looked at.
ChunkCheck CheckChunks(HostStream* stream);

// The inflated bytes the IHDR's image needs: every row of every Adam7 pass (or of the image)
// with its filter byte. 0 for an IHDR without a meaning (colour type and depth, interlace),
// which the module refuses; UINT64_MAX when the sum passes 2^64.
uint64_t ImageDataBytes(const Identification& id);

// One line when the image data read by a decompressing stream ends before `needed` bytes, or
// cut off or corrupt anywhere; empty otherwise (also when the reader stopped before its end).
std::string ImageDataShortfall(const platform::ImageDataSummary& summary, uint64_t needed,
                               bool interlaced);

}  // namespace pnghost
