// Section start, second half: row and pass sizes, pass offsets in the inflated data, the row
// buffers and the optional end-of-header break. Reading rows is decode/'s work.
#include <cstdint>

#include "decode/row_layout.h"
#include "hostcalls/routines.h"
#include "interface/api.h"
#include "interface/row_buffers.h"
#include "png/png.h"

namespace png {

using iface::DecoderState;

namespace {

using iface::kPassCount;

// Adam7 passes 1..7 of the PNG standard, numbered 0..6 here; each cell names its pass:
//     0 5 3 5 1 5 3 5
//     6 6 6 6 6 6 6 6
//     4 5 4 5 4 5 4 5
//     6 6 6 6 6 6 6 6
//     2 5 3 5 2 5 3 5
//     6 6 6 6 6 6 6 6
//     4 5 4 5 4 5 4 5
//     6 6 6 6 6 6 6 6
// Pass width (w + widthAdd) >> widthShift; pass rows (h - rowSkip) / rowStep + 1 when the pass
// has rows at all; a pass is empty (no bytes, not even filter-type bytes) when w < minWidth or
// h < minHeight. Pass 0 is never empty: open refuses a width or height of 0.
struct PassGeometry {
    uint32_t widthAdd, widthShift;
    uint32_t rowSkip, rowStep;
    uint32_t minWidth, minHeight;
};
constexpr PassGeometry kAdam7[kPassCount] = {
    {7, 3, 1, 8, 0, 0}, {3, 3, 1, 8, 5, 0}, {3, 2, 5, 8, 0, 5}, {1, 2, 1, 4, 3, 0},
    {1, 1, 3, 4, 0, 3}, {0, 1, 1, 2, 2, 0}, {0, 0, 2, 2, 0, 2},
};

struct Geometry {
    uint32_t rowBytes;
    uint32_t rowBufferBytes;
    uint32_t passRowBytes[kPassCount];
    uint32_t passStart[kPassCount];
    uint32_t passBufferBytes[kPassCount];  // passRowBytes[p] + 1 as it stood at turn p
};

// Everything in 64 bits first: a row size or pass start that does not fit 32 bits is refused.
bool ComputeGeometry(const FilterInstance* inst, Geometry* g) {
    const DecoderState& st = inst->state;
    const uint32_t pixelBits = decode::PixelBits(inst);
    const uint64_t w = st.geometry.width, h = st.geometry.height;
    if (uint64_t(pixelBits) * w > UINT32_MAX) return false;
    g->rowBytes = uint32_t(decode::RowBytesOf(pixelBits, st.geometry.width));
    // 2-bit rows are widened to 4 bits in place on delivery.
    const uint64_t bufferBytes =
        st.geometry.bitDepth == 2 ? 2 * uint64_t(g->rowBytes) + 1 : g->rowBytes + 1ull;
    if (bufferBytes > UINT32_MAX) return false;
    g->rowBufferBytes = uint32_t(bufferBytes);

    if (st.geometry.interlaceMethod == 0) {
        g->passRowBytes[0] = g->rowBytes;
        g->passStart[0] = 0;
        return true;
    }
    for (uint32_t p = 0; p < kPassCount; ++p) {
        const uint64_t passWidth = (w + kAdam7[p].widthAdd) >> kAdam7[p].widthShift;
        g->passRowBytes[p] = uint32_t(decode::RowBytesOf(pixelBits, uint32_t(passWidth)));
    }
    uint64_t start = 0;
    for (uint32_t p = 0; p < kPassCount; ++p) {
        if (p > 0) {
            const PassGeometry& before = kAdam7[p - 1];
            if (w < before.minWidth || h < before.minHeight) {
                g->passRowBytes[p - 1] = 0;  // its buffers, sized at the turn before, stay
            } else {
                const uint64_t rows = (h - before.rowSkip) / before.rowStep + 1;
                start += rows * (uint64_t(g->passRowBytes[p - 1]) + 1);
                if (start > UINT32_MAX) return false;
            }
        }
        if (p == kPassCount - 1 && h < kAdam7[p].minHeight) g->passRowBytes[p] = 0;
        g->passStart[p] = uint32_t(start);
        g->passBufferBytes[p] = g->passRowBytes[p] + 1;
    }
    return true;
}

}  // namespace

int32_t SetUpRowGeometry(FilterInstance* inst) {
    DecoderState& st = inst->state;
    // A width of 2^31 or more: refused before any buffer exists, and no break is sent.
    if (int32_t(st.geometry.width) < 0) return FilterStatusBadFile;
    Geometry g{};
    if (!ComputeGeometry(inst, &g)) return FilterStatusBadFile;

    // A repeated section start replaces the buffers of the earlier one; snapshots are reads'.
    iface::ReleaseRowBuffers(inst);
    st.geometry.rowBytes = g.rowBytes;
    for (uint32_t p = 0; p < kPassCount; ++p) {
        st.geometry.passRowBytes[p] = g.passRowBytes[p];
        st.geometry.passStart[p] = g.passStart[p];
    }

    // Every buffer is zero-filled, not only passPrevRow: no path can read unwritten bytes.
    if (!iface::ObtainRowBuffers(inst, g.rowBufferBytes, g.passBufferBytes))
        return FilterStatusNoMemory;

    inst->save.currentRow = 0;
    const uint32_t pixelBytes = decode::PixelBits(inst) / 8;
    st.geometry.filterStride = pixelBytes == 0 ? 1 : pixelBytes;
    if (st.doc.endAfterHeader) hostcalls::OutBreak(inst, BreakEnd);  // its answer is not used
    return FilterStatusOk;
}

}  // namespace png
