// Section start, first half: the host option, the section announcement, the image properties,
// the scan of the chunks before the first IDAT, the BitmapHeader and the image data streams.
// Text and XMP chunks are handed to props/; the row geometry that ends the call is geometry.cpp.
#include <algorithm>
#include <cstring>

#include "decode/gamma.h"
#include "decode/idat_stream.h"
#include "hostcalls/routines.h"
#include "hostcalls/stream.h"
#include "png/chunk.h"
#include "png/png.h"
#include "props/fields.h"
#include "props/text.h"

namespace png {

using iface::DecoderState;

namespace {

constexpr uint32_t kSectionFlags = 0x8000;
constexpr uint32_t kSectionKind = 4;
constexpr uint32_t kErrorCode = 9;
constexpr uint32_t kChunkHeaderBytes = 8;
constexpr int32_t kCrcBytes = 4;
constexpr uint32_t kTransPaletteWarnBytes = 256;

// An iTXt chunk is an XMP packet when its first 18 bytes are this keyword and its zero byte.
constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";
constexpr uint32_t kXmpKeywordBytes = sizeof(kXmpKeyword);  // 18, the zero byte included
constexpr int32_t kShortItxtBytes = 22;                     // up to this, never an XMP packet

// Reads up to `count` bytes of the current chunk into the work buffer, never more than it
// holds; answers the bytes that arrived (a host claiming more than asked is not believed).
uint32_t ReadIntoWorkBuffer(FilterInstance* inst, uint32_t count) {
    count = std::min(count, iface::kWorkBufferBytes);
    uint32_t got = 0;
    hostcalls::StreamReadCall(inst->state.doc.hostStream, inst->state.doc.ioCursor, int32_t(count),
                              &got);
    return std::min(got, count);
}

// Fixed-size reads take their size whatever chunkLength says; chunkLength may go negative,
// and the skip seek of chunkLength + 4 still lands on the next chunk header.
uint32_t ReadFixed(FilterInstance* inst, uint32_t count) {
    uint32_t got = ReadIntoWorkBuffer(inst, count);
    inst->state.doc.chunkLength -= int32_t(got);
    return got;
}

void LoadHostOption(FilterInstance* inst) {
    DecoderState& st = inst->state;
    if (st.doc.optionSet != 0) {
        uint32_t value = 0;
        uint32_t size = sizeof(value);
        UTGetOption(st.doc.optionSet, HostOptionEndAfterHeader, &value, &size);
        if (value & 1) st.doc.endAfterHeader = 1;
    }
    inst->save.optionsLoaded = 1;
}

void HandlePalette(FilterInstance* inst) {
    DecoderState& st = inst->state;
    if (st.doc.chunkLength > int32_t(iface::kWorkBufferBytes) || st.geometry.colorType != 3) return;
    uint32_t n = ReadIntoWorkBuffer(inst, uint32_t(st.doc.chunkLength));
    st.doc.chunkLength -= int32_t(n);
    st.delivery.paletteCount = n / 3;
    const uint8_t* rgb = st.doc.ioCursor;
    hostcalls::OutPaletteStart(inst);
    for (uint32_t i = 0; i < st.delivery.paletteCount; ++i)
        hostcalls::OutPaletteEntry(inst, rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    hostcalls::OutPaletteDone(inst);

    if (inst->header.word[BitmapImageKind] != ImageKindPalette || st.delivery.paletteCount == 0)
        return;
    // Fewer entries than the depth can address: the row reader clamps indices. Depth 1 never.
    const uint32_t depth = st.geometry.bitDepth;
    if ((depth == 2 && st.delivery.paletteCount < 4) ||
        (depth == 4 && st.delivery.paletteCount < 16) ||
        (depth == 8 && st.delivery.paletteCount < 256))
        st.delivery.paletteShort = 1;
}

void HandleTransparency(FilterInstance* inst) {
    DecoderState& st = inst->state;
    uint32_t* word = inst->header.word;
    const uint8_t* b = st.doc.ioCursor;
    switch (st.geometry.colorType) {
        case 0:
            ReadFixed(inst, 2);
            word[BitmapImageFlags] = ImageFlagsTransGray;
            word[BitmapTransparentGray] = uint32_t(b[0]) << 8 | b[1];
            break;
        case 2:
            // The low byte of each 16-bit sample: red in bits 0..7, green 8..15, blue 16..23.
            ReadFixed(inst, 6);
            word[BitmapImageFlags] = ImageFlagsTransColor;
            word[BitmapTransparentColor] =
                uint32_t(b[1]) | uint32_t(b[3]) << 8 | uint32_t(b[5]) << 16;
            break;
        case 3: {
            if (st.doc.chunkLength > int32_t(kTransPaletteWarnBytes))
                hostcalls::OutError(inst, kErrorCode);
            // At most the work buffer's 4096 alpha values; the rest is passed over by the skip.
            uint32_t n = ReadIntoWorkBuffer(inst, uint32_t(std::max(st.doc.chunkLength, 0)));
            hostcalls::OutTransPaletteStart(inst);
            // The host wants 255 - alpha: 0 opaque, 255 fully transparent; missing values opaque.
            for (uint32_t i = 0; i < st.delivery.paletteCount; ++i)
                hostcalls::OutTransPaletteEntry(inst, i < n ? 255u - b[i] : 0u);
            st.doc.chunkLength -= int32_t(n);
            hostcalls::OutTransPaletteDone(inst);
            word[BitmapImageFlags] = ImageFlagsTransPalette;
            break;
        }
        default:
            break;
    }
}

void HandlePhysicalSize(FilterInstance* inst) {
    ReadFixed(inst, 9);
    const uint8_t* b = inst->state.doc.ioCursor;
    uint32_t x = ReadBe32(b);
    uint32_t y = ReadBe32(b + 4);
    const uint8_t unit = b[8];
    if (x == 0xFFFFFFFFu) x = 0;
    if (y == 0xFFFFFFFFu) y = 0;
    if (unit != 0) {  // per metre; unit 0 gives a pixel ratio, handed over as it is
        x = DotsPerInch(x);
        y = DotsPerInch(y);
    }
    inst->header.word[BitmapResolutionX] = x;
    inst->header.word[BitmapResolutionY] = y;
}

void HandleGamma(FilterInstance* inst) {
    DecoderState& st = inst->state;
    st.delivery.gamaOffset = hostcalls::GetStreamPosition(st.doc.hostStream) - kChunkHeaderBytes;
    ReadFixed(inst, 4);
    int row = decode::SelectGammaRow(ReadBe32(st.doc.ioCursor));
    if (row >= 0) {
        st.delivery.gammaTable16 = decode::gammaTables16[row];
    } else {
        // An earlier gAMA's row stays in gammaTable16 but is not applied.
        st.delivery.gamaOffset = 0;
    }
}

void HandleInternationalText(FilterInstance* inst) {
    DecoderState& st = inst->state;
    const uint32_t dataStart = hostcalls::GetStreamPosition(st.doc.hostStream);
    if (st.doc.chunkLength <= kShortItxtBytes) {
        props::ReportInternationalTextChunk(inst);
        return;
    }
    const uint32_t got = ReadIntoWorkBuffer(inst, kXmpKeywordBytes);
    const bool isXmp = std::memcmp(st.doc.ioCursor, kXmpKeyword, kXmpKeywordBytes) == 0;
    // A chunk header precedes every data byte, so a smaller position means the tell failed:
    // going back to it would rescan from the file's start, possibly for ever.
    const bool positionKnown = dataStart >= kChunkHeaderBytes;
    if (isXmp && positionKnown && (st.doc.wantXmpA || st.doc.wantXmpB))
        props::HandOverXmpPacket(dataStart + kXmpKeywordBytes,
                                 uint32_t(st.doc.chunkLength) - kXmpKeywordBytes, inst);
    if (positionKnown)
        hostcalls::StreamSeekCall(st.doc.hostStream, StreamSeekSet, int32_t(dataStart));
    else
        hostcalls::StreamSeekCall(st.doc.hostStream, StreamSeekCur, -int32_t(got));
    // An XMP packet is finished here whether it was handed over or not.
    if (!isXmp) props::ReportInternationalTextChunk(inst);
}

void HandleChunk(FilterInstance* inst) {
    switch (inst->state.doc.chunkType) {
        case kItxt:
            HandleInternationalText(inst);
            break;
        case kPlte:
            HandlePalette(inst);
            break;
        case kGama:
            HandleGamma(inst);
            break;
        case kTrns:
            HandleTransparency(inst);
            break;
        case kPhys:
            HandlePhysicalSize(inst);
            break;
        case kText:
            props::ReportTextChunk(inst);
            break;
        case kZtxt:
            props::ReportCompressedTextChunk(inst);
            break;
        default:
            break;  // passed over unread by the skip
    }
}

}  // namespace

uint32_t DotsPerInch(uint32_t dotsPerMetre) {
    const uint32_t v = dotsPerMetre;
    // v * 254 wraps in 32 bits; the check uses 39.37, not 10000 / 254.
    const uint32_t d = (v * 254u) / 10000u;
    const double back = double(d + 1) * 39.37;
    return int64_t(back) == int64_t(v) ? d + 1 : d;
}

int32_t StreamSection(HostStream* stream, FilterInstance* inst) {
    DecoderState& st = inst->state;
    // Without an accepted open there is no work buffer and no IHDR to report.
    if (st.doc.ioBuffer == nullptr) return FilterStatusBadFile;

    if (inst->save.optionsLoaded == 0) LoadHostOption(inst);
    st.doc.hostStream = stream;
    hostcalls::OutSectionFlags(inst, kSectionFlags);
    props::ReportImageProperties(&inst->save.nextTagId, st.geometry.width, st.geometry.height,
                                 st.geometry.sampleBits, inst);
    hostcalls::OutSectionKind(inst, kSectionKind, 0, 0);

    int32_t r = ReadChunkHeader(inst);
    while (st.doc.chunkType != kIdat && st.doc.chunkType != kIend && r == 0) {
        HandleChunk(inst);
        // The data not yet consumed and the CRC; the sum wraps as a 32-bit offset would.
        const int32_t skip = int32_t(uint32_t(st.doc.chunkLength) + uint32_t(kCrcBytes));
        r = hostcalls::StreamSeekCall(st.doc.hostStream, StreamSeekCur, skip);
        if (r == 0) r = ReadChunkHeader(inst);
    }
    if (r != 0) hostcalls::OutError(inst, kErrorCode);

    uint32_t* word = inst->header.word;
    if (word[BitmapBitsPerPixel] == 2) word[BitmapBitsPerPixel] = 4;  // widened on delivery
    hostcalls::OutBitmapHeader(inst, &inst->header);

    // A length of 2^31 or more must not become the first chunk's extent: such a section has
    // no image data (its OutError is the scan's above).
    if (st.doc.chunkType == kIdat && st.doc.chunkLength >= 0) {
        if (decode::BuildIdatStream(inst) != 0) hostcalls::OutError(inst, kErrorCode);
    }
    return SetUpRowGeometry(inst);
}

}  // namespace png
