// The platform's file and memory HostStreams, kind 8 windows over any base, and the slot-6
// dispatcher. Decompressing streams: inflate_stream_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "streams/streams.h"
#include "support/test_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the file, memory and window streams through their slot tables, as a caller holding
// nothing but a HostStream would, and compares what they deliver with a byte vector that serves as
// the model. Small wrappers cast each slot to its signature, and RunScript plays one list of
// reads, seeks and tells against different kinds of stream, so they are held to the same
// behaviour. Later tests cover refused opens, bases that deliver little or fail, and the slots the
// streams share. The last one opens two documents side by side and checks that limits, warnings,
// summaries and watcher events stay with the context they belong to. Derived streams use their
// base while open, so they are closed before it.
int32_t Read(HostStream* s, void* buf, int32_t n, uint32_t* got) {
    return reinterpret_cast<StreamRead>(s->slot[StreamSlotRead])(s, buf, n, got);
}
int32_t Seek(HostStream* s, uint32_t mode, int32_t offset) {
    return reinterpret_cast<StreamSeek>(s->slot[StreamSlotSeek])(s, mode, offset);
}
int32_t Tell(HostStream* s, uint32_t* pos) {
    return reinterpret_cast<StreamTell>(s->slot[StreamSlotTell])(s, pos);
}
// The slot takes the offset as two 32-bit halves, low one first. The unsigned casts keep the bit
// pattern of a negative offset: -50000 goes in as 0xFFFF3CB0 and 0xFFFFFFFF.
int32_t Seek64(HostStream* s, uint32_t mode, int64_t offset) {
    return reinterpret_cast<StreamSeek64>(s->slot[StreamSlotSeek64])(
        s, mode, int32_t(uint32_t(uint64_t(offset))), int32_t(uint32_t(uint64_t(offset) >> 32)));
}
// The preset is a position no test expects, so a slot that returns 0 without writing is noticed.
uint64_t Tell64(HostStream* s) {
    uint64_t pos = UINT64_MAX;
    EXPECT_EQ(reinterpret_cast<StreamTell64>(s->slot[StreamSlotTell64])(s, &pos), 0);
    return pos;
}

// The shifted term changes the pattern from one 256-byte run to the next: byte 0 is 0 and byte 256
// is 1. With i * 7 alone, a read that is off by 256 bytes would compare equal.
Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + (i >> 8));
    return b;
}

// The process id keeps test processes running at the same time from sharing a file.
std::string TempPath(const char* name) {
    return ::testing::TempDir() + "h3_" + name + "_" + std::to_string(::getpid());
}

// The ASSERT macros need a function returning void, and a failure leaves just this helper: the
// calling test carries on.
void WriteFile(const std::string& path, const Bytes& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) {
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    }
    std::fclose(f);
}

// One step of a script run against a stream and a model of its bytes.
struct Op {
    char kind;  // 'r' read count, 's' seek mode offset, 't' tell
    uint32_t mode;
    // The byte count for 'r' and the signed offset for 's'; 't' ignores it.
    int32_t value;
    int32_t result;     // expected result
    // Not looked at for a seek that should fail, since the position must then be the one before
    // it.
    uint32_t expected;  // 'r': bytes delivered; 's': position after; 't': position
};

// Runs ops, checking each read's bytes against model[pos, pos + got).
void RunScript(HostStream* s, const Bytes& model, const std::vector<Op>& ops) {
    // The position the stream should have, moved by the bytes read and by successful seeks. It may
    // lie past the model's end, as after the script's seek to 300000, where reads deliver nothing.
    uint64_t pos = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        SCOPED_TRACE("op " + std::to_string(i));
        if (op.kind == 'r') {
            // At least one byte, so that reads of 0 and -5 bytes still get a valid pointer.
            Bytes buf(size_t(op.value > 0 ? op.value : 1));
            // A read that delivers nothing must still store 0 here.
            uint32_t got = 12345;
            EXPECT_EQ(Read(s, buf.data(), op.value, &got), op.result);
            // Fatal on a mismatch, because the loop below trusts got as its bound for both
            // buffers.
            ASSERT_EQ(got, op.expected);
            for (uint32_t k = 0; k < got; ++k) ASSERT_EQ(buf[k], model[pos + k]) << k;
            pos += got;
        } else if (op.kind == 's') {
            EXPECT_EQ(Seek(s, op.mode, op.value), op.result);
            // A refused seek leaves pos alone, so the Tell that follows proves that the stream did
            // not move either.
            if (op.result == 0) pos = op.expected;
            uint32_t told = 0;
            EXPECT_EQ(Tell(s, &told), 0);
            EXPECT_EQ(told, pos);
        } else {
            uint32_t told = 0;
            EXPECT_EQ(Tell(s, &told), op.result);
            EXPECT_EQ(told, op.expected);
            // The 32-bit and the 64-bit tell must agree.
            EXPECT_EQ(Tell64(s), op.expected);
        }
    }
}

// Over 200 000 bytes: reads across the file buffer, seeks both ways, short read at the end.
const std::vector<Op> kScript200k = {
    {'r', 0, 10, 0, 10},         {'t', 0, 0, 0, 10}, {'r', 0, 70000, 0, 70000},
    {'s', 1, -69990, 0, 20},     {'r', 0, 1, 0, 1},  {'s', 0, 199990, 0, 199990},
    {'r', 0, 100, 0, 10},        {'r', 0, 5, 0, 0},  {'s', 0, -1, -6, 0},
    {'s', 1, -300000, -6, 0},    {'s', 2, 0, -6, 0}, {'s', 0, 65535, 0, 65535},
    {'r', 0, 2, 0, 2},           {'s', 0, 0, 0, 0},  {'r', 0, 200000, 0, 200000},
    {'s', 0, 300000, 0, 300000}, {'r', 0, 4, 0, 0},  {'s', 0, 100, 0, 100},
    {'r', 0, 0, 0, 0},           {'r', 0, -5, 0, 0}, {'t', 0, 0, 0, 100},
};

TEST(FileStream, ReadsSeeksAndTells) {
    Bytes data = Pattern(200000);
    std::string path = TempPath("file");
    WriteFile(path, data);
    std::string error;
    HostStream* s = platform::OpenFileStream(path, &error);
    ASSERT_NE(s, nullptr) << error;
    // The start of the script, traced: reads of 10 and 70000 lead to 70010, and the seek by -69990
    // from there lands on 20. Later a read of 100 at 199990 gets the last 10 bytes and the next
    // one gets 0, both with result 0, so the end of the data is no error.
    RunScript(s, data, kScript200k);
    EXPECT_EQ(Seek64(s, StreamSeekSet, 150000), 0);
    EXPECT_EQ(Tell64(s), 150000u);
    EXPECT_EQ(Seek64(s, StreamSeekCur, -50000), 0);
    EXPECT_EQ(Tell64(s), 100000u);
    // From 100000 this would land at -100000, which must be refused.
    EXPECT_NE(Seek64(s, StreamSeekCur, -200000), 0);
    EXPECT_EQ(platform::CloseStream(s), 0);
    std::remove(path.c_str());
}

// Files smaller and larger than the stream's buffer, read in pieces of every kind of size;
// and a file that grows once open ends where it ended at open.
TEST(FileStream, FilesAroundTheBufferSizeReadWhole) {
    std::string path = TempPath("sizes");
    // Three of the sizes sit just below, on and just above 65536, and 131073 is one byte more than
    // twice that.
    for (size_t size : {0, 1, 7, 796, 4096, 65535, 65536, 65537, 131073}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Bytes data = Pattern(size);
        WriteFile(path, data);
        std::string error;
        uint64_t reported = 12345;
        HostStream* s = platform::OpenFileStream(path, &error, &reported);
        ASSERT_NE(s, nullptr) << error;
        EXPECT_EQ(reported, size);
        Bytes all;
        // The sizes are used in turn, so reads start at uneven offsets, and 70000 asks for more
        // than 65536 bytes at once.
        const int32_t pieces[] = {1, 3, 500, 70000, 8};
        for (int i = 0;; ++i) {
            Bytes buf(70000);
            uint32_t got = 0;
            ASSERT_EQ(Read(s, buf.data(), pieces[i % 5], &got), 0);
            // A short read does not end the loop; just an empty one does, so the stream must
            // report the end as 0 bytes with result 0.
            if (got == 0) break;
            all.insert(all.end(), buf.begin(), buf.begin() + got);
        }
        EXPECT_EQ(all, data);
        ASSERT_EQ(Seek(s, StreamSeekSet, int32_t(size / 2)), 0);
        // Ten bytes more than remain, so the read has to stop at the end: for size 7 it starts at
        // 3, asks for 14 and gets 4.
        Bytes rest(size - size / 2 + 10);
        uint32_t got = 0;
        ASSERT_EQ(Read(s, rest.data(), int32_t(rest.size()), &got), 0);
        ASSERT_EQ(got, size - size / 2);
        EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + got, data.begin() + size / 2));
        EXPECT_EQ(platform::CloseStream(s), 0);
    }

    // The file holds 5100 bytes by the time it is read, but the stream keeps to the 100 it had
    // when opened.
    WriteFile(path, Pattern(100));
    std::string error;
    HostStream* s = platform::OpenFileStream(path, &error);
    ASSERT_NE(s, nullptr) << error;
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    Bytes more(5000, 9);
    std::fwrite(more.data(), 1, more.size(), f);
    std::fclose(f);
    Bytes buf(6000);
    uint32_t got = 0;
    EXPECT_EQ(Read(s, buf.data(), 6000, &got), 0);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(platform::CloseStream(s), 0);
    std::remove(path.c_str());
}

// The same script as for files, so a caller cannot tell the two kinds apart by results or
// positions.
TEST(MemoryStream, ReadsSeeksAndTells) {
    Bytes data = Pattern(200000);
    HostStream* s = platform::OpenMemoryStream(data.data(), data.size());
    ASSERT_NE(s, nullptr);
    RunScript(s, data, kScript200k);
    EXPECT_EQ(platform::CloseStream(s), 0);
}

// Tests the size limit from both sides: 2^31 bytes are refused, while 2^31 - 1, the largest value
// an int32_t offset can hold, must open and be readable up to its last byte.
TEST(FileStream, RefusesWhatItCannotServe) {
    std::string big = TempPath("big");
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 31), 0);  // sparse: exactly 2 GiB
    ::close(fd);
    std::string justUnder = TempPath("under");
    fd = ::open(justUnder.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (off_t(1) << 31) - 1), 0);
    ::close(fd);
    std::string dir = TempPath("dir");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

    struct Case {
        std::string path;
        const char* messagePart;  // nullptr: opens
    };
    const Case cases[] = {
        {big, "2 GiB"},
        {TempPath("missing"), "No such file"},
        {dir, "directory"},
        {justUnder, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        HostStream* s = platform::OpenFileStream(c.path, &error);
        if (!c.messagePart) {
            ASSERT_NE(s, nullptr) << error;
            // The file is INT32_MAX bytes long, so three bytes remain from here.
            ASSERT_EQ(Seek(s, StreamSeekSet, INT32_MAX - 3), 0);
            // Filled with ones, so that the zero checked below must have come from the read.
            Bytes buf(10, 1);
            uint32_t got = 0;
            EXPECT_EQ(Read(s, buf.data(), 10, &got), 0);
            EXPECT_EQ(got, 3u);  // sparse zeros up to the end
            EXPECT_EQ(buf[0], 0);
            platform::CloseStream(s);
        } else {
            EXPECT_EQ(s, nullptr);
            // The message has to give both the reason and the path.
            EXPECT_NE(error.find(c.messagePart), std::string::npos) << error;
            EXPECT_NE(error.find(c.path), std::string::npos) << error;
        }
    }
    std::remove(big.c_str());
    std::remove(justUnder.c_str());
    ::rmdir(dir.c_str());
}

// Opens through the base's own slot, so the base may itself be a window. Callers must check result
// before using the handle, which starts as an all-ones pointer and not as null.
HostStream* OpenWindow(HostStream* base, uint64_t start, uint64_t end, int32_t* result) {
    WindowDescriptor d{
        base, 0xABCD, uint32_t(start), uint32_t(start >> 32), uint32_t(end), uint32_t(end >> 32)};
    HostStream* w = reinterpret_cast<HostStream*>(UINTPTR_MAX);
    *result = reinterpret_cast<StreamOpen>(base->slot[StreamSlotOpen])(&w, StreamKindWindow, &d, 1);
    return w;
}

TEST(WindowStream, DeliversItsRangeCountedFromZero) {
    Bytes data = Pattern(300000);
    HostStream* base = platform::OpenMemoryStream(data.data(), data.size());
    int32_t result = -1;
    HostStream* w = OpenWindow(base, 50000, 250000, &result);
    ASSERT_EQ(result, 0);
    // The window is 250000 - 50000 = 200000 bytes long, the length the script was written for.
    RunScript(w, Bytes(data.begin() + 50000, data.begin() + 250000), kScript200k);
    // The base moved by someone else between reads: the window puts it back.
    ASSERT_EQ(Seek(w, StreamSeekSet, 1000), 0);
    // Window and base share the base's position, so the window has to keep its own and seek before
    // it reads. Its position 1000 is byte 51000 of the data.
    ASSERT_EQ(Seek(base, StreamSeekSet, 7), 0);
    uint8_t b[4];
    uint32_t got = 0;
    ASSERT_EQ(Read(w, b, 4, &got), 0);
    ASSERT_EQ(got, 4u);
    EXPECT_EQ(b[0], data[51000]);
    EXPECT_EQ(b[3], data[51003]);
    // A window over a window, opened through the window's own slot 6.
    HostStream* inner = OpenWindow(w, 10, 20, &result);
    // Offsets add up through the layers: bytes 10 to 20 of the outer window are bytes 50010 to
    // 50020 of the data, and a read of 50 stops after those 10.
    ASSERT_EQ(result, 0);
    Bytes all(50);
    ASSERT_EQ(Read(inner, all.data(), 50, &got), 0);
    ASSERT_EQ(got, 10u);
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + 10, data.begin() + 50010));
    platform::CloseStream(inner);
    platform::CloseStream(w);
    platform::CloseStream(base);
}

TEST(WindowStream, OverMisbehavingBases) {
    Bytes data = Pattern(1000);
    {  // short reads from the base are gathered
        testing_support::TestStream base(data);
        base.maxReadBytes = 3;
        int32_t result = -1;
        HostStream* w = OpenWindow(base.stream(), 100, 900, &result);
        ASSERT_EQ(result, 0);
        // Asks for more than the window's 900 - 100 = 800 bytes; all of them must arrive in one
        // call.
        Bytes buf(1000);
        uint32_t got = 0;
        EXPECT_EQ(Read(w, buf.data(), 1000, &got), 0);
        EXPECT_EQ(got, 800u);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 800, data.begin() + 100));
        platform::CloseStream(w);
    }
    {  // a failing base read passes through with what arrived
        testing_support::TestStream base(data);
        base.failReadAfter = 0;
        int32_t result = -1;
        HostStream* w = OpenWindow(base.stream(), 0, 10, &result);
        ASSERT_EQ(result, 0);
        uint8_t b[10];
        // Preset so that the 0 has to be written on failure too. The error code must come back
        // unchanged.
        uint32_t got = 9;
        EXPECT_EQ(Read(w, b, 10, &got), -5);
        EXPECT_EQ(got, 0u);
        platform::CloseStream(w);
    }
    {  // a window past the base's end delivers what there is
        testing_support::TestStream base(data);
        int32_t result = -1;
        // Opening succeeds although the range reaches past the 1000 bytes of the base; the read
        // then finds the 10 bytes from 990 on.
        HostStream* w = OpenWindow(base.stream(), 990, 2000, &result);
        ASSERT_EQ(result, 0);
        uint8_t b[100];
        uint32_t got = 0;
        EXPECT_EQ(Read(w, b, 100, &got), 0);
        EXPECT_EQ(got, 10u);
        platform::CloseStream(w);
    }
}

TEST(DerivedStreams, BadOpensAreRefusedAndLeaveTheHandle) {
    Bytes data = Pattern(100);
    HostStream* base = platform::OpenMemoryStream(data.data(), data.size());
    // Neither null nor a real stream, so a failed open that clears the handle is noticed as well
    // as one that sets it.
    HostStream* const preset = reinterpret_cast<HostStream*>(UINTPTR_MAX);
    WindowDescriptor backwards{base, 0, 50, 0, 40, 0};
    WindowDescriptor noBase{nullptr, 0, 0, 0, 10, 0};
    InflateDescriptor badMode{base, 0, 3, {0, 0, 0, 0}};
    struct Case {
        const char* name;
        uint32_t kind;
        const void* descriptor;
    };
    const Case cases[] = {
        {"end before start", StreamKindWindow, &backwards},
        {"no base", StreamKindWindow, &noBase},
        {"unknown inflate mode", StreamKindInflate, &badMode},
        {"unknown kind", 9, &backwards},
        {"no descriptor", StreamKindWindow, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostStream* h = preset;
        // Called directly and not through a base's slot, since one of the descriptors has no base.
        EXPECT_NE(platform::OpenDerivedStream(&h, c.kind, c.descriptor, 1), 0);
        EXPECT_EQ(h, preset);
    }
    platform::CloseStream(base);
}

TEST(DerivedStreams, EveryPlatformStreamHasTheCommonSlots) {
    Bytes data = Pattern(100);
    HostStream* mem = platform::OpenMemoryStream(data.data(), data.size());
    int32_t result = -1;
    HostStream* win = OpenWindow(mem, 0, 10, &result);
    // Stacked on the window, which is stacked on the memory stream. Nothing is read through it, so
    // the data need not be zlib data.
    InflateDescriptor d{win, 0, InflateModeZlibSecond, {0, 0, 0, 0}};
    HostStream* inf = nullptr;
    ASSERT_EQ(platform::OpenDerivedStream(&inf, StreamKindInflate, &d, 1), 0);
    std::string path = TempPath("slots");
    WriteFile(path, data);
    std::string error;
    HostStream* file = platform::OpenFileStream(path, &error);
    ASSERT_NE(file, nullptr);
    for (HostStream* s : {mem, win, inf, file}) {
        EXPECT_EQ(reinterpret_cast<void*>(s->slot[StreamSlotOpen]),
                  reinterpret_cast<void*>(&platform::OpenDerivedStream));
        EXPECT_EQ(reinterpret_cast<StreamControl>(s->slot[StreamSlotControl])(s, 1, 2, 3), 0);
        for (int slot : {2, 9, 10, 11}) {  // copied by the module; harmless if called
            ASSERT_NE(s->slot[slot], nullptr);
            EXPECT_EQ(reinterpret_cast<int32_t (*)()>(s->slot[slot])(), 0);
        }
    }
    // The inflate stream goes first, then the window, then the memory stream under both.
    for (HostStream* s : {inf, win, mem, file}) EXPECT_EQ(platform::CloseStream(s), 0);
    std::remove(path.c_str());
}

// A null pointer is refused when it comes with a size, but with size 0 it makes a valid, empty
// stream.
TEST(MemoryStream, RefusesWhatItCannotAddress) {
    EXPECT_EQ(platform::OpenMemoryStream(nullptr, 10), nullptr);
    HostStream* empty = platform::OpenMemoryStream(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    uint8_t b;
    uint32_t got = 5;
    EXPECT_EQ(Read(empty, &b, 1, &got), 0);
    EXPECT_EQ(got, 0u);
    platform::CloseStream(empty);
}

// ---- Stream contexts -------------------------------------------------------------------------

// A base of the module's IdatStream shape: reads, seeks, tells and slot 5 go to the stream
// under it, so a derived stream over it finds that stream's context only by asking slot 5.
struct ForwardingBase {
    // Must stay the first member: callers pass its address as the HostStream, and Under casts that
    // back to the whole struct.
    HostStream ops;
    HostStream* under = nullptr;
    static HostStream* Under(HostStream* s) { return reinterpret_cast<ForwardingBase*>(s)->under; }
    static int32_t Read(HostStream* s, void* buf, int32_t n, uint32_t* got) {
        // The leading colons reach the helper at the top; a plain Read would name this member
        // function.
        return ::Read(Under(s), buf, n, got);
    }
    static int32_t Seek(HostStream* s, uint32_t mode, int32_t offset) {
        return ::Seek(Under(s), mode, offset);
    }
    static int32_t Tell(HostStream* s, uint32_t* pos) { return ::Tell(Under(s), pos); }
    static int32_t Control(HostStream* s, uintptr_t a, uintptr_t b, uintptr_t c) {
        HostStream* u = Under(s);
        return reinterpret_cast<StreamControl>(u->slot[StreamSlotControl])(u, a, b, c);
    }
    explicit ForwardingBase(HostStream* stream) : under(stream) {
        // Slots not set below stay null, so a derived stream over this base can call none but the
        // five filled in here.
        for (StreamSlot& slot : ops.slot) slot = nullptr;
        ops.slot[StreamSlotRead] = reinterpret_cast<StreamSlot>(&Read);
        ops.slot[StreamSlotSeek] = reinterpret_cast<StreamSlot>(&Seek);
        ops.slot[StreamSlotTell] = reinterpret_cast<StreamSlot>(&Tell);
        ops.slot[StreamSlotControl] = reinterpret_cast<StreamSlot>(&Control);
        // Can be copied as it is, because the open function gets its base from the descriptor and
        // not from the stream whose slot is called.
        ops.slot[StreamSlotOpen] = under->slot[StreamSlotOpen];
    }
};

// Keeps opens and closes in one list, so the test can check their order as well as their number.
// The handles are stored for comparison and never followed, as a closed one may be gone.
struct RecordingWatcher final : platform::DerivedStreamWatcher {
    std::vector<std::pair<std::string, HostStream*>> events;
    void Opened(uint32_t kind, const void*, uint32_t, int32_t result, HostStream* h) override {
        events.push_back({"open " + std::to_string(kind) + " -> " + std::to_string(result), h});
    }
    void Closed(HostStream* s, int32_t result) override {
        events.push_back({"close -> " + std::to_string(result), s});
    }
};

// Two documents open at once, each with its own context: each one's limits apply to its own
// derived streams (over a window, and over a base of the module's shape), and only its own
// sink, observer and watcher hear of them.
TEST(StreamContexts, EachDocumentsStreamsTellOnlyTheirOwnContext) {
    Bytes raw(3000, 'a');
    // Passed in as the room and changed by compress2 to the length used, hence the resize
    // afterwards.
    uLongf packedSize = compressBound(uLong(raw.size()));
    Bytes packed(packedSize);
    ASSERT_EQ(compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 9), Z_OK);
    packed.resize(packedSize);

    // The context's callbacks and watcher pointer refer back into this struct, so it must not be
    // moved or copied once they are set.
    struct Document {
        platform::StreamContext context;
        RecordingWatcher watcher;
        std::vector<std::string> warnings;
        std::vector<platform::ImageDataSummary> summaries;
        HostStream* stream = nullptr;
    };
    Document capped, open;
    capped.context.config.limits.maxInflatedBytes = 1000;
    // Zero means no limit: all 3000 bytes are expected from this document.
    open.context.config.limits.maxInflatedBytes = 0;
    for (Document* d : {&capped, &open}) {
        d->context.warn = [d](const std::string& w) { d->warnings.push_back(w); };
        d->context.imageData = [d](const platform::ImageDataSummary& s) {
            d->summaries.push_back(s);
        };
        d->context.watcher = &d->watcher;
        d->stream = platform::OpenMemoryStream(packed.data(), packed.size(), &d->context);
        ASSERT_NE(d->stream, nullptr);
    }
    // Both documents are already open, so a setting kept globally would let the second one's
    // values reach the first.
    for (Document* d : {&capped, &open}) {
        SCOPED_TRACE(d == &capped ? "capped" : "open");
        int32_t result = -1;
        HostStream* window = OpenWindow(d->stream, 0, packed.size(), &result);
        ASSERT_EQ(result, 0);
        ForwardingBase shaped(d->stream);
        for (HostStream* base : {window, &shaped.ops}) {
            // Both bases read from the same memory stream and the forwarding one has no position
            // of its own, so without this the second inflate would start where the first one
            // stopped.
            ASSERT_EQ(Seek(d->stream, StreamSeekSet, 0), 0);
            InflateDescriptor desc{base, 0, InflateModeZlib, {0, 0, 0, 0}};
            HostStream* inflate = nullptr;
            auto openDerived = reinterpret_cast<StreamOpen>(base->slot[StreamSlotOpen]);
            ASSERT_EQ(openDerived(&inflate, StreamKindInflate, &desc, 1), 0);
            Bytes out(raw.size());
            uint32_t got = 0;
            // The result is left unchecked; the count below tells the capped stream from the open
            // one.
            Read(inflate, out.data(), int32_t(out.size()), &got);
            EXPECT_EQ(got, d == &capped ? 1000u : raw.size());
            EXPECT_EQ(platform::CloseStream(inflate), 0);
        }
        EXPECT_EQ(platform::CloseStream(window), 0);
        const auto& e = d->watcher.events;
        // The window's open and close surround two open and close pairs for the inflate streams.
        // The forwarding base is built by hand, so it adds no event. Fatal, because fixed indexes
        // follow.
        ASSERT_EQ(e.size(), 6u);
        const char* expected[] = {"open 8 -> 0",  "open 19 -> 0", "close -> 0",
                                  "open 19 -> 0", "close -> 0",   "close -> 0"};
        for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].first, expected[i]) << i;
        EXPECT_EQ(e[0].second, window);
        EXPECT_EQ(e[5].second, window);
        EXPECT_EQ(e[1].second, e[2].second);  // each inflate's close is the stream it opened
        EXPECT_EQ(e[3].second, e[4].second);
        // One summary for each inflate stream; the window sends none.
        EXPECT_EQ(d->summaries.size(), 2u);
    }
    EXPECT_EQ(capped.warnings.size(), 2u);  // one a stream
    EXPECT_TRUE(open.warnings.empty());
    for (const platform::ImageDataSummary& s : open.summaries) {
        EXPECT_EQ(s.end, platform::ImageDataSummary::End::Clean);
        EXPECT_EQ(s.inflatedBytes, raw.size());
    }
    for (Document* d : {&capped, &open}) EXPECT_EQ(platform::CloseStream(d->stream), 0);
    // An empty std::function tests as false, so this fails if a document's callback was stored in
    // the default context.
    EXPECT_FALSE(platform::DefaultStreamContext().warn);  // nothing leaked into the default
}

}  // namespace
