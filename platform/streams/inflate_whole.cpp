// Short image data inflated whole: the compressed data read in one go and inflated by one
// libdeflate call into one block, which then serves every read as the kept prefix does. The
// cursors, their engines and blocks (inflate_cursor.cpp) take over whenever it does not apply.
//
// Why: on the small images of the bench corpus libdeflate inflates 1.7 to 2.3 times as fast as
// ISA-L (Transparency.png 0.051 against 0.116 ms; lorem_ipsum_oxipng 0.24 against 0.44), and
// one call needs no engine state (ISA-L's 85 KiB, or loading ISA-L at all), no cursor blocks
// and no block-by-block hand-over. libdeflate needs the whole input and an output buffer as
// large as the output, so it is tried only for data the host says is short (its IHDR, through
// StreamContext), within StreamConfig::wholeInflateBytes, and only where it is the
// faster engine: small data, or data compressed at least kWholeMinRatio : 1 (on photographs,
// at about 2 : 1, ISA-L is 20 % faster).
//
// The told length only sizes the buffer. Anything else than a clean deflate stream within it
// (corrupt or cut data, data longer than told, compressed data past the ratio, a base error)
// leaves the stream as it was opened, and the cursors then find and report what they always
// did, where they always did. Data shorter than told is a clean stream: it is kept as it is.
#include <cstdlib>

#if HOSTPLATFORM_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "streams/inflate_state.h"

namespace platform::inflate {
namespace {

// Below this much output every stream is tried: loading or starting another engine costs more
// than libdeflate loses on any data.
constexpr uint64_t kWholeSmallBytes = 128 * 1024;
constexpr uint64_t kWholeMinRatio = 3;
constexpr uint32_t kWholeFirstInBytes = 16 * 1024;

#if HOSTPLATFORM_HAVE_LIBDEFLATE
// The compressed data after the zlib header, up to cap bytes, in a buffer of first bytes at
// first; false (nothing kept) when the base fails or goes on past cap.
bool ReadAllInput(InflateStream* s, uint64_t cap, size_t first, uint8_t** data, size_t* length) {
    *data = nullptr;
    *length = 0;
    if (BaseSeekTo(s->base, s->dataStart, BaseTellOrUnknown(s->base)) != 0) return false;
    size_t capacity = 0, have = 0;
    uint8_t* in = nullptr;
    for (;;) {
        if (have == capacity) {
            if (have > cap) break;  // one byte past the cap is enough to know
            size_t grown = capacity ? capacity * 2 : first;
            if (grown > cap + 1) grown = size_t(cap) + 1;
            uint8_t* more = static_cast<uint8_t*>(std::realloc(in, grown));
            if (!more) break;
            in = more;
            capacity = grown;
        }
        uint32_t room = uint32_t(capacity - have), n = 0;
        int32_t r = BaseRead(s->base, in + have, int32_t(room), &n);
        if (n > room) n = room;
        have += n;
        if (r == StreamEndOfData || (r == 0 && n == 0)) {
            *data = in;
            *length = have;
            return true;
        }
        if (r != 0) break;
    }
    std::free(in);
    return false;
}
#endif

}  // namespace

bool WholeInflateAvailable() {
#if HOSTPLATFORM_HAVE_LIBDEFLATE
    return true;
#else
    return false;
#endif
}

namespace {

bool TryWhole(InflateStream* s, uint64_t told) {
#if HOSTPLATFORM_HAVE_LIBDEFLATE
    if (told == 0 || s->keptCount != 0 || CheckHeader(s) != 0) return false;
    // Stored blocks add 5 bytes in 65535, the trailer 4; beyond that the data is not short.
    const uint64_t cap = told < kWholeSmallBytes ? told + told / 1024 + 64 : told / kWholeMinRatio;
    // Told the compressed length too (the IDAT chunks'), a stream past the cap reads nothing
    // here, and the rest read into one buffer of the right size.
    const uint64_t compressed = s->wholeCompressed;
    if (compressed > cap + s->dataStart) return false;
    const size_t first = compressed > s->dataStart ? size_t(compressed - s->dataStart) + 1
                                                   : size_t(kWholeFirstInBytes);
    uint8_t* in = nullptr;
    size_t inLength = 0;
    if (!ReadAllInput(s, cap, first, &in, &inLength)) return false;
    uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t(told)));
    libdeflate_decompressor* d = out ? libdeflate_alloc_decompressor() : nullptr;
    size_t inUsed = 0, outLength = 0;
    libdeflate_result r = LIBDEFLATE_BAD_DATA;
    if (d)
        r = libdeflate_deflate_decompress_ex(d, in, inLength, out, size_t(told), &inUsed,
                                             &outLength);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS) {
        std::free(in);
        std::free(out);
        return false;
    }
    s->kept[0] = CachedBlock{0, out, uint32_t(outLength), uint32_t(told), 0};
    s->keptCount = 1;
    s->keptEnd = outLength;
    s->keptBytes = told;
    s->keeping = false;  // nothing more comes
    s->knownEnd = outLength;
    s->inflatedBytes += outLength;
    TakeIntoChecksum(s, 0, out, uint32_t(outLength));
    if (s->checking) {
        size_t rest = inLength - inUsed;
        CompareTrailer(s, in + inUsed, uint32_t(rest < 4 ? rest : 4), s->dataStart + inUsed);
    }
    std::free(in);
    return true;
#else
    (void)s;
    (void)told;
    return false;
#endif
}

}  // namespace

// Tried once, at the first read, before any cursor: true when the whole data now sits in the
// kept prefix and its end and checksum are known. Otherwise the cursors' engine is settled
// here, so a short image read whole never loads ISA-L.
bool InflateWhole(InflateStream* s) {
    const uint64_t told = s->wholeBytes;
    s->wholeBytes = 0;
    if (TryWhole(s, told)) return true;
    if (!InflateBackendAvailable(s->backend)) s->backend = InflateBackend::Zlib;
    return false;
}

}  // namespace platform::inflate
