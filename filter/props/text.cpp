// tEXt, zTXt and iTXt chunks as text properties: one handler frame, one parse-state machine.
// Compressed text is inflated by the host through derived streams; the XMP packet is xmp.cpp's.
#include "props/text.h"

#include <algorithm>

#include "hostcalls/routines.h"
#include "hostcalls/stream.h"
#include "props/fields.h"

namespace props {

namespace {

constexpr uint32_t kChunkHeaderBytes = 8;  // length and type, before every chunk's data

// One numbering for the three chunk kinds; not every kind passes through every state.
enum ParseState : uint32_t {
    Keyword = 1,
    CompressionFlag = 2,
    CompressionMethod = 3,
    LanguageTag = 4,
    TranslatedKeyword = 5,
    Text = 6,
};

// What tells the three chunk kinds apart; the machine in ProcessBlock is shared.
struct TextChunkKind {
    int32_t minimumLength;  // shorter chunks are not reported at all
    ParseState afterKeyword;
    ParseState afterMethod;
    uint32_t textCharSet;
    bool alwaysCompressed;  // zTXt; iTXt decides by its compression flag
};
constexpr TextChunkKind kTextChunk{2, Text, Text, CharSetLatin1, false};
constexpr TextChunkKind kCompressedTextChunk{3, CompressionMethod, Text, CharSetLatin1, true};
constexpr TextChunkKind kInternationalTextChunk{3, CompressionFlag, LanguageTag, CharSetUtf8,
                                                false};

// Everything one handler call keeps; nothing of it survives the call.
struct TextChunkRun {
    FilterInstance* inst;
    const TextChunkKind& kind;
    uint32_t dataEnd;  // HostStream offset just past the chunk data; fits in 32 bits (checked)
    ParseState state;
    bool compressed;
    HostStream* window;   // non-null only while open
    HostStream* inflate;  // non-null only while open
};

void AppendUnit(uint16_t* batch, uint32_t& units, uint8_t byte, uint32_t charSet,
                FilterInstance* inst) {
    batch[units++] = byte;
    if (units == kCharBatchUnits) {
        hostcalls::OutChars(inst, batch, units, charSet);
        units = 0;
    }
}

// Opens the window from the second byte of the compressed data (f + 1) to the end of the
// chunk data and the mode-7 inflate stream over it, and sends what the host inflates.
// Streams that open stay in the run; the frame closes them after the property tag.
void SendCompressedText(TextChunkRun& run, uint32_t firstCompressedOffset) {
    const uint64_t start = uint64_t(firstCompressedOffset) + 1;
    const uint64_t end = run.dataEnd;
    if (end <= start) return;  // one byte of compressed data or none: no text

    HostStream* hostStream = run.inst->state.doc.hostStream;
    // The reserved word is the host's to ignore; zeroed so it never sees stack garbage.
    WindowDescriptor window{};
    window.base = hostStream;
    window.startLow = uint32_t(start);
    window.startHigh = uint32_t(start >> 32);
    window.endLow = uint32_t(end);
    window.endHigh = uint32_t(end >> 32);
    HostStream* windowHandle = nullptr;
    if (hostcalls::StreamOpenCall(hostStream, &windowHandle, StreamKindWindow, &window) != 0)
        return;
    if (windowHandle == nullptr) return;  // "success" without a stream: nothing to read or close
    run.window = windowHandle;

    InflateDescriptor inflate{};
    inflate.base = run.window;
    inflate.zero = 0;
    inflate.mode = InflateModeZlibSecond;
    HostStream* inflateHandle = nullptr;
    if (hostcalls::StreamOpenCall(run.window, &inflateHandle, StreamKindInflate, &inflate) != 0)
        return;
    if (inflateHandle == nullptr) return;
    run.inflate = inflateHandle;

    SendStreamAsChars(run.inflate, run.kind.textCharSet, run.inst);
}

// Runs one block of chunk data through the machine. blockStart: HostStream offset of
// block[0]. Returns true to stop the read loop.
bool ProcessBlock(TextChunkRun& run, const uint8_t* block, uint32_t count, uint32_t blockStart) {
    FilterInstance* inst = run.inst;
    uint32_t i = 0;
    while (i < count) {
        switch (run.state) {
            case Keyword:
            case LanguageTag:
            case TranslatedKeyword: {
                const uint32_t charSet =
                    run.state == TranslatedKeyword ? CharSetUtf8 : CharSetLatin1;
                i += SendBytesAsChars(block + i, count - i, charSet, 1, inst);
                if (i == count) return false;  // the name goes on in the next block
                ++i;                           // its NUL
                if (run.state == Keyword) {
                    hostcalls::OutTagEnd(inst, TagKindPropertyName, NameTagCloseId);
                    run.state = run.kind.afterKeyword;
                } else if (run.state == LanguageTag) {
                    run.state = TranslatedKeyword;
                } else {
                    run.state = Text;
                }
                break;
            }
            case CompressionFlag:
                run.compressed = block[i] == 1;
                ++i;
                run.state = CompressionMethod;
                break;
            case CompressionMethod:
                // An uncompressed iTXt's method byte is not examined.
                if (run.compressed && block[i] != 0) return true;
                ++i;
                run.state = run.kind.afterMethod;
                break;
            case Text:
                if (!run.compressed) {
                    SendBytesAsChars(block + i, count - i, run.kind.textCharSet, 0, inst);
                    return false;
                }
                // The compressed bytes never pass through ioBuffer: the read loop ends here.
                SendCompressedText(run, blockStart + i);
                return true;
        }
    }
    return false;
}

// Steps 3 to 7 of the frame: the property tags around the read loop.
void ReportTextProperty(TextChunkRun& run, uint32_t pos, uint32_t chunkLength) {
    FilterInstance* inst = run.inst;
    iface::DecoderState& state = inst->state;
    const uint32_t tagId = inst->save.nextTagId;
    // propertyValue has no meaning for text; zeroed so the host never reads stack garbage.
    PropertyRecord record{tagId, 0};
    hostcalls::OutTagStart(inst, TagKindProperty, tagId, &record);
    hostcalls::OutTagStart(inst, TagKindPropertyName, tagId, &record);

    uint32_t bytesRead = 0;
    while (bytesRead < chunkLength) {
        const uint32_t want = std::min(chunkLength - bytesRead, iface::kWorkBufferBytes);
        uint32_t got = 0;
        const int32_t result = hostcalls::StreamReadCall(state.doc.hostStream, state.doc.ioBuffer,
                                                         int32_t(want), &got);
        got = std::min(got, want);  // a host claiming more than asked must not widen the block
        if (got == 0) break;
        const uint32_t blockStart = pos + bytesRead;
        bytesRead += got;
        if (ProcessBlock(run, state.doc.ioBuffer, got, blockStart)) break;
        if (result != 0) break;
    }

    if (run.state == Keyword) hostcalls::OutTagEnd(inst, TagKindPropertyName, NameTagCloseId);
    hostcalls::OutTagEnd(inst, TagKindProperty, tagId);
    inst->save.nextTagId = tagId + 1;
}

// The handler frame common to the three chunk kinds.
void HandleTextChunk(const TextChunkKind& kind, FilterInstance* inst) {
    iface::DecoderState& state = inst->state;
    HostStream* hostStream = state.doc.hostStream;
    if (hostStream == nullptr) return;

    uint32_t pos = 0;
    if (hostcalls::StreamTellCall(hostStream, &pos) != 0) return;  // nothing opened or moved
    // A chunk header precedes every data byte, so a smaller position means the tell wrote
    // nothing: seeking back to it would make section start rescan the same chunk for ever.
    if (pos < kChunkHeaderBytes) return;

    const int32_t chunkLength = state.doc.chunkLength;
    TextChunkRun run{inst, kind, 0, Keyword, kind.alwaysCompressed, nullptr, nullptr};
    // A negative chunkLength is below every minimum. The end offset must fit in 32 bits.
    if (chunkLength >= kind.minimumLength &&
        uint64_t(pos) + uint64_t(uint32_t(chunkLength)) <= UINT32_MAX &&
        state.doc.ioBuffer != nullptr) {
        run.dataEnd = pos + uint32_t(chunkLength);
        ReportTextProperty(run, pos, uint32_t(chunkLength));
    }

    if (run.inflate != nullptr) hostcalls::StreamCloseCall(run.inflate);
    if (run.window != nullptr) hostcalls::StreamCloseCall(run.window);
    hostcalls::StreamSeekCall(hostStream, StreamSeekSet, int32_t(pos));
}

}  // namespace

uint32_t SendBytesAsChars(const uint8_t* bytes, uint32_t count, uint32_t charSet,
                          uint32_t stopAtNul, FilterInstance* inst) {
    if (count == 0) return 0;
    uint16_t batch[kCharBatchUnits];
    uint32_t units = 0;
    uint32_t taken = 0;
    for (; taken < count; ++taken) {
        if (stopAtNul != 0 && bytes[taken] == 0) break;
        AppendUnit(batch, units, bytes[taken], charSet, inst);
    }
    if (units != 0) hostcalls::OutChars(inst, batch, units, charSet);
    return taken;
}

void SendStreamAsChars(HostStream* stream, uint32_t charSet, FilterInstance* inst) {
    // The batch carries over between reads: decompressed text is split only every 256 units.
    uint16_t batch[kCharBatchUnits];
    uint32_t units = 0;
    uint8_t buffer[kCharBatchUnits];
    for (;;) {
        uint32_t got = 0;
        const int32_t result =
            hostcalls::StreamReadCall(stream, buffer, int32_t(sizeof buffer), &got);
        got = std::min<uint32_t>(got, sizeof buffer);
        if (got == 0) break;
        for (uint32_t i = 0; i < got; ++i) AppendUnit(batch, units, buffer[i], charSet, inst);
        if (result != 0) break;
    }
    if (units != 0) hostcalls::OutChars(inst, batch, units, charSet);
}

void ReportTextChunk(FilterInstance* inst) { HandleTextChunk(kTextChunk, inst); }
void ReportCompressedTextChunk(FilterInstance* inst) {
    HandleTextChunk(kCompressedTextChunk, inst);
}
void ReportInternationalTextChunk(FilterInstance* inst) {
    HandleTextChunk(kInternationalTextChunk, inst);
}

}  // namespace props
