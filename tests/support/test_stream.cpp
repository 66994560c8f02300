// A memory HostStream whose reads, seeks, tell and derived-stream opens can fail on purpose.
// Derived streams themselves come from the platform, over this stream or anything else.
#include "support/test_stream.h"

#include <algorithm>
#include <cstring>

#include "streams/streams.h"
#include "support/plain_inflate.h"

namespace testing_support {

namespace {

// Serves a byte vector through a table of stream functions, with switches that make chosen calls
// fail. Read, seek and tell cast the HostStream back to the TestStream around it, check its
// switches, then work on data and pos. Open gets no stream, so it takes the switches from
// gCurrent, which the constructor sets and the destructor clears. The variable is per thread and
// holds the newest stream: opens made through an older one follow the newer one's switches.
thread_local TestStream* gCurrent = nullptr;

TestStream* Self(HostStream* s) { return reinterpret_cast<TestStream*>(s); }

int32_t Close(HostStream*) { return 0; }  // owned by the test

int32_t Read(HostStream* s, void* buf, int32_t count, uint32_t* got) {
    TestStream* t = Self(s);
    *got = 0;
    // Failing calls count too. With failReadAfter 1, call 0 delivers, and call 1 and later ones
    // return -5 with *got at 0.
    int call = t->readCalls++;
    if (t->failReadAfter >= 0 && call >= t->failReadAfter) return -5;
    if (count <= 0) return 0;
    // pos may lie past the end after a seek; the clamp turns that into an empty read.
    int64_t left = std::max<int64_t>(0, int64_t(t->data.size()) - t->pos);
    int64_t n = std::min<int64_t>(count, left);
    if (t->maxReadBytes) n = std::min<int64_t>(n, t->maxReadBytes);
    if (n > 0) std::memcpy(buf, t->data.data() + t->pos, size_t(n));
    t->pos += n;
    *got = uint32_t(n);
    return 0;
}

int32_t Seek(HostStream* s, uint32_t mode, int32_t offset) {
    TestStream* t = Self(s);
    int call = t->seekCalls++;
    if (t->failSeekAfter >= 0 && call >= t->failSeekAfter) return -5;
    int64_t target;
    if (mode == StreamSeekSet)
        target = offset;
    else if (mode == StreamSeekCur)
        target = t->pos + offset;
    else
        return -4;
    if (target < 0) return -4;
    t->pos = target;  // past the end is allowed; reads there deliver nothing
    return 0;
}

int32_t Tell(HostStream* s, uint32_t* pos) {
    TestStream* t = Self(s);
    if (t->tellFails) return -3;
    if (t->tellWritesNothing) return 0;
    *pos = uint32_t(t->pos);
    return 0;
}

int32_t Control(HostStream*, uintptr_t, uintptr_t, uintptr_t) { return 0; }

int32_t Open(HostStream** handle, uint32_t kind, const void* descriptor, uint32_t flag) {
    TestStream* t = gCurrent;
    // Refusal is tested first, so it wins over handlelessKind.
    if (t && (t->refuseDerived || (t->refuseKind != 0 && t->refuseKind == kind))) return -7;
    if (t && t->handlelessKind != 0 && t->handlelessKind == kind) {
        if (t->handlelessWritesNull) *handle = nullptr;
        return 0;
    }
    int32_t r = t && t->plainInflate && kind == StreamKindInflate
                    ? OpenPlainInflate(handle, static_cast<const InflateDescriptor*>(descriptor))
                    : platform::OpenDerivedStream(handle, kind, descriptor, flag);
    // Refused and handleless opens have returned by now and are not counted.
    if (r == 0 && t) ++t->derivedOpens;
    return r;
}

int32_t Seek64(HostStream* s, uint32_t mode, int32_t low, int32_t high) {
    // Accepts high 0, or high -1 with a negative low. A refused offset never reaches Seek, so
    // seekCalls and failSeekAfter do not see it.
    if (high != 0 && !(high == -1 && low < 0)) return -4;
    return Seek(s, mode, low);
}

int32_t Tell64(HostStream* s, uint64_t* pos) {
    TestStream* t = Self(s);
    if (t->tellFails) return -3;
    *pos = uint64_t(t->pos);
    return 0;
}

template <typename Fn>
StreamSlot AsSlot(Fn fn) {
    return reinterpret_cast<StreamSlot>(fn);
}

}  // namespace

TestStream::TestStream(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    ops.slot[StreamSlotClose] = AsSlot(Close);
    ops.slot[StreamSlotRead] = AsSlot(Read);
    ops.slot[2] = nullptr;
    ops.slot[StreamSlotSeek] = AsSlot(Seek);
    ops.slot[StreamSlotTell] = AsSlot(Tell);
    ops.slot[StreamSlotControl] = AsSlot(Control);
    ops.slot[StreamSlotOpen] = AsSlot(Open);
    ops.slot[StreamSlotSeek64] = AsSlot(Seek64);
    ops.slot[StreamSlotTell64] = AsSlot(Tell64);
    for (int i = 9; i < 12; ++i) ops.slot[i] = nullptr;
    gCurrent = this;
}

TestStream::~TestStream() {
    // When one stream replaces another, the new one may be constructed first; the old one's
    // destructor must then leave gCurrent alone.
    if (gCurrent == this) gCurrent = nullptr;
}

}  // namespace testing_support
