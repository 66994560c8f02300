// How the inflated data ends: the first corrupt or truncated byte, the running Adler-32 over the
// bytes in order and its trailer, and the summary told to the observer at close.
#include <cstdio>
#include <cstring>
#include <string>

#include "streams/checksum.h"
#include "streams/inflate_state.h"

namespace platform::inflate {

void NoteFailure(InflateStream* s, uint64_t at, int32_t code) {
    if (code != StreamErrorData && code != StreamErrorTruncated) return;  // base failures may pass
    if (at < s->failPos) {
        s->failPos = at;
        s->failCode = code;
    }
}

// Output [at, at + length) just came out of a cursor: the part past checkedEnd joins the sum.
void TakeIntoChecksum(InflateStream* s, uint64_t at, const uint8_t* data, uint32_t length) {
    if (!s->checking || at + length <= s->checkedEnd) return;
    if (at > s->checkedEnd) {  // bytes inflated out of order: the sum can no longer be whole
        s->checking = false;
        return;
    }
    uint32_t skip = uint32_t(s->checkedEnd - at);
    s->adler = Adler32(s->adler, data + skip, length - skip);
    if (s->inspect) s->inspect(s->checkedEnd, data + skip, length - skip);
    s->checkedEnd = at + length;
}

// c has inflated the final block and holds the furthest byte: compares the four bytes after
// it (big-endian) with the sum. A base that fails (rather than ends) leaves it unchecked.
void CheckTrailer(InflateStream* s, Cursor* c) {
    if (!s->checking || s->checksum != ChecksumState::Unchecked || c->End() != s->checkedEnd)
        return;
    // Where the deflate data ends in the base: the engine may hold bytes read past it.
    uint8_t held[8];
    const uint64_t deflateEnd =
        c->inStart + c->inUsed - EngineBytesPastEnd(&c->engine, held, sizeof held);
    uint8_t trailer[4];
    uint32_t have = EngineBytesPastEnd(&c->engine, trailer, 4);
    uint32_t buffered = c->inLength - c->inUsed;
    if (buffered > 4 - have) buffered = 4 - have;
    std::memcpy(trailer + have, c->in + c->inUsed, buffered);
    have += buffered;
    if (have < 4 && !c->inputEnded) {
        if (c->inputResult != 0) return;
        uint64_t at = c->inStart + c->inLength;
        if (BaseSeekTo(s->base, at, BaseTellOrUnknown(s->base)) != 0) return;
        while (have < 4) {
            uint32_t n = 0;
            int32_t r = BaseRead(s->base, trailer + have, int32_t(4 - have), &n);
            if (n > 4 - have) n = 4 - have;
            have += n;
            if (have == 4 || r == StreamEndOfData || (r == 0 && n == 0)) break;
            if (r != 0) return;
        }
    }
    CompareTrailer(s, trailer, have, deflateEnd);
}

// The trailer's bytes found after the final block, `have` (at most 4) of them, against the sum;
// deflateEnd: the base offset where the deflate data ends.
void CompareTrailer(InflateStream* s, const uint8_t* trailer, uint32_t have, uint64_t deflateEnd) {
    if (have < 4) {
        s->checksum = ChecksumState::Missing;
        s->checksumWarning = "image data ends without its zlib checksum (Adler-32)";
        Warn(s->context, s->checksumWarning);
        return;
    }
    s->streamBytes = deflateEnd + 4;
    uint32_t stored = uint32_t(trailer[0]) << 24 | uint32_t(trailer[1]) << 16 |
                      uint32_t(trailer[2]) << 8 | trailer[3];
    if (stored == s->adler) {
        s->checksum = ChecksumState::Matched;
        return;
    }
    s->checksum = ChecksumState::Mismatched;
    char text[112];
    std::snprintf(
        text, sizeof text,
        "image data fails its zlib checksum (stored Adler-32 %08X, the inflated data's %08X)",
        stored, s->adler);
    s->checksumWarning = text;
    Warn(s->context, text);
}

// A reader that took exactly the inflated bytes may stop before the engine met the end of the
// final block (an output block ended just there). At close the cursor holding the furthest
// byte goes on to that end, if no more output comes first, so the trailer is still compared;
// data going on past what was read stays unchecked (it is not inflated for the sum alone).
void FinishChecksum(InflateStream* s) {
    if (!s->checking || s->checksum != ChecksumState::Unchecked || s->failPos != kUnknown) return;
    Cursor* c = nullptr;
    for (Cursor& k : s->cursors)
        if (k.live && k.error == 0 && !k.done && k.End() == s->checkedEnd) c = &k;
    if (!c) return;
    uint8_t more[64];
    for (int round = 0; round < 64; ++round) {
        uint32_t used = 0, made = 0;
        int32_t r = EngineRun(&c->engine, c->in + c->inUsed, c->inLength - c->inUsed, &used, more,
                              sizeof more, &made);
        c->inUsed += used;
        if (made > 0) {
            s->goesOn = true;
            return;
        }
        if (r < 0) {
            NoteFailure(s, c->End(), r);
            return;
        }
        if (r == EngineEnd) {
            c->done = true;
            s->knownEnd = c->End();
            CheckTrailer(s, c);
            return;
        }
        if (used == 0 && FillInput(s, c) == 0) {
            if (c->inputEnded) NoteFailure(s, c->End(), StreamErrorTruncated);
            return;
        }
    }
}

// The mode 1 summary for the observer: where the data ends or fails, as far as it was read.
void SummarizeImageData(InflateStream* s) {
    if (s->mode != InflateModeZlib) return;
    ImageDataSummary summary;
    if (s->knownEnd != kUnknown) {
        summary.end = ImageDataSummary::End::Clean;
        summary.inflatedBytes = s->knownEnd;
    } else if (s->failPos != kUnknown) {
        summary.end = s->failCode == StreamErrorData ? ImageDataSummary::End::Corrupt
                                                     : ImageDataSummary::End::Truncated;
        summary.inflatedBytes = s->failPos;
    } else {
        summary.inflatedBytes = s->checkedEnd;
        summary.goesOn = s->goesOn;
    }
    summary.checksum = s->checksum;
    summary.streamBytes = s->streamBytes;
    summary.checksumWarning = s->checksumWarning;
    NotifyImageData(s->context, summary);
}

}  // namespace platform::inflate
