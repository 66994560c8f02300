// The two inflate backends behind one set of calls. Both run raw deflate: the zlib header and
// the Adler-32 trailer are the stream's, the checksum itself checksum.cpp's.
#include "streams/inflate_engine.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "streams/isal_calls.h"

namespace platform {
namespace {

// zlib's inflate state (about 7 KiB) and its 32 KiB window, allocated inside zlib.
constexpr size_t kZlibStateBytes = (7 + 32) * 1024;

#if HOSTPLATFORM_HAVE_ISAL
// ISA-L has no way to stop at a block boundary, but a run whose input ends inside a block
// header parks there (ISAL_BLOCK_HDR) with the header's first bit known. A boundary search
// runs the input in pieces of kCoarsePieceBytes, narrowing where a header was read (see
// IsalRunPieces): about 20 saved states and short runs per boundary found.
constexpr uint32_t kCoarsePieceBytes = 4096;
constexpr uint32_t kNarrowing = 8;

// A state is large (85 KiB) and costs page faults when fresh: each thread keeps two for reuse.
struct IsalSpares {
    inflate_state* spare[2] = {nullptr, nullptr};
    ~IsalSpares() {
        for (inflate_state*& s : spare) std::free(s);
    }
};
thread_local IsalSpares t_spares;

inflate_state* IsalTake() {
    for (inflate_state*& s : t_spares.spare) {
        if (s) {
            inflate_state* got = s;
            s = nullptr;
            return got;
        }
    }
    // isal_inflate_init sets every field a run reads before it writes it; only the decoding
    // tables are cleared, since a boundary search samples them whole (IsalHeaderPrint).
    inflate_state* st = static_cast<inflate_state*>(std::malloc(sizeof(inflate_state)));
    if (st) std::memset(st, 0, offsetof(inflate_state, tmp_in_buffer));
    return st;
}

void IsalGive(inflate_state* st) {
    for (inflate_state*& s : t_spares.spare) {
        if (!s) {
            s = st;
            return;
        }
    }
    std::free(st);
}

// The state is self-contained after every call (ISA-L keeps the last 32 KiB of output in
// tmp_out_buffer), so its bytes up to the end of the valid history are a complete copy.
size_t IsalLiveBytes(const inflate_state* st) {
    size_t valid = st->tmp_out_valid < 0 ? 0 : size_t(st->tmp_out_valid);
    if (valid > sizeof(st->tmp_out_buffer)) valid = sizeof(st->tmp_out_buffer);
    return offsetof(inflate_state, tmp_out_buffer) + valid;
}

bool IsalEnsure(InflateEngine* e) {
    if (!e->isal) e->isal = IsalTake();
    return e->isal != nullptr;
}

// ISA-L checks a distance only against the start of its history buffer, which init leaves as
// it was: a corrupt stream reaching back past its own start would copy out what an earlier
// stream (another document) left there, or heap bytes never written. Zeroed, it copies zeros.
void IsalInit(inflate_state* st) {
    IsalIfLoaded()->initState(st);
    std::memset(st->tmp_out_buffer, 0, sizeof(st->tmp_out_buffer));
    st->crc_flag = ISAL_DEFLATE;
    st->hist_bits = 0;
}

int32_t IsalCall(inflate_state* st, const uint8_t* in, uint32_t inLength, uint32_t* inUsed,
                 uint8_t* out, uint32_t outCapacity, uint32_t* outMade) {
    st->next_in = const_cast<uint8_t*>(in);
    st->avail_in = inLength;
    st->next_out = out;
    st->avail_out = outCapacity;
    int ret = IsalIfLoaded()->run(st);
    *inUsed = inLength - st->avail_in;
    *outMade = outCapacity - st->avail_out;
    if (ret < 0) return StreamErrorData;
    return st->block_state == ISAL_BLOCK_FINISH ? EngineEnd : EngineProgress;
}

// Between two blocks with every inflated byte handed out and all input taken: the next
// header starts pendingBits before the end of the input used.
bool IsalAtBoundary(const inflate_state* st, uint32_t* pendingBits) {
    if (st->block_state != ISAL_BLOCK_NEW_HDR && st->block_state != ISAL_BLOCK_HDR) return false;
    if (st->avail_in != 0 || st->tmp_out_valid != st->tmp_out_processed ||
        st->copy_overflow_length != 0 || st->write_overflow_len != 0 || st->read_in_length < 0 ||
        st->tmp_in_size < 0)
        return false;
    *pendingBits = uint32_t(st->tmp_in_size) * 8 + uint32_t(st->read_in_length);
    return true;
}

// Changes whenever a block header is read: the block state and samples of the decoding tables,
// which every dynamic or fixed header rebuilds (the same tables twice in a row go unnoticed).
uint64_t IsalHeaderPrint(const inflate_state* st) {
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001B3ull; };
    mix(uint64_t(st->block_state));
    mix(st->bfinal);
    const uint8_t* lit = reinterpret_cast<const uint8_t*>(&st->lit_huff_code);
    const uint8_t* dist = reinterpret_cast<const uint8_t*>(&st->dist_huff_code);
    constexpr size_t kSamples = 32;
    for (size_t i = 0; i < kSamples; ++i) {
        uint64_t v;
        std::memcpy(&v, lit + (sizeof(st->lit_huff_code) - 8) * i / (kSamples - 1), 8);
        mix(v);
    }
    for (size_t i = 0; i < kSamples / 4; ++i) {
        uint64_t v;
        std::memcpy(&v, dist + (sizeof(st->dist_huff_code) - 8) * i / (kSamples / 4 - 1), 8);
        mix(v);
    }
    return h;
}

// Runs in[0, inLength) in pieces of `piece` bytes, the state saved before each; a piece in
// which a header was read runs again, from its saved state, in pieces kNarrowing times shorter,
// down to single bytes: one of those ends inside the header (any dynamic header spans a byte
// boundary), and ISA-L parks there.
int32_t IsalRunPieces(inflate_state* st, uint8_t* saved, const uint8_t* in, uint32_t inLength,
                      uint32_t piece, uint32_t* inUsed, uint8_t* out, uint32_t outCapacity,
                      uint32_t* outMade, bool* atBoundary, uint32_t* pendingBits) {
    while (*outMade < outCapacity && *inUsed < inLength) {
        uint32_t n = inLength - *inUsed;
        if (n > piece) n = piece;
        if (st->block_state == ISAL_BLOCK_TYPE0) {  // a stored block: stop right at its end
            int64_t rest = int64_t(st->type0_block_len) - st->read_in_length / 8;
            if (rest > 0 && rest < n) n = uint32_t(rest);
        }
        size_t live = IsalLiveBytes(st);
        std::memcpy(saved, st, live);
        uint64_t before = IsalHeaderPrint(st);
        uint32_t used = 0, made = 0;
        int32_t r =
            IsalCall(st, in + *inUsed, n, &used, out + *outMade, outCapacity - *outMade, &made);
        if (r != EngineProgress) {
            *inUsed += used;
            *outMade += made;
            return r;
        }
        if (IsalAtBoundary(st, pendingBits)) {
            *inUsed += used;
            *outMade += made;
            *atBoundary = true;
            return r;
        }
        if (piece > 1 && used > 0 && IsalHeaderPrint(st) != before) {
            std::memcpy(st, saved, live);
            uint32_t redoneIn = 0, redoneOut = 0;
            r = IsalRunPieces(st, saved, in + *inUsed, used,
                              piece / kNarrowing > 1 ? piece / kNarrowing : 1, &redoneIn,
                              out + *outMade, outCapacity - *outMade, &redoneOut, atBoundary,
                              pendingBits);
            *inUsed += redoneIn;
            *outMade += redoneOut;
            if (r != EngineProgress || *atBoundary || redoneIn < used) return r;
            continue;
        }
        *inUsed += used;
        *outMade += made;
        if (used == 0 && made == 0) break;
    }
    return EngineProgress;
}

int32_t IsalRunToBoundary(InflateEngine* e, EngineScratch* scratch, const uint8_t* in,
                          uint32_t inLength, uint32_t* inUsed, uint8_t* out, uint32_t outCapacity,
                          uint32_t* outMade, bool* atBoundary, uint32_t* pendingBits) {
    if (!scratch->bytes) scratch->bytes = static_cast<uint8_t*>(std::malloc(sizeof(inflate_state)));
    // Without input (all taken, output still owed) or memory: an ordinary run, no boundary.
    if (inLength == 0 || !scratch->bytes)
        return IsalCall(e->isal, in, inLength, inUsed, out, outCapacity, outMade);
    return IsalRunPieces(e->isal, scratch->bytes, in, inLength, kCoarsePieceBytes, inUsed, out,
                         outCapacity, outMade, atBoundary, pendingBits);
}
#endif

bool ZlibStart(InflateEngine* e) {
    if (e->ready && e->backend == InflateBackend::Zlib) {
        if (inflateReset2(&e->z, -15) == Z_OK) return true;
        inflateEnd(&e->z);
    }
#if HOSTPLATFORM_HAVE_ISAL
    if (e->isal) {
        IsalGive(e->isal);
        e->isal = nullptr;
    }
#endif
    e->ready = false;
    std::memset(&e->z, 0, sizeof(e->z));
    return inflateInit2(&e->z, -15) == Z_OK;
}

int32_t ZlibResult(int ret) {
    switch (ret) {
        case Z_STREAM_END:
            return EngineEnd;
        case Z_OK:
        case Z_BUF_ERROR:
            return EngineProgress;
        case Z_MEM_ERROR:
            return StreamErrorNoMemory;
        default:
            return StreamErrorData;
    }
}

int32_t ZlibCall(InflateEngine* e, int flush, const uint8_t* in, uint32_t inLength,
                 uint32_t* inUsed, uint8_t* out, uint32_t outCapacity, uint32_t* outMade) {
    z_stream* z = &e->z;
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = inLength;
    z->next_out = out;
    z->avail_out = outCapacity;
    int ret = inflate(z, flush);
    *inUsed = inLength - z->avail_in;
    *outMade = outCapacity - z->avail_out;
    return ZlibResult(ret);
}

}  // namespace

bool EngineStart(InflateEngine* e, InflateBackend backend) {
#if HOSTPLATFORM_HAVE_ISAL
    // ISA-L is loaded here, on a stream's first start with it; where it cannot be, zlib runs.
    if (backend == InflateBackend::Isal && Isal() != nullptr) {
        if (e->ready && e->backend == InflateBackend::Zlib) inflateEnd(&e->z);
        e->ready = false;
        e->backend = backend;
        if (!IsalEnsure(e)) return false;
        IsalInit(e->isal);
        e->ready = true;
        return true;
    }
#endif
    (void)backend;
    bool ok = ZlibStart(e);
    e->backend = InflateBackend::Zlib;
    e->ready = ok;
    return ok;
}

bool EngineStartAt(InflateEngine* e, InflateBackend backend, const uint8_t* window,
                   uint32_t windowLength, uint32_t bits, uint32_t value) {
    if (!EngineStart(e, backend)) return false;
    if (windowLength > kWindowBytes) {
        window += windowLength - kWindowBytes;
        windowLength = kWindowBytes;
    }
    bits &= 7;
    value &= (1u << bits) - 1;
#if HOSTPLATFORM_HAVE_ISAL
    if (e->backend == InflateBackend::Isal) {
        inflate_state* st = e->isal;
        if (windowLength > 0 &&
            IsalIfLoaded()->setDict(st, const_cast<uint8_t*>(window), windowLength) != COMP_OK) {
            e->ready = false;
            return false;
        }
        st->read_in = value;
        st->read_in_length = int32_t(bits);
        return true;
    }
#endif
    bool ok = (bits == 0 || inflatePrime(&e->z, int(bits), int(value)) == Z_OK) &&
              (windowLength == 0 || inflateSetDictionary(&e->z, window, windowLength) == Z_OK);
    e->ready = ok;
    return ok;
}

void EngineFree(InflateEngine* e) {
    if (e->ready && e->backend == InflateBackend::Zlib) inflateEnd(&e->z);
    e->ready = false;
#if HOSTPLATFORM_HAVE_ISAL
    if (e->isal) IsalGive(e->isal);
    e->isal = nullptr;
#endif
}

int32_t EngineRun(InflateEngine* e, const uint8_t* in, uint32_t inLength, uint32_t* inUsed,
                  uint8_t* out, uint32_t outCapacity, uint32_t* outMade) {
    *inUsed = 0;
    *outMade = 0;
    if (!e->ready) return StreamErrorData;
#if HOSTPLATFORM_HAVE_ISAL
    if (e->backend == InflateBackend::Isal)
        return IsalCall(e->isal, in, inLength, inUsed, out, outCapacity, outMade);
#endif
    return ZlibCall(e, Z_NO_FLUSH, in, inLength, inUsed, out, outCapacity, outMade);
}

int32_t EngineRunToBoundary(InflateEngine* e, EngineScratch* scratch, const uint8_t* in,
                            uint32_t inLength, uint32_t* inUsed, uint8_t* out, uint32_t outCapacity,
                            uint32_t* outMade, bool* atBoundary, uint32_t* pendingBits) {
    *inUsed = 0;
    *outMade = 0;
    *atBoundary = false;
    *pendingBits = 0;
    if (!e->ready) return StreamErrorData;
#if HOSTPLATFORM_HAVE_ISAL
    if (e->backend == InflateBackend::Isal)
        return IsalRunToBoundary(e, scratch, in, inLength, inUsed, out, outCapacity, outMade,
                                 atBoundary, pendingBits);
#endif
    (void)scratch;
    // Z_BLOCK stops at the end of each block; bit 128 of data_type marks the boundary, bit 64
    // the final block, and the low bits are the unused ones of the last byte taken.
    int32_t r = ZlibCall(e, Z_BLOCK, in, inLength, inUsed, out, outCapacity, outMade);
    if (r == EngineProgress && (e->z.data_type & 128) && !(e->z.data_type & 64)) {
        *atBoundary = true;
        *pendingBits = uint32_t(e->z.data_type & 7);
    }
    return r;
}

bool EngineBetweenBlocks(const InflateEngine* e, uint32_t* pendingBits) {
#if HOSTPLATFORM_HAVE_ISAL
    if (e->ready && e->backend == InflateBackend::Isal) return IsalAtBoundary(e->isal, pendingBits);
#endif
    (void)e;
    (void)pendingBits;
    return false;
}

uint32_t EngineBytesPastEnd(const InflateEngine* e, uint8_t* out, uint32_t max) {
#if HOSTPLATFORM_HAVE_ISAL
    if (e->ready && e->backend == InflateBackend::Isal) {
        // The bits of the final byte's rest come first; headers alone use tmp_in_buffer.
        const inflate_state* st = e->isal;
        if (st->read_in_length <= 0) return 0;
        uint64_t bits = st->read_in >> (st->read_in_length % 8);
        uint32_t held = uint32_t(st->read_in_length) / 8, n = 0;
        for (; n < held && n < max; ++n, bits >>= 8) out[n] = uint8_t(bits);
        return n;
    }
#endif
    (void)e;
    (void)out;
    (void)max;
    return 0;
}

bool EngineCopy(InflateEngine* dst, const InflateEngine* src) {
    if (dst == src) return true;
    if (!src->ready) return false;
#if HOSTPLATFORM_HAVE_ISAL
    if (src->backend == InflateBackend::Isal) {
        if (dst->ready && dst->backend == InflateBackend::Zlib) inflateEnd(&dst->z);
        dst->ready = false;
        dst->backend = InflateBackend::Isal;
        if (!IsalEnsure(dst)) return false;
        std::memcpy(dst->isal, src->isal, IsalLiveBytes(src->isal));
        dst->ready = true;
        return true;
    }
#endif
    EngineFree(dst);
    dst->backend = InflateBackend::Zlib;
    if (inflateCopy(&dst->z, const_cast<z_stream*>(&src->z)) != Z_OK) return false;
    dst->ready = true;
    return true;
}

EngineSnapshot* EngineSave(const InflateEngine* e) {
    if (!e->ready) return nullptr;
    EngineSnapshot* snap = new (std::nothrow) EngineSnapshot;
    if (!snap) return nullptr;
    snap->backend = e->backend;
#if HOSTPLATFORM_HAVE_ISAL
    if (e->backend == InflateBackend::Isal) {
        snap->length = IsalLiveBytes(e->isal);
        snap->bytes = static_cast<uint8_t*>(std::malloc(snap->length));
        if (!snap->bytes) {
            delete snap;
            return nullptr;
        }
        std::memcpy(snap->bytes, e->isal, snap->length);
        return snap;
    }
#endif
    snap->zlib = new (std::nothrow) InflateEngine;
    if (!snap->zlib || !EngineCopy(snap->zlib, e)) {
        delete snap->zlib;
        delete snap;
        return nullptr;
    }
    return snap;
}

bool EngineRestore(InflateEngine* e, const EngineSnapshot* snapshot) {
#if HOSTPLATFORM_HAVE_ISAL
    if (snapshot->backend == InflateBackend::Isal) {
        if (e->ready && e->backend == InflateBackend::Zlib) inflateEnd(&e->z);
        e->ready = false;
        e->backend = InflateBackend::Isal;
        if (!IsalEnsure(e)) return false;
        std::memcpy(e->isal, snapshot->bytes, snapshot->length);
        e->ready = true;
        return true;
    }
#endif
    return EngineCopy(e, snapshot->zlib);
}

void SnapshotFree(EngineSnapshot* snapshot) {
    if (!snapshot) return;
    std::free(snapshot->bytes);
    if (snapshot->zlib) EngineFree(snapshot->zlib);
    delete snapshot->zlib;
    delete snapshot;
}

size_t SnapshotBytes(const EngineSnapshot* snapshot) {
    return sizeof(EngineSnapshot) + snapshot->length + (snapshot->zlib ? kZlibStateBytes : 0);
}

size_t EngineBytes(const InflateEngine* e) {
#if HOSTPLATFORM_HAVE_ISAL
    if (e->isal) return sizeof(inflate_state);
#endif
    if (!e->ready) return 0;
    return kZlibStateBytes;
}

void ScratchFree(EngineScratch* scratch) {
    std::free(scratch->bytes);
    scratch->bytes = nullptr;
}

size_t ScratchBytes(const EngineScratch* scratch) {
#if HOSTPLATFORM_HAVE_ISAL
    if (scratch->bytes) return sizeof(inflate_state);
#else
    (void)scratch;
#endif
    return 0;
}

}  // namespace platform
