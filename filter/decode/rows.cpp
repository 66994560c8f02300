// The row producer: filtered rows and pass rows read from the InflateStream by absolute
// offset and unfiltered. Assembly of Adam7 rows is in adam7.cpp, delivery in deliver.cpp.
#include "decode/rows.h"

#include <climits>
#include <cstring>

#include "decode/adam7.h"
#include "decode/row_buffers.h"
#include "decode/unfilter.h"
#include "hostcalls/stream.h"
#include "interface/api.h"
#include "interface/row_buffers.h"

namespace decode {
namespace {

// Row offsets are worked out in 64 bits: the inflated data of a large image passes 2 GiB.
// An offset that fits the 32-bit seek goes through it, so every smaller image makes the calls
// it always made; one past that goes through the 64-bit seek (slot 7), whose failure is never
// ignored: reading on from wherever the stream stands could deliver another row's bytes.
int32_t SeekInflated(HostStream* inflate, uint64_t offset) {
    if (offset <= uint64_t(INT32_MAX))
        return hostcalls::StreamSeekCall(inflate, StreamSeekSet, int32_t(offset));
    return hostcalls::StreamSeek64Call(inflate, StreamSeekSet, offset);
}

// A read count is signed 32-bit; row sizes are bounded far below it by section start.
bool FitsReadCount(uint64_t v) { return v <= uint64_t(INT32_MAX); }

// Every pass row buffer this image row reads, allocated again if a fresh one failed earlier.
bool EnsurePassBuffers(FilterInstance* inst, uint32_t y) {
    bool reads[iface::kPassCount];
    for (uint32_t p = 0; p < iface::kPassCount; ++p) reads[p] = PassReadsRow(p, y);
    return iface::EnsurePassBuffers(inst, reads);
}

uint32_t FetchInterlacedRow(FilterInstance* inst) {
    uint32_t y = inst->save.currentRow;
    // Checked before any pass advances, so a retry of this row starts from the same state.
    if (!EnsurePassBuffers(inst, y)) return RowFailed;
    uint32_t result = BreakRow;
    for (uint32_t p = 0; p < iface::kPassCount; ++p) {
        if (!PassReadsRow(p, y)) continue;
        if (FetchPassRow(p, inst) == 0)
            ++inst->save.passRow[p];
        else
            result = BreakEnd;  // the other passes are still read and the row still assembled
    }
    AssembleInterlacedRow(inst);
    return result;
}

}  // namespace

uint32_t FetchRow(uint32_t rowIndex, uint8_t* buffer, FilterInstance* inst) {
    iface::DecoderState& st = inst->state;
    if (st.inflate.inflateOpen != 1) return BreakEnd;
    if (IsInterlaced(inst)) return FetchInterlacedRow(inst);
    if (buffer == nullptr) return RowFailed;

    inst->save.passRow[0] = rowIndex;
    uint64_t rowSize = uint64_t(st.geometry.rowBytes) + 1;
    uint64_t offset = rowSize * rowIndex;
    if (!FitsReadCount(rowSize)) return BreakEnd;
    // The 32-bit seek's result is ignored, as it always was; a failed 64-bit one ends the
    // image where the stream can no longer address it.
    if (SeekInflated(st.inflate.inflateStream, offset) != 0 && offset > uint64_t(INT32_MAX))
        return BreakEnd;
    uint32_t got = 0;
    int32_t status =
        hostcalls::StreamReadCall(st.inflate.inflateStream, buffer, int32_t(rowSize), &got);
    if (status == StreamEndOfData) return BreakEnd;
    if (status != 0) return RowFailed;
    if (got < rowSize) return BreakEnd;

    UnfilterRow(buffer, 0, st.buffers.prevRow, inst);
    if (st.delivery.paletteShort) ClampPaletteRow(buffer, inst);
    return BreakRow;
}

int32_t FetchPassRow(uint32_t pass, FilterInstance* inst) {
    iface::DecoderState& st = inst->state;
    uint32_t n = st.geometry.passRowBytes[pass];
    if (n == 0) return 0;  // an empty pass: nothing to read
    uint8_t* buffer = st.buffers.passRowBuffer[pass];
    if (st.inflate.inflateOpen != 1 || buffer == nullptr) return StreamEndOfData;

    uint64_t rowSize = uint64_t(n) + 1;
    uint64_t offset = uint64_t(st.geometry.passStart[pass]) + rowSize * inst->save.passRow[pass];
    if (!FitsReadCount(rowSize)) return StreamEndOfData;
    int32_t status = SeekInflated(st.inflate.inflateStream, offset);
    if (status != 0) return status;
    uint32_t got = 0;
    status = hostcalls::StreamReadCall(st.inflate.inflateStream, buffer, int32_t(rowSize), &got);
    if (status != 0) return status;

    if (got >= rowSize) {
        UnfilterRow(buffer, pass, st.buffers.passPrevRow[pass], inst);
    } else {
        // A short pass row is kept as read; what the read did not fill is zero, not stale.
        std::memset(buffer + got, 0, size_t(rowSize - got));
    }

    iface::TakePassRowAsPrevious(inst, pass, IsPlainLayout(inst), rowSize);
    return 0;
}

}  // namespace decode
