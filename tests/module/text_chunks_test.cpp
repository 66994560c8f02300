// tEXt, zTXt and iTXt handlers: called directly on a prepared instance (derived streams scripted
// by the test) and through the real section start over PngBuilder files and platform streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interface/instance.h"
#include "pngfilter/pngfilter.h"
#include "props/text.h"
#include "streams/streams.h"
#include "support/png_builder.h"
#include "support/recording_host.h"
#include "support/test_stream.h"

namespace {

using namespace std::string_literals;
using testing_support::Bytes;
using testing_support::PngBuilder;
using testing_support::RecordingHost;
using testing_support::TestStream;
using testing_support::ToBytes;
using Lines = std::vector<std::string>;

// Not zero, so a handler that gave a position within the chunk instead of a stream offset would
// fail the position and window checks.
constexpr uint32_t kP = 41;  // HostStream offset of the chunk data in the direct tests
// The fixture stores this in save.nextTagId itself; the section tests expect the same 503 from a
// freshly opened instance.
constexpr uint32_t kFirstTextTag = 503;

// `data` at stream offset kP behind filler bytes, then `tail`. Made at full size and filled in:
// GCC 12 at -O3 misreads appending to a fresh vector as a copy out of bounds.
Bytes AtP(const Bytes& data, const Bytes& tail = {}) {
    // The 0xEE filler stays in front of the data, so a read from the wrong offset shows up as \xEE
    // in the expected text.
    Bytes file(kP + data.size() + tail.size(), 0xEE);
    std::copy(data.begin(), data.end(), file.begin() + kP);
    std::copy(tail.begin(), tail.end(), file.begin() + long(kP + data.size()));
    return file;
}

// The id stands twice in the line, as the argument and again inside the braces: t = 503 gives
// "OutTagStart(0xA0010004,503,{503,0})".
std::string PropStart(uint32_t t) {
    return "OutTagStart(0xA0010004," + std::to_string(t) + ",{" + std::to_string(t) + ",0})";
}
std::string NameStart(uint32_t t) {
    return "OutTagStart(0x201C0000," + std::to_string(t) + ",{" + std::to_string(t) + ",0})";
}
const std::string kNameEnd = "OutTagEnd(0x201C0000,4294967295)";
// Unlike the name tag, the property tag closes with the id it was opened with, so a test can tell
// which chunk a closing line belongs to.
std::string PropEnd(uint32_t t) { return "OutTagEnd(0xA0010004," + std::to_string(t) + ")"; }
// One OutChars line as the recorder prints it, for raw bytes.
std::string CharsLine(const std::string& raw, const char* charSet) {
    // Printable ASCII stays as it is; the quote, the backslash and other bytes become \xNN.
    // Escaping the quote also means that the first ," in a line is where the text begins, which
    // WithoutText depends on.
    std::string text;
    for (unsigned char c : raw) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            text.push_back(char(c));
        } else {
            // "\xE9" takes four characters and a NUL, so eight bytes are enough for any value of
            // an unsigned char.
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", unsigned(c));
            text += b;
        }
    }
    // The count is that of the raw bytes, not of the escaped text: "K\xE9" is printed with a count
    // of 2 although its text is five characters long.
    return "OutChars(" + std::to_string(raw.size()) + "," + charSet + ",\"" + text + "\")";
}
std::string Latin1(const std::string& raw) { return CharsLine(raw, "0x80101"); }
std::string Utf8(const std::string& raw) { return CharsLine(raw, "0xB000B"); }

// OutChars lines reduced to their count and character set, for runs too long to spell out.
Lines WithoutText(const Lines& lines) {
    // A line such as OutChars(5,0x80101,"Hello") becomes OutChars(5,0x80101); tag and stream lines
    // pass through unchanged, so their order can still be compared.
    Lines out;
    for (const std::string& l : lines) {
        if (l.rfind("OutChars(", 0) == 0)
            out.push_back(l.substr(0, l.find(",\"")) + ")");
        else
            out.push_back(l);
    }
    return out;
}

void AppendCalls(Lines& out, uint32_t total, const char* charSet) {
    // The loop stops at 256 and not below it, so a full last batch is one call and no empty call
    // follows: 600 gives 256, 256 and 88; 256 gives a single 256; 0 gives nothing.
    for (; total > 256; total -= 256) out.push_back("OutChars(256," + std::string(charSet) + ")");
    if (total) out.push_back("OutChars(" + std::to_string(total) + "," + charSet + ")");
}

// Tags nest strictly and all are closed; the name tag closes with 0xFFFFFFFF.
::testing::AssertionResult TagsBalanced(const Lines& lines) {
    // A stack of the kinds of the tags still open. The ids are left out of the comparison because
    // a name tag starts with the property's id but closes with 0xFFFFFFFF.
    std::vector<std::string> open;
    for (const std::string& l : lines) {
        if (l.rfind("OutTagStart(", 0) == 0) {
            // 12 is the length of "OutTagStart(", so this takes the text up to the first comma,
            // for example 0x201C0000. The closing branch does the same with 10, the length of
            // "OutTagEnd(".
            open.push_back(l.substr(12, l.find(',') - 12));
        } else if (l.rfind("OutTagEnd(", 0) == 0) {
            std::string kind = l.substr(10, l.find(',') - 10);
            // An end without an open tag fails here too, before back() could be called on an empty
            // vector.
            if (open.empty() || open.back() != kind)
                return ::testing::AssertionFailure() << "unmatched " << l;
            open.pop_back();
        }
    }
    if (!open.empty()) return ::testing::AssertionFailure() << open.size() << " tags left open";
    return ::testing::AssertionSuccess();
}

// ---- Scripted derived streams ----------------------------------------------------------------
// Replaces slot 6 of the TestStream: windows and inflate streams are records of the test, and
// their opens and closes are logged among the output calls, so order is checked in one place.

struct Offer {
    uint32_t bytes;  // delivered over as many reads as the caller's count needs
    int32_t result;  // answered by the read that delivers the offer's last byte
};

// One derived stream as the handler sees it. The record is kept after its close, so that a second
// close or a late read is still detected.
struct FakeStream {
    // Must stay the first member: the handler gets a pointer to ops, and FakeClose and FakeRead
    // cast that pointer back to the whole record.
    HostStream ops;
    uint32_t kind;
    // Index into FakeHost::offers of the offer being delivered; it moves on when the last byte of
    // that offer has gone out.
    size_t offer = 0;
    // Bytes of the current offer not yet delivered; 0 means that the next read has to load the
    // offer's size first.
    uint32_t offerLeft = 0;
    // Counts over all offers, so the letter pattern runs on from one offer to the next and a lost
    // or repeated piece breaks it.
    uint32_t produced = 0;
    bool closed = false;
};

// The script and the records of one handler run. Tests that run several cases replace it as a
// whole and must then set rec again; Run sets base each time.
struct FakeHost {
    RecordingHost* rec = nullptr;
    HostStream* base = nullptr;
    // A refused open is still logged, answers -7 and leaves the caller's handle unwritten.
    bool refuseWindow = false;
    bool refuseInflate = false;
    bool claimMore = false;  // reads claim 4x the bytes they deliver
    std::vector<Offer> offers;
    // Held by pointer because the handler keeps addresses into these records while the vector may
    // grow with the next open.
    std::vector<std::unique_ptr<FakeStream>> streams;
    int reads = 0;

    int OpenCount() const {
        int n = 0;
        for (const auto& s : streams) n += s->closed ? 0 : 1;
        return n;
    }
};
// The slot functions receive a stream and no context, so they reach the test's script through this
// pointer. The fixture sets it in its constructor and clears it in its destructor.
FakeHost* gFake = nullptr;

// Byte k of all decompressed text: a pattern that shows order and loss.
uint8_t TextByte(uint32_t k) { return uint8_t('a' + k % 26); }
std::string TextBytes(uint32_t n) {
    std::string s;
    for (uint32_t k = 0; k < n; ++k) s.push_back(char(TextByte(k)));
    return s;
}

int32_t FakeClose(HostStream* s) {
    FakeStream* f = reinterpret_cast<FakeStream*>(s);
    EXPECT_FALSE(f->closed) << "closed twice";
    f->closed = true;
    // Logged into the recorder's own lines, so an expected list can state that PropEnd comes
    // before Close(19) and Close(8).
    gFake->rec->lines.push_back("Close(" + std::to_string(f->kind) + ")");
    return 0;
}

int32_t FakeRead(HostStream* s, void* buf, int32_t count, uint32_t* got) {
    FakeStream* f = reinterpret_cast<FakeStream*>(s);
    ++gFake->reads;
    EXPECT_EQ(f->kind, StreamKindInflate) << "text is read only from the inflate stream";
    EXPECT_FALSE(f->closed);
    *got = 0;
    // With the offers used up, a read answers success with zero bytes, which stands for the end of
    // the decompressed text.
    if (f->offer >= gFake->offers.size()) return 0;
    if (f->offerLeft == 0) f->offerLeft = gFake->offers[f->offer].bytes;
    // An offer larger than the request is spread over several reads: 600 bytes asked for in pieces
    // of 256 arrive as 256, 256 and 88.
    uint32_t n = std::min<uint32_t>(f->offerLeft, uint32_t(count));
    for (uint32_t i = 0; i < n; ++i) static_cast<uint8_t*>(buf)[i] = TextByte(f->produced + i);
    f->produced += n;
    f->offerLeft -= n;
    *got = gFake->claimMore ? n * 4 : n;
    // The offer's result comes with its last byte, so {300, -5} read in pieces of 256 answers 0
    // with 256 bytes and then -5 with the other 44.
    if (f->offerLeft == 0) return gFake->offers[f->offer++].result;
    return 0;
}

// Declared ahead because NewFake puts FakeOpen into a slot and FakeOpen itself calls NewFake.
int32_t FakeOpen(HostStream** handle, uint32_t kind, const void* descriptor, uint32_t flag);

// The cast drops the signature, so the compiler no longer checks that a function fits the slot it
// is stored in; each fake has to match the type its slot is called with.
StreamSlot Slot(auto fn) { return reinterpret_cast<StreamSlot>(fn); }

FakeStream* NewFake(uint32_t kind) {
    auto f = std::make_unique<FakeStream>();
    // Slots that the script does not serve stay null, so a handler that used one on a derived
    // stream would not go unnoticed.
    for (StreamSlot& s : f->ops.slot) s = nullptr;
    f->ops.slot[StreamSlotClose] = Slot(FakeClose);
    f->ops.slot[StreamSlotRead] = Slot(FakeRead);
    // Derived streams answer opens as well, so an open is logged the same way whether it is made
    // through the base stream or through a window.
    f->ops.slot[StreamSlotOpen] = Slot(FakeOpen);
    f->kind = kind;
    gFake->streams.push_back(std::move(f));
    // gFake owns the record; the pointer is good until the FakeHost is replaced or destroyed.
    return gFake->streams.back().get();
}

// Plays the host's open: writes the descriptor into the log, then refuses or hands out a new
// record. Descriptor errors appear as a "?" or a wrong number in the line, so the comparison in
// the test reports them.
int32_t FakeOpen(HostStream** handle, uint32_t kind, const void* descriptor, uint32_t flag) {
    EXPECT_EQ(flag, 1u);
    Lines& lines = gFake->rec->lines;
    if (kind == StreamKindWindow) {
        const auto* d = static_cast<const WindowDescriptor*>(descriptor);
        // Both halves of the two 64-bit offsets are printed, so a high half left unset would show
        // up where WindowOpen expects 0.
        lines.push_back("Open(8," + std::string(d->base == gFake->base ? "host" : "?") + "," +
                        std::to_string(d->startLow) + "," + std::to_string(d->startHigh) + "," +
                        std::to_string(d->endLow) + "," + std::to_string(d->endHigh) + ")");
        if (gFake->refuseWindow) return -7;
        *handle = &NewFake(kind)->ops;
        return 0;
    }
    if (kind == StreamKindInflate) {
        const auto* d = static_cast<const InflateDescriptor*>(descriptor);
        // The inflate stream must lie over the newest record, and that record must be a window.
        // This has to be worked out before NewFake appends the inflate stream itself.
        bool overWindow = !gFake->streams.empty() && d->base == &gFake->streams.back()->ops &&
                          gFake->streams.back()->kind == StreamKindWindow;
        lines.push_back("Open(19," + std::string(overWindow ? "window" : "?") + "," +
                        std::to_string(d->zero) + "," + std::to_string(d->mode) + "," +
                        std::to_string(d->zeros[0]) + std::to_string(d->zeros[1]) +
                        std::to_string(d->zeros[2]) + std::to_string(d->zeros[3]) + ")");
        if (gFake->refuseInflate) return -7;
        *handle = &NewFake(kind)->ops;
        return 0;
    }
    // Any other kind is logged and refused; as no expected list contains such a line, the test
    // fails on it.
    lines.push_back("Open(" + std::to_string(kind) + ")");
    return -1;
}

// end is one past the last data byte. For the 8 data bytes "Key", NUL, 0, 78, 9C, 01 the handler
// is expected to open from kP + 6 to kP + 8.
std::string WindowOpen(uint32_t start, uint32_t end) {
    return "Open(8,host," + std::to_string(start) + ",0," + std::to_string(end) + ",0)";
}
const std::string kInflateOpen = "Open(19,window,0,7,0000)";

// ---- Direct handler calls --------------------------------------------------------------------

using Handler = void (*)(FilterInstance*);

// Calls handlers without opening a file: the constructor fills in the fields the handlers work
// from, and Run adds the stream and the chunk length.
class HandlerTest : public ::testing::Test {
protected:
    // Declared before rec, which is built from it; members are initialised in the order of their
    // declaration.
    FilterInstance* inst = VwAllocProc();
    std::unique_ptr<RecordingHost> rec = std::make_unique<RecordingHost>(inst);
    uint8_t ioBuffer[iface::kWorkBufferBytes];
    FakeHost fake;
    std::unique_ptr<TestStream> stream;

    HandlerTest() {
        inst->state.doc.ioBuffer = ioBuffer;
        inst->state.doc.ioCursor = ioBuffer;
        inst->save.nextTagId = kFirstTextTag;
        fake.rec = rec.get();
        gFake = &fake;
    }
    ~HandlerTest() override {
        gFake = nullptr;
        // These pointers lead into the fixture or to a test's local stream, which may already be
        // gone. They are cleared before VwFreeProc so that the instance is not freed while still
        // holding them.
        inst->state.doc.ioBuffer = nullptr;
        inst->state.doc.ioCursor = nullptr;
        inst->state.doc.hostStream = nullptr;
        VwFreeProc(inst);
    }

    // Puts `data` at offset kP of a stream (filler before, a CRC-like tail after) and calls the
    // handler the way section start does. Checks the handler contract on the way out.
    Lines Run(Handler handler, const Bytes& data, uint32_t maxReadBytes = 0,
              int failReadAfter = -1) {
        Bytes file = AtP(data, {0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 0, 0});
        // Held in the fixture and not in Run, because tests look at readCalls after Run has
        // returned.
        stream = std::make_unique<TestStream>(file);
        // 0 sets no limit: the 5005-byte test runs with it and needs just two reads. Other values
        // force block borders at chosen places.
        stream->maxReadBytes = maxReadBytes;
        stream->failReadAfter = failReadAfter;
        stream->ops.slot[StreamSlotOpen] = Slot(FakeOpen);
        stream->pos = kP;
        // FakeOpen compares the window's base with this, so it has to follow the stream made for
        // this run.
        fake.base = stream->stream();
        inst->state.doc.hostStream = stream->stream();
        inst->state.doc.chunkLength = int32_t(data.size());
        handler(inst);
        // The handler reads ahead through the chunk, so it has to seek back before it returns;
        // this is checked after failed reads as well.
        EXPECT_EQ(stream->pos, int64_t(kP)) << "the stream is back on the first data byte";
        EXPECT_EQ(inst->state.doc.chunkLength, int32_t(data.size())) << "chunkLength unchanged";
        EXPECT_EQ(fake.OpenCount(), 0) << "every derived stream closed";
        // Takes the output calls together with the opens and closes that the fakes logged, in the
        // order in which they happened.
        Lines lines = rec->Take();
        EXPECT_TRUE(TagsBalanced(lines));
        return lines;
    }
};

struct TextCase {
    const char* name;
    Handler handler;
    std::string data;
    Lines expected;  // with t = kFirstTextTag; empty: nothing reported, no tag id taken
};

const uint32_t t = kFirstTextTag;

// Data with a NUL inside needs the s suffix, or the string would end there. The table stands after
// kNameEnd because its entries copy that string while globals are initialised, which goes in order
// of definition. One byte of tEXt and two bytes of zTXt or iTXt are expected to report nothing;
// compressed data needs at least two bytes before a stream is opened.
const TextCase kTextCases[] = {
    {"tEXt of one byte", props::ReportTextChunk, "A", {}},
    {"tEXt without NUL",
     props::ReportTextChunk,
     "Title",
     {PropStart(t), NameStart(t), Latin1("Title"), kNameEnd, PropEnd(t)}},
    {"tEXt starting with NUL",
     props::ReportTextChunk,
     "\0text"s,
     {PropStart(t), NameStart(t), kNameEnd, Latin1("text"), PropEnd(t)}},
    {"tEXt keyword and NUL only",
     props::ReportTextChunk,
     "Key\0"s,
     {PropStart(t), NameStart(t), Latin1("Key"), kNameEnd, PropEnd(t)}},
    {"tEXt of two NULs",
     props::ReportTextChunk,
     "\0\0"s,
     {PropStart(t), NameStart(t), kNameEnd, Latin1("\0"s), PropEnd(t)}},
    {"tEXt NULs inside text",
     props::ReportTextChunk,
     "K\0a\0\0b"s,
     {PropStart(t), NameStart(t), Latin1("K"), kNameEnd, Latin1("a\0\0b"s), PropEnd(t)}},
    {"tEXt bytes above 0x7F are units as they are",
     props::ReportTextChunk,
     "K\xE9\0\xFF"s,
     {PropStart(t), NameStart(t), Latin1("K\xE9"), kNameEnd, Latin1("\xFF"), PropEnd(t)}},
    {"zTXt of two bytes", props::ReportCompressedTextChunk, "K\0"s, {}},
    {"zTXt with method 1",
     props::ReportCompressedTextChunk,
     "Key\0\x01\x78\x9C\x01\x02"s,
     {PropStart(t), NameStart(t), Latin1("Key"), kNameEnd, PropEnd(t)}},
    {"zTXt without compressed data",
     props::ReportCompressedTextChunk,
     "Key\0\0"s,
     {PropStart(t), NameStart(t), Latin1("Key"), kNameEnd, PropEnd(t)}},
    {"zTXt with one byte of compressed data: no stream opened",
     props::ReportCompressedTextChunk,
     "Key\0\0\x78"s,
     {PropStart(t), NameStart(t), Latin1("Key"), kNameEnd, PropEnd(t)}},
    {"zTXt whose keyword never ends",
     props::ReportCompressedTextChunk,
     "Keyword",
     {PropStart(t), NameStart(t), Latin1("Keyword"), kNameEnd, PropEnd(t)}},
    {"iTXt of two bytes", props::ReportInternationalTextChunk, "K\0"s, {}},
    {"iTXt uncompressed with language tag and translated keyword",
     props::ReportInternationalTextChunk,
     "Key\0\0\0en\0Titre\0text"s,
     {PropStart(t), NameStart(t), Latin1("Key"), kNameEnd, Latin1("en"), Utf8("Titre"),
      Utf8("text"), PropEnd(t)}},
    {"iTXt flag 2 and method 5: uncompressed, method not examined",
     props::ReportInternationalTextChunk,
     "K\0\x02\x05\0\0abc"s,
     {PropStart(t), NameStart(t), Latin1("K"), kNameEnd, Utf8("abc"), PropEnd(t)}},
    {"iTXt compressed with method 1: keyword only",
     props::ReportInternationalTextChunk,
     "K\0\x01\x01\0\0\x78\x9C\x01"s,
     {PropStart(t), NameStart(t), Latin1("K"), kNameEnd, PropEnd(t)}},
    {"iTXt NULs inside uncompressed text",
     props::ReportInternationalTextChunk,
     "K\0\0\0\0\0a\0b"s,
     {PropStart(t), NameStart(t), Latin1("K"), kNameEnd, Utf8("a\0b"s), PropEnd(t)}},
    {"iTXt ending inside the language tag",
     props::ReportInternationalTextChunk,
     "K\0\0\0en"s,
     {PropStart(t), NameStart(t), Latin1("K"), kNameEnd, Latin1("en"), PropEnd(t)}},
    {"iTXt ending after the flag",
     props::ReportInternationalTextChunk,
     "Key\0\x01"s,
     {PropStart(t), NameStart(t), Latin1("Key"), kNameEnd, PropEnd(t)}},
    {"iTXt compressed with one byte of data: no stream opened",
     props::ReportInternationalTextChunk,
     "K\0\x01\0\0\0\x78"s,
     {PropStart(t), NameStart(t), Latin1("K"), kNameEnd, PropEnd(t)}},
};

TEST_F(HandlerTest, TableOfChunks) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.name);
        // A reported chunk uses up an id, so the counter is put back for each case; the expected
        // lines are all written for t.
        inst->save.nextTagId = kFirstTextTag;
        EXPECT_EQ(Run(c.handler, ToBytes(c.data)), c.expected);
        // A chunk that is too short must not use up an id either, or the tags of later chunks
        // would be numbered with a gap.
        EXPECT_EQ(inst->save.nextTagId, kFirstTextTag + (c.expected.empty() ? 0 : 1));
        EXPECT_TRUE(fake.streams.empty()) << "no derived stream for these";
    }
}

// Text is sent at the end of a block and not carried into the next one, so a call of 251 units
// stands in the middle of the text and the count of 256 starts afresh after it.
TEST_F(HandlerTest, TextOf5005BytesSplitsAtBlocksAnd256) {
    std::string text = TextBytes(5000);
    Bytes data = ToBytes("Keyw\0"s + text);
    Lines expected = {PropStart(t), NameStart(t), "OutChars(4,0x80101)", kNameEnd};
    AppendCalls(expected, 4096 - 5, "0x80101");     // first block: 15 x 256 + 251
    AppendCalls(expected, 5005 - 4096, "0x80101");  // second block: 3 x 256 + 141
    expected.push_back(PropEnd(t));
    EXPECT_EQ(WithoutText(Run(props::ReportTextChunk, data)), expected);
    // The NUL between keyword and text is consumed as a separator and does not reach the host.
    EXPECT_EQ(rec->chars, "Keyw" + text);
    // One read of 4096 bytes and one of the remaining 909.
    EXPECT_EQ(stream->readCalls, 2);
}

TEST_F(HandlerTest, ShortReadsSplitAtEveryBlock) {
    std::string text = TextBytes(5000);
    Bytes data = ToBytes("Keyw\0"s + text);
    Lines expected = {PropStart(t), NameStart(t), "OutChars(4,0x80101)", kNameEnd};
    // The first 1000 bytes hold the keyword and its NUL, which leaves 995 of text; four full
    // blocks and a last one of 5 make up the 5000. A full block goes out as 256, 256, 256 and 232.
    AppendCalls(expected, 995, "0x80101");
    for (int i = 0; i < 4; ++i) AppendCalls(expected, 1000, "0x80101");
    AppendCalls(expected, 5, "0x80101");
    expected.push_back(PropEnd(t));
    EXPECT_EQ(WithoutText(Run(props::ReportTextChunk, data, 1000)), expected);
    EXPECT_EQ(rec->chars, "Keyw" + text);
}

TEST_F(HandlerTest, NamesCarryOverBlocks) {
    // Blocks of 3 bytes ("Key", "wor", "d\0<flag>", "<method>la", "ng\0", "tk\0", "Tex", "t"):
    // every name run and state continues in the next block.
    Lines got =
        Run(props::ReportInternationalTextChunk, ToBytes("Keyword\0\0\0lang\0tk\0Text"s), 3);
    // The keyword arrives in three calls inside a single name tag, which closes when the NUL turns
    // up in the third block. The block "tk", NUL ends its name exactly at the border, and no empty
    // call follows.
    EXPECT_EQ(
        got, (Lines{PropStart(t), NameStart(t), Latin1("Key"), Latin1("wor"), Latin1("d"), kNameEnd,
                    Latin1("la"), Latin1("ng"), Utf8("tk"), Utf8("Tex"), Utf8("t"), PropEnd(t)}));
}

// The limit of 256 units holds for names as well as for text, and both calls stay inside the same
// name tag.
TEST_F(HandlerTest, KeywordOf300Bytes) {
    std::string keyword(300, 'k');
    Lines got = WithoutText(Run(props::ReportTextChunk, ToBytes(keyword + "\0v"s)));
    EXPECT_EQ(got, (Lines{PropStart(t), NameStart(t), "OutChars(256,0x80101)",
                          "OutChars(44,0x80101)", kNameEnd, "OutChars(1,0x80101)", PropEnd(t)}));
}

// Units are bytes, not characters: 255 letters and C3 fill the first call, and A9 begins the
// second. A host has to join the calls before it decodes UTF-8.
TEST_F(HandlerTest, Utf8SequenceSplitAtThe256thUnit) {
    std::string text = std::string(255, 'a') + "\xC3\xA9" + "b";
    Lines got = Run(props::ReportInternationalTextChunk, ToBytes("K\0\0\0\0\0"s + text));
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[4], Utf8(std::string(255, 'a') + "\xC3"));
    // The literal is written in two parts because in "\xA9b" the b would be read as one more hex
    // digit.
    EXPECT_EQ(got[5], Utf8("\xA9"
                           "b"));
}

TEST_F(HandlerTest, TwoChunksTakeConsecutiveIds) {
    Run(props::ReportTextChunk, ToBytes("A\0x"s));
    Lines second = Run(props::ReportInternationalTextChunk, ToBytes("B\0\0\0\0\0y"s));
    EXPECT_EQ(second.front(), PropStart(t + 1));
    EXPECT_EQ(second.back(), PropEnd(t + 1));
    EXPECT_EQ(inst->save.nextTagId, t + 2);
}

// Without the position from tell there is no place to seek back to, so the handlers must give up
// before they read or take an id.
TEST_F(HandlerTest, FailedTellReportsNothingAndDoesNotSeek) {
    Bytes data = ToBytes("Key\0Value"s);
    Bytes file = AtP(data);
    TestStream s(file);
    s.tellFails = true;
    s.pos = kP;
    inst->state.doc.hostStream = s.stream();
    inst->state.doc.chunkLength = int32_t(data.size());
    for (Handler h : {props::ReportTextChunk, props::ReportCompressedTextChunk,
                      props::ReportInternationalTextChunk})
        h(inst);
    EXPECT_TRUE(rec->lines.empty());
    EXPECT_EQ(inst->save.nextTagId, t);
    EXPECT_EQ(s.readCalls, 0);
    EXPECT_EQ(s.seekCalls, 0);
    EXPECT_EQ(s.pos, int64_t(kP));
}

TEST_F(HandlerTest, EndPastTheOffsetRangeReportsNothing) {
    TestStream s(Bytes(16, 'x'));
    // 0xFFFFFF00 + 0x100 is exactly 2^32, the smallest end that no longer fits in 32 bits.
    s.pos = 0xFFFFFF00;  // tell answers this; 0x100 data bytes would end past 2^32 - 1
    inst->state.doc.hostStream = s.stream();
    inst->state.doc.chunkLength = 0x100;
    props::ReportTextChunk(inst);
    inst->state.doc.chunkLength = -3;  // never below zero on entry, but it must not read either
    props::ReportTextChunk(inst);
    EXPECT_TRUE(rec->lines.empty());
    EXPECT_EQ(s.readCalls, 0);
    EXPECT_EQ(inst->save.nextTagId, t);
}

TEST_F(HandlerTest, ChunkCutShortReportsWhatArrived) {
    // The second read fails: the first block is reported, the name tag closed after the loop.
    Lines got = Run(props::ReportTextChunk, ToBytes("Keyword\0Text"s), 4, 1);
    EXPECT_EQ(got, (Lines{PropStart(t), NameStart(t), Latin1("Keyw"), kNameEnd, PropEnd(t)}));
    // The failed read is counted too; after it there is no further attempt.
    EXPECT_EQ(stream->readCalls, 2);
}

// Reads that deliver bytes and fail in the same call: the bytes count, the loop ends.
int32_t (*gRealRead)(HostStream*, void*, int32_t, uint32_t*) = nullptr;
int32_t ReadThenFail(HostStream* s, void* buf, int32_t count, uint32_t* got) {
    // The real read fills buf and got, and its own result is dropped in favour of the error.
    gRealRead(s, buf, count, got);
    return -5;
}

TEST_F(HandlerTest, ReadErrorWithBytesProcessesThemThenStops) {
    Bytes data = ToBytes("Key\0abcdefgh"s);
    Bytes file = AtP(data);
    TestStream s(file);
    s.maxReadBytes = 6;
    // The original function has to be kept before its slot is overwritten, since ReadThenFail
    // delivers the bytes through it.
    gRealRead = reinterpret_cast<decltype(gRealRead)>(s.ops.slot[StreamSlotRead]);
    s.ops.slot[StreamSlotRead] = Slot(ReadThenFail);
    s.pos = kP;
    inst->state.doc.hostStream = s.stream();
    inst->state.doc.chunkLength = int32_t(data.size());
    props::ReportTextChunk(inst);
    // The first read brings six bytes, "Key", NUL and "ab". They are reported in full, and the
    // error that came with them prevents a second read.
    EXPECT_EQ(rec->Take(), (Lines{PropStart(t), NameStart(t), Latin1("Key"), kNameEnd, Latin1("ab"),
                                  PropEnd(t)}));
    EXPECT_EQ(s.readCalls, 1);
    EXPECT_EQ(s.pos, int64_t(kP));
}

// ---- Compressed text through scripted streams ------------------------------------------------

struct InflateCase {
    const char* name;
    std::vector<Offer> offers;
    uint32_t textBytes;  // what arrives before the stream ends
    std::vector<uint32_t> calls;
};

// calls shows that a batch is filled before it is sent: after an offer of 100 the next read adds
// 156 from the offer of 300, which gives 256, and the remaining 144 follow. An error ends the
// filling, and what has been gathered is still sent.
const InflateCase kInflateCases[] = {
    {"600 bytes from full reads", {{600, 0}}, 600, {256, 256, 88}},
    {"100, then 300, then nothing", {{100, 0}, {300, 0}}, 400, {256, 144}},
    {"exactly 256", {{256, 0}}, 256, {256}},
    {"nothing at all", {}, 0, {}},
    {"read error after 100 bytes", {{100, -5}, {300, 0}}, 100, {100}},
    {"read error with the 300th byte", {{300, -5}, {300, 0}}, 300, {256, 44}},
};

TEST_F(HandlerTest, CompressedTextFromTheInflateStream) {
    // zTXt: keyword, NUL, method 0, then 9 compressed bytes (never read by the filter).
    Bytes z = ToBytes("Key\0\0\x78\x9C......."s);
    for (const InflateCase& c : kInflateCases) {
        SCOPED_TRACE(c.name);
        inst->save.nextTagId = t;
        // Drops the previous case's streams and read position. The new FakeHost has no recorder,
        // so it is set again before anything can be logged.
        fake = FakeHost{};
        fake.rec = rec.get();
        fake.offers = c.offers;
        // chars gathers the text of successive runs, so it is emptied for the comparison at the
        // end of the case.
        rec->chars.clear();
        // z has 14 bytes: the keyword at 0 to 2, the NUL at 3, the method at 4 and compressed data
        // from 5. The window starts at the second compressed byte, index 6, and so runs from 47 to
        // 55 in the stream.
        Lines expected = {PropStart(t),
                          NameStart(t),
                          "OutChars(3,0x80101)",
                          kNameEnd,
                          WindowOpen(kP + 6, kP + uint32_t(z.size())),
                          kInflateOpen};
        for (uint32_t n : c.calls)
            expected.push_back("OutChars(" + std::to_string(n) + ",0x80101)");
        // The property tag is closed first and the streams afterwards, the inflate stream before
        // the window it reads from.
        expected.insert(expected.end(), {PropEnd(t), "Close(19)", "Close(8)"});
        EXPECT_EQ(WithoutText(Run(props::ReportCompressedTextChunk, z)), expected);
        EXPECT_EQ(rec->chars, "Key" + TextBytes(c.textBytes));
        EXPECT_EQ(stream->readCalls, 1) << "compressed bytes never pass through ioBuffer";
    }
}

TEST_F(HandlerTest, InternationalCompressedTextIsUtf8AndWindowStartsAtSecondByte) {
    // One offer of five bytes delivers TextByte(0) to TextByte(4), the "abcde" expected below. It
    // is sent as UTF-8, where zTXt text goes out as Latin-1.
    fake.offers = {{5, 0}};
    Bytes data = ToBytes("K\0\x01\0fr\0T\0\x78\x9C\x01\x02\x03"s);
    Lines got = Run(props::ReportInternationalTextChunk, data);
    // The compressed data begins at index 9; the window at its second byte.
    EXPECT_EQ(got, (Lines{PropStart(t), NameStart(t), Latin1("K"), kNameEnd, Latin1("fr"),
                          Utf8("T"), WindowOpen(kP + 10, kP + uint32_t(data.size())), kInflateOpen,
                          Utf8("abcde"), PropEnd(t), "Close(19)", "Close(8)"}));
}

TEST_F(HandlerTest, CompressedTextEnteredInALaterBlock) {
    // Blocks of 4: "Key\0", "\0\x78\x9C\x01", ...: the first compressed byte is index 1 of the
    // second block, so the window starts at kP + 4 + 1 + 1.
    fake.offers = {{3, 0}};
    Bytes data = ToBytes("Key\0\0\x78\x9C\x01\x02\x03\x04"s);
    Lines got = Run(props::ReportCompressedTextChunk, data, 4);
    EXPECT_EQ(got, (Lines{PropStart(t), NameStart(t), Latin1("Key"), kNameEnd,
                          WindowOpen(kP + 6, kP + uint32_t(data.size())), kInflateOpen,
                          Latin1("abc"), PropEnd(t), "Close(19)", "Close(8)"}));
    // The 11 data bytes would fill three blocks of 4, but once the compressed data is found in the
    // second block, the handler reads no more of the chunk itself.
    EXPECT_EQ(stream->readCalls, 2);
}

// With the window refused there is nothing to close; with the inflate stream refused the window is
// already open and must be closed. The property tag is closed in both cases. The second run
// expects t + 1 because the counter is not put back.
TEST_F(HandlerTest, RefusedStreamsEndTheTextAndOpenedOnesAreClosed) {
    Bytes z = ToBytes("Key\0\0\x78\x9C\x01"s);
    fake.refuseWindow = true;
    EXPECT_EQ(Run(props::ReportCompressedTextChunk, z),
              (Lines{PropStart(t), NameStart(t), Latin1("Key"), kNameEnd,
                     WindowOpen(kP + 6, kP + 8), PropEnd(t)}));
    fake = FakeHost{};
    fake.rec = rec.get();
    fake.refuseInflate = true;
    fake.offers = {{10, 0}};
    EXPECT_EQ(Run(props::ReportCompressedTextChunk, z),
              (Lines{PropStart(t + 1), NameStart(t + 1), Latin1("Key"), kNameEnd,
                     WindowOpen(kP + 6, kP + 8), kInflateOpen, PropEnd(t + 1), "Close(8)"}));
    // An offer was ready, so a read attempted without an inflate stream would have been counted.
    EXPECT_EQ(fake.reads, 0);
}

TEST_F(HandlerTest, InflateStreamClaimingMoreThanAskedIsNotBelieved) {
    // Reads claim four times what they deliver: never more than the 256-byte buffer is sent
    // (ASan would see a read past it); the three reads give at most three batches.
    fake.offers = {{600, 0}};
    // The reads deliver 256, 256 and 88 bytes but claim 1024, 1024 and 352, so each claim has to
    // be cut to the 256 that were asked for.
    fake.claimMore = true;
    Lines got = WithoutText(Run(props::ReportCompressedTextChunk, ToBytes("K\0\0\x78\x9C\x01"s)));
    EXPECT_EQ(rec->chars.size(), 1u + 3 * 256);
    // The comparison covers the keyword and the first two batches. The third is sent as 256 units
    // although the stream filled just 88 of them, so its content is not checked.
    EXPECT_EQ(rec->chars.substr(0, 513), "K" + TextBytes(512));
    EXPECT_EQ(std::count(got.begin(), got.end(), "OutChars(256,0x80101)"), 3);
}

// ---- Through the real section start ----------------------------------------------------------

struct Section {
    FilterInstance* inst = VwAllocProc();
    RecordingHost rec{inst};
    std::unique_ptr<TestStream> stream;
    int16_t openStatus = -1;

    explicit Section(const Bytes& file, uint32_t fileFlags = 0) {
        rec.recordControl = false;
        stream = std::make_unique<TestStream>(file);
        FileInfo info{};
        info.flags = fileFlags;
        openStatus = VwStreamOpen(stream->stream(), PngFileId, 0, &info, inst);
        // The section start is run after a successful open and skipped otherwise; tests assert
        // openStatus before they look at the lines.
        if (openStatus == FilterStatusOk) VwStreamSection(stream->stream(), inst);
    }
    ~Section() {
        VwStreamClose(stream->stream(), inst);
        VwFreeProc(inst);
    }
    // The chunk reports: what lies between OutSectionKind and OutBitmapHeader.
    Lines Chunks() const {
        Lines out;
        bool in = false;
        // The order of the three steps keeps both border lines out of the result: the header ends
        // the loop before it is added, and the section line switches collecting on after its own
        // turn has passed. Without a header line, collecting goes on to the end.
        for (const std::string& l : rec.lines) {
            if (l.rfind("OutBitmapHeader(", 0) == 0) break;
            if (in) out.push_back(l);
            if (l == "OutSectionKind(4,0,0)") in = true;
        }
        return out;
    }
};

// One grey pixel of 8 bits. The move carries the builder into the return value before the
// temporary it was made from is destroyed.
PngBuilder Image() { return std::move(PngBuilder().Ihdr(1, 1, 8, 0)); }
// The row is a filter byte of 0 and one sample. The result refers to b itself, so b has to outlive
// its use.
PngBuilder& Pixels(PngBuilder& b) { return b.ImageData(Bytes{0, 0x80}).Iend(); }

TEST(TextSection, ChunksInFileOrderWithConsecutiveIds) {
    std::string comment = TextBytes(600);
    PngBuilder b = Image();
    b.Text("Title", "Hello")
        .Ztxt("Comment", comment)
        .Itxt("Desc", "\xC3\xA9t\xC3\xA9", true, "fr", "Titre");
    // bKGD yields no line among the chunk reports and takes no tag id: the text chunk after it
    // gets 506, right after 505.
    b.Chunk("bKGD", Bytes{0, 0}).Text("A", "B");
    Section s(Pixels(b).Build());
    ASSERT_EQ(s.openStatus, FilterStatusOk);
    EXPECT_EQ(s.Chunks(), (Lines{PropStart(503),
                                 NameStart(503),
                                 Latin1("Title"),
                                 kNameEnd,
                                 Latin1("Hello"),
                                 PropEnd(503),
                                 PropStart(504),
                                 NameStart(504),
                                 Latin1("Comment"),
                                 kNameEnd,
                                 Latin1(comment.substr(0, 256)),
                                 Latin1(comment.substr(256, 256)),
                                 Latin1(comment.substr(512)),
                                 PropEnd(504),
                                 PropStart(505),
                                 NameStart(505),
                                 Latin1("Desc"),
                                 kNameEnd,
                                 Latin1("fr"),
                                 Utf8("Titre"),
                                 Utf8("\xC3\xA9t\xC3\xA9"),
                                 PropEnd(505),
                                 PropStart(506),
                                 NameStart(506),
                                 Latin1("A"),
                                 kNameEnd,
                                 Latin1("B"),
                                 PropEnd(506)}));
    EXPECT_EQ(s.rec.Matching("OutError").size(), 0u);
    EXPECT_EQ(s.inst->save.nextTagId, 507u);
}

// 1,000,000 units make 3906 calls of 256 and one of 64. They come through the platform's inflate
// stream, which is not scripted here.
TEST(TextSection, LongDecompressedTextIsStreamedIn256UnitCalls) {
    std::string text(1'000'000, 'x');
    PngBuilder b = Image();
    b.Ztxt("Big", text).Text("After", "ok");
    Section s(Pixels(b).Build());
    ASSERT_EQ(s.openStatus, FilterStatusOk);
    Lines got = WithoutText(s.Chunks());
    Lines expected = {PropStart(503), NameStart(503), "OutChars(3,0x80101)", kNameEnd};
    AppendCalls(expected, 1'000'000, "0x80101");
    expected.insert(expected.end(),
                    {PropEnd(503), PropStart(504), NameStart(504), "OutChars(5,0x80101)", kNameEnd,
                     "OutChars(2,0x80101)", PropEnd(504)});
    EXPECT_EQ(got, expected);
    EXPECT_EQ(s.rec.chars, "Big" + text + "Afterok");
}

TEST(TextSection, CorruptOrTruncatedZlibEndsTheTextOnly) {
    Bytes good = testing_support::ZlibCompress(ToBytes(TextBytes(3000)));
    Bytes corrupt = good;
    // Starting at index 2 leaves the two-byte zlib header intact, so the damage is met in the
    // deflate data; the garbage case fails on the header itself.
    for (size_t i = 2; i < corrupt.size(); i += 3) corrupt[i] ^= 0x5A;
    Bytes truncated(good.begin(), good.begin() + good.size() / 2);
    Bytes garbage(500, 0xFF);
    for (const Bytes* z : {&corrupt, &truncated, &garbage}) {
        Bytes data = ToBytes("Key\0\0"s);
        data.insert(data.end(), z->begin(), z->end());
        PngBuilder b = Image();
        b.Chunk("zTXt", data).Text("Next", "n");
        Section s(Pixels(b).Build());
        ASSERT_EQ(s.openStatus, FilterStatusOk);
        Lines got = s.Chunks();
        // How much text arrives before the failure is not fixed, so the test checks the tag
        // nesting, the keyword and the chunk that follows, but not the text in between.
        EXPECT_TRUE(TagsBalanced(got));
        ASSERT_GE(got.size(), 4u);
        EXPECT_EQ(got[2], Latin1("Key"));
        // The chunk "Next" produces the last six lines: property start, name start, keyword, name
        // end, text and property end.
        EXPECT_EQ(got[got.size() - 6], PropStart(504)) << "the next chunk is still reported";
        EXPECT_EQ(s.rec.chars.substr(0, 3), "Key");
        EXPECT_TRUE(s.rec.Matching("OutError").empty()) << "text problems are never errors";
    }
}

TEST(TextSection, DecompressionBombEndsAtTheHostsTextLimit) {
    // 8 MiB of zeros in a few KiB: the host's stream stops at its cap, the filter holds
    // nothing of it, and the next chunk is still reported.
    const platform::StreamConfig saved = platform::GetStreamConfig();
    platform::StreamConfig capped = saved;
    capped.limits.maxTextBytes = 64 * 1024;
    platform::SetStreamConfig(capped);
    Bytes bomb = testing_support::ZlibCompress(Bytes(8u << 20, 0), 9);
    Bytes data = ToBytes("Bomb\0\0"s);
    data.insert(data.end(), bomb.begin(), bomb.end());
    PngBuilder b = Image();
    b.Chunk("zTXt", data).Text("Next", "n");
    Section s(Pixels(b).Build());
    // The section has been run by the constructor, so the shared configuration can go back now.
    // Doing it ahead of the assertions matters, because a failing ASSERT returns at once and would
    // leave the cap in place for later tests.
    platform::SetStreamConfig(saved);
    ASSERT_EQ(s.openStatus, FilterStatusOk);
    Lines got = WithoutText(s.Chunks());
    Lines expected = {PropStart(503), NameStart(503), "OutChars(4,0x80101)", kNameEnd};
    // 65536 units are exactly 256 calls of 256, with no shorter call at the end.
    AppendCalls(expected, 64 * 1024, "0x80101");
    expected.insert(expected.end(),
                    {PropEnd(503), PropStart(504), NameStart(504), "OutChars(4,0x80101)", kNameEnd,
                     "OutChars(1,0x80101)", PropEnd(504)});
    EXPECT_EQ(got, expected);
}

TEST(TextSection, ShortItxtWithXmpKeywordIsOrdinaryText) {
    // 22 data bytes: keyword, NUL, flag, method, two empty strings and 2 bytes of text.
    Bytes data = ToBytes("XML:com.adobe.xmp\0\0\0\0\0ab"s);
    ASSERT_EQ(data.size(), 24u);
    // The keyword has 17 bytes and five zero bytes follow it, so 22 keeps those and cuts off "ab".
    data.resize(22);  // text cut to nothing
    PngBuilder b = Image();
    b.Chunk("iTXt", data);
    // The flag is set, and the chunk is still expected as an ordinary text property. The empty
    // language tag, translated keyword and text add no OutChars lines.
    Section s(Pixels(b).Build(), FileInfoWantXmpRange);
    ASSERT_EQ(s.openStatus, FilterStatusOk);
    EXPECT_EQ(s.Chunks(), (Lines{PropStart(503), NameStart(503), Latin1("XML:com.adobe.xmp"),
                                 kNameEnd, PropEnd(503)}));
}

TEST(TextSection, ChunkLongerThanTheFile) {
    // The length field claims 5000 bytes; the file ends after 9: what arrived is reported.
    PngBuilder b = Image();
    b.Text("Title", "Hello");
    Bytes file = b.Build();
    // 0x1388 is 5000. The nine bytes after the type are "Key", NUL and "value", and neither the
    // rest of the data nor a CRC follows.
    Bytes tail = {0, 0, 0x13, 0x88, 't', 'E', 'X', 't', 'K', 'e', 'y', 0, 'v', 'a', 'l', 'u', 'e'};
    file.insert(file.end(), tail.begin(), tail.end());
    Section s(file);
    ASSERT_EQ(s.openStatus, FilterStatusOk);
    Lines got = s.Chunks();
    EXPECT_TRUE(TagsBalanced(got));
    // The complete "Title" chunk comes first and takes 503, so the cut chunk is the last six
    // lines, with id 504.
    Lines last(got.end() - 6, got.end());
    EXPECT_EQ(last, (Lines{PropStart(504), NameStart(504), Latin1("Key"), kNameEnd, Latin1("value"),
                           PropEnd(504)}));
}

TEST(TextSection, EveryPrefixOfAFileWithTextEndsCleanly) {
    PngBuilder b = Image();
    b.Text("Title", "Hello")
        .Ztxt("Comment", TextBytes(700))
        .Itxt("D", "x\xC3\xA9", true, "en", "T");
    Bytes file = Pixels(b).Build();
    // 33 bytes are the signature of 8 and the IHDR chunk of 25, the shortest prefix that holds a
    // complete image header, so the open is expected to succeed from there on.
    for (size_t n = 33; n <= file.size(); ++n) {
        SCOPED_TRACE(n);
        Section s(Bytes(file.begin(), file.begin() + n));
        ASSERT_EQ(s.openStatus, FilterStatusOk);
        EXPECT_TRUE(TagsBalanced(s.rec.lines));
        // The bitmap header must follow exactly once wherever the file is cut, inside a text chunk
        // or in the pixel data.
        EXPECT_EQ(s.rec.Matching("OutBitmapHeader").size(), 1u);
    }
}

}  // namespace
