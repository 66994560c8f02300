// The chunk header reader shared by open and section start.
// Chunk data is read by the handlers that own each chunk type.
#include "png/chunk.h"

#include "hostcalls/stream.h"

namespace png {

using iface::DecoderState;

int32_t ReadChunkHeader(FilterInstance* inst) {
    DecoderState& st = inst->state;
    uint8_t* header = st.doc.ioCursor;
    uint32_t got = 0;
    int32_t result = hostcalls::StreamReadCall(st.doc.hostStream, header, 8, &got);
    if (got < 8) {
        // A stream that ends here reads as IEND; the read's own result says whether it failed.
        st.doc.chunkLength = 0;
        st.doc.chunkType = kIend;
        return result;
    }
    uint32_t length = ReadBe32(header);
    st.doc.chunkLength = int32_t(length);  // kept even when it is 2^31 or more
    st.doc.chunkType = ReadBe32(header + 4);
    return length >= 0x80000000u ? StreamBadLength : result;
}

}  // namespace png
