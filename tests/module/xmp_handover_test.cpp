// The XMP packet hand-over: the packet as a byte range, the importer path over a window, and
// both through the real section start with the open-time flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// The same offset serves both kinds of test. The direct calls lay the chunk data out by hand at
// 41, and a built PNG puts the first chunk after IHDR there too, so expectations such as `kP + 22`
// hold for either.
constexpr uint32_t kP = 41;  // HostStream offset of the chunk data (the keyword)
// 17 characters and a NUL, 18 bytes in all, which is where each `kP + 18` and `size - 18` below
// comes from. The `s` suffix keeps the NUL in the string; a plain literal converted to std::string
// would stop at it.
const std::string kKeyword = "XML:com.adobe.xmp\0"s;
// The id 268435456 (0x10000000) is fixed and not drawn from `nextTagId`, which is why the tests
// can demand that the counter stays put.
const std::string kImportStart = "OutTagStart(0x80400000,268435456,null)";
const std::string kImportEnd = "OutTagEnd(0x80400000,268435456)";

// `data` at stream offset kP behind filler bytes, then `tail`. Made at full size and filled in:
// GCC 12 at -O3 misreads appending to a fresh vector as a copy out of bounds.
Bytes AtP(const Bytes& data, const Bytes& tail = {}) {
    // The filler is nonzero, so the bytes ahead of the chunk data can never pass for a string
    // terminator.
    Bytes file(kP + data.size() + tail.size(), 0xEE);
    std::copy(data.begin(), data.end(), file.begin() + kP);
    std::copy(tail.begin(), tail.end(), file.begin() + long(kP + data.size()));
    return file;
}

// "Harbour at dusk" is the text the importer test looks for in the recorded characters, so the two
// must change together.
const std::string kPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
    "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Harbour at dusk</rdf:li></rdf:Alt>"
    "</dc:title></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

std::string Range(uint32_t offset, uint32_t length) {
    return "OutEmbedRange(8," + std::to_string(offset) + "," + std::to_string(length) + ")";
}
// The complete, ordered trace of a range hand-over. The handle is printed in decimal, and the
// default is the one expected wherever a test leaves `rec->embedHandle` alone.
Lines Described(uint32_t offset, uint32_t length, uint32_t handle = 0x1234) {
    return {"OutEmbedStart()", Range(offset, length), "OutEmbedEnd()",
            "OutEmbedFinish(" + std::to_string(handle) + ",0)"};
}

// ---- Windows opened through the HostStream, logged among the output calls ----------------------

struct WindowLog {
    RecordingHost* rec = nullptr;
    HostStream* base = nullptr;
    StreamOpen realOpen = nullptr;
    // Holds an entry for each open window: LoggedOpen adds it and LoggedClose removes it, so
    // whatever remains at teardown was never closed.
    std::map<HostStream*, StreamClose> realClose;
    std::vector<WindowDescriptor> windows;
};
// The hooks are plain function pointers without a context argument, so they reach the current
// test's log through this global. The fixture sets it and clears it again.
WindowLog* gLog = nullptr;

int32_t LoggedClose(HostStream* s) {
    gLog->rec->lines.push_back("Close(window)");
    // The entry is fetched and erased before the real close runs, since the handle may not be
    // usable afterwards. A second close of the same window makes `at` throw.
    StreamClose close = gLog->realClose.at(s);
    gLog->realClose.erase(s);
    return close(s);
}

int32_t LoggedOpen(HostStream** handle, uint32_t kind, const void* descriptor, uint32_t flag) {
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(kind, StreamKindWindow);
    const auto* d = static_cast<const WindowDescriptor*>(descriptor);
    EXPECT_EQ(d->base, gLog->base);
    // Copied by value, because the caller's descriptor need not outlive the call. It is logged
    // before the real open, so a refused attempt would be counted too.
    gLog->windows.push_back(*d);
    int32_t r = gLog->realOpen(handle, kind, descriptor, flag);
    if (r == 0) {
        // Only this window's close slot is redirected, and only after a successful open; on
        // failure there is no window whose slots could be touched.
        gLog->realClose[*handle] = reinterpret_cast<StreamClose>((*handle)->slot[StreamSlotClose]);
        (*handle)->slot[StreamSlotClose] = reinterpret_cast<StreamSlot>(LoggedClose);
    }
    return r;
}

// The bytes a window with this descriptor delivers, read through a fresh platform window.
std::string WindowBytes(const WindowDescriptor& d) {
    HostStream* w = nullptr;
    // Calls the platform directly and not the base's hooked open slot, so this window is not added
    // to `log.windows`. That matters because `d` may refer to an element of that vector, which
    // growth would move.
    if (platform::OpenDerivedStream(&w, StreamKindWindow, &d, 1) != 0) return "<no window>";
    std::string out;
    char buf[512];
    for (;;) {
        uint32_t got = 0;
        int32_t r = reinterpret_cast<StreamRead>(w->slot[StreamSlotRead])(w, buf, sizeof buf, &got);
        // Bytes that arrive together with an error are kept before the loop ends. A short read
        // does not end it; only an empty one or a nonzero result does.
        out.append(buf, got);
        if (got == 0 || r != 0) break;
    }
    reinterpret_cast<StreamClose>(w->slot[StreamSlotClose])(w);
    return out;
}

// ---- Direct calls -------------------------------------------------------------------------------

class HandOverTest : public ::testing::Test {
protected:
    // Declared before `rec`, whose initialiser takes it: members are initialised in declaration
    // order.
    FilterInstance* inst = VwAllocProc();
    std::unique_ptr<RecordingHost> rec = std::make_unique<RecordingHost>(inst);
    uint8_t ioBuffer[iface::kWorkBufferBytes];
    std::unique_ptr<TestStream> stream;
    WindowLog log;

    HandOverTest() {
        rec->recordControl = false;
        inst->state.doc.ioBuffer = ioBuffer;
        inst->state.doc.ioCursor = ioBuffer;
        // An arbitrary but recognisable value; Run compares against it after each hand-over.
        inst->save.nextTagId = 503;
        log.rec = rec.get();
        gLog = &log;
    }
    ~HandOverTest() override {
        EXPECT_TRUE(log.realClose.empty()) << "a window was left open";
        gLog = nullptr;
        // These pointers lead to memory the instance does not own: the fixture's array and a test
        // stream. In tests with a local TestStream, that stream is already gone here. They are
        // cleared before the instance is freed.
        inst->state.doc.ioBuffer = nullptr;
        inst->state.doc.ioCursor = nullptr;
        inst->state.doc.hostStream = nullptr;
        VwFreeProc(inst);
    }

    // `afterKeyword`: the chunk data from the compression flag on. Calls the hand-over as section
    // start does, with dataOffset = P + 18 and dataLength = chunkLength - 18.
    Lines Run(const std::string& afterKeyword, uint32_t flags, uint32_t maxReadBytes = 0) {
        const std::string data = kKeyword + afterKeyword;
        // The trailing zeros are a trap: a search that ran past `dataLength` would find its
        // missing NUL there and turn the "no second NUL" case into a hand-over.
        Bytes file = AtP(ToBytes(data), Bytes(8, 0));  // CRC and more NULs: never read
        stream = std::make_unique<TestStream>(file);
        stream->maxReadBytes = maxReadBytes;
        // The real open is saved before the slot is overwritten. Each Run builds a new stream and
        // hooks it again, while `log.windows` keeps accumulating over all Runs of a test.
        log.realOpen = reinterpret_cast<StreamOpen>(stream->ops.slot[StreamSlotOpen]);
        stream->ops.slot[StreamSlotOpen] = reinterpret_cast<StreamSlot>(LoggedOpen);
        log.base = stream->stream();
        stream->pos = kP + 18;  // section start has read the keyword
        inst->state.doc.hostStream = stream->stream();
        // `chunkLength` counts the keyword, whereas the length passed to the hand-over does not.
        // With "\0\0\0\0<x/>!" the chunk is 27 bytes and the argument 9.
        inst->state.doc.chunkLength = int32_t(data.size());
        inst->state.doc.wantXmpA = (flags & FileInfoWantXmpRange) ? 1 : 0;
        inst->state.doc.wantXmpB = (flags & FileInfoWantXmpImport) ? 1 : 0;
        props::HandOverXmpPacket(kP + 18, uint32_t(data.size()) - 18, inst);
        EXPECT_EQ(inst->save.nextTagId, 503u) << "the hand-over takes no tag id";
        return rec->Take();
    }
};

struct RangeCase {
    const char* name;
    std::string afterKeyword;
    Lines expected;
};

// After the keyword come the flag and method bytes, two NUL-terminated strings, then the packet.
// For "en" and "abc" that is 18 + 2 + 3 + 4 = 27, so the packet starts at `kP + 27` and its 6
// bytes run to the chunk's end. If a terminator is missing, or nothing follows the second one, no
// call is expected at all.
const RangeCase kRangeCases[] = {
    {"27 data bytes, empty strings", "\0\0\0\0<x/>!"s, Described(kP + 22, 5)},
    {"23 data bytes: a packet of one byte", "\0\0\0\0X"s, Described(kP + 22, 1)},
    {"language tag 2, translated keyword 3", "\0\0en\0abc\0PACKET"s, Described(kP + 27, 6)},
    {"compression flag 1: stored bytes as they are", "\x01\0\0\0\x78\x9C\x03\0"s,
     Described(kP + 22, 4)},
    {"flag and method bytes are not examined", "\0\xFF\0\0abc"s, Described(kP + 22, 3)},
    {"NULs inside the packet", "\0\0\0\0a\0b"s, Described(kP + 22, 3)},
    {"the second NUL is the last byte", "\0\0e\0\0"s, {}},
    {"no second NUL", "\0\0en\0abcdef"s, {}},
    {"no NUL at all", "\0\0abcdefgh"s, {}},
};

TEST_F(HandOverTest, PacketAsAByteRange) {
    for (const RangeCase& c : kRangeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.afterKeyword, FileInfoWantXmpRange), c.expected);
        EXPECT_TRUE(log.windows.empty()) << "no window on this path";
        // The same search with one-byte reads: the NULs are found across blocks.
        EXPECT_EQ(Run(c.afterKeyword, FileInfoWantXmpRange, 1), c.expected);
    }
}

TEST_F(HandOverTest, StringsLongerThanTheWorkBuffer) {
    std::string language(5000, 'e');
    // The offset adds up as 18 for the keyword, 2 for flag and method, 5001 for the language tag
    // with its NUL and 3 for "tk" with its NUL. The 9 bytes left are the packet.
    EXPECT_EQ(Run("\0\0"s + language + "\0tk\0<packet/>"s, FileInfoWantXmpRange),
              Described(kP + 18 + 2 + 5001 + 3, 9));
}

// Given both fields, the hand-over itself prefers the range. BothFlagsTakeTheImporterPath expects
// the importer for the same two flags, so the two tests pin different layers and neither result
// can be inferred from the other.
TEST_F(HandOverTest, BothFlagsSetDescribesTheRange) {
    EXPECT_EQ(Run("\0\0\0\0<x/>!"s, FileInfoWantXmpRange | FileInfoWantXmpImport),
              Described(kP + 22, 5));
}

TEST_F(HandOverTest, HandleComesBackAsTheHostStoredIt) {
    rec->embedHandle = 77;
    EXPECT_EQ(Run("\0\0\0\0<x/>!"s, FileInfoWantXmpRange), Described(kP + 22, 5, 77));
}

// Starts nonzero, so a later 0 proves both that the callback ran and that it was given a zeroed
// handle.
uint32_t gHandleSeen = 1;
void EmbedStartChecksPreset(uint32_t* handle, uintptr_t, uintptr_t) {
    gHandleSeen = *handle;
    *handle = 0xABCD;
}

TEST_F(HandOverTest, HandleIsPresetToZero) {
    VwSetSoRtn(RoutineOutEmbedStart, reinterpret_cast<Routine>(EmbedStartChecksPreset), inst);
    // The replacement routine records nothing, so the trace begins at the range. 43981 is 0xABCD,
    // the handle the routine stored, passed on to the finish call.
    EXPECT_EQ(Run("\0\0\0\0<x/>!"s, FileInfoWantXmpRange),
              (Lines{Range(kP + 22, 5), "OutEmbedEnd()", "OutEmbedFinish(43981,0)"}));
    EXPECT_EQ(gHandleSeen, 0u);
}

TEST_F(HandOverTest, FailuresHandNothingOver) {
    // Any failed seek (absolute or the relative skip) or read.
    for (int failSeek : {0, 1}) {
        SCOPED_TRACE(failSeek);
        Bytes file = AtP(ToBytes(kKeyword + "\0\0\0\0<x/>!"s));
        TestStream s(file);
        s.failSeekAfter = failSeek;
        inst->state.doc.hostStream = s.stream();
        // Stays set for the rest of the test, so the later parts are also asked for a range and
        // come out empty only because of their failure or length.
        inst->state.doc.wantXmpA = 1;
        props::HandOverXmpPacket(kP + 18, 9, inst);
        EXPECT_TRUE(rec->Take().empty());
        // Holds for both values of `failSeek`, so both seeks must come before the first read.
        EXPECT_EQ(s.readCalls, 0);
    }
    // Without the read failure this would be a valid hand-over: the zeros give a flag, a method,
    // two empty strings and a packet of 5 NUL bytes.
    Bytes file(kP + 40, 0);
    TestStream s(file);
    s.failReadAfter = 0;
    inst->state.doc.hostStream = s.stream();
    props::HandOverXmpPacket(kP + 18, 9, inst);
    EXPECT_TRUE(rec->Take().empty());
    // Below 5 data bytes there is no room for a packet: nothing is read.
    TestStream t(Bytes(kP + 40, 0));
    inst->state.doc.hostStream = t.stream();
    // Flag, method and two empty strings already use up 4 bytes, leaving a packet of length 0.
    props::HandOverXmpPacket(kP + 18, 4, inst);
    EXPECT_TRUE(rec->Take().empty());
    EXPECT_EQ(t.readCalls, 0);
}

TEST_F(HandOverTest, NeitherFlagHandsNothingOver) {
    EXPECT_TRUE(Run("\0\0\0\0<x/>!"s, 0).empty());
    EXPECT_TRUE(log.windows.empty());
}

TEST_F(HandOverTest, ImporterGetsAWindowOverExactlyThePacket) {
    const std::string strings = "\0\0en\0Titel\0"s;
    Lines got = Run(strings + kPacket, FileInfoWantXmpImport);
    ASSERT_EQ(log.windows.size(), 1u);
    const WindowDescriptor& w = log.windows[0];
    // The strings take 2 + 3 + 6 = 11 bytes, so the packet starts at 41 + 18 + 11 = 70. The end
    // offset checked below is exclusive: start plus packet size, short of the zeros that Run
    // appends.
    const uint32_t start = kP + 18 + uint32_t(strings.size());
    EXPECT_EQ(w.startLow, start);
    EXPECT_EQ(w.startHigh, 0u);
    EXPECT_EQ(w.endLow, start + uint32_t(kPacket.size()));
    EXPECT_EQ(w.endHigh, 0u);
    EXPECT_EQ(WindowBytes(w), kPacket);

    // The bracket encloses everything the importer reported through our routine table (so it
    // got the table and the user words); the window is closed after the bracket.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front(), kImportStart);
    EXPECT_EQ(got[got.size() - 2], kImportEnd);
    EXPECT_EQ(got.back(), "Close(window)");
    EXPECT_GT(got.size(), 3u) << "the importer reported the packet's title";
    EXPECT_NE(rec->chars.find("Harbour at dusk"), std::string::npos);
}

TEST_F(HandOverTest, CompressedPacketReachesTheImporterAsStored) {
    Bytes z = testing_support::ZlibCompress(ToBytes(kPacket));
    std::string stored(z.begin(), z.end());
    Lines got = Run("\x01\0\0\0"s + stored, FileInfoWantXmpImport);
    ASSERT_EQ(log.windows.size(), 1u);
    // The window delivers the zlib bytes themselves, so nothing is inflated on this path. What the
    // importer makes of them is left open; only the opening tag and the final close are fixed.
    EXPECT_EQ(WindowBytes(log.windows[0]), stored);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front(), kImportStart);
    EXPECT_EQ(got.back(), "Close(window)");
}

TEST_F(HandOverTest, WindowThatCannotBeOpenedMeansNoTagAndNoImport) {
    const std::string data = kKeyword + "\0\0\0\0"s + kPacket;
    Bytes file = AtP(ToBytes(data));
    TestStream s(file);
    // An empty trace here also fixes an order: the window has to be opened before OutTagStart is
    // sent, or a refused window would leave a tag behind. The stream is set up by hand because Run
    // builds its own and could not refuse the window.
    s.refuseKind = StreamKindWindow;
    inst->state.doc.hostStream = s.stream();
    inst->state.doc.wantXmpB = 1;
    props::HandOverXmpPacket(kP + 18, uint32_t(data.size()) - 18, inst);
    EXPECT_TRUE(rec->Take().empty());
    EXPECT_TRUE(rec->chars.empty());
}

// ---- Through open and section start -----------------------------------------------------------

struct Section {
    FilterInstance* inst = VwAllocProc();
    RecordingHost rec{inst};
    std::unique_ptr<TestStream> stream;
    int16_t openStatus = -1;

    Section(const Bytes& file, uint32_t fileFlags) {
        rec.recordControl = false;
        stream = std::make_unique<TestStream>(file);
        FileInfo info{};
        info.flags = fileFlags;
        openStatus = VwStreamOpen(stream->stream(), PngFileId, 0, &info, inst);
        // The section is started only after a successful open. Tests therefore assert `openStatus`
        // first, as the trace would otherwise lack the markers that Chunks looks for.
        if (openStatus == FilterStatusOk) VwStreamSection(stream->stream(), inst);
    }
    ~Section() {
        // Runs while `stream` is still alive, since members are destroyed after the destructor's
        // body. The close is made whether or not the open succeeded.
        VwStreamClose(stream->stream(), inst);
        VwFreeProc(inst);
    }
    Lines Chunks() const {  // between OutSectionKind and OutBitmapHeader
        Lines out;
        bool in = false;
        for (const std::string& l : rec.lines) {
            // The order of the three tests leaves both markers out: the end marker breaks before
            // it is pushed, and the start marker switches `in` on only after its own turn to be
            // pushed.
            if (l.rfind("OutBitmapHeader(", 0) == 0) break;
            if (in) out.push_back(l);
            if (l == "OutSectionKind(4,0,0)") in = true;
        }
        return out;
    }
};

Bytes XmpFile(const std::string& packet) {
    PngBuilder b;
    // The text chunk behind the packet shows that the chunk scan resumes at the right place. The
    // image is one 8-bit grey pixel, so its data is a filter byte and a sample.
    b.Ihdr(1, 1, 8, 0).Itxt("XML:com.adobe.xmp", packet).Text("After", "x");
    return b.ImageData(Bytes{0, 0}).Iend().Build();
}

// The text chunk after the packet: the hand-over took no tag id.
const Lines kAfter = {"OutTagStart(0xA0010004,503,{503,0})", "OutTagStart(0x201C0000,503,{503,0})",
                      "OutChars(5,0x80101,\"After\")",       "OutTagEnd(0x201C0000,4294967295)",
                      "OutChars(1,0x80101,\"x\")",           "OutTagEnd(0xA0010004,503)"};

TEST(XmpSection, RangeFlagDescribesThePacket) {
    Section s(XmpFile(kPacket), FileInfoWantXmpRange);
    ASSERT_EQ(s.openStatus, FilterStatusOk);
    // The iTXt chunk's data starts at 8 + 25 + 8; the packet 22 bytes later.
    Lines expected = Described(kP + 22, uint32_t(kPacket.size()));
    expected.insert(expected.end(), kAfter.begin(), kAfter.end());
    EXPECT_EQ(s.Chunks(), expected);
}

TEST(XmpSection, NoFlagSkipsThePacketAltogether) {
    Section s(XmpFile(kPacket), 0);
    ASSERT_EQ(s.openStatus, FilterStatusOk);
    EXPECT_EQ(s.Chunks(), kAfter);
}

TEST(XmpSection, BothFlagsTakeTheImporterPath) {
    Section s(XmpFile(kPacket), FileInfoWantXmpRange | FileInfoWantXmpImport);
    ASSERT_EQ(s.openStatus, FilterStatusOk);
    Lines got = s.Chunks();
    ASSERT_GT(got.size(), kAfter.size() + 2);
    EXPECT_EQ(got.front(), kImportStart);
    // The importer's closing tag sits directly before the text chunk's lines. No "Close(window)"
    // appears between them, because the logging hooks are installed only by HandOverTest::Run.
    EXPECT_EQ(got[got.size() - kAfter.size() - 1], kImportEnd);
    EXPECT_EQ(Lines(got.end() - kAfter.size(), got.end()), kAfter);
    EXPECT_TRUE(s.rec.Matching("OutEmbed").empty());
    // The text chunk was given 503, as `kAfter` shows, which leaves 504 as the next one.
    EXPECT_EQ(s.inst->save.nextTagId, 504u) << "only the text chunk took an id";
}

TEST(XmpSection, MalformedPacketsEndCleanly) {
    // Not XML, cut short, an unterminated string: the bracket is still closed, the scan goes on.
    for (const std::string& packet :
         {"<x:xmpmeta"s, "\xFF\xFE\0garbage"s, kPacket.substr(0, kPacket.size() / 2)}) {
        for (uint32_t flags : {FileInfoWantXmpRange, FileInfoWantXmpImport}) {
            Section s(XmpFile(packet), flags);
            ASSERT_EQ(s.openStatus, FilterStatusOk);
            Lines got = s.Chunks();
            ASSERT_GE(got.size(), kAfter.size());
            // Only the tail is compared, since the lines ahead of it depend on the flag and on how
            // much the importer reports from broken input.
            EXPECT_EQ(Lines(got.end() - kAfter.size(), got.end()), kAfter);
            // Compares counts and not a fixed number, so the check also fits the range flag, where
            // no import bracket is expected and both sides are 0.
            EXPECT_EQ(s.rec.Matching("OutTagStart(0x80400000").size(),
                      s.rec.Matching("OutTagEnd(0x80400000").size());
        }
    }
}

}  // namespace
