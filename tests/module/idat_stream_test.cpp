// The IdatStream over a memory HostStream: reads and seeks across chunk boundaries, the end
// of the image data, bad chunk lengths, tell, and how section start's set-up opens the
// InflateStream through slot 6.
#include "decode/idat_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hostcalls/stream.h"
#include "interface/api.h"
#include "support/png_builder.h"
#include "support/test_stream.h"

namespace {

using testing_support::Bytes;
using testing_support::PngBuilder;
using testing_support::TestStream;

constexpr int32_t kFirstData = 8 + 25 + 8;  // signature, IHDR chunk, first IDAT header

// Byte i of the joined data is uint8_t(i * 7 + 1), whatever the chunking.
std::vector<Bytes> Chunks(const std::vector<size_t>& sizes) {
    std::vector<Bytes> out;
    size_t at = 0;
    for (size_t n : sizes) {
        Bytes c(n);
        for (auto& b : c) b = uint8_t(at++ * 7 + 1);
        out.push_back(c);
    }
    return out;
}

Bytes Joined(size_t from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((from + i) * 7 + 1);
    return b;
}

enum class Tail { Iend, HugeLength, Nothing };

Bytes File(const std::vector<Bytes>& idats, Tail tail = Tail::Iend) {
    PngBuilder b;
    b.Ihdr(1, 1, 8, 0);
    for (const Bytes& c : idats) b.Idat(c);
    if (tail == Tail::Iend) b.Iend();
    if (tail == Tail::HugeLength) b.ChunkWithLength("IDAT", 0x80000000u, Bytes(4, 0));
    return b.Build();
}

struct ReadResult {
    int32_t result;
    Bytes bytes;
};

class IdatStreamTest : public ::testing::Test {
protected:
    void Build(Bytes file, uint32_t firstLength) {
        ts = std::make_unique<TestStream>(std::move(file));
        ts->refuseDerived = true;  // the IdatStream alone; no inflation reads it meanwhile
        ts->pos = kFirstData;
        inst->state.doc.hostStream = ts->stream();
        inst->state.doc.chunkLength = int32_t(firstLength);
        EXPECT_NE(decode::BuildIdatStream(inst), 0);
        EXPECT_EQ(inst->state.inflate.inflateOpen, 0u);
        idat = &inst->state.inflate.idat.ops;
    }
    void Build(const std::vector<Bytes>& idats, Tail tail = Tail::Iend) {
        Build(File(idats, tail), uint32_t(idats.at(0).size()));
    }
    ReadResult Read(int32_t n) {
        Bytes b(size_t(n > 0 ? n : 0) + 16, 0xCC);
        uint32_t got = 0xDEAD;
        int32_t r = hostcalls::StreamReadCall(idat, b.data(), n, &got);
        EXPECT_LE(got, uint32_t(n > 0 ? n : 0));
        b.resize(got);
        return {r, b};
    }
    int32_t Seek(uint32_t mode, int32_t offset) {
        return hostcalls::StreamSeekCall(idat, mode, offset);
    }
    uint32_t Tell() {
        uint32_t pos = 0xDEAD;
        EXPECT_EQ(hostcalls::StreamTellCall(idat, &pos), 0);
        return pos;
    }
    void TearDown() override { VwFreeProc(inst); }

    FilterInstance* inst = VwAllocProc();
    std::unique_ptr<TestStream> ts;
    HostStream* idat = nullptr;
};

TEST_F(IdatStreamTest, SetUpRecordsBoundsAndOffsets) {
    Build(Chunks({100}));
    const iface::IdatStream& s = inst->state.inflate.idat;
    EXPECT_EQ(s.idatBase, ts->stream());
    EXPECT_EQ(s.chunkDataStart, kFirstData);
    EXPECT_EQ(s.firstDataStart, kFirstData);
    EXPECT_EQ(s.baseCursor, kFirstData);
    EXPECT_EQ(s.chunkDataEnd, kFirstData + 100);
    EXPECT_EQ(s.logicalPos, 0);
    EXPECT_EQ(inst->state.inflate.idatOffset, uint32_t(kFirstData - 8));
    // The host's own operations stay in the slots the IdatStream does not replace.
    for (int slot : {2, 6, 9, 10, 11}) EXPECT_EQ(s.ops.slot[slot], ts->ops.slot[slot]) << slot;
    for (int slot : {0, 1, 3, 4, 5, 7, 8}) EXPECT_NE(s.ops.slot[slot], ts->ops.slot[slot]) << slot;
    EXPECT_EQ(hostcalls::StreamCloseCall(idat), 0);
}

TEST_F(IdatStreamTest, ReadPastTheLastChunkDeliversTheRestThenEnd) {
    Build(Chunks({100}));
    ReadResult r = Read(150);
    EXPECT_EQ(r.result, StreamEndOfData);
    EXPECT_EQ(r.bytes, Joined(0, 100));
    EXPECT_EQ(Tell(), 100u);
}

// The chunk after the image data may hold bytes that look like an IDAT header; once the
// joined data is over, nothing of that chunk may be read as image data, until an absolute
// seek starts again from the first IDAT chunk.
TEST_F(IdatStreamTest, AfterTheEndNothingMoreIsReadUntilAnAbsoluteSeek) {
    Bytes decoy = testing_support::ToBytes("abcd");
    decoy.insert(decoy.end(), {0, 0, 0, 3, 'I', 'D', 'A', 'T', 'x', 'y', 'z'});
    PngBuilder b;
    b.Ihdr(1, 1, 8, 0).Idat(Joined(0, 5)).Chunk("tEXt", decoy).Iend();
    Build(b.Build(), 5);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ReadResult first = Read(10);
        EXPECT_EQ(first.result, StreamEndOfData);
        EXPECT_EQ(first.bytes, Joined(0, 5));
        ReadResult again = Read(10);
        EXPECT_EQ(again.result, StreamEndOfData);
        EXPECT_TRUE(again.bytes.empty()) << "bytes of the chunk after the image data";
        EXPECT_EQ(Seek(StreamSeekCur, 1), StreamEndOfData);
        EXPECT_EQ(Seek(StreamSeekSet, 0), 0);  // the next round reads the same again
    }
    EXPECT_EQ(Seek(StreamSeekSet, 2), 0);
    EXPECT_EQ(Read(3).bytes, Joined(2, 3));
    EXPECT_EQ(Seek(StreamSeekCur, -1), 0);  // back inside the chunk after the end is reached
    EXPECT_EQ(Read(10).bytes, Joined(4, 1));
}

TEST_F(IdatStreamTest, ReadToTheChunkEndDoesNotReadTheNextHeader) {
    Build(Chunks({100}));
    ReadResult r = Read(100);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes, Joined(0, 100));
    EXPECT_EQ(ts->pos, kFirstData + 100) << "stands on the CRC";
    EXPECT_EQ(inst->state.inflate.idat.baseCursor, inst->state.inflate.idat.chunkDataEnd);
    // The next read crosses into the next chunk header and finds IEND.
    r = Read(1);
    EXPECT_EQ(r.result, StreamEndOfData);
    EXPECT_TRUE(r.bytes.empty());
}

TEST_F(IdatStreamTest, HundredOneByteChunks) {
    Build(Chunks(std::vector<size_t>(100, 1)));
    ReadResult r = Read(100);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes, Joined(0, 100));
    EXPECT_EQ(Tell(), 100u);
    EXPECT_EQ(Read(1).result, StreamEndOfData);
}

TEST_F(IdatStreamTest, ShortHostReadsAreCompleted) {
    Build(Chunks({10, 7, 30}));
    ts->maxReadBytes = 3;
    ReadResult r = Read(47);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes, Joined(0, 47));
}

TEST_F(IdatStreamTest, ZeroLengthChunkIsCrossed) {
    Build(Chunks({5, 0, 5}));
    ReadResult r = Read(10);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes, Joined(0, 10));
}

TEST_F(IdatStreamTest, NonPositiveCountsDeliverNothing) {
    Build(Chunks({5}));
    for (int32_t n : {0, -1, INT32_MIN}) {
        ReadResult r = Read(n);
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.bytes.empty());
    }
    EXPECT_EQ(Tell(), 0u);
}

TEST_F(IdatStreamTest, AbsoluteSeekToZeroRestartsFromTheFirstChunk) {
    Build(Chunks({10, 20, 30}));
    EXPECT_EQ(Read(200).result, StreamEndOfData);
    EXPECT_EQ(Seek(StreamSeekSet, 0), 0);
    EXPECT_EQ(Tell(), 0u);
    EXPECT_EQ(inst->state.inflate.idat.chunkDataStart, kFirstData);
    ReadResult r = Read(60);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes, Joined(0, 60));
}

TEST_F(IdatStreamTest, AbsoluteSeekForwardAcrossChunks) {
    Build(Chunks({10, 20, 30}));
    EXPECT_EQ(Seek(StreamSeekSet, 35), 0);
    EXPECT_EQ(Tell(), 35u);
    EXPECT_EQ(Read(5).bytes, Joined(35, 5));
    EXPECT_EQ(Seek(StreamSeekSet, 61), StreamEndOfData) << "past the joined data";
}

TEST_F(IdatStreamTest, AbsoluteSeekToNegativeMovesNothing) {
    Build(Chunks({10, 20}));
    Read(13);
    int64_t hostPos = ts->pos;
    EXPECT_EQ(Seek(StreamSeekSet, -1), StreamEndOfData);
    EXPECT_EQ(Tell(), 13u);
    EXPECT_EQ(ts->pos, hostPos);
    EXPECT_EQ(Read(2).bytes, Joined(13, 2));
}

TEST_F(IdatStreamTest, RelativeSeekBackAcrossAChunkStartWalksAgain) {
    Build(Chunks({10, 10}));
    EXPECT_EQ(Read(13).bytes, Joined(0, 13));
    EXPECT_EQ(Seek(StreamSeekCur, -5), 0);
    EXPECT_EQ(Tell(), 8u);
    EXPECT_EQ(inst->state.inflate.idat.chunkDataStart, kFirstData) << "back in the first chunk";
    EXPECT_EQ(Read(4).bytes, Joined(8, 4));
}

TEST_F(IdatStreamTest, RelativeSeekBackInsideTheChunk) {
    Build(Chunks({10, 10}));
    Read(16);
    int32_t readsBefore = ts->readCalls;
    EXPECT_EQ(Seek(StreamSeekCur, -3), 0);
    EXPECT_EQ(ts->readCalls, readsBefore) << "no header read inside the chunk";
    EXPECT_EQ(Tell(), 13u);
    EXPECT_EQ(Read(3).bytes, Joined(13, 3));
}

TEST_F(IdatStreamTest, SeekLandingOnAChunkEndStaysInThatChunk) {
    Build(Chunks({10, 10}));
    EXPECT_EQ(Seek(StreamSeekCur, 10), 0);
    EXPECT_EQ(inst->state.inflate.idat.baseCursor, inst->state.inflate.idat.chunkDataEnd);
    EXPECT_EQ(inst->state.inflate.idat.chunkDataStart, kFirstData);
    EXPECT_EQ(Tell(), 10u);
    EXPECT_EQ(Read(3).bytes, Joined(10, 3));
    EXPECT_EQ(Seek(StreamSeekCur, 7), 0);
    EXPECT_EQ(Tell(), 20u);
    EXPECT_EQ(Seek(StreamSeekCur, 1), StreamEndOfData);
}

TEST_F(IdatStreamTest, OnlyTheLowSixteenBitsOfTheModeCount) {
    Build(Chunks({10, 10}));
    EXPECT_EQ(Seek(2, 5), 0);
    EXPECT_EQ(Seek(0xFFFF, 5), 0);
    EXPECT_EQ(Tell(), 0u) << "unknown modes move nothing";
    EXPECT_EQ(Seek(0x10001, 4), 0);
    EXPECT_EQ(Tell(), 4u) << "0x10001 is relative";
    EXPECT_EQ(Seek(0x20000, 12), 0);
    EXPECT_EQ(Tell(), 12u) << "0x20000 is absolute";
    EXPECT_EQ(Read(2).bytes, Joined(12, 2));
}

TEST_F(IdatStreamTest, HugeLengthInAFollowingHeader) {
    Build(Chunks({10}), Tail::HugeLength);
    ReadResult r = Read(20);
    EXPECT_EQ(r.result, StreamBadLength);
    EXPECT_EQ(r.bytes, Joined(0, 10));
    EXPECT_EQ(Seek(StreamSeekSet, 0), 0);
    EXPECT_EQ(Seek(StreamSeekCur, 15), StreamBadLength);
}

TEST_F(IdatStreamTest, FileEndingInsideAChunkEndsTheRead) {
    Bytes file = File(Chunks({100}), Tail::Nothing);
    file.resize(kFirstData + 40);  // cut inside the chunk's data
    Build(file, 100);
    ReadResult r = Read(100);
    EXPECT_EQ(r.result, StreamEndOfData);
    EXPECT_EQ(r.bytes, Joined(0, 40));
    // Reaching past the chunk while the file is over: also the end.
    EXPECT_EQ(Seek(StreamSeekSet, 0), 0);
    r = Read(150);
    EXPECT_EQ(r.result, StreamEndOfData);
    EXPECT_EQ(r.bytes, Joined(0, 40));
}

TEST_F(IdatStreamTest, FileEndingAfterTheLastChunk) {
    Build(Chunks({10}), Tail::Nothing);  // no CRC-following header at all
    ReadResult r = Read(11);
    EXPECT_EQ(r.result, StreamEndOfData);
    EXPECT_EQ(r.bytes.size(), 10u);
    EXPECT_EQ(Seek(StreamSeekCur, 1), StreamEndOfData);
}

TEST_F(IdatStreamTest, HostReadErrorsPassThrough) {
    Build(Chunks({10, 10}));
    ts->failReadAfter = ts->readCalls;
    EXPECT_EQ(Read(5).result, -5);
    ts->failReadAfter = -1;
    EXPECT_EQ(Seek(StreamSeekSet, 0), 0);
    Read(9);
    ts->failReadAfter = ts->readCalls + 1;  // the remainder read works, the header read fails
    ReadResult r = Read(5);
    EXPECT_EQ(r.result, -5);
    EXPECT_EQ(r.bytes, Joined(9, 1));
}

TEST_F(IdatStreamTest, TellAndTell64) {
    Build(Chunks({4, 4, 4}));
    Read(10);
    EXPECT_EQ(Tell(), 10u);
    uint64_t pos64 = ~uint64_t(0);
    auto tell64 = hostcalls::SlotAs<StreamTell64>(idat, StreamSlotTell64);
    EXPECT_EQ(tell64(idat, &pos64), 0);
    EXPECT_EQ(pos64, 10u) << "low word 10, high word 0";
    // Slot 7 is the seek with a 64-bit offset, low word first.
    auto seek64 = hostcalls::SlotAs<StreamSeek64>(idat, StreamSlotSeek64);
    EXPECT_EQ(seek64(idat, StreamSeekSet, 3, 0), 0);
    EXPECT_EQ(Tell(), 3u);
}

// The 64-bit seek is the 32-bit one wherever the offset fits; the joined data never reaches
// past 2^31 - 1, so a target beyond it (or before 0) is past the data and moves nothing.
TEST_F(IdatStreamTest, SixtyFourBitSeek) {
    struct Case {
        uint32_t mode;
        int32_t low, high;
        int32_t result;
        uint32_t pos;  // after a read of 5 bytes and the seek
    };
    const Case cases[] = {
        {StreamSeekSet, 7, 0, 0, 7},
        {StreamSeekCur, 2, 0, 0, 7},
        {StreamSeekCur, -3, -1, 0, 2},  // -3 as 64 bits
        {StreamSeekSet, -1, -1, StreamEndOfData, 5},
        {StreamSeekSet, int32_t(0x80000000u), 0, StreamEndOfData, 5},  // 2^31, not -2^31
        {StreamSeekSet, 3, 1, StreamEndOfData, 5},                     // 2^32 + 3, not 3
        {StreamSeekCur, 0, 1, StreamEndOfData, 5},
        {StreamSeekCur, 0, int32_t(0x80000000u), StreamEndOfData, 5},
        {2, 0, 1, 0, 5},  // another mode does nothing
    };
    for (const Case& c : cases) {
        Build(Chunks({4, 4, 4}));
        Read(5);
        auto seek64 = hostcalls::SlotAs<StreamSeek64>(idat, StreamSlotSeek64);
        EXPECT_EQ(seek64(idat, c.mode, c.low, c.high), c.result) << c.mode << " " << c.low;
        EXPECT_EQ(Tell(), c.pos) << c.mode << " " << c.low << " " << c.high;
        ReadResult r = Read(2);
        EXPECT_EQ(r.bytes, Joined(c.pos, 2)) << "reading goes on from where it stands";
    }
}

// A base whose bytes lie around 2^31 without memory behind them: zeros but for planted ones.
struct SparseBase {
    HostStream ops;
    uint64_t pos = 0;
    uint64_t size = (uint64_t(1) << 31) + 4096;
    std::vector<std::pair<uint64_t, uint8_t>> planted;

    static SparseBase* Of(HostStream* s) { return reinterpret_cast<SparseBase*>(s); }
    static int32_t Read(HostStream* s, void* buffer, int32_t count, uint32_t* got) {
        SparseBase* b = Of(s);
        uint8_t* out = static_cast<uint8_t*>(buffer);
        *got = 0;
        for (; count > 0 && b->pos < b->size; --count, ++b->pos) {
            uint8_t v = 0;
            for (const auto& [at, byte] : b->planted)
                if (at == b->pos) v = byte;
            out[(*got)++] = v;
        }
        return 0;
    }
    static int32_t Seek(HostStream* s, uint32_t mode, int32_t offset) {
        SparseBase* b = Of(s);
        int64_t target = (mode == StreamSeekSet ? 0 : int64_t(b->pos)) + offset;
        if (target < 0) return -6;
        b->pos = uint64_t(target);
        return 0;
    }
    static int32_t Tell(HostStream* s, uint32_t* pos) {
        if (Of(s)->pos > UINT32_MAX) return -6;
        *pos = uint32_t(Of(s)->pos);
        return 0;
    }
    static int32_t Refuse(HostStream**, uint32_t, const void*, uint32_t) { return -7; }
    SparseBase() {
        for (StreamSlot& slot : ops.slot) slot = nullptr;
        ops.slot[StreamSlotRead] = reinterpret_cast<StreamSlot>(&Read);
        ops.slot[StreamSlotSeek] = reinterpret_cast<StreamSlot>(&Seek);
        ops.slot[StreamSlotTell] = reinterpret_cast<StreamSlot>(&Tell);
        ops.slot[StreamSlotOpen] = reinterpret_cast<StreamSlot>(&Refuse);
    }
};

// A chunk reaching past 2^31 - 1 (a file of 2 GiB or more) is read up to there; then the data
// stops with StreamBadLength, rather than take the bytes at the wrapped end for a header.
TEST_F(IdatStreamTest, ChunkPastTwoGiBStopsAtTheLastAddressableByte) {
    SparseBase base;
    const uint64_t dataStart = uint64_t(INT32_MAX) - 91;
    base.pos = dataStart;
    // Where a header would be read after a chunk pinned to end at 2^31 - 1: a plausible one.
    const uint64_t fake = uint64_t(INT32_MAX) + 4;
    const uint8_t header[8] = {0, 0, 0, 16, 'I', 'D', 'A', 'T'};
    const uint8_t first[8] = {0, 0, 0x03, 0xE8, 'I', 'D', 'A', 'T'};  // length 1000
    for (int i = 0; i < 8; ++i) {
        base.planted.emplace_back(fake + uint64_t(i), header[i]);
        base.planted.emplace_back(dataStart - 8 + uint64_t(i), first[i]);
    }
    inst->state.doc.hostStream = &base.ops;
    inst->state.doc.chunkLength = 1000;
    EXPECT_NE(decode::BuildIdatStream(inst), 0);  // the open is refused: the IdatStream alone
    idat = &inst->state.inflate.idat.ops;
    EXPECT_EQ(inst->state.inflate.idat.chunkDataEnd, INT32_MAX);
    ReadResult r = Read(200);
    EXPECT_EQ(r.result, StreamBadLength);
    EXPECT_EQ(r.bytes.size(), 91u);
    EXPECT_EQ(Read(1).result, StreamBadLength) << "and it stays over until an absolute seek";
    EXPECT_EQ(Seek(StreamSeekSet, 0), 0);
    EXPECT_EQ(Seek(StreamSeekCur, 200), StreamBadLength) << "a seek stops there too";
}

// Image data whose first byte lies at 2^31 or more: no IdatStream, no InflateStream.
TEST_F(IdatStreamTest, ImageDataStartingPastTwoGiBBuildsNothing) {
    SparseBase base;
    base.pos = (uint64_t(1) << 31) + 16;
    inst->state.doc.hostStream = &base.ops;
    inst->state.doc.chunkLength = 100;
    EXPECT_EQ(decode::BuildIdatStream(inst), StreamBadLength);
    EXPECT_EQ(inst->state.inflate.idatOffset, 0u);
    EXPECT_EQ(inst->state.inflate.inflateOpen, 0u);
}

// A host restoring a saved position seeks the file between two operations of the IdatStream:
// relative reads and seeks go on from the IdatStream's own place, whatever the tell does.
TEST_F(IdatStreamTest, FileMovedByTheHostBetweenOperations) {
    enum class TellKind { Works, Fails, WritesNothing };
    struct Case {
        const char* name;
        TellKind tell;
        int64_t movedTo;  // where the host leaves the file; -1: not moved
        int32_t seek;     // relative seek before the read (0: none)
        size_t from;      // joined offset the read must start at
    };
    const Case cases[] = {
        {"read, file at its start", TellKind::Works, 0, 0, 12},
        {"read, file past its end", TellKind::Works, 1000, 0, 12},
        {"read, file in the next chunk", TellKind::Works, kFirstData + 10 + 12 + 20, 0, 12},
        {"seek forward across a chunk", TellKind::Works, 0, 35, 47},
        {"seek forward inside the chunk", TellKind::Works, 5, 7, 19},
        {"seek back inside the chunk", TellKind::Works, 0, -2, 10},
        {"seek back before the chunk", TellKind::Works, 0, -5, 7},
        {"read, tell fails", TellKind::Fails, 0, 0, 12},
        {"seek forward, tell writes nothing", TellKind::WritesNothing, 3, 5, 17},
        {"not moved, tell fails", TellKind::Fails, -1, 4, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(Chunks({10, 30, 30}));
        ASSERT_EQ(Read(12).bytes, Joined(0, 12));  // two bytes into the second chunk
        ts->tellFails = c.tell == TellKind::Fails;
        ts->tellWritesNothing = c.tell == TellKind::WritesNothing;
        if (c.movedTo >= 0) ts->pos = c.movedTo;
        if (c.seek != 0) {
            EXPECT_EQ(Seek(StreamSeekCur, c.seek), 0);
        }
        ReadResult r = Read(8);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.bytes, Joined(c.from, 8));
        EXPECT_EQ(Tell(), uint32_t(c.from + 8));
    }
}

TEST_F(IdatStreamTest, FileLeftWhereItWasIsNotSeekedAgain) {
    Build(Chunks({10, 30}));
    Read(12);
    int seeks = ts->seekCalls;
    EXPECT_EQ(Read(5).bytes, Joined(12, 5));
    EXPECT_EQ(Seek(StreamSeekCur, 3), 0);
    EXPECT_EQ(Seek(StreamSeekCur, -1), 0);
    EXPECT_EQ(ts->seekCalls - seeks, 2) << "the two seeks asked for, nothing more";
    // A seek that cannot put a moved file back fails the read; nothing is delivered.
    ts->pos = 0;
    ts->failSeekAfter = ts->seekCalls;
    ReadResult r = Read(4);
    EXPECT_EQ(r.result, -5);
    EXPECT_TRUE(r.bytes.empty());
    ts->failSeekAfter = -1;
    EXPECT_EQ(Read(4).bytes, Joined(19, 4));
}

// ---- Slot 5 and the InflateStream open ----------------------------------------------------

struct ControlCall {
    HostStream* stream;
    uintptr_t a, b, c;
};
ControlCall gControl;
int32_t RecordControl(HostStream* s, uintptr_t a, uintptr_t b, uintptr_t c) {
    gControl = {s, a, b, c};
    return 77;
}

TEST_F(IdatStreamTest, ForwardCallsTheBaseSlotFive) {
    Bytes file = File(Chunks({4}));
    ts = std::make_unique<TestStream>(file);
    ts->refuseDerived = true;
    ts->ops.slot[StreamSlotControl] = reinterpret_cast<StreamSlot>(&RecordControl);
    ts->pos = kFirstData;
    inst->state.doc.hostStream = ts->stream();
    inst->state.doc.chunkLength = 4;
    decode::BuildIdatStream(inst);
    HostStream* s = &inst->state.inflate.idat.ops;
    EXPECT_EQ(hostcalls::StreamControlCall(s, 1, 2, 3), 77);
    EXPECT_EQ(gControl.stream, ts->stream());
    EXPECT_EQ(gControl.a, 1u);
    EXPECT_EQ(gControl.b, 2u);
    EXPECT_EQ(gControl.c, 3u);
}

struct OpenCall {
    int calls = 0;
    HostStream* presetHandle = nullptr;
    uint32_t kind = 0, flag = 0;
    InflateDescriptor descriptor{};
    int32_t answer = 0;
    HostStream* give = nullptr;
};
OpenCall gOpen;
int closes = 0;
int32_t CountClose(HostStream*) {
    ++closes;
    return 0;
}
int32_t RecordOpen(HostStream** handle, uint32_t kind, const void* d, uint32_t flag) {
    ++gOpen.calls;
    gOpen.presetHandle = *handle;
    gOpen.kind = kind;
    gOpen.flag = flag;
    std::memcpy(&gOpen.descriptor, d, sizeof(InflateDescriptor));
    if (gOpen.answer == 0) *handle = gOpen.give;
    return gOpen.answer;
}

TEST_F(IdatStreamTest, OpensTheInflateStreamThroughSlotSix) {
    HostStream fakeInflate{};
    fakeInflate.slot[StreamSlotClose] = reinterpret_cast<StreamSlot>(&CountClose);
    gOpen = {};
    gOpen.give = &fakeInflate;
    closes = 0;

    ts = std::make_unique<TestStream>(File(Chunks({4})));
    ts->ops.slot[StreamSlotOpen] = reinterpret_cast<StreamSlot>(&RecordOpen);
    ts->pos = kFirstData;
    inst->state.doc.hostStream = ts->stream();
    inst->state.doc.chunkLength = 4;
    EXPECT_EQ(decode::BuildIdatStream(inst), 0);
    EXPECT_EQ(gOpen.calls, 1);
    EXPECT_EQ(gOpen.presetHandle, reinterpret_cast<HostStream*>(UINTPTR_MAX));
    EXPECT_EQ(gOpen.kind, StreamKindInflate);
    EXPECT_EQ(gOpen.flag, 1u);
    EXPECT_EQ(gOpen.descriptor.base, &inst->state.inflate.idat.ops);
    EXPECT_EQ(gOpen.descriptor.zero, 0u);
    EXPECT_EQ(gOpen.descriptor.mode, InflateModeZlib);
    for (uint32_t z : gOpen.descriptor.zeros) EXPECT_EQ(z, 0u);
    EXPECT_EQ(inst->state.inflate.inflateStream, &fakeInflate);
    EXPECT_EQ(inst->state.inflate.inflateOpen, 1u);

    // A second section start of the same open closes the first InflateStream, once.
    ts->pos = kFirstData;
    gOpen.answer = -7;
    EXPECT_EQ(decode::BuildIdatStream(inst), -7);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(inst->state.inflate.inflateOpen, 0u);
    // A failed open leaves nothing for close to release.
    ts->pos = kFirstData;
    EXPECT_EQ(decode::BuildIdatStream(inst), -7);
    EXPECT_EQ(closes, 1);
    VwStreamClose(nullptr, inst);
    EXPECT_EQ(closes, 1);
}

TEST_F(IdatStreamTest, FirstLengthOfTwoToTheThirtyFirstBuildsNothing) {
    gOpen = {};
    ts = std::make_unique<TestStream>(File(Chunks({4})));
    ts->ops.slot[StreamSlotOpen] = reinterpret_cast<StreamSlot>(&RecordOpen);
    ts->pos = kFirstData;
    inst->state.doc.hostStream = ts->stream();
    inst->state.doc.chunkLength = INT32_MIN;
    EXPECT_NE(decode::BuildIdatStream(inst), 0);
    EXPECT_EQ(gOpen.calls, 0);
    EXPECT_EQ(inst->state.inflate.idatOffset, 0u) << "no image data";
    EXPECT_EQ(inst->state.inflate.inflateOpen, 0u);
}

}  // namespace
