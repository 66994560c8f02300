// The XMP packet hand-over: find the packet inside its iTXt chunk and describe it as a byte
// range or hand a window over it to the host's importer. Recognising the chunk is section start's.
#include <algorithm>

#include "hostcalls/routines.h"
#include "hostcalls/stream.h"
#include "props/text.h"

namespace props {

namespace {

// Bytes of the compression flag and method, passed over without being examined.
constexpr uint32_t kFlagAndMethodBytes = 2;
// Flag, method and the two NULs: the least data that could still hold a packet byte.
constexpr uint32_t kMinimumDataLength = 5;

// Returns the bytes from dataOffset to the packet (flag, method, both strings and their NULs),
// or 0 when there is no packet: a failed read or seek, a missing NUL, nothing after them.
uint32_t FindPacketStart(uint32_t dataLength, FilterInstance* inst) {
    iface::DecoderState& state = inst->state;
    if (hostcalls::StreamSeekCall(state.doc.hostStream, StreamSeekCur,
                                  int32_t(kFlagAndMethodBytes)) != 0)
        return 0;

    uint32_t consumed = kFlagAndMethodBytes;
    uint32_t nulsSeen = 0;
    while (consumed < dataLength && nulsSeen < 2) {
        // Never read past the chunk data: a NUL in the CRC or the next chunk is not a terminator.
        const uint32_t want = std::min(dataLength - consumed, iface::kWorkBufferBytes);
        uint32_t got = 0;
        if (hostcalls::StreamReadCall(state.doc.hostStream, state.doc.ioBuffer, int32_t(want),
                                      &got) != 0)
            return 0;
        got = std::min(got, want);
        if (got == 0) break;
        uint32_t walked = 0;
        while (walked < got && nulsSeen < 2) {
            if (state.doc.ioBuffer[walked] == 0) ++nulsSeen;
            ++walked;
        }
        consumed += walked;
    }
    if (nulsSeen < 2 || consumed >= dataLength) return 0;  // no terminator, or an empty packet
    return consumed;
}

void DescribePacketRange(uint32_t packetOffset, uint32_t packetLength, FilterInstance* inst) {
    uint32_t embedHandle = 0;
    hostcalls::OutEmbedStart(inst, &embedHandle);
    hostcalls::OutEmbedRange(inst, packetOffset, packetLength);
    hostcalls::OutEmbedEnd(inst);
    hostcalls::OutEmbedFinish(inst, embedHandle);
}

void ImportPacket(uint32_t packetOffset, uint32_t packetLength, FilterInstance* inst) {
    HostStream* hostStream = inst->state.doc.hostStream;
    const uint64_t end = uint64_t(packetOffset) + packetLength;
    // The reserved word is the host's to ignore; zeroed so it never sees stack garbage.
    WindowDescriptor descriptor{};
    descriptor.base = hostStream;
    descriptor.startLow = packetOffset;
    descriptor.startHigh = 0;
    descriptor.endLow = uint32_t(end);
    descriptor.endHigh = uint32_t(end >> 32);
    HostStream* window = nullptr;
    if (hostcalls::StreamOpenCall(hostStream, &window, StreamKindWindow, &descriptor) != 0) return;
    if (window == nullptr) return;  // "success" without a stream: nothing to hand over

    hostcalls::OutTagStart(inst, TagKindXmpImport, XmpImportTagId, nullptr);
    XMPSPutDocPropsImp(window, inst->routines, inst->user1, inst->user2);  // result ignored
    hostcalls::OutTagEnd(inst, TagKindXmpImport, XmpImportTagId);
    hostcalls::StreamCloseCall(window);
}

}  // namespace

void HandOverXmpPacket(uint32_t dataOffset, uint32_t dataLength, FilterInstance* inst) {
    iface::DecoderState& state = inst->state;
    if (state.doc.hostStream == nullptr || state.doc.ioBuffer == nullptr) return;
    if (state.doc.wantXmpA == 0 && state.doc.wantXmpB == 0) return;
    if (hostcalls::StreamSeekCall(state.doc.hostStream, StreamSeekSet, int32_t(dataOffset)) != 0)
        return;
    if (dataLength < kMinimumDataLength) return;

    const uint32_t consumed = FindPacketStart(dataLength, inst);
    if (consumed == 0) return;
    const uint32_t packetOffset = dataOffset + consumed;
    const uint32_t packetLength = dataLength - consumed;

    // The filter never reads the packet itself on either path: the host gets it as stored.
    if (state.doc.wantXmpA != 0) {
        DescribePacketRange(packetOffset, packetLength, inst);
        return;
    }
    ImportPacket(packetOffset, packetLength, inst);
}

}  // namespace props
