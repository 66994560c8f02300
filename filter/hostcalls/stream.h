// Typed calls into the slots of a HostStream-shaped record: the one place a slot is cast.
// What each stream does is the host's; derived-stream descriptors are in the ABI header.
#pragma once

#include <cstdint>

#include "pngfilter/pngfilter.h"

namespace hostcalls {

template <typename Fn>
inline Fn SlotAs(HostStream* s, int slot) {
    return reinterpret_cast<Fn>(s->slot[slot]);
}

inline int32_t StreamCloseCall(HostStream* s) { return SlotAs<StreamClose>(s, StreamSlotClose)(s); }
inline int32_t StreamReadCall(HostStream* s, void* buf, int32_t count, uint32_t* got) {
    return SlotAs<StreamRead>(s, StreamSlotRead)(s, buf, count, got);
}
inline int32_t StreamSeekCall(HostStream* s, uint32_t mode, int32_t offset) {
    return SlotAs<StreamSeek>(s, StreamSlotSeek)(s, mode, offset);
}
// Slot 7: a 64-bit offset as two words, low word first. A stream without the slot cannot
// reach the offset: StreamBadLength, nothing called.
inline int32_t StreamSeek64Call(HostStream* s, uint32_t mode, uint64_t offset) {
    StreamSeek64 seek = SlotAs<StreamSeek64>(s, StreamSlotSeek64);
    if (seek == nullptr) return StreamBadLength;
    return seek(s, mode, int32_t(uint32_t(offset)), int32_t(uint32_t(offset >> 32)));
}
inline int32_t StreamTellCall(HostStream* s, uint32_t* pos) {
    return SlotAs<StreamTell>(s, StreamSlotTell)(s, pos);
}
inline int32_t StreamControlCall(HostStream* s, uintptr_t a, uintptr_t b, uintptr_t c) {
    return SlotAs<StreamControl>(s, StreamSlotControl)(s, a, b, c);
}
// Slot 6 of `via` opens a derived stream; the stream itself is not an argument.
inline int32_t StreamOpenCall(HostStream* via, HostStream** handle, uint32_t kind,
                              const void* descriptor) {
    return SlotAs<StreamOpen>(via, StreamSlotOpen)(handle, kind, descriptor, 1);
}

// The position from the stream's tell, 0 when the tell writes nothing; its result is ignored.
inline uint32_t GetStreamPosition(HostStream* s) {
    uint32_t pos = 0;
    StreamTellCall(s, &pos);
    return pos;
}

}  // namespace hostcalls
