// HostStreams over files and memory, kind 8 windows over any HostStream-shaped base, the
// slot-6 dispatcher, and the stream contexts. Decompressing streams: inflate_stream.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "streams/isal_calls.h"
#include "streams/stream_ops.h"
#include "streams/streams.h"

namespace platform {

// ---- Contexts ------------------------------------------------------------------------------

StreamContext& DefaultStreamContext() {
    // Built on the first call and shared from then on: streams opened with a null context and
    // bases that name none all get this one object, so a change to it reaches them all.
    static StreamContext context;
    return context;
}

// Asks the base through its own control slot, passing the address of the local pointer for it to
// fill in. The slot's result is ignored. A control that does nothing, like ControlSlot, leaves the
// pointer null, and the default context is used.
StreamContext* ContextOf(HostStream* base) {
    StreamContext* context = nullptr;
    auto control = reinterpret_cast<StreamControl>(base->slot[StreamSlotControl]);
    if (control != nullptr)
        control(base, kContextRequest, reinterpret_cast<uintptr_t>(&context), 0);
    return context != nullptr ? context : &DefaultStreamContext();
}

void Warn(StreamContext* context, const std::string& message) {
    if (context->warn) context->warn(message);
}

void NotifyImageData(StreamContext* context, const ImageDataSummary& summary) {
    if (context->imageData) context->imageData(summary);
}

void ReportClosed(StreamContext* context, HostStream* stream, int32_t result) {
    if (context->watcher != nullptr) context->watcher->Closed(stream, result);
}

// Settled at build time alone. Whether the library is really there at run time is what
// InflateBackendAvailable answers through Isal().
InflateBackend StreamConfig::DefaultInflateBackend() {
#if HOSTPLATFORM_HAVE_ISAL
    return InflateBackend::Isal;
#else
    return InflateBackend::Zlib;
#endif
}

bool InflateBackendAvailable(InflateBackend backend) {
#if HOSTPLATFORM_HAVE_ISAL
    return backend == InflateBackend::Zlib ||
           (backend == InflateBackend::Isal && Isal() != nullptr);
#else
    return backend == InflateBackend::Zlib;
#endif
}

const char* InflateBackendName(InflateBackend backend) {
    return backend == InflateBackend::Isal ? "isa-l" : "zlib";
}

// ---- Shared slot helpers -------------------------------------------------------------------

namespace {

constexpr uint64_t kUnknownPos = UINT64_MAX;
// Stream offsets are signed 32-bit for the module: nothing at or past 2 GiB is addressable.
constexpr uint64_t kMaxStreamBytes = uint64_t(INT32_MAX) + 1;

// Stands in for operations a stream does not provide: it reports success and writes no output, so
// a caller that needs a result must preset its variable, as BaseTellOrUnknown does.
int32_t NoopSlot() { return 0; }
int32_t ControlSlot(HostStream*, uintptr_t, uintptr_t, uintptr_t) { return 0; }

// New position for a seek by (mode, offset) from cur; false for a negative result or a mode
// other than 0 (absolute) and 1 (relative).
bool ResolveSeek(uint32_t mode, int64_t offset, uint64_t cur, uint64_t* out) {
    int64_t target;
    if (mode == StreamSeekSet) {
        target = offset;
    } else if (mode == StreamSeekCur) {
        // A position above INT64_MAX has no signed form to add the offset to.
        if (cur > uint64_t(INT64_MAX)) return false;
        target = int64_t(cur) + offset;  // cur < 2^63 and |offset| < 2^63: no overflow below
        if (offset > 0 && target < int64_t(cur)) return false;
    } else {
        return false;
    }
    // From position 10, a relative seek of -12 gives -2 and is refused with *out unwritten, so the
    // caller's position stays put. There is no upper check against the stream's length, since
    // reads past the end just deliver nothing.
    if (target < 0) return false;
    *out = uint64_t(target);
    return true;
}

// The low half goes through uint32_t so that its sign does not spill into the high half: low -1
// with high 0 is 4294967295, while low -1 with high -1 is -1.
int64_t Offset64(int32_t low, int32_t high) {
    return int64_t((uint64_t(uint32_t(high)) << 32) | uint32_t(low));
}

// A 64-bit seek can put the position past what 32 bits hold. That is refused rather than cut down
// to a wrong, smaller position.
int32_t TellInto(uint64_t pos, uint32_t* out) {
    if (!out) return StreamErrorBadRequest;
    if (pos > UINT32_MAX) return StreamErrorBadRequest;
    *out = uint32_t(pos);
    return 0;
}

int32_t Tell64Into(uint64_t pos, uint64_t* out) {
    if (!out) return StreamErrorBadRequest;
    *out = pos;
    return 0;
}

}  // namespace

// Writes the whole slot table, so it has to run before a stream stores its own functions. The open
// slot is what lets a stream serve as the base of a derived one.
void FillCommonSlots(HostStream* s) {
    for (StreamSlot& slot : s->slot) slot = AsSlot(NoopSlot);
    s->slot[StreamSlotControl] = AsSlot(ControlSlot);
    s->slot[StreamSlotOpen] = AsSlot(OpenDerivedStream);
}

// A failed tell and one that wrote nothing both become kUnknownPos, which equals no offset a
// 32-bit seek can reach. Callers comparing the result with their target therefore go on to seek.
uint64_t BaseTellOrUnknown(HostStream* base) {
    uint32_t pos = UINT32_MAX;  // a tell that writes nothing leaves this: treated as unknown
    if (BaseTell(base, &pos) != 0 || pos == UINT32_MAX) return kUnknownPos;
    return pos;
}

// Prefers a forward relative step because it can pass the limit of an absolute seek: from
// 2147483000 to 2147484000 is a step of 1000, though the target itself exceeds INT32_MAX. Backward
// moves, and moves from an unknown position, go absolutely and must fit.
int32_t BaseSeekTo(HostStream* base, uint64_t target, uint64_t knownPos) {
    if (knownPos == target) return 0;
    if (knownPos != kUnknownPos && target > knownPos && target - knownPos <= uint64_t(INT32_MAX))
        return BaseSeek(base, StreamSeekCur, int32_t(target - knownPos));
    if (target > uint64_t(INT32_MAX)) return StreamErrorBadRequest;
    return BaseSeek(base, StreamSeekSet, int32_t(target));
}

// ---- File streams --------------------------------------------------------------------------

namespace {

constexpr uint32_t kFileBufferBytes = 64 * 1024;
constexpr uint32_t kJumpFillBytes = 512;

// The buffer follows the record in one allocation, no larger than the file: a small file's
// stream touches no page it does not read into.
struct FileStream {
    HostStream ops;  // first: the record is the stream
    StreamContext* context = nullptr;
    // Owned by the stream and closed by FileClose.
    int fd = -1;
    // As seen at open. Reads stop here even if the file grows.
    uint64_t size = 0;
    // The stream's own position, separate from the descriptor's. A seek may leave it past size.
    uint64_t pos = 0;
    uint64_t bufStart = 0;  // buf holds the file bytes [bufStart, bufStart + bufLength)
    uint32_t bufLength = 0;
    uint32_t bufCapacity = 0;
    // Points just behind this record in the same block, so it is never freed by itself.
    uint8_t* buf = nullptr;
    int readErrno = 0;  // of the first read the operating system failed, 0 while none has
    uint64_t readErrorAt = 0;
};

FileStream* AsFile(HostStream* s) { return reinterpret_cast<FileStream*>(s); }

// The record was placed into malloc'd memory, so it is destroyed by hand and then freed; delete
// would not match. The buffer goes with the block.
int32_t FileClose(HostStream* s) {
    FileStream* f = AsFile(s);
    if (f->fd >= 0) ::close(f->fd);
    f->~FileStream();
    std::free(f);
    return 0;
}

#ifdef _WIN32
// No pread: a seek then a read, the stream being its descriptor's only user.
ssize_t PositionedRead(int fd, uint8_t* dst, size_t count, uint64_t at) {
    // This moves the descriptor's offset, which does no harm because FileStream keeps its position
    // in pos.
    if (::_lseeki64(fd, int64_t(at), SEEK_SET) < 0) return -1;
    return ::_read(fd, dst, unsigned(count));
}
// Without O_BINARY the runtime would translate line endings, and byte offsets would no longer
// match the file.
constexpr int kOpenFlags = O_RDONLY | O_BINARY;
#else
ssize_t PositionedRead(int fd, uint8_t* dst, size_t count, uint64_t at) {
    return ::pread(fd, dst, count, off_t(at));
}
// Non-blocking, so that a FIFO without a writer is refused as not a regular file rather than
// waited for; a regular file reads the same either way.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
#endif

// Positioned reads until count bytes, the end of the file, or an error (-1), the first of
// which the stream keeps for the host's message.
int64_t ReadAt(FileStream* f, uint8_t* dst, size_t count, uint64_t at) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = PositionedRead(f->fd, dst + done, count - done, at + done);
        if (n < 0) {
            // A signal interrupted the call before it moved any data: ask again for the same
            // range.
            if (errno == EINTR) continue;
            if (f->readErrno == 0) {
                // Zero in readErrno means no failure, so an error without a code is recorded as
                // EIO.
                f->readErrno = errno != 0 ? errno : EIO;
                f->readErrorAt = at + done;
            }
            return -1;
        }
        // End of file: the caller gets the shorter count, not an error.
        if (n == 0) break;
        done += size_t(n);
    }
    return int64_t(done);
}

// Loops between copying from the buffer and refilling it, until the request is met, the file ends,
// or a large remainder is read directly. Reaching the end is success with *got below count. On an
// error *got still counts the bytes copied before it, and pos has moved past them.
int32_t FileRead(HostStream* s, void* buffer, int32_t count, uint32_t* got) {
    FileStream* f = AsFile(s);
    uint32_t gotLocal = 0;
    if (!got) got = &gotLocal;
    *got = 0;
    if (count <= 0) return 0;
    uint8_t* dst = static_cast<uint8_t*>(buffer);
    uint32_t want = uint32_t(count);
    while (want > 0) {
        // A new stream has bufLength 0, so this range starts out empty. Seeks do not discard the
        // buffer: going back within it costs no system call.
        if (f->pos >= f->bufStart && f->pos < f->bufStart + f->bufLength) {
            uint32_t offset = uint32_t(f->pos - f->bufStart);
            uint32_t n = f->bufLength - offset;
            if (n > want) n = want;
            std::memcpy(dst, f->buf + offset, n);
            dst += n, want -= n, *got += n, f->pos += n;
            continue;
        }
        // Nothing past the size seen at open: a file that grows meanwhile ends where it did.
        if (f->pos >= f->size) break;
        // Cutting the request to what is left also lets small files skip the buffer: with 1000
        // bytes and a 1000-byte buffer, a read of 4096 from 0 becomes 1000 and goes direct.
        if (want > f->size - f->pos) want = uint32_t(f->size - f->pos);
        if (want >= f->bufCapacity) {  // large reads go straight to the caller
            int64_t n = ReadAt(f, dst, want, f->pos);
            if (n < 0) return StreamErrorIo;
            dst += n, want -= uint32_t(n), *got += uint32_t(n), f->pos += uint64_t(n);
            break;
        }
        // Read ahead a whole buffer when reading on from its end; after a jump, a little:
        // an IdatStream walking chunk headers reads 8 bytes every chunk length.
        bool onward = f->pos == f->bufStart + f->bufLength;
        uint64_t fill = onward || want > kJumpFillBytes ? f->bufCapacity : kJumpFillBytes;
        // Keeps the fill inside the buffer too. A 300-byte file has a 300-byte buffer, and the 512
        // chosen after a jump is cut to at most 300 here.
        if (fill > f->size - f->pos) fill = f->size - f->pos;
        int64_t n = ReadAt(f, f->buf, size_t(fill), f->pos);
        if (n < 0) return StreamErrorIo;
        f->bufStart = f->pos;
        f->bufLength = uint32_t(n);
        // The file became shorter after it was opened. Without this stop the loop would ask for
        // the same bytes forever.
        if (n == 0) break;
    }
    return 0;
}

// Does no input or output: the next read finds out whether the buffer covers the new position.
int32_t FileSeek(HostStream* s, uint32_t mode, int32_t offset) {
    FileStream* f = AsFile(s);
    uint64_t target;
    if (!ResolveSeek(mode, offset, f->pos, &target)) return StreamErrorBadRequest;
    f->pos = target;
    return 0;
}

int32_t FileSeek64(HostStream* s, uint32_t mode, int32_t low, int32_t high) {
    FileStream* f = AsFile(s);
    uint64_t target;
    if (!ResolveSeek(mode, Offset64(low, high), f->pos, &target)) return StreamErrorBadRequest;
    f->pos = target;
    return 0;
}

int32_t FileTell(HostStream* s, uint32_t* pos) { return TellInto(AsFile(s)->pos, pos); }
int32_t FileTell64(HostStream* s, uint64_t* pos) { return Tell64Into(AsFile(s)->pos, pos); }

}  // namespace

bool GetStreamReadFailure(HostStream* stream, uint64_t* offset, std::string* reason) {
    // The read slot's address tells whether this is a file stream. The cast below is valid for no
    // other kind, so this test must come first.
    if (stream == nullptr || stream->slot[StreamSlotRead] != AsSlot(FileRead)) return false;
    const FileStream* f = AsFile(stream);
    // The first failure stays recorded even if later reads succeed. With none recorded, offset and
    // reason are left untouched.
    if (f->readErrno == 0) return false;
    if (offset) *offset = f->readErrorAt;
    if (reason) *reason = std::strerror(f->readErrno);
    return true;
}

// Checks the opened file, then builds the stream around it. Failures after the open close the
// descriptor, set *error and return null; on success FileClose takes over the descriptor. *size is
// written on success alone.
HostStream* OpenFileStream(const std::string& path, std::string* error, uint64_t* size,
                           StreamContext* context) {
    std::string ignored;
    if (!error) error = &ignored;
    int fd = ::open(path.c_str(), kOpenFlags);
    if (fd < 0) {
        *error = "cannot open '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    // Examines the open descriptor, not the path, so the checks apply to the very file that will
    // be read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        *error = "cannot examine '" + path + "': " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = "'" + path + "' is a directory, not a file";
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "'" + path + "' is not a regular file";
        ::close(fd);
        return nullptr;
    }
    // The largest file accepted has 2147483647 bytes, whose end is still a valid signed 32-bit
    // offset.
    if (uint64_t(st.st_size) >= kMaxStreamBytes) {
        *error = "'" + path + "' is " + std::to_string(uint64_t(st.st_size)) +
                 " bytes: files of 2 GiB or more are not supported (stream offsets are "
                 "signed 32-bit)";
        ::close(fd);
        return nullptr;
    }
    uint32_t capacity = kFileBufferBytes;
    // A 1000-byte file gets a 1000-byte buffer, a larger one at most 64 KiB, and an empty one a
    // single byte.
    if (uint64_t(st.st_size) < capacity) capacity = st.st_size > 0 ? uint32_t(st.st_size) : 1;
    void* block = std::malloc(sizeof(FileStream) + capacity);
    if (!block) {
        *error = "out of memory opening '" + path + "'";
        ::close(fd);
        return nullptr;
    }
    FileStream* f = new (block) FileStream;
    f->buf = reinterpret_cast<uint8_t*>(f + 1);
    f->bufCapacity = capacity;
    // The shared setup goes first so that the assignments below have the last word on their slots.
    FillSlots(f, context != nullptr ? context : &DefaultStreamContext());
    f->ops.slot[StreamSlotClose] = AsSlot(FileClose);
    f->ops.slot[StreamSlotRead] = AsSlot(FileRead);
    f->ops.slot[StreamSlotSeek] = AsSlot(FileSeek);
    f->ops.slot[StreamSlotTell] = AsSlot(FileTell);
    f->ops.slot[StreamSlotSeek64] = AsSlot(FileSeek64);
    f->ops.slot[StreamSlotTell64] = AsSlot(FileTell64);
    f->fd = fd;
    f->size = uint64_t(st.st_size);
    if (size) *size = f->size;
    return &f->ops;
}

// ---- Memory streams ------------------------------------------------------------------------

namespace {

struct MemoryStream {
    HostStream ops;
    StreamContext* context = nullptr;
    // The caller must keep these bytes alive until the stream is closed; MemoryClose does not free
    // them.
    const uint8_t* data = nullptr;  // borrowed
    uint64_t size = 0;
    uint64_t pos = 0;
};

MemoryStream* AsMemory(HostStream* s) { return reinterpret_cast<MemoryStream*>(s); }

int32_t MemoryClose(HostStream* s) {
    delete AsMemory(s);
    return 0;
}

int32_t MemoryRead(HostStream* s, void* buffer, int32_t count, uint32_t* got) {
    MemoryStream* m = AsMemory(s);
    uint32_t gotLocal = 0;
    if (!got) got = &gotLocal;
    *got = 0;
    // The position may lie past the end after a seek. Testing that first keeps the unsigned
    // subtraction below from wrapping.
    if (count <= 0 || m->pos >= m->size) return 0;
    uint64_t n = m->size - m->pos;
    if (n > uint64_t(count)) n = uint64_t(count);
    std::memcpy(buffer, m->data + m->pos, n);
    m->pos += n;
    *got = uint32_t(n);
    return 0;
}

int32_t MemorySeek(HostStream* s, uint32_t mode, int32_t offset) {
    MemoryStream* m = AsMemory(s);
    uint64_t target;
    if (!ResolveSeek(mode, offset, m->pos, &target)) return StreamErrorBadRequest;
    m->pos = target;
    return 0;
}

int32_t MemorySeek64(HostStream* s, uint32_t mode, int32_t low, int32_t high) {
    MemoryStream* m = AsMemory(s);
    uint64_t target;
    if (!ResolveSeek(mode, Offset64(low, high), m->pos, &target)) return StreamErrorBadRequest;
    m->pos = target;
    return 0;
}

int32_t MemoryTell(HostStream* s, uint32_t* pos) { return TellInto(AsMemory(s)->pos, pos); }
int32_t MemoryTell64(HostStream* s, uint64_t* pos) { return Tell64Into(AsMemory(s)->pos, pos); }

}  // namespace

HostStream* OpenMemoryStream(const uint8_t* data, size_t size, StreamContext* context) {
    // Null data with size 0 is accepted and makes an empty stream, whose reads return before
    // touching the pointer.
    if (uint64_t(size) >= kMaxStreamBytes || (!data && size != 0)) return nullptr;
    MemoryStream* m = new (std::nothrow) MemoryStream;
    if (!m) return nullptr;
    FillSlots(m, context != nullptr ? context : &DefaultStreamContext());
    m->ops.slot[StreamSlotClose] = AsSlot(MemoryClose);
    m->ops.slot[StreamSlotRead] = AsSlot(MemoryRead);
    m->ops.slot[StreamSlotSeek] = AsSlot(MemorySeek);
    m->ops.slot[StreamSlotTell] = AsSlot(MemoryTell);
    m->ops.slot[StreamSlotSeek64] = AsSlot(MemorySeek64);
    m->ops.slot[StreamSlotTell64] = AsSlot(MemoryTell64);
    m->data = data;
    m->size = size;
    return &m->ops;
}

// Closing null counts as success. For the streams in this file the close slot frees the record, so
// the pointer must not be used afterwards.
int32_t CloseStream(HostStream* stream) {
    if (!stream) return 0;
    return reinterpret_cast<StreamClose>(stream->slot[StreamSlotClose])(stream);
}

// ---- Windows (kind 8) ----------------------------------------------------------------------

namespace {

struct WindowStream {
    HostStream ops;
    StreamContext* context = nullptr;
    // Borrowed: closing the window leaves the base open, and the base must outlive the window's
    // reads.
    HostStream* base = nullptr;
    uint64_t start = 0;  // absolute in base
    uint64_t length = 0;
    uint64_t pos = 0;  // from start; may lie past length after a seek
};

WindowStream* AsWindow(HostStream* s) { return reinterpret_cast<WindowStream*>(s); }

int32_t WindowClose(HostStream* s) {
    // Reported before the delete, so that the watcher is handed a stream that still exists.
    ReportClosed(AsWindow(s)->context, s, 0);
    delete AsWindow(s);
    return 0;
}

int32_t WindowRead(HostStream* s, void* buffer, int32_t count, uint32_t* got) {
    WindowStream* w = AsWindow(s);
    uint32_t gotLocal = 0;
    if (!got) got = &gotLocal;
    *got = 0;
    if (count <= 0 || w->pos >= w->length) return 0;
    // For a window over base bytes [100, 150) at pos 40, a read of 20 is cut to 10, with the base
    // put at 140.
    uint64_t want = w->length - w->pos;
    if (want > uint64_t(count)) want = uint64_t(count);
    // Someone else may have moved the base since the last read: put it back absolutely.
    uint64_t at = w->start + w->pos;
    // Successive reads usually find the base in place and skip the seek. An unknown position never
    // matches, so it leads to one.
    if (BaseTellOrUnknown(w->base) != at) {
        if (at > uint64_t(INT32_MAX)) return StreamErrorBadRequest;
        int32_t r = BaseSeek(w->base, StreamSeekSet, int32_t(at));
        if (r != 0) return r;
    }
    uint8_t* dst = static_cast<uint8_t*>(buffer);
    while (want > 0) {  // a base may deliver less than asked before its end
        uint32_t n = 0;
        int32_t r = BaseRead(w->base, dst, int32_t(want), &n);
        // Guards against a base that reports more than was asked: want would wrap below zero and
        // the loop would run on.
        if (n > want) n = uint32_t(want);
        dst += n, want -= n, *got += n, w->pos += n;
        // Checked after the counts are updated, so bytes delivered along with an error are still
        // reported in *got.
        if (r != 0) return r;
        if (n == 0) break;
    }
    return 0;
}

// Moves the window's own position alone; the base is repositioned by the next WindowRead.
int32_t WindowSeek(HostStream* s, uint32_t mode, int32_t offset) {
    WindowStream* w = AsWindow(s);
    uint64_t target;
    if (!ResolveSeek(mode, offset, w->pos, &target)) return StreamErrorBadRequest;
    w->pos = target;
    return 0;
}

int32_t WindowSeek64(HostStream* s, uint32_t mode, int32_t low, int32_t high) {
    WindowStream* w = AsWindow(s);
    uint64_t target;
    if (!ResolveSeek(mode, Offset64(low, high), w->pos, &target)) return StreamErrorBadRequest;
    w->pos = target;
    return 0;
}

int32_t WindowTell(HostStream* s, uint32_t* pos) { return TellInto(AsWindow(s)->pos, pos); }
int32_t WindowTell64(HostStream* s, uint64_t* pos) { return Tell64Into(AsWindow(s)->pos, pos); }

int32_t OpenWindowStream(HostStream** handle, const WindowDescriptor* d, StreamContext* context) {
    uint64_t start = (uint64_t(d->startHigh) << 32) | d->startLow;
    uint64_t end = (uint64_t(d->endHigh) << 32) | d->endLow;
    // Equal bounds are allowed and give an empty window. The range is not compared with the base's
    // size: a window reaching past the base's end simply reads short.
    if (end < start) return StreamErrorBadRequest;
    WindowStream* w = new (std::nothrow) WindowStream;
    if (!w) return StreamErrorNoMemory;
    FillSlots(w, context);
    w->ops.slot[StreamSlotClose] = AsSlot(WindowClose);
    w->ops.slot[StreamSlotRead] = AsSlot(WindowRead);
    w->ops.slot[StreamSlotSeek] = AsSlot(WindowSeek);
    w->ops.slot[StreamSlotTell] = AsSlot(WindowTell);
    w->ops.slot[StreamSlotSeek64] = AsSlot(WindowSeek64);
    w->ops.slot[StreamSlotTell64] = AsSlot(WindowTell64);
    w->base = d->base;
    w->start = start;
    w->length = end - start;
    *handle = &w->ops;
    return 0;
}

}  // namespace

// Sits in the open slot that FillCommonSlots sets, and picks the opener by kind. The new stream
// inherits the context of its base, so streams stacked on one another report to the same watcher.
int32_t OpenDerivedStream(HostStream** handle, uint32_t kind, const void* descriptor,
                          uint32_t flag /* always 1 */) {
    if (!handle || !descriptor) return StreamErrorBadRequest;
    // Read before kind is looked at, so a descriptor of either kind must begin with its base
    // pointer.
    HostStream* base = *static_cast<HostStream* const*>(descriptor);
    if (!base) return StreamErrorBadRequest;
    StreamContext* context = ContextOf(base);
    // Stays the answer for an unknown kind, which the watcher below is told about as well. The
    // null checks above return without telling it.
    int32_t result = StreamErrorBadRequest;
    if (kind == StreamKindWindow) {
        result =
            OpenWindowStream(handle, static_cast<const WindowDescriptor*>(descriptor), context);
    } else if (kind == StreamKindInflate) {
        result =
            OpenInflateStream(handle, static_cast<const InflateDescriptor*>(descriptor), context);
    }
    // On failure the watcher gets null instead of *handle, which the opener may not have written.
    if (context->watcher != nullptr)
        context->watcher->Opened(kind, descriptor, flag, result, result == 0 ? *handle : nullptr);
    return result;
}

}  // namespace platform
