// The SaveBlock copy, the HostStream position save and restore, and stream close (the row
// buffers and snapshots by their owner, row_buffers.cpp).
#include <cstring>

#include "hostcalls/stream.h"
#include "interface/api.h"
#include "interface/row_buffers.h"

namespace iface {

void GetData(void* out, const FilterInstance* inst) {
    std::memcpy(out, &inst->save, sizeof(SaveBlock));
}

void SetData(const void* in, FilterInstance* inst) {
    std::memcpy(&inst->save, in, sizeof(SaveBlock));
}

int32_t StreamTell(FilterInstance* inst) {
    if (inst->state.doc.hostStream == nullptr) return 1;
    inst->save.savedPosition = hostcalls::GetStreamPosition(inst->state.doc.hostStream);
    return 0;
}

int32_t StreamSeek(FilterInstance* inst) {
    // Without a recorded HostStream there is nothing to return to.
    if (inst->state.doc.hostStream != nullptr)
        hostcalls::StreamSeekCall(inst->state.doc.hostStream, StreamSeekSet,
                                  int32_t(inst->save.savedPosition));
    return 0;
}

void StreamClose(FilterInstance* inst) {
    DecoderState& st = inst->state;
    HeapFree(st.doc.ioBuffer);
    st.doc.ioBuffer = nullptr;
    st.doc.ioCursor = nullptr;

    ReleaseRowBuffers(inst);

    // A failed open may have left the all-ones preset or anything else in the handle.
    if (st.inflate.inflateOpen == 1 && st.inflate.inflateStream != nullptr)
        hostcalls::StreamCloseCall(st.inflate.inflateStream);
    st.inflate.inflateStream = nullptr;
    st.inflate.inflateOpen = 0;

    ReleaseSnapshots(inst);
}

}  // namespace iface
