// A kind 0x13 stream that inflates its base in order with zlib and keeps everything inflated,
// for tests that need a decompressing stream which trusts its base's position.
#include "support/plain_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace testing_support {
namespace {

constexpr uint32_t kInputBlockBytes = 16 * 1024;

struct PlainInflate {
    HostStream ops;  // first: the record is the stream
    HostStream* base = nullptr;
    z_stream z{};
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;  // every byte inflated so far
    uint64_t pos = 0;
    int32_t status = 0;  // non-zero once the data ended or failed: nothing more is inflated
};

// The cast holds only while ops stays the first member, since the handle given to callers is the
// address of ops.
PlainInflate* Self(HostStream* s) { return reinterpret_cast<PlainInflate*>(s); }

// Inflates until `wanted` bytes exist or the data ends.
void InflateUpTo(PlainInflate* p, uint64_t wanted) {
    // Output grows a block at a time, so out may end up longer than wanted; the surplus serves
    // later reads.
    while (p->status == 0 && p->out.size() < wanted) {
        // The input block is refilled only once zlib has used all of it, because next_in points
        // into it and a refill would overwrite unread bytes.
        if (p->z.avail_in == 0) {
            uint32_t got = 0;
            int32_t r = reinterpret_cast<StreamRead>(p->base->slot[StreamSlotRead])(
                p->base, p->in.data(), int32_t(p->in.size()), &got);
            // Bytes that arrive with a non-zero result are still inflated; the result counts only
            // when no bytes came.
            if (got == 0) {
                p->status = r != 0 ? r : StreamEndOfData;
                return;
            }
            p->z.next_in = p->in.data();
            p->z.avail_in = std::min<uint32_t>(got, uint32_t(p->in.size()));
        }
        size_t have = p->out.size();
        // Growing the vector can move its storage, so next_out is set again on each pass.
        p->out.resize(have + kInputBlockBytes);
        p->z.next_out = p->out.data() + have;
        p->z.avail_out = kInputBlockBytes;
        int r = inflate(&p->z, Z_NO_FLUSH);
        // Trims the unused tail: with 6384 of 16384 bytes left over, out grows by 10000.
        p->out.resize(have + kInputBlockBytes - p->z.avail_out);
        if (r == Z_STREAM_END)
            p->status = StreamEndOfData;
        else if (r != Z_OK && r != Z_BUF_ERROR)
            p->status = -2;
    }
}

int32_t Close(HostStream* s) {
    PlainInflate* p = Self(s);
    inflateEnd(&p->z);
    delete p;
    return 0;
}

int32_t Read(HostStream* s, void* buf, int32_t count, uint32_t* got) {
    PlainInflate* p = Self(s);
    *got = 0;
    if (count <= 0) return 0;
    InflateUpTo(p, p->pos + uint64_t(count));
    // After a seek, pos may lie beyond the data; the test keeps the unsigned subtraction from
    // wrapping. With pos 100 and 80 bytes inflated, n is 0.
    uint64_t n = p->pos < p->out.size() ? std::min<uint64_t>(count, p->out.size() - p->pos) : 0;
    if (n > 0) std::memcpy(buf, p->out.data() + p->pos, size_t(n));
    p->pos += n;
    *got = uint32_t(n);
    return n < uint64_t(count) ? StreamEndOfData : 0;
}

int32_t Seek(HostStream* s, uint32_t mode, int32_t offset) {
    PlainInflate* p = Self(s);
    // Only pos changes here, and inflating waits for the next Read. From 50, a relative offset of
    // -20 gives 30.
    int64_t target = mode == StreamSeekSet ? offset : int64_t(p->pos) + offset;
    if ((mode != StreamSeekSet && mode != StreamSeekCur) || target < 0) return -6;
    p->pos = uint64_t(target);
    return 0;
}

int32_t Tell(HostStream* s, uint32_t* pos) {
    *pos = uint32_t(Self(s)->pos);
    return 0;
}

}  // namespace

int32_t OpenPlainInflate(HostStream** handle, const InflateDescriptor* descriptor) {
    if (descriptor->mode != InflateModeZlib) return -6;
    PlainInflate* p = new PlainInflate;
    p->base = descriptor->base;
    p->in.resize(kInputBlockBytes);
    // zlib reads its allocator and input fields here, so z must already be zeroed.
    if (inflateInit(&p->z) != Z_OK) {
        delete p;
        return -13;
    }
    // Clearing must come before the assignments below; it leaves the other slots zero.
    std::memset(&p->ops, 0, sizeof p->ops);
    p->ops.slot[StreamSlotClose] = reinterpret_cast<StreamSlot>(&Close);
    p->ops.slot[StreamSlotRead] = reinterpret_cast<StreamSlot>(&Read);
    p->ops.slot[StreamSlotSeek] = reinterpret_cast<StreamSlot>(&Seek);
    p->ops.slot[StreamSlotTell] = reinterpret_cast<StreamSlot>(&Tell);
    *handle = &p->ops;
    return 0;
}

}  // namespace testing_support
