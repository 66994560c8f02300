// Internals shared by the platform's streams: typed calls into a base's slots, the slot table
// every platform stream starts from, and the error codes of derived streams.
// Inflation (the decompressing stream and its engines) lives in inflate_stream.cpp.
#pragma once

#include <cstdint>

#include "pngfilter/pngfilter.h"
#include "streams/streams.h"

namespace platform {

// A base is any HostStream-shaped record: it is reached only through its slots.
inline int32_t BaseRead(HostStream* s, void* buf, int32_t count, uint32_t* got) {
    return reinterpret_cast<StreamRead>(s->slot[StreamSlotRead])(s, buf, count, got);
}
inline int32_t BaseSeek(HostStream* s, uint32_t mode, int32_t offset) {
    return reinterpret_cast<StreamSeek>(s->slot[StreamSlotSeek])(s, mode, offset);
}
inline int32_t BaseTell(HostStream* s, uint32_t* pos) {
    return reinterpret_cast<StreamTell>(s->slot[StreamSlotTell])(s, pos);
}

// Moves base to absolute offset target, relatively when it stands before it (an IdatStream
// walks its chunk headers from the first one on every absolute seek), absolutely otherwise.
// knownPos: where the base stands, as told just before; UINT64_MAX when unknown.
int32_t BaseSeekTo(HostStream* base, uint64_t target, uint64_t knownPos);
// The base's position from its tell, UINT64_MAX when the tell fails or writes nothing.
uint64_t BaseTellOrUnknown(HostStream* base);

// Fills the twelve slots with the common operations: slot 5 answers 0, slot 6 is
// OpenDerivedStream, slots 2, 9, 10, 11 do nothing and answer 0. The caller sets 0, 1, 3, 4,
// 7 and 8.
void FillCommonSlots(HostStream* s);

template <typename Fn>
inline StreamSlot AsSlot(Fn fn) {
    return reinterpret_cast<StreamSlot>(fn);
}

// Slot 5 of every platform stream answers this request (a) by writing its context to
// *(StreamContext**)b; anything else it answers 0 and ignores. The module's IdatStream passes
// the request on to the stream under it.
constexpr uintptr_t kContextRequest = 0x50435458;  // "PCTX"

template <typename Record>
int32_t AnswerContext(HostStream* s, uintptr_t a, uintptr_t b, uintptr_t) {
    if (a == kContextRequest && b != 0)
        *reinterpret_cast<StreamContext**>(b) = reinterpret_cast<Record*>(s)->context;
    return 0;
}

// The common slots, slot 5 answering for record's context (record->ops, record->context).
template <typename Record>
void FillSlots(Record* record, StreamContext* context) {
    FillCommonSlots(&record->ops);
    record->ops.slot[StreamSlotControl] = AsSlot(AnswerContext<Record>);
    record->context = context;
}

// The context of the stream a derived stream is opened over: asked through its slot 5; the
// default one for a base that does not answer (a host's own stream).
StreamContext* ContextOf(HostStream* base);

// To the context's sink and observer, when it has them.
void Warn(StreamContext* context, const std::string& message);
void NotifyImageData(StreamContext* context, const ImageDataSummary& summary);
// A derived stream's close, for the context's watcher: the last thing before it is freed.
void ReportClosed(StreamContext* context, HostStream* stream, int32_t result);

// Opens a kind 0x13 stream (inflate_stream.cpp); 0 and *handle set on success.
int32_t OpenInflateStream(HostStream** handle, const InflateDescriptor* descriptor,
                          StreamContext* context);

}  // namespace platform
