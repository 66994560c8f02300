// CRC-32 and Adler-32 over ISA-L, libdeflate or zlib: the checks run over every inflated byte
// and every file byte, so they take the vector code (zlib's is 4 to 15 times slower here).
// Which data is checked, and what a mismatch means, is the callers' (inflate_stream.cpp, pnghost).
#include "streams/checksum.h"

#include <zlib.h>

#include <atomic>

#if HOSTPLATFORM_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "streams/isal_calls.h"

namespace platform {

namespace {

// zlib takes a uInt length.
template <typename Fn>
uint32_t InZlibPieces(Fn fn, uint32_t sum, const uint8_t* data, size_t length) {
    while (length > 0) {
        uInt piece = length > (1u << 30) ? (1u << 30) : uInt(length);
        sum = uint32_t(fn(sum, data, piece));
        data += piece;
        length -= piece;
    }
    return sum;
}

// ISA-L and libdeflate pick their vector code by CPUID on their first call: 19 and 26 us in a
// virtual machine, where zlib checks a 16 x 16 icon's kilobyte in 2 to 4 us. A process's first
// bytes of each check go to zlib, so a small image never pays for the probe; past the threshold
// its cost is soon won back.
constexpr uint64_t kZlibFirstBytes = 16 * 1024;

[[maybe_unused]] bool ZlibFirst(std::atomic<uint64_t>* counted, size_t length) {
    return length < kZlibFirstBytes &&
           counted->fetch_add(length, std::memory_order_relaxed) < kZlibFirstBytes;
}

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t length) {
#if HOSTPLATFORM_HAVE_ISAL || HOSTPLATFORM_HAVE_LIBDEFLATE
    static std::atomic<uint64_t> counted{0};
    if (!ZlibFirst(&counted, length)) {
#if HOSTPLATFORM_HAVE_ISAL  // ISA-L when a stream has loaded it; the CRC alone does not
        if (const IsalCalls* isal = IsalIfLoaded()) return isal->crcGzip(crc, data, length);
#endif
#if HOSTPLATFORM_HAVE_LIBDEFLATE
        return libdeflate_crc32(crc, data, length);
#else
        if (const IsalCalls* isal = Isal()) return isal->crcGzip(crc, data, length);
#endif
    }
#endif
    return InZlibPieces(crc32, crc, data, length);
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t length) {
#if HOSTPLATFORM_HAVE_LIBDEFLATE
    static std::atomic<uint64_t> counted{0};
    if (!ZlibFirst(&counted, length)) return libdeflate_adler32(adler, data, length);
#endif
    return InZlibPieces(adler32, adler, data, length);
}

}  // namespace platform
