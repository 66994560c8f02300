// Stream open: file id, work buffer, IHDR and the BitmapHeader it implies.
// Nothing reaches the output routines here; section start hands the header over.
#include <cstring>
#include <initializer_list>

#include "hostcalls/stream.h"
#include "interface/api.h"
#include "png/chunk.h"
#include "png/png.h"

namespace png {

using iface::DecoderState;
using iface::SaveBlock;

namespace {

constexpr uint32_t kIhdrLength = 13;
constexpr uint32_t kIhdrBytesWithCrc = kIhdrLength + 4;
constexpr int32_t kSignatureBytes = 8;
constexpr uint32_t kFileInfoAccepted = 4;
constexpr uint32_t kFileInfoFormat = 0x10100;

// One row per colour type the format table accepts. depthMask has bit d set for each accepted
// bitDepth d. bitsPerPixel 0 means "the depth". Grey and palette set sampleBits before the
// depth is checked; the others only for an accepted depth.
struct FormatRow {
    uint8_t colorType;
    uint32_t depthMask;
    uint32_t imageKind;
    uint32_t imageKindAtDepthOne;
    uint32_t bitsPerPixel;
    uint32_t imageFlags;
    uint32_t samplesPerPixel;
    bool sampleBitsBeforeCheck;
};
constexpr uint32_t Depths(std::initializer_list<int> depths) {
    uint32_t mask = 0;
    for (int d : depths) mask |= 1u << d;
    return mask;
}
constexpr FormatRow kFormats[] = {
    {0, Depths({1, 2, 4, 8, 16}), ImageKindGrey, ImageKindGreyOneBit, 0, 0, 1, true},
    {2, Depths({8, 16}), ImageKindRgb, ImageKindRgb, 24, 0, 3, false},
    {3, Depths({1, 2, 4, 8}), ImageKindPalette, ImageKindPalette, 0, 0, 1, true},
    {4, Depths({8, 16}), ImageKindGrey, ImageKindGrey, 8, ImageFlagsGreyAlpha, 2, false},
    {6, Depths({8, 16}), ImageKindRgb, ImageKindRgb, 24, ImageFlagsRgbAlpha, 4, false},
};

const FormatRow* FindFormat(uint8_t colorType) {
    for (const FormatRow& row : kFormats)
        if (row.colorType == colorType) return &row;
    return nullptr;
}

bool DepthAccepted(const FormatRow& row, uint8_t depth) {
    return depth <= 16 && (row.depthMask >> depth & 1) != 0;
}

// Fills imageKind, bitsPerPixel, imageFlags and sampleBits; false when the table refuses.
bool ApplyFormat(FilterInstance* inst) {
    DecoderState& st = inst->state;
    uint32_t* word = inst->header.word;
    const FormatRow* row = FindFormat(st.geometry.colorType);
    if (row == nullptr) return false;  // kind, bits and flags stay 0
    uint32_t depth = st.geometry.bitDepth;
    word[BitmapImageKind] = depth == 1 ? row->imageKindAtDepthOne : row->imageKind;
    word[BitmapBitsPerPixel] = row->bitsPerPixel != 0 ? row->bitsPerPixel : depth;
    word[BitmapImageFlags] = row->imageFlags;
    bool accepted = DepthAccepted(*row, st.geometry.bitDepth);
    if (accepted || row->sampleBitsBeforeCheck)
        st.geometry.sampleBits = row->samplesPerPixel * depth;
    return accepted;
}

}  // namespace

int16_t StreamOpen(HostStream* stream, uint16_t fileId, FileInfo* fileInfo, FilterInstance* inst) {
    std::memset(static_cast<void*>(inst), 0, iface::kOpenResetBytes);
    std::memset(&inst->header, 0, sizeof(inst->header));
    DecoderState& st = inst->state;
    SaveBlock& save = inst->save;

    st.doc.optionSet = fileInfo->hostRecord != nullptr ? fileInfo->hostRecord[3] : 0;
    if (fileInfo->flags & FileInfoWantXmpImport)
        st.doc.wantXmpB = 1;
    else if (fileInfo->flags & FileInfoWantXmpRange)
        st.doc.wantXmpA = 1;

    if (fileId != PngFileId) return FilterStatusBadFile;

    fileInfo->flags = kFileInfoAccepted;
    fileInfo->format = kFileInfoFormat;
    std::memcpy(fileInfo->typeName, "PNG", 4);

    st.doc.hostStream = stream;
    // Zero-filled, so a short read inside a chunk can only ever see zeros or older chunk bytes.
    st.doc.ioBuffer = static_cast<uint8_t*>(iface::HeapAllocZeroed(iface::kWorkBufferBytes));
    if (st.doc.ioBuffer == nullptr) return FilterStatusNoMemory;
    st.doc.ioCursor = st.doc.ioBuffer;

    // The signature is passed over, never compared.
    hostcalls::StreamSeekCall(stream, StreamSeekSet, kSignatureBytes);

    save.currentRow = 0;
    save.optionsLoaded = 0;
    save.nextTagId = iface::kFirstTagId;

    int32_t headerResult = ReadChunkHeader(inst);
    if (st.doc.chunkType != kIhdr || st.doc.chunkLength != int32_t(kIhdrLength) ||
        headerResult != 0)
        return FilterStatusBadFile;

    // The CRC is read along with the data only to leave the stream on the next chunk.
    uint32_t got = 0;
    hostcalls::StreamReadCall(stream, st.doc.ioCursor, kIhdrBytesWithCrc, &got);
    if (got < kIhdrBytesWithCrc) return FilterStatusBadFile;  // never parse bytes not read

    uint32_t* word = inst->header.word;
    std::memset(&inst->header, 0, sizeof(inst->header));
    word[BitmapHeaderSize] = sizeof(BitmapHeader);

    const uint8_t* ihdr = st.doc.ioCursor;
    st.geometry.width = ReadBe32(ihdr);
    st.geometry.height = ReadBe32(ihdr + 4);
    st.geometry.bitDepth = ihdr[8];
    st.geometry.colorType = ihdr[9];
    st.geometry.compressionMethod = ihdr[10];
    if (st.geometry.compressionMethod != 0) return FilterStatusUnsupported;
    st.geometry.filterMethod = ihdr[11];
    st.geometry.interlaceMethod = ihdr[12];

    int16_t status = FilterStatusOk;
    if (st.geometry.width == 0 || st.geometry.height == 0 || st.geometry.interlaceMethod > 1)
        status = FilterStatusBadFile;

    word[BitmapImageWidth] = st.geometry.width;
    word[BitmapImageHeight] = st.geometry.height;
    word[BitmapWidthRepeat] = st.geometry.width;
    word[BitmapFixedOneA] = 1;
    word[BitmapFixedOneB] = 1;
    word[BitmapResolutionX] = 0;
    word[BitmapResolutionY] = 0;

    if (!ApplyFormat(inst)) status = FilterStatusBadFile;
    // Hosts receive 16-bit samples as 8-bit ones.
    if (word[BitmapBitsPerPixel] == 16) word[BitmapBitsPerPixel] = 8;
    return status;
}

}  // namespace png
