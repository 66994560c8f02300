// Typed calls of HostStream slots, so the cast to a slot type appears once in pnghost.
// The streams themselves are the platform's (platform/streams/streams.h).
#pragma once

#include "pngfilter/pngfilter.h"

namespace pnghost {

inline int32_t CallRead(HostStream* s, void* buf, int32_t count, uint32_t* got) {
    return reinterpret_cast<StreamRead>(s->slot[StreamSlotRead])(s, buf, count, got);
}
inline int32_t CallSeek(HostStream* s, uint32_t mode, int32_t offset) {
    return reinterpret_cast<StreamSeek>(s->slot[StreamSlotSeek])(s, mode, offset);
}
inline int32_t CallClose(HostStream* s) {
    return reinterpret_cast<StreamClose>(s->slot[StreamSlotClose])(s);
}

}  // namespace pnghost
