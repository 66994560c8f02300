// VwStreamRead and row delivery: snapshots of the previous-row state per read, conversion of
// each produced row to the announced layout, and the hand-over to the host.
#include <cstring>

#include "decode/row_buffers.h"
#include "decode/rows.h"
#include "decode/split_simd.h"
#include "hostcalls/routines.h"
#include "interface/api.h"
#include "interface/row_buffers.h"

namespace decode {
namespace {

uint32_t ColourSamplesPerPixel(const FilterInstance* inst) {
    return (inst->state.geometry.colorType & 3) == 2 ? 3 : 1;
}

// Section start refused (or could not allocate): there is nothing to read rows into.
bool RowBuffersReady(const FilterInstance* inst) {
    const iface::DecoderState& st = inst->state;
    if (!IsInterlaced(inst)) return st.buffers.prevRow != nullptr;
    if (st.buffers.rowBuffer == nullptr) return false;
    for (uint32_t p = 0; p < iface::kPassCount; ++p)
        if (st.geometry.passRowBytes[p] != 0 && st.buffers.passPrevRow[p] == nullptr) return false;
    return true;
}

void HandOver(FilterInstance* inst, const uint8_t* row, const uint8_t* alphaPlane) {
    switch (inst->state.geometry.colorType) {
        case 4:
            hostcalls::OutScanLineAlpha(inst, row + 1, alphaPlane, LayoutGreyAlpha);
            break;
        case 6:
            hostcalls::OutScanLineAlpha(inst, row + 1, alphaPlane, LayoutRgbAlpha);
            break;
        default:
            if ((inst->state.geometry.colorType & 4) == 0) hostcalls::OutScanLine(inst, row + 1);
            break;  // other types with the alpha bit have no layout to announce
    }
}

// Pixel px moves from x + Stride * px down to x + Keep * px; its alpha (high) byte, at Keep,
// goes to alphaPlane[px]. Pixels move in increasing order, so no unread byte is overwritten.
// The vector split takes the leading pixels of 8-bit rows where it can; this loop the rest.
template <size_t Keep, size_t Stride>
void SplitPixels(uint8_t* x, uint8_t* alphaPlane, uint32_t width) {
    size_t from = Stride == Keep + 1 ? SplitAlphaSimd(x, alphaPlane, width, Keep) : 0;
    for (size_t px = from; px < width; ++px) {
        uint8_t pixel[Stride];
        std::memcpy(pixel, x + Stride * px, Stride);
        alphaPlane[px] = pixel[Keep];
        std::memcpy(x + Keep * px, pixel, Keep);
    }
}

}  // namespace

void SplitAlpha(uint8_t* row, uint8_t* alphaPlane, FilterInstance* inst) {
    const iface::DecoderState& st = inst->state;
    uint32_t depth = st.geometry.bitDepth;
    if (depth != 8 && depth != 16) {
        std::memset(alphaPlane, 0, st.geometry.width);  // no such layout in a valid file
        return;
    }
    size_t sampleBytes = depth / 8;
    size_t keep = ColourSamplesPerPixel(inst) * sampleBytes;  // colour bytes kept per pixel
    uint8_t* x = row + 1;
    // Constant pixel sizes let the compiler move each pixel in registers, not by a call.
    switch (keep) {
        case 1:
            return SplitPixels<1, 2>(x, alphaPlane, st.geometry.width);  // grey, alpha
        case 2:
            return SplitPixels<2, 4>(x, alphaPlane, st.geometry.width);  // 16-bit grey, alpha
        case 3:
            return SplitPixels<3, 4>(x, alphaPlane, st.geometry.width);  // RGB, alpha
        case 6:
            return SplitPixels<6, 8>(x, alphaPlane, st.geometry.width);  // 16-bit RGB, alpha
        default:
            std::memset(alphaPlane, 0, st.geometry.width);
            return;  // no other layout exists
    }
}

void ReduceSixteenBitRow(uint8_t* row, FilterInstance* inst) {
    uint64_t samples = uint64_t(inst->state.geometry.width) * ColourSamplesPerPixel(inst);
    uint8_t* x = row + 1;
    for (uint64_t k = 0; k < samples; ++k) x[k] = x[2 * k];
}

void WidenTwoBitRow(uint8_t* row, FilterInstance* inst) {
    const iface::DecoderState& st = inst->state;
    uint64_t sourceBytes = (uint64_t(st.geometry.width) + 3) / 4;
    if (2 * sourceBytes + 1 > RowBufferSize(inst)) return;  // never for a buffer sized at start
    bool palette = st.geometry.colorType == 3;
    auto f = [palette](uint32_t v) { return palette ? v : v * 5; };  // 0,1,2,3 -> 0,5,10,15
    // From the last source byte down, so no unread byte is overwritten.
    for (uint64_t j = sourceBytes; j >= 1; --j) {
        uint32_t v = row[j];
        row[2 * j - 1] = uint8_t(f(v >> 6) << 4 | f((v >> 4) & 3));
        row[2 * j] = uint8_t(f((v >> 2) & 3) << 4 | f(v & 3));
    }
}

uint32_t DeliverRow(FilterInstance* inst) {
    iface::DecoderState& st = inst->state;
    if (inst->save.currentRow >= st.geometry.height)
        return hostcalls::OutBreak(inst, BreakEnd) & 0xFFFFu;

    bool interlaced = IsInterlaced(inst);
    bool plain = IsPlainLayout(inst);
    // Buffers that may be missing are obtained before the row is produced, so that a failed
    // allocation changes no state and the next read tries the same row again.
    if (!interlaced && !iface::EnsureRowBuffer(inst)) return RowFailed;
    uint8_t* alphaPlane = nullptr;
    if (st.geometry.colorType & 4) {
        alphaPlane = static_cast<uint8_t*>(iface::HeapAlloc(st.geometry.width));
        if (alphaPlane == nullptr) return RowFailed;
    }

    uint32_t fetched = FetchRow(inst->save.currentRow, st.buffers.rowBuffer, inst);
    if (fetched != BreakRow) {
        iface::HeapFree(alphaPlane);
        if (fetched != BreakEnd) return fetched;
        if (inst->save.currentRow == 0) return RowFailed;
        hostcalls::OutBreak(inst, BreakEnd);
        return RowTruncated;
    }

    uint8_t* row = st.buffers.rowBuffer;
    // Before any conversion: the previous row is the row as unfiltered.
    if (!interlaced) iface::TakeRowAsPrevious(inst, plain);
    ++inst->save.currentRow;

    if (alphaPlane != nullptr) SplitAlpha(row, alphaPlane, inst);
    if (st.geometry.bitDepth == 16)
        ReduceSixteenBitRow(row, inst);
    else if (st.geometry.bitDepth == 2)
        WidenTwoBitRow(row, inst);
    HandOver(inst, row, alphaPlane);
    iface::HeapFree(alphaPlane);

    // The delivered buffer is now prevRow; a failed allocation is retried before the next row.
    if (!interlaced && plain) iface::FreshRowBuffer(inst);
    return hostcalls::OutBreak(inst, BreakRow) & 0xFFFFu;
}

int32_t StreamRead(HostStream* stream, FilterInstance* inst) {
    iface::DecoderState& st = inst->state;
    const uint32_t readIndex = inst->save.readIndex;
    // No image data, an InflateStream that did not open, or no buffers: the section is over.
    if (st.inflate.idatOffset == 0 || readIndex >= iface::kSnapshotEntries ||
        st.inflate.inflateOpen != 1 || !RowBuffersReady(inst)) {
        hostcalls::OutBreak(inst, BreakEnd);
        return 0;
    }
    st.doc.hostStream = stream;
    if (readIndex > 0) iface::RestoreSnapshot(inst, readIndex - 1);

    uint32_t result;
    do {
        result = DeliverRow(inst);
    } while (result == 0);

    if (result == RowTruncated) {
        ++inst->save.readIndex;
        return 0;
    }
    if (result & 0x80000000u) hostcalls::OutError(inst, FilterStatusBadFile);
    // The host may have replaced the SaveBlock from a routine: bound the entry again.
    uint32_t entry = inst->save.readIndex;
    if (inst->save.currentRow < st.geometry.height && entry < iface::kSnapshotEntries &&
        !iface::StoreSnapshot(inst, entry))
        hostcalls::OutError(inst, FilterStatusBadFile);
    ++inst->save.readIndex;
    return 0;
}

}  // namespace decode
