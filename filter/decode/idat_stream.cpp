// The IdatStream: IDAT payloads read across chunk boundaries (CRCs passed over), and the
// opening of the host's InflateStream over them. Row reading from that stream is in rows.cpp.
#include "decode/idat_stream.h"

#include <climits>
#include <cstring>

#include "hostcalls/stream.h"
#include "interface/api.h"

namespace decode {
namespace {

constexpr uint32_t kIdatType = 0x49444154u;  // "IDAT"
constexpr int32_t kHeaderBytes = 8;
constexpr int32_t kCrcBytes = 4;
// BuildIdatStream's result when the host's open answered 0 without a handle.
constexpr int32_t kOpenGaveNoHandle = -2;

iface::IdatStream* AsIdat(HostStream* stream) {
    return reinterpret_cast<iface::IdatStream*>(stream);
}

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Offsets are signed 32-bit: a chunk end past INT32_MAX is pinned there instead of wrapping,
// and the data up to it is read; what lies beyond is not addressable (NextHeaderAddressable).
int32_t EndOf(int32_t start, int64_t length) {
    int64_t end = int64_t(start) + length;
    return end > INT32_MAX ? INT32_MAX : int32_t(end);
}

// chunkDataStart from idatBase's tell (a failing tell leaves it), and the chunk's bounds.
int32_t TakeChunkBounds(iface::IdatStream* idat, uint32_t length) {
    uint32_t pos = uint32_t(idat->chunkDataStart);
    int32_t result = hostcalls::StreamTellCall(idat->idatBase, &pos);
    idat->chunkDataStart = int32_t(pos);
    idat->baseCursor = idat->chunkDataStart;
    idat->chunkDataEnd = EndOf(idat->chunkDataStart, length);
    return result;
}

// Moves logicalPos by a distance the callers have bounded by a chunk.
void AdvanceLogical(iface::IdatStream* idat, int64_t by) {
    idat->logicalPos = int32_t(uint32_t(idat->logicalPos) + uint32_t(int32_t(by)));
}

struct ChunkHeader {
    int32_t readResult;
    uint32_t got;
    uint32_t length;
    uint32_t type;
};

// Reads the 8 header bytes; a host that delivers them in pieces is asked for the rest until
// it delivers nothing (the end of the file) or fails. A short header reads as zeros.
ChunkHeader ReadHeaderBytes(HostStream* base) {
    uint8_t bytes[kHeaderBytes] = {};
    ChunkHeader h{};
    do {
        uint32_t n = 0;
        h.readResult =
            hostcalls::StreamReadCall(base, bytes + h.got, kHeaderBytes - int32_t(h.got), &n);
        if (n > kHeaderBytes - h.got) n = kHeaderBytes - h.got;
        h.got += n;
        if (n == 0) break;
    } while (h.readResult == 0 && h.got < uint32_t(kHeaderBytes));
    h.length = Be32(bytes);
    h.type = Be32(bytes + 4);
    return h;
}

// The next chunk's data must start where a signed 32-bit offset reaches. Past that (a file
// of 2 GiB or more, whose chunk was pinned by EndOf) the joined data stops with
// StreamBadLength rather than take file bytes at a wrapped offset for a header.
bool NextHeaderAddressable(const iface::IdatStream* idat) {
    return int64_t(idat->chunkDataEnd) + kCrcBytes + kHeaderBytes <= INT32_MAX;
}

// Passes over the current chunk's CRC and reads the next header.
ChunkHeader ReadNextHeader(iface::IdatStream* idat) {
    hostcalls::StreamSeekCall(idat->idatBase, StreamSeekCur, kCrcBytes);
    return ReadHeaderBytes(idat->idatBase);
}

// The host may move the HostStream between two operations of ours (a position restore seeks
// it back to where the host saved it), so a relative read or seek first puts it back on
// baseCursor. A tell costs less than a seek, which may drop the host's buffer: seek only when
// the tell disagrees or fails.
int32_t ReturnToCursor(iface::IdatStream* idat) {
    uint32_t pos = UINT32_MAX;  // a tell that writes nothing leaves this, never a cursor
    if (hostcalls::StreamTellCall(idat->idatBase, &pos) == 0 && pos == uint32_t(idat->baseCursor))
        return 0;
    return hostcalls::StreamSeekCall(idat->idatBase, StreamSeekSet, idat->baseCursor);
}

int32_t SeekStream(HostStream* stream, uint32_t mode, int32_t offset);

int32_t SeekAbsolute(iface::IdatStream* idat, HostStream* stream, int32_t offset) {
    if (offset < 0) return StreamEndOfData;
    hostcalls::StreamSeekCall(idat->idatBase, StreamSeekSet,
                              int32_t(uint32_t(idat->firstDataStart) - kHeaderBytes));
    ChunkHeader h = ReadHeaderBytes(idat->idatBase);  // a short read leaves no IDAT type
    if (h.type != kIdatType) return idat->endResult = StreamEndOfData;
    uint32_t length = h.length;
    // Section start accepted this header; a length it could not have accepted means the file
    // changed under us, and must not become a negative extent.
    if (length >= 0x80000000u) return idat->endResult = StreamBadLength;
    TakeChunkBounds(idat, length);
    idat->logicalPos = 0;
    idat->endResult = 0;
    return SeekStream(stream, StreamSeekCur, offset);
}

int32_t SeekBackward(iface::IdatStream* idat, HostStream* stream, int32_t offset) {
    if (idat->endResult == 0 && int64_t(idat->baseCursor) + offset >= idat->chunkDataStart) {
        int32_t result = ReturnToCursor(idat);
        if (result != 0) return result;
        result = hostcalls::StreamSeekCall(idat->idatBase, StreamSeekCur, offset);
        idat->baseCursor += offset;
        AdvanceLogical(idat, offset);
        return result;
    }
    // Before the current chunk: walk again from the first one.
    return SeekAbsolute(idat, stream, int32_t(int64_t(idat->logicalPos) + offset));
}

int32_t SeekForward(iface::IdatStream* idat, int32_t offset) {
    if (idat->endResult != 0) return idat->endResult;
    int32_t result = ReturnToCursor(idat);
    for (;;) {
        if (result != 0) return result;
        if (int64_t(idat->baseCursor) + offset <= idat->chunkDataEnd) {
            result = hostcalls::StreamSeekCall(idat->idatBase, StreamSeekCur, offset);
            if (result == 0) {
                idat->baseCursor += offset;
                AdvanceLogical(idat, offset);
            }
            return result;
        }
        if (idat->chunkDataEnd != idat->baseCursor) {
            int32_t rest = idat->chunkDataEnd - idat->baseCursor;
            hostcalls::StreamSeekCall(idat->idatBase, StreamSeekCur, rest);
            idat->baseCursor += rest;  // set afresh by the next header, kept true until then
            AdvanceLogical(idat, rest);
            offset -= rest;
        }
        if (!NextHeaderAddressable(idat)) return idat->endResult = StreamBadLength;
        ChunkHeader h = ReadNextHeader(idat);
        if (h.readResult != 0 || h.got < uint32_t(kHeaderBytes))
            return idat->endResult = StreamEndOfData;
        if (h.length >= 0x80000000u) return idat->endResult = StreamBadLength;
        if (h.type != kIdatType) return idat->endResult = StreamEndOfData;
        result = TakeChunkBounds(idat, h.length);
    }
}

int32_t SeekStream(HostStream* stream, uint32_t mode, int32_t offset) {
    iface::IdatStream* idat = AsIdat(stream);
    switch (mode & 0xFFFFu) {
        case StreamSeekSet:
            return SeekAbsolute(idat, stream, offset);
        case StreamSeekCur:
            return offset <= 0 ? SeekBackward(idat, stream, offset) : SeekForward(idat, offset);
        default:
            return 0;
    }
}

// Slot 7 takes a 64-bit offset as two words, low word first. One that fits 32 bits is the
// 32-bit seek's; the joined data never reaches past INT32_MAX (NextHeaderAddressable), so a
// target beyond it, like one before 0, is past the data: StreamEndOfData, nothing moves.
int32_t IdatStreamSeek64(HostStream* stream, uint32_t mode, int32_t offsetLow, int32_t offsetHigh) {
    const int64_t offset = int64_t(uint64_t(uint32_t(offsetHigh)) << 32 | uint32_t(offsetLow));
    if (offset >= INT32_MIN && offset <= INT32_MAX)
        return IdatStreamSeek(stream, mode, int32_t(offset));
    const uint32_t m = mode & 0xFFFFu;
    return m == StreamSeekSet || m == StreamSeekCur ? StreamEndOfData : 0;
}

template <typename Fn>
StreamSlot AsSlot(Fn fn) {
    return reinterpret_cast<StreamSlot>(fn);
}

}  // namespace

int32_t IdatStreamRead(HostStream* stream, void* buffer, int32_t count, uint32_t* got) {
    iface::IdatStream* idat = AsIdat(stream);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    *got = 0;
    int32_t result = 0;
    if (count <= 0) return 0;
    if (idat->endResult != 0) return idat->endResult;
    if (int32_t moved = ReturnToCursor(idat); moved != 0) return moved;
    while (count > 0) {
        if (result != 0) return result;
        if (int64_t(idat->baseCursor) + count <= idat->chunkDataEnd) {
            uint32_t n = 0;
            result = hostcalls::StreamReadCall(idat->idatBase, out, count, &n);
            if (n > uint32_t(count)) n = uint32_t(count);  // a host that over-reports
            out += n;
            *got += n;
            idat->baseCursor += int32_t(n);
            AdvanceLogical(idat, n);
            count -= int32_t(n);
            // The file ends inside the chunk: asking again would get nothing again.
            if (result == 0 && n == 0) return StreamEndOfData;
            continue;
        }
        if (idat->chunkDataEnd != idat->baseCursor) {
            int32_t rest = idat->chunkDataEnd - idat->baseCursor;
            uint32_t n = 0;
            int32_t restResult = hostcalls::StreamReadCall(idat->idatBase, out, rest, &n);
            if (n > uint32_t(rest)) n = uint32_t(rest);
            out += n;
            *got += n;
            idat->baseCursor += int32_t(n);
            AdvanceLogical(idat, n);
            count -= int32_t(n);
            // A host that delivers less than asked before the data ends is asked again for
            // the rest of the chunk; one that delivers nothing has failed or reached the end
            // of the file (where the header read after it would fail as well).
            if (n == 0) return restResult != 0 ? restResult : StreamEndOfData;
            if (n < uint32_t(rest)) continue;
        }
        if (!NextHeaderAddressable(idat)) return idat->endResult = StreamBadLength;
        ChunkHeader h = ReadNextHeader(idat);
        if (h.readResult != 0) return idat->endResult = h.readResult;
        if (h.got < uint32_t(kHeaderBytes)) return idat->endResult = StreamEndOfData;
        if (h.length >= 0x80000000u) return idat->endResult = StreamBadLength;
        if (h.type != kIdatType) return idat->endResult = StreamEndOfData;
        result = TakeChunkBounds(idat, h.length);
    }
    return result;
}

int32_t IdatStreamSeek(HostStream* stream, uint32_t mode, int32_t offset) {
    return SeekStream(stream, mode, offset);
}

int32_t IdatStreamTell(HostStream* stream, uint32_t* pos) {
    *pos = uint32_t(AsIdat(stream)->logicalPos);
    return 0;
}

int32_t IdatStreamTell64(HostStream* stream, uint64_t* pos) {
    *pos = uint64_t(int64_t(AsIdat(stream)->logicalPos));
    return 0;
}

int32_t IdatStreamForward(HostStream* stream, uintptr_t a, uintptr_t b, uintptr_t c) {
    return hostcalls::StreamControlCall(AsIdat(stream)->idatBase, a, b, c);
}

int32_t BuildIdatStream(FilterInstance* inst) {
    iface::DecoderState& st = inst->state;
    // The earlier InflateStream reads through the IdatStream about to be rebuilt.
    if (st.inflate.inflateOpen == 1 && st.inflate.inflateStream != nullptr)
        hostcalls::StreamCloseCall(st.inflate.inflateStream);
    st.inflate.inflateStream = nullptr;
    st.inflate.inflateOpen = 0;

    // A length of 2^31 or more must not become the first chunk's extent: no image data.
    if (st.doc.chunkLength < 0) {
        st.inflate.idatOffset = 0;
        return StreamBadLength;
    }

    iface::IdatStream& idat = st.inflate.idat;
    HostStream* base = st.doc.hostStream;
    idat.idatBase = base;
    uint32_t pos = uint32_t(idat.chunkDataStart);
    hostcalls::StreamTellCall(base, &pos);
    idat.chunkDataStart = int32_t(pos);
    // Image data starting at 2 GiB or more cannot be addressed by the 32-bit offsets.
    if (idat.chunkDataStart < 0) {
        st.inflate.idatOffset = 0;
        return StreamBadLength;
    }
    idat.baseCursor = idat.chunkDataStart;
    idat.firstDataStart = idat.chunkDataStart;
    idat.logicalPos = 0;
    idat.endResult = 0;
    st.inflate.idatOffset = uint32_t(idat.chunkDataStart) - uint32_t(kHeaderBytes);
    idat.chunkDataEnd = EndOf(idat.chunkDataStart, st.doc.chunkLength);

    std::memcpy(idat.ops.slot, base->slot, sizeof idat.ops.slot);
    idat.ops.slot[StreamSlotClose] = AsSlot(&VwDoSpecial);
    idat.ops.slot[StreamSlotRead] = AsSlot(&IdatStreamRead);
    idat.ops.slot[StreamSlotSeek] = AsSlot(&IdatStreamSeek);
    idat.ops.slot[StreamSlotTell] = AsSlot(&IdatStreamTell);
    idat.ops.slot[StreamSlotControl] = AsSlot(&IdatStreamForward);
    idat.ops.slot[StreamSlotSeek64] = AsSlot(&IdatStreamSeek64);
    idat.ops.slot[StreamSlotTell64] = AsSlot(&IdatStreamTell64);

    HostStream* const preset = reinterpret_cast<HostStream*>(UINTPTR_MAX);
    st.inflate.inflateStream = preset;
    InflateDescriptor descriptor{};
    descriptor.base = &idat.ops;
    descriptor.zero = 0;
    descriptor.mode = InflateModeZlib;
    int32_t result = hostcalls::StreamOpenCall(&idat.ops, &st.inflate.inflateStream,
                                               StreamKindInflate, &descriptor);
    // A host that answers success but leaves the preset (or null) gave no stream: that counts
    // as a failed open, never as a handle to read or close.
    if (result == 0 && (st.inflate.inflateStream == preset || st.inflate.inflateStream == nullptr))
        result = kOpenGaveNoHandle;
    // Section start reports a failed open; the handle is then not to be used or closed.
    if (result == 0) st.inflate.inflateOpen = 1;
    return result;
}

}  // namespace decode
