// Stream open (file id, IHDR checks, the format table, the file-info record), the SaveBlock
// copy, tell and seek, and close.
#include <gtest/gtest.h>

#include <cstring>

#include "interface/api.h"
#include "png/chunk.h"
#include "support/filter_doc.h"

namespace {

using namespace testing_support;

// The file holds just a signature, IHDR and IEND, with no image data; that is enough because open
// reads no further than the IHDR CRC. The defaults describe a 3 by 2 RGB image at 8 bits per
// sample.
Bytes MinimalPng(uint32_t w = 3, uint32_t h = 2, uint8_t depth = 8, uint8_t colorType = 2,
                 uint8_t interlace = 0, uint8_t compression = 0) {
    return PngBuilder().Ihdr(w, h, depth, colorType, interlace, compression).Iend().Build();
}

// `n` must not exceed the size of `file`, as the end iterator is formed without a check. The
// callers here pass 8 to 29, inside the 33 bytes that the signature and IHDR take.
Bytes Prefix(const Bytes& file, size_t n) { return Bytes(file.begin(), file.begin() + n); }

// Each row opens a 640 by 480 file and checks both the status and what open left behind, since a
// refused format still leaves values in the header and geometry.
TEST(Open, FormatTable) {
    struct Case {
        uint8_t colorType, depth;
        int16_t status;
        uint32_t imageKind, bitsPerPixel, imageFlags, sampleBits;
    };
    // `bitsPerPixel` is what the host receives and `sampleBits` what the file stores: RGB at depth
    // 16 is stored as 3 * 16 = 48 bits but delivered as 24. At a refused depth, grey and palette
    // keep the depth itself as `sampleBits`, while the other known colour types leave 0.
    const Case cases[] = {
        // grey: every depth, kind 4 at depth 1, 16 reaches the host as 8
        {0, 1, 0, 4, 1, 0, 1},
        {0, 2, 0, 2, 2, 0, 2},
        {0, 4, 0, 2, 4, 0, 4},
        {0, 8, 0, 2, 8, 0, 8},
        {0, 16, 0, 2, 8, 0, 16},
        {0, 3, 9, 2, 3, 0, 3},  // kind, bits and sample bits set before the depth check
        {0, 32, 9, 2, 32, 0, 32},
        // RGB
        {2, 8, 0, 16, 24, 0, 24},
        {2, 16, 0, 16, 24, 0, 48},
        {2, 4, 9, 16, 24, 0, 0},
        // palette
        {3, 1, 0, 8, 1, 0, 1},
        {3, 2, 0, 8, 2, 0, 2},
        {3, 4, 0, 8, 4, 0, 4},
        {3, 8, 0, 8, 8, 0, 8},
        {3, 16, 9, 8, 8, 0, 16},
        // grey with alpha
        {4, 8, 0, 2, 8, 0x1020, 16},
        {4, 16, 0, 2, 8, 0x1020, 32},
        {4, 2, 9, 2, 8, 0x1020, 0},
        // RGB with alpha
        {6, 8, 0, 16, 24, 0x1001, 32},
        {6, 16, 0, 16, 24, 0x1001, 64},
        {6, 4, 9, 16, 24, 0x1001, 0},
        // no such colour type
        {1, 8, 9, 0, 0, 0, 0},
        {5, 8, 9, 0, 0, 0, 0},
        {7, 8, 9, 0, 0, 0, 0},
        {255, 8, 9, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("colour type " + std::to_string(c.colorType) + " depth " +
                     std::to_string(c.depth));
        // A new document for each row keeps values of an earlier format from satisfying the checks
        // of a later one.
        FilterDoc doc;
        EXPECT_EQ(doc.Open(MinimalPng(640, 480, c.depth, c.colorType)), c.status);
        EXPECT_EQ(doc.header(BitmapImageKind), c.imageKind);
        EXPECT_EQ(doc.header(BitmapBitsPerPixel), c.bitsPerPixel);
        EXPECT_EQ(doc.header(BitmapImageFlags), c.imageFlags);
        EXPECT_EQ(doc.state().geometry.sampleBits, c.sampleBits);
        // The rest of the header is filled whatever the verdict.
        const uint32_t rest[][2] = {{BitmapHeaderSize, 56},    {2, 0},
                                    {BitmapImageWidth, 640},   {BitmapImageHeight, 480},
                                    {BitmapWidthRepeat, 640},  {BitmapFixedOneA, 1},
                                    {BitmapFixedOneB, 1},      {BitmapResolutionX, 0},
                                    {BitmapResolutionY, 0},    {BitmapTransparentColor, 0},
                                    {BitmapTransparentGray, 0}};
        for (const auto& r : rest) EXPECT_EQ(doc.header(int(r[0])), r[1]) << "word " << r[0];
        EXPECT_EQ(doc.state().geometry.width, 640u);
        EXPECT_EQ(doc.state().geometry.height, 480u);
        EXPECT_EQ(doc.state().geometry.bitDepth, c.depth);
        EXPECT_EQ(doc.state().geometry.colorType, c.colorType);
    }
}

// Besides the status, the width left in the header shows how far the checks got. Height 0 and
// interlace 2 are refused with width 3 already stored, while a bad length or compression method is
// refused before the width is written.
TEST(Open, IhdrChecks) {
    struct Case {
        const char* name;
        Bytes file;
        int16_t status;
        uint32_t headerWidth;  // BitmapHeader word 3 afterwards
    };
    // The declared length is set apart from the number of bytes present. Bytes 3 and 7 are the low
    // bytes of the big-endian width and height, 8 is the depth and 9 the colour type, so the data
    // is a valid 3 by 2 RGB header and the length alone decides. `dataBytes` must be at least 10
    // for these writes.
    auto withIhdrLength = [](uint32_t length, size_t dataBytes) {
        Bytes data(dataBytes, 0);
        data[3] = 3, data[7] = 2, data[8] = 8, data[9] = 2;
        return PngBuilder().ChunkWithLength("IHDR", length, data).Iend().Build();
    };
    // Length 0x8000000D has 13 in its low bits, so it would pass if the top bit were dropped.
    // Compression 1 together with width 0 gives 14 rather than 9, which fixes the order of those
    // two checks. The prefixes count 8 signature bytes, 8 for the chunk's length and type, then
    // the IHDR data.
    const Case cases[] = {
        {"standard", MinimalPng(), 0, 3},
        {"any signature bytes",
         PngBuilder().NoSignature().Raw(Bytes(8, 'x')).Ihdr(3, 2, 8, 2).Iend().Build(), 0, 3},
        {"IHDR length 12", withIhdrLength(12, 12), 9, 0},
        {"IHDR length 14", withIhdrLength(14, 14), 9, 0},
        {"IHDR length 2^31", withIhdrLength(0x8000000D, 13), 9, 0},
        {"first chunk not IHDR", PngBuilder().Chunk("IHDX", Bytes(13, 1)).Iend().Build(), 9, 0},
        {"compression 1 with width 0", MinimalPng(0, 2, 8, 2, 0, 1), 14, 0},
        {"compression 1", MinimalPng(3, 2, 8, 2, 0, 1), 14, 0},
        {"width 0", MinimalPng(0, 2), 9, 0},
        {"height 0", MinimalPng(3, 0), 9, 3},
        {"interlace 1", MinimalPng(3, 2, 8, 2, 1), 0, 3},
        {"interlace 2", MinimalPng(3, 2, 8, 2, 2), 9, 3},
        {"width 2^31 is left to section start", MinimalPng(0x80000000u, 2), 0, 0x80000000u},
        {"truncated IHDR data", Prefix(MinimalPng(), 8 + 8 + 10), 9, 0},
        {"IHDR without its CRC", Prefix(MinimalPng(), 8 + 8 + 13), 9, 0},
        {"shorter than 16 bytes", Prefix(MinimalPng(), 15), 9, 0},
        {"signature only", Prefix(MinimalPng(), 8), 9, 0},
        {"empty", Bytes{}, 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterDoc doc;
        EXPECT_EQ(doc.Open(c.file), c.status);
        EXPECT_EQ(doc.header(BitmapImageWidth), c.headerWidth);
        // These hold for refused files too, even the empty one: the stream is recorded and the I/O
        // buffer allocated before the header is judged, so a failed open still leaves something
        // for close to release.
        EXPECT_EQ(doc.state().doc.hostStream, doc.file->stream());
        EXPECT_NE(doc.state().doc.ioBuffer, nullptr);
        EXPECT_EQ(doc.state().doc.ioCursor, doc.state().doc.ioBuffer);
        EXPECT_TRUE(doc.host.lines.empty()) << "open reports nothing through the routines";
    }
}

TEST(Open, CompressionRefusedBeforeAnyOtherField) {
    FilterDoc doc;
    // Width, height, depth, colour type and interlace are all invalid here as well, so the status
    // shows that compression is tested first. Words 1 to 13 must stay zero; with the size word
    // they make up the 56 bytes of the header.
    ASSERT_EQ(doc.Open(MinimalPng(0, 0, 3, 9, 5, 1)), FilterStatusUnsupported);
    for (int w = 1; w < 14; ++w) EXPECT_EQ(doc.header(w), 0u) << "word " << w;
    EXPECT_EQ(doc.header(BitmapHeaderSize), 56u);
}

TEST(Open, StateAfterSuccess) {
    FilterDoc doc;
    // The last argument is the filter method; 7 is a value PNG does not define, yet open succeeds
    // and stores it.
    ASSERT_EQ(doc.Open(PngBuilder().Ihdr(3, 2, 8, 2, 0, 0, 7).Iend().Build()), 0);
    EXPECT_EQ(doc.state().doc.chunkType, png::kIhdr);
    EXPECT_EQ(doc.state().doc.chunkLength, 13);
    EXPECT_EQ(doc.state().geometry.filterMethod, 7);  // kept, never tested
    EXPECT_EQ(doc.state().inflate.inflateStream, nullptr);
    EXPECT_EQ(doc.state().buffers.rowBuffer, nullptr);
    // 8 signature bytes, 4 of length, 4 of type, 13 of data and 4 of CRC make 33.
    EXPECT_EQ(doc.file->pos, 33);  // just past the IHDR CRC

    uint32_t words[12];
    VwGetData(words, doc.inst);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(words[i], 0u) << "word " << i;
    // Word 11 is `nextTagId`, the last word of the save block, and the one word that does not
    // start at zero.
    EXPECT_EQ(words[11], 500u);
}

TEST(Open, FileInfoRecordAndFlags) {
    struct Case {
        uint32_t flags;
        uint16_t fileId;
        uint32_t wantA, wantB;
    };
    // Bit 0x80 asks for A and bit 0x100 for B; with both set, as in 0x180, B wins and A stays 0.
    // 0xFFFFFE7F sets every bit except these two, so no other flag may switch either on.
    const Case cases[] = {
        {0, 1574, 0, 0},    {0x80, 1574, 1, 0},  {0x100, 1574, 0, 1},      {0x180, 1574, 0, 1},
        {0x80, 1573, 1, 0}, {0x180, 1573, 0, 1}, {0xFFFFFE7F, 1574, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + " file id " + std::to_string(c.fileId));
        FilterInstance* inst = VwAllocProc();
        TestStream file(MinimalPng());
        // The fourth word is the one that must arrive in `optionSet`; the first three differ from
        // it so that a wrong index shows.
        const uint32_t hostRecord[4] = {1, 2, 3, 0xABCD};
        // The bytes after the record catch a write that runs past its end.
        struct {
            FileInfo info;
            uint8_t beyond[8];
        } record;
        // The 0xEE fill makes fields that open leaves alone recognisable, since neither zero nor a
        // real result would match it.
        std::memset(&record, 0xEE, sizeof record);
        record.info.flags = c.flags;
        record.info.hostRecord = hostRecord;
        // Taken after the inputs are set, so the comparison with it also covers `flags`, which a
        // successful open overwrites with 4.
        const auto before = record;
        const int16_t status = VwStreamOpen(file.stream(), c.fileId, 0, &record.info, inst);
        EXPECT_EQ(inst->state.doc.wantXmpA, c.wantA);
        EXPECT_EQ(inst->state.doc.wantXmpB, c.wantB);
        EXPECT_EQ(inst->state.doc.optionSet, 0xABCDu);
        // A wrong file id is refused after the flags and host record have been read but before the
        // stream is recorded or a buffer allocated. Tell therefore returns 1, as on an instance
        // that was never opened.
        if (c.fileId != PngFileId) {
            EXPECT_EQ(status, FilterStatusBadFile);
            EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << "record not written";
            EXPECT_EQ(inst->state.doc.hostStream, nullptr);
            EXPECT_EQ(inst->state.doc.ioBuffer, nullptr);
            EXPECT_EQ(VwStreamTell(file.stream(), inst), 1);
        } else {
            EXPECT_EQ(status, FilterStatusOk);
            EXPECT_EQ(record.info.flags, 4u);
            EXPECT_EQ(record.info.format, 0x10100u);
            // Four bytes are compared so that the terminating zero is checked too.
            EXPECT_EQ(std::memcmp(record.info.typeName, "PNG", 4), 0);
            EXPECT_EQ(record.info.word2, before.info.word2);
#if UINTPTR_MAX > 0xFFFFFFFFu
            EXPECT_EQ(record.info.pad, before.info.pad);
#endif
            EXPECT_EQ(std::memcmp(record.beyond, before.beyond, sizeof record.beyond), 0);
        }
        // Close comes before the instance is freed because it is what releases the I/O buffer, and
        // it must also cope with the refused cases, where there is none.
        VwStreamClose(nullptr, inst);
        VwFreeProc(inst);
    }
}

TEST(Open, NoHostRecordMeansNoOptionSet) {
    FilterDoc doc;
    // A nonzero value is planted so that the zero below can only come from open itself.
    doc.state().doc.optionSet = 77;
    ASSERT_EQ(doc.Open(MinimalPng(), 0, 0), 0);
    EXPECT_EQ(doc.state().doc.optionSet, 0u);
}

TEST(Open, SecondOpenResetsStateButKeepsBindings) {
    // Open clears the decoding state, the save block and the header, but must leave what the host
    // bound to the instance: the two user values, the routine table and the self pointer.
    FilterDoc doc;
    VwSetUser(11, 22, doc.inst);
    const Routine breakSlot = doc.inst->routines[10];
    // Flag 0x80 sets `wantXmpA`, and the next lines dirty the save block and header, so the second
    // open has something to clear in each.
    ASSERT_EQ(doc.Open(MinimalPng(5, 5, 8, 0), 0x80), 0);
    doc.save().currentRow = 9;
    doc.inst->header.word[BitmapResolutionX] = 123;
    VwStreamClose(nullptr, doc.inst);
    ASSERT_EQ(doc.Open(MinimalPng(), 0), 0);
    EXPECT_EQ(doc.save().currentRow, 0u);
    EXPECT_EQ(doc.header(BitmapResolutionX), 0u);
    EXPECT_EQ(doc.state().doc.wantXmpA, 0u);
    EXPECT_EQ(doc.inst->user1, 11u);
    EXPECT_EQ(doc.inst->user2, 22u);
    EXPECT_EQ(doc.inst->routines[10], breakSlot);
    EXPECT_EQ(doc.inst->self, static_cast<void*>(doc.inst));
}

// ---- SaveBlock, tell and seek -------------------------------------------------------------

TEST(Position, GetDataSetDataRoundTrip) {
    FilterDoc doc;
    ASSERT_EQ(doc.Open(MinimalPng()), 0);
    // Distinct values show the order of the words: the first is `savedPosition` and the twelfth
    // `nextTagId`.
    const uint32_t block[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    VwSetData(block, doc.inst);
    EXPECT_EQ(doc.save().savedPosition, 1u);
    EXPECT_EQ(doc.save().nextTagId, 12u);
    // Eight bytes more than the 48 of the block, filled with a marker, reveal a copy that is too
    // long.
    uint8_t out[56];
    std::memset(out, 0xA5, sizeof out);
    VwGetData(out, doc.inst);
    EXPECT_EQ(std::memcmp(out, block, 48), 0);
    for (int i = 48; i < 56; ++i) EXPECT_EQ(out[i], 0xA5) << "exactly 48 bytes";
    VwSetData(out, doc.inst);
    EXPECT_EQ(std::memcmp(&doc.save(), block, 48), 0);
}

TEST(Position, TellAndSeek) {
    {
        SCOPED_TRACE("fresh instance");
        FilterInstance* inst = VwAllocProc();
        // With no stream recorded, tell returns 1 and must leave the saved position as it was.
        inst->save.savedPosition = 5;
        EXPECT_EQ(VwStreamTell(nullptr, inst), 1);
        EXPECT_EQ(inst->save.savedPosition, 5u);
        EXPECT_EQ(VwStreamSeek(nullptr, inst), 0);  // nothing to seek: does nothing
        VwFreeProc(inst);
    }
    {
        SCOPED_TRACE("after a successful open");
        FilterDoc doc;
        ASSERT_EQ(doc.Open(MinimalPng()), 0);
        // A second stream is passed as the argument to prove that it is ignored: the position
        // comes from the recorded stream, and seek moves that one back from 70 to 33 while this
        // one stays at 0.
        TestStream other(Bytes(100, 0));
        EXPECT_EQ(VwStreamTell(other.stream(), doc.inst), 0);  // the recorded stream is asked
        EXPECT_EQ(doc.save().savedPosition, 33u);
        doc.file->pos = 70;
        EXPECT_EQ(VwStreamSeek(other.stream(), doc.inst), 0);
        EXPECT_EQ(doc.file->pos, 33);
        EXPECT_EQ(other.pos, 0);
        doc.file->failSeekAfter = 0;
        doc.file->pos = 70;
        EXPECT_EQ(VwStreamSeek(nullptr, doc.inst), 0);  // the failure is not reported
    }
    {
        SCOPED_TRACE("tell that writes nothing, and tell that fails");
        FilterDoc doc;
        ASSERT_EQ(doc.Open(MinimalPng()), 0);
        // The stale 99 must become 0 in both cases, so a tell that gives no answer never leaves an
        // old position behind, and the call still returns 0.
        doc.save().savedPosition = 99;
        doc.file->tellWritesNothing = true;
        EXPECT_EQ(VwStreamTell(nullptr, doc.inst), 0);
        EXPECT_EQ(doc.save().savedPosition, 0u);
        doc.file->tellWritesNothing = false;
        doc.file->tellFails = true;
        doc.save().savedPosition = 99;
        EXPECT_EQ(VwStreamTell(nullptr, doc.inst), 0);
        EXPECT_EQ(doc.save().savedPosition, 0u);
    }
    {
        SCOPED_TRACE("after a refused IHDR the stream is recorded");
        FilterDoc doc;
        // Ten bytes are too few for a signature and chunk header, but they are consumed before the
        // refusal, so tell then saves position 10.
        ASSERT_EQ(doc.Open(Bytes(10, 0)), FilterStatusBadFile);
        EXPECT_EQ(VwStreamTell(nullptr, doc.inst), 0);
        EXPECT_EQ(doc.save().savedPosition, 10u);
    }
}

// ---- Close ----------------------------------------------------------------------------------

TEST(Close, AfterRefusedOpenAndTwice) {
    FilterDoc doc;
    // The chunk has IHDR's length of 13, so it is the type that gets it refused, after the I/O
    // buffer has been allocated.
    ASSERT_EQ(doc.Open(PngBuilder().Chunk("tEXt", Bytes(13, 0)).Build()), FilterStatusBadFile);
    ASSERT_NE(doc.state().doc.ioBuffer, nullptr);
    VwStreamClose(nullptr, doc.inst);
    EXPECT_EQ(doc.state().doc.ioBuffer, nullptr);
    EXPECT_EQ(doc.state().doc.ioCursor, nullptr);
    VwStreamClose(nullptr, doc.inst);  // releases nothing a second time (ASan would tell)
    // Open again on the same instance after close.
    EXPECT_EQ(doc.Open(MinimalPng()), 0);
}

// Kept at file scope because the stream slot takes a plain function, which cannot capture a local
// counter.
int gCloseCalls = 0;
int32_t CountClose(HostStream*) { return ++gCloseCalls, 0; }

// The state that reading would build up is planted by hand, then closed three times: with the
// inflate stream marked not open, with it marked open, and with nothing left.
TEST(Close, ReleasesSharedBuffersOnceAndTheInflateStreamOnlyWhenOpen) {
    FilterDoc doc;
    ASSERT_EQ(doc.Open(MinimalPng()), 0);
    iface::DecoderState& st = doc.state();
    // The buffers come from the module's own heap because close is going to release them.
    auto buffer = [] { return static_cast<uint8_t*>(iface::HeapAlloc(16)); };
    // A row buffer handed over as the previous row, in the image and in every pass.
    st.buffers.rowBuffer = st.buffers.prevRow = buffer();
    // Odd passes share one block between both pointers and even passes own two, so close must free
    // a shared block once and separate blocks both.
    for (uint32_t p = 0; p < iface::kPassCount; ++p) {
        st.buffers.passRowBuffer[p] = buffer();
        st.buffers.passPrevRow[p] = p % 2 ? st.buffers.passRowBuffer[p] : buffer();
    }
    // The three entries cover the first slot, the last index of row 7 and one in the middle, with
    // empty slots between them that close has to pass over.
    st.buffers.rowSnapshots[0][0] = buffer();
    st.buffers.rowSnapshots[7][2047] = buffer();
    st.buffers.rowSnapshots[3][1000] = buffer();
    st.buffers.snapshotEntries = 2048;  // as reads leave it after storing entry 2047

    // The stream lives on the test's stack, so close may call its close slot but must not free it.
    HostStream inflate{};
    inflate.slot[StreamSlotClose] = reinterpret_cast<StreamSlot>(CountClose);
    st.inflate.inflateStream = &inflate;
    st.inflate.inflateOpen = 0;  // a failed open: the handle is not the filter's to close
    gCloseCalls = 0;
    VwStreamClose(nullptr, doc.inst);
    EXPECT_EQ(gCloseCalls, 0);
    EXPECT_EQ(st.buffers.rowBuffer, nullptr);
    EXPECT_EQ(st.buffers.prevRow, nullptr);
    for (uint32_t p = 0; p < iface::kPassCount; ++p) {
        EXPECT_EQ(st.buffers.passRowBuffer[p], nullptr);
        EXPECT_EQ(st.buffers.passPrevRow[p], nullptr);
    }
    EXPECT_EQ(st.buffers.rowSnapshots[7][2047], nullptr);

    // The handle is planted again with the open flag set; now close must call the slot once and
    // clear the pointer, which is why the close after it adds no further call.
    st.inflate.inflateStream = &inflate;
    st.inflate.inflateOpen = 1;
    VwStreamClose(nullptr, doc.inst);
    EXPECT_EQ(gCloseCalls, 1);
    EXPECT_EQ(st.inflate.inflateStream, nullptr);
    VwStreamClose(nullptr, doc.inst);
    EXPECT_EQ(gCloseCalls, 1);
}

}  // namespace
