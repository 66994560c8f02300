// The two inflate backends behind one set of calls. Both run raw deflate: the zlib header is
// checked by the stream, and the Adler-32 trailer is not read.
#include "streams/inflate_engine.h"

#include <cstdlib>
#include <cstring>

#if HOSTPLATFORM_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace platform {
namespace {

// zlib's inflate state (about 7 KiB) and its 32 KiB window, allocated inside zlib.
constexpr size_t kZlibStateBytes = (7 + 32) * 1024;

#if HOSTPLATFORM_HAVE_ISAL
// The state is self-contained after every call (ISA-L keeps the last 32 KiB of output in
// tmp_out_buffer), so its bytes up to the end of the valid history are a complete snapshot.
size_t IsalLiveBytes(const inflate_state* st) {
    size_t valid = st->tmp_out_valid < 0 ? 0 : size_t(st->tmp_out_valid);
    if (valid > sizeof(st->tmp_out_buffer)) valid = sizeof(st->tmp_out_buffer);
    return offsetof(inflate_state, tmp_out_buffer) + valid;
}

bool IsalEnsure(InflateEngine* e) {
    if (e->isal) return true;
    e->isal = static_cast<inflate_state*>(std::calloc(1, sizeof(inflate_state)));
    return e->isal != nullptr;
}
#endif

}  // namespace

bool EngineStart(InflateEngine* e, InflateBackend backend) {
    if (e->ready && e->backend == InflateBackend::Zlib) inflateEnd(&e->z);
    e->ready = false;
    e->backend = backend;
#if HOSTPLATFORM_HAVE_ISAL
    if (backend == InflateBackend::Isal) {
        if (!IsalEnsure(e)) return false;
        isal_inflate_init(e->isal);
        e->isal->crc_flag = ISAL_DEFLATE;
        e->isal->hist_bits = 0;
        e->ready = true;
        return true;
    }
#endif
    e->backend = InflateBackend::Zlib;
    std::memset(&e->z, 0, sizeof(e->z));
    if (inflateInit2(&e->z, -15) != Z_OK) return false;
    e->ready = true;
    return true;
}

void EngineFree(InflateEngine* e) {
    if (e->ready && e->backend == InflateBackend::Zlib) inflateEnd(&e->z);
    e->ready = false;
#if HOSTPLATFORM_HAVE_ISAL
    std::free(e->isal);
    e->isal = nullptr;
#endif
}

int32_t EngineRun(InflateEngine* e, const uint8_t* in, uint32_t inLength, uint32_t* inUsed,
                  uint8_t* out, uint32_t outCapacity, uint32_t* outMade) {
    *inUsed = 0;
    *outMade = 0;
    if (!e->ready) return StreamErrorData;
#if HOSTPLATFORM_HAVE_ISAL
    if (e->backend == InflateBackend::Isal) {
        inflate_state* st = e->isal;
        st->next_in = const_cast<uint8_t*>(in);
        st->avail_in = inLength;
        st->next_out = out;
        st->avail_out = outCapacity;
        int ret = isal_inflate(st);
        *inUsed = inLength - st->avail_in;
        *outMade = outCapacity - st->avail_out;
        if (ret < 0) return StreamErrorData;
        return st->block_state == ISAL_BLOCK_FINISH ? EngineEnd : EngineProgress;
    }
#endif
    z_stream* z = &e->z;
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = inLength;
    z->next_out = out;
    z->avail_out = outCapacity;
    int ret = inflate(z, Z_NO_FLUSH);
    *inUsed = inLength - z->avail_in;
    *outMade = outCapacity - z->avail_out;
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

bool EngineCopy(InflateEngine* dst, const InflateEngine* src) {
    if (dst == src) return true;
    if (!src->ready) return false;
#if HOSTPLATFORM_HAVE_ISAL
    if (src->backend == InflateBackend::Isal) {
        if (dst->ready && dst->backend == InflateBackend::Zlib) EngineFree(dst);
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

bool EngineSave(const InflateEngine* e, EngineSnapshot* snap) {
    SnapshotFree(snap);
    if (!e->ready) return false;
    snap->backend = e->backend;
#if HOSTPLATFORM_HAVE_ISAL
    if (e->backend == InflateBackend::Isal) {
        size_t n = IsalLiveBytes(e->isal);
        snap->isalBytes = static_cast<uint8_t*>(std::malloc(n));
        if (!snap->isalBytes) return false;
        std::memcpy(snap->isalBytes, e->isal, n);
        snap->isalLength = n;
        snap->ready = true;
        return true;
    }
#endif
    if (inflateCopy(&snap->z, const_cast<z_stream*>(&e->z)) != Z_OK) return false;
    snap->ready = true;
    return true;
}

bool EngineRestore(InflateEngine* e, const EngineSnapshot* snap) {
    if (!snap->ready) return false;
#if HOSTPLATFORM_HAVE_ISAL
    if (snap->backend == InflateBackend::Isal) {
        if (e->ready && e->backend == InflateBackend::Zlib) EngineFree(e);
        e->backend = InflateBackend::Isal;
        if (!IsalEnsure(e)) return false;
        std::memcpy(e->isal, snap->isalBytes, snap->isalLength);
        e->ready = true;
        return true;
    }
#endif
    EngineFree(e);
    e->backend = InflateBackend::Zlib;
    if (inflateCopy(&e->z, const_cast<z_stream*>(&snap->z)) != Z_OK) return false;
    e->ready = true;
    return true;
}

void SnapshotFree(EngineSnapshot* snap) {
    if (snap->ready && snap->backend == InflateBackend::Zlib) inflateEnd(&snap->z);
    std::free(snap->isalBytes);
    snap->isalBytes = nullptr;
    snap->isalLength = 0;
    snap->ready = false;
}

size_t SnapshotBytes(const EngineSnapshot* snap) {
    if (!snap->ready) return 0;
    if (snap->backend == InflateBackend::Zlib) return kZlibStateBytes;
    return snap->isalLength;
}

size_t EngineBytes(const InflateEngine* e) {
    if (!e->ready) return 0;
#if HOSTPLATFORM_HAVE_ISAL
    if (e->backend == InflateBackend::Isal) return sizeof(inflate_state);
#endif
    return kZlibStateBytes;
}

}  // namespace platform
