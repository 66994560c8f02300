// CRC-32 and Adler-32 over ISA-L, libdeflate or zlib: the checks run over every inflated byte
// and every file byte, so they take the vector code (zlib's is 4 to 15 times slower here).
// Which data is checked, and what a mismatch means, is the callers' (inflate_stream.cpp, pnghost).
#include "streams/checksum.h"

#include <zlib.h>

#if HOSTPLATFORM_HAVE_ISAL
#include <isa-l/crc.h>
#endif
#if HOSTPLATFORM_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace platform {

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t length) {
#if HOSTPLATFORM_HAVE_ISAL
    return crc32_gzip_refl(crc, data, length);
#elif HOSTPLATFORM_HAVE_LIBDEFLATE
    return libdeflate_crc32(crc, data, length);
#else
    while (length > 0) {  // zlib takes a uInt length
        uInt piece = length > (1u << 30) ? (1u << 30) : uInt(length);
        crc = uint32_t(crc32(crc, data, piece));
        data += piece;
        length -= piece;
    }
    return crc;
#endif
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t length) {
#if HOSTPLATFORM_HAVE_LIBDEFLATE
    return libdeflate_adler32(adler, data, length);
#else
    while (length > 0) {
        uInt piece = length > (1u << 30) ? (1u << 30) : uInt(length);
        adler = uint32_t(adler32(adler, data, piece));
        data += piece;
        length -= piece;
    }
    return adler;
#endif
}

}  // namespace platform
