// The checksums of PNG files: CRC-32 (every chunk) and Adler-32 (the zlib datastream), each
// from the fastest library built in, zlib's as the fallback. What is checked where: the callers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The CRC-32 of PNG chunks and gzip (reflected, polynomial 0xEDB88320) over data[0, length),
// continuing from crc (0 to start).
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t length);
// The Adler-32 of zlib datastreams over data[0, length), continuing from adler (1 to start).
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t length);

}  // namespace platform
