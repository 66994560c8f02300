// Hostile input from end to end: every truncation and bit flip of small files, extreme chunk
// lengths and image sizes, decompression and entity bombs, failing streams, saved fuzz inputs.
// Each must end with a status, OutError(9) or BreakEnd, with no crash, leak or hang.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_drivers.h"
// The module's heap, replaced for this binary by one that can refuse allocations on purpose.
#include "../../fuzz/failing_heap.cpp"  // NOLINT(bugprone-suspicious-include)
#include "streams/streams.h"
#include "support/png_builder.h"
#include "support/recording_host.h"
#include "support/test_stream.h"

namespace {

using fuzzing::Control;
using fuzzing::HostPlan;
using fuzzing::Outcome;
using testing_support::Bytes;
using testing_support::FilterRows;
using testing_support::PngBuilder;
using testing_support::RecordingHost;
using testing_support::TestStream;
using testing_support::ToBytes;
using testing_support::ZlibCompress;

constexpr uint8_t kGrey = 0, kRgb = 2, kPalette = 3, kRgbAlpha = 6;

Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Deterministic filler bytes.
Bytes Pseudo(size_t n, uint32_t seed) {
    Bytes out(n);
    for (uint8_t& b : out) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    return out;
}

uint32_t RowBytes(uint32_t widthPx, uint32_t pixelBits) {
    return uint32_t((uint64_t(widthPx) * pixelBits + 7) / 8);
}

// Image data of a non-interlaced image whose filter-type bytes run through 0 to 4 (each row
// filtered as if it came first; unfiltering still gives some image, all these tests need).
Bytes PlainData(uint32_t w, uint32_t h, uint32_t pixelBits, uint32_t seed) {
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < h; ++y) rows.push_back(Pseudo(RowBytes(w, pixelBits), seed + y));
    Bytes out;
    for (uint32_t y = 0; y < h; ++y) {
        Bytes one = FilterRows({rows[y]}, uint8_t(y % 5), std::max(1u, pixelBits / 8));
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// Image data of an Adam7 image: each pass's rows with arbitrary filter bytes 0..4 (every value
// unfilters to something, which is all these tests need).
Bytes Adam7Data(uint32_t w, uint32_t h, uint32_t pixelBits, uint32_t seed) {
    static constexpr uint32_t kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    Bytes out;
    for (const auto& p : kPass) {
        uint32_t pw = w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0;
        uint32_t ph = h > p[1] ? (h - p[1] + p[3] - 1) / p[3] : 0;
        if (pw == 0) continue;
        for (uint32_t y = 0; y < ph; ++y) {
            out.push_back(uint8_t((seed + y) % 5));
            Bytes row = Pseudo(RowBytes(pw, pixelBits), seed++);
            out.insert(out.end(), row.begin(), row.end());
        }
    }
    return out;
}

const std::string kXmpPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt><rdf:li "
    "xml:lang=\"x-default\">Hostile</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
    "</x:xmpmeta><?xpacket end=\"w\"?>";

struct Sample {
    const char* name;
    Bytes file;
    uint32_t flags;
    uint32_t height;
};

// A few files that between them reach every chunk handler, both row layouts, multi-chunk image
// data, compressed text and both XMP hand-overs.
std::vector<Sample> RepresentativeFiles() {
    std::vector<Sample> out;
    out.push_back({"grey8 with text and gamma",
                   PngBuilder()
                       .Ihdr(5, 4, 8, kGrey)
                       .Chunk("gAMA", Be32(45455))
                       .Chunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1})
                       .Text("Title", "Hostile")
                       .Ztxt("Comment", "a compressed comment")
                       .Itxt("Author", "\xC3\x9Cn\xC3\xAF", true, "en", "Autor")
                       .ImageData(PlainData(5, 4, 8, 1), 3)
                       .Iend()
                       .Build(),
                   0, 4});
    out.push_back({"palette 2-bit Adam7 with a short palette",
                   PngBuilder()
                       .Ihdr(9, 7, 2, kPalette, 1)
                       .Chunk("PLTE", {255, 0, 0, 0, 255, 0, 0, 0, 255})
                       .Chunk("tRNS", {0, 128})
                       .ImageData(Adam7Data(9, 7, 2, 2), 2)
                       .Iend()
                       .Build(),
                   0, 7});
    out.push_back(
        {"rgba16 over four IDAT chunks",
         PngBuilder().Ihdr(3, 3, 16, kRgbAlpha).ImageData(PlainData(3, 3, 64, 3), 4).Iend().Build(),
         0, 3});
    Bytes xmp = PngBuilder()
                    .Ihdr(8, 2, 1, kGrey)
                    .Itxt("XML:com.adobe.xmp", kXmpPacket)
                    .Text("After", "the packet")
                    .ImageData(PlainData(8, 2, 1, 4))
                    .Iend()
                    .Build();
    out.push_back({"XMP packet as a byte range", xmp, FileInfoWantXmpRange, 2});
    out.push_back({"XMP packet to the importer", xmp, FileInfoWantXmpImport, 2});
    return out;
}

Outcome RunFile(const Bytes& file, const HostPlan& plan) {
    Control control(file.data(), file.size());
    return fuzzing::RunDocument(file.data(), file.size(), control, plan);
}

// A clear end: a refusing status, an OutError(9), or BreakEnd answered by the host.
bool EndedClearly(const Outcome& o) {
    return o.openStatus != FilterStatusOk || o.sectionStatus != FilterStatusOk || o.ended ||
           o.errors > 0;
}

HostPlan AllRowsInOneRead(uint32_t flags) {
    HostPlan plan;
    plan.flags = flags;
    return plan;
}

// One row per read, a position saved after read 1 and restored before read 3, and a second
// section start and a second close at the end.
HostPlan RowByRowWithRestore(uint32_t flags) {
    HostPlan plan;
    plan.flags = flags;
    plan.breakMode = 1;
    plan.saveAt = 1;
    plan.restoreAt = 3;
    plan.secondSection = true;
    plan.closeTwice = true;
    return plan;
}

TEST(HostileInput, RepresentativeFilesDecodeWhole) {
    for (const Sample& s : RepresentativeFiles()) {
        Outcome o = RunFile(s.file, AllRowsInOneRead(s.flags));
        EXPECT_EQ(o.fault, "") << s.name;
        EXPECT_EQ(o.rows, s.height) << s.name;
        EXPECT_EQ(o.errors, 0u) << s.name;
        EXPECT_TRUE(o.ended) << s.name;
    }
}

// Bounds: files of a few hundred bytes, two plans per prefix; each run allocates the instance
// and at most a few row buffers of tens of bytes.
TEST(HostileInput, EveryTruncationEndsClearly) {
    for (const Sample& s : RepresentativeFiles()) {
        for (size_t n = 0; n <= s.file.size(); ++n) {
            Bytes prefix(s.file.begin(), s.file.begin() + long(n));
            Outcome whole = RunFile(prefix, AllRowsInOneRead(s.flags));
            ASSERT_EQ(whole.fault, "") << s.name << ", first " << n << " bytes";
            EXPECT_TRUE(EndedClearly(whole)) << s.name << ", first " << n << " bytes";
            EXPECT_LE(whole.rows, s.height) << s.name << ", first " << n << " bytes";
            Outcome stepped = RunFile(prefix, RowByRowWithRestore(s.flags));
            ASSERT_EQ(stepped.fault, "") << s.name << ", first " << n << " bytes, row by row";
            EXPECT_TRUE(EndedClearly(stepped)) << s.name << ", first " << n << " bytes";
        }
    }
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(HostileInput, EveryTruncationOfPngSuiteFilesEndsClearly) {
    const std::filesystem::path dir = PNGSUITE_DIR;
    // An Adam7 palette file, a 16-bit grey file with odd chunk order, a gamma'd 2-bit file.
    for (const char* name : {"basi3p02.png", "oi9n0g16.png", "g03n0g16.png"}) {
        Bytes file = ReadFile(dir / name);
        ASSERT_FALSE(file.empty()) << name;
        for (size_t n = 0; n <= file.size(); ++n) {
            Bytes prefix(file.begin(), file.begin() + long(n));
            Outcome o = RunFile(prefix, AllRowsInOneRead(0));
            ASSERT_EQ(o.fault, "") << name << ", first " << n << " bytes";
            EXPECT_TRUE(EndedClearly(o)) << name << ", first " << n << " bytes";
            EXPECT_LE(o.rows, 32u) << name;
        }
    }
}

// Bounds: 8 runs per byte of files of a few hundred bytes; the plan of each run comes from the
// flipped file itself, so reads, saves and restores vary with the flip.
TEST(HostileInput, EverySingleBitFlipEndsClearly) {
    for (const Sample& s : RepresentativeFiles()) {
        if (s.flags == FileInfoWantXmpRange) continue;  // same bytes as the importer case
        for (size_t bit = 0; bit < s.file.size() * 8; ++bit) {
            Bytes flipped = s.file;
            flipped[bit / 8] ^= uint8_t(1u << (bit % 8));
            Control control(flipped.data(), flipped.size());
            HostPlan plan = HostPlan::From(control, s.flags);
            // A flip in IHDR can ask for gigapixels; a host refuses those before the module
            // sees them (ExtremeImageSizesWithTinyData covers the module without that cap).
            if (fuzzing::TooBig(flipped.data(), flipped.size())) continue;
            Outcome o = fuzzing::RunDocument(flipped.data(), flipped.size(), control, plan);
            ASSERT_EQ(o.fault, "") << s.name << ", bit " << bit;
            EXPECT_TRUE(EndedClearly(o)) << s.name << ", bit " << bit;
        }
    }
}

// Every module allocation refused in turn, from the instance itself to the last row buffer,
// snapshot and alpha plane: each run ends clearly, and a refusal never passes for success.
// A refusal may go unreported only when it cost nothing: every row still arrived, unchanged
// (the fresh row buffer obtained after the last row is such a case).
TEST(HostileInput, EveryAllocationFailureEndsClearly) {
    for (const Sample& s : RepresentativeFiles()) {
        for (HostPlan plan : {AllRowsInOneRead(s.flags), RowByRowWithRestore(s.flags)}) {
            const Outcome whole = RunFile(s.file, plan);
            const uint64_t asked = fuzzing::AllocationsAsked();
            ASSERT_GT(asked, 2u) << s.name;
            for (uint64_t n = 0; n < asked; ++n) {
                plan.failAllocationsAfter = int64_t(n);
                Outcome o = RunFile(s.file, plan);
                const std::string what = std::string(s.name) + ", allocation " + std::to_string(n) +
                                         " of " + std::to_string(asked);
                ASSERT_EQ(o.fault, "") << what;
                const bool reported =
                    o.openStatus != FilterStatusOk || o.sectionStatus != FilterStatusOk ||
                    (plan.secondSection && o.secondSectionStatus != 0) || o.errors > 0;
                const bool harmless = o.rows == whole.rows && o.rowDigest == whole.rowDigest;
                EXPECT_TRUE(reported || harmless) << what << " refused, yet no status or error";
            }
        }
    }
}

// One document through a RecordingHost (rows not recorded), all rows in one read.
struct Recorded {
    int16_t open = -1;
    int32_t section = -1;
    std::vector<std::string> sectionLines;
    std::vector<std::string> readLines;
    size_t rows = 0;
    int Count(const std::vector<std::string>& lines, const std::string& line) const {
        return int(std::count(lines.begin(), lines.end(), line));
    }
};

// rowsPerRead: 0, every read goes on to the end; else each read ends after that many rows.
Recorded Drive(HostStream* stream, uint32_t flags = 0, int maxReads = 8, uint32_t rowsPerRead = 0) {
    Recorded r;
    FilterInstance* inst = VwAllocProc();
    {
        RecordingHost host(inst);
        host.recordRows = false;
        host.recordControl = false;
        host.rowBytesToKeep = 1;  // rows may be huge; one byte each is enough to count them
        uint32_t inRead = 0;
        if (rowsPerRead != 0)
            host.breakAnswer = [&inRead, rowsPerRead](uint32_t type) -> uint32_t {
                if (type == BreakEnd) return 1;
                return ++inRead % rowsPerRead == 0 ? 1 : 0;
            };
        FileInfo info{};
        info.flags = flags;
        r.open = VwStreamOpen(stream, uint16_t(PngFileId), 0, &info, inst);
        if (r.open == FilterStatusOk) {
            r.section = VwStreamSection(stream, inst);
            r.sectionLines = host.Take();
            for (int i = 0; i < maxReads; ++i) {
                VwStreamRead(stream, inst);
                std::vector<std::string> lines = host.Take();
                r.readLines.insert(r.readLines.end(), lines.begin(), lines.end());
                if (std::count(lines.begin(), lines.end(), "OutBreak(2)") > 0) break;
            }
        }
        r.rows = host.rows.size();
        VwStreamClose(stream, inst);
    }
    VwFreeProc(inst);
    return r;
}

Recorded Drive(const Bytes& file, uint32_t flags = 0, int maxReads = 8, uint32_t rowsPerRead = 0) {
    HostStream* stream = platform::OpenMemoryStream(file.data(), file.size());
    Recorded r = Drive(stream, flags, maxReads, rowsPerRead);
    platform::CloseStream(stream);
    return r;
}

// A chunk whose length field lies, before a valid 2 x 2 image. The lying chunk carries 20 data
// bytes (none for length 0), so a length of 2^31 - 1 swallows the rest of the file.
TEST(HostileInput, ChunkLengthsZeroAndTwoToTheThirtyFirst) {
    struct Case {
        const char* type;
        uint8_t colorType;
    };
    const Case cases[] = {{"PLTE", kPalette}, {"tRNS", kPalette}, {"tRNS", kRgb},  {"tRNS", kGrey},
                          {"gAMA", kGrey},    {"pHYs", kGrey},    {"tEXt", kGrey}, {"zTXt", kGrey},
                          {"iTXt", kGrey},    {"bKGD", kRgb},     {"abCD", kGrey}, {"IDAT", kGrey},
                          {"IEND", kGrey}};
    for (const Case& c : cases) {
        for (uint32_t length : {0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
            const uint32_t pixelBits = c.colorType == kRgb ? 24 : 8;
            PngBuilder b;
            b.Ihdr(2, 2, 8, c.colorType);
            if (c.colorType == kPalette && std::string(c.type) != "PLTE")
                b.Chunk("PLTE", {1, 2, 3, 4, 5, 6});
            b.ChunkWithLength(
                c.type, length,
                length == 0 ? Bytes() : ToBytes(std::string("k\0abcdefghijklmnopqr", 20)));
            Bytes file = b.ImageData(PlainData(2, 2, pixelBits, 5)).Iend().Build();
            const std::string what = std::string(c.type) + " of length " + std::to_string(length);

            Recorded r = Drive(file);
            ASSERT_EQ(r.open, FilterStatusOk) << what;
            EXPECT_EQ(r.section, FilterStatusOk) << what;
            const int scanErrors = r.Count(r.sectionLines, "OutError(9)");
            if (length >= 0x80000000u) {
                // The scan ends at the header: one error, no image data, an end at once.
                EXPECT_EQ(scanErrors, 1) << what;
                EXPECT_EQ(r.rows, 0u) << what;
                EXPECT_EQ(r.readLines, std::vector<std::string>{"OutBreak(2)"}) << what;
            } else if (length == 0) {
                EXPECT_EQ(scanErrors, 0) << what;
                EXPECT_EQ(r.rows, std::string(c.type) == "IEND" ? 0u : 2u) << what;
                EXPECT_EQ(r.Count(r.readLines, "OutError(9)"), 0) << what;
                EXPECT_EQ(r.Count(r.readLines, "OutBreak(2)"), 1) << what;
            } else {
                // 2^31 - 1: the chunk runs past the end of the file; whatever the module makes
                // of that, it ends clearly and reports no more than the file holds.
                EXPECT_LE(scanErrors, 2) << what;
                EXPECT_LE(r.rows, 2u) << what;
                EXPECT_TRUE(r.Count(r.readLines, "OutBreak(2)") == 1 ||
                            r.Count(r.readLines, "OutError(9)") > 0)
                    << what;
                Outcome o = RunFile(file, AllRowsInOneRead(0));
                EXPECT_EQ(o.fault, "") << what;
                EXPECT_LE(o.charUnits, file.size()) << what;
                EXPECT_EQ(RunFile(file, RowByRowWithRestore(0)).fault, "") << what;
            }
        }
    }
}

// Bounds: a 1.2 MB file; 100,000 header reads and skips, 50,000 text properties of 2 units.
TEST(HostileInput, HundredThousandTinyChunksBeforeImageData) {
    PngBuilder b;
    b.Ihdr(4, 4, 8, kGrey);
    for (int i = 0; i < 100000; ++i) {
        if (i % 2 == 0)
            b.Chunk("tiNy", {});
        else
            b.Chunk("tEXt", {'k', 0, 'v'});
    }
    Bytes file = b.ImageData(PlainData(4, 4, 8, 6)).Iend().Build();
    Outcome o = RunFile(file, AllRowsInOneRead(0));
    EXPECT_EQ(o.fault, "");
    EXPECT_EQ(o.charUnits, 100000u);  // "k" and "v" of each of the 50,000 tEXt chunks
    EXPECT_EQ(o.rows, 4u);
    EXPECT_EQ(o.errors, 0u);
    EXPECT_TRUE(o.ended);
}

// Widths and heights at the edges with a few bytes of image data. Bounds: a refused geometry
// allocates nothing; the largest accepted row here, 1-bit grey at width 2^31 - 1, is 2^28 bytes,
// held by rowBuffer, prevRow and one snapshot (768 MiB of address space, mostly untouched).
TEST(HostileInput, ExtremeImageSizesWithTinyData) {
    struct Case {
        uint32_t width, height;
        uint8_t depth, colorType, interlace;
        int32_t section;
    };
    const Case cases[] = {
        {0x7FFFFFFF, 1, 8, kGrey, 0, FilterStatusBadFile},  // 2^34 bits per row
        {0x7FFFFFFF, 1, 16, kRgbAlpha, 0, FilterStatusBadFile},
        {0x7FFFFFFF, 1, 4, kPalette, 0, FilterStatusBadFile},
        {0x7FFFFFFF, 0x7FFFFFFF, 8, kGrey, 1, FilterStatusBadFile},
        {0x7FFFFFFF, 0x7FFFFFFF, 1, kGrey, 1, FilterStatusBadFile},  // pass starts past 2^32
        {0x80000000, 1, 1, kGrey, 0, FilterStatusBadFile},           // negative width
        {0xFFFFFFFF, 0xFFFFFFFF, 8, kRgb, 0, FilterStatusBadFile},
        {0x7FFFFFFF, 1, 1, kGrey, 0, FilterStatusOk},  // 2^28-byte rows
        {1, 0x7FFFFFFF, 8, kGrey, 0, FilterStatusOk},
        // Adam7: pass 6 starts at 2^31, read through the 64-bit seek. A pass row that the data
        // does not reach comes as zeros (as in any interlaced image cut short), so this image
        // goes on for all its rows: read one row a read (InterlacedRowsPastTheData below).
        {1, 0xFFFFFFFF, 16, kRgbAlpha, 0, FilterStatusOk},
        {3, 0xFFFFFFFF, 16, kRgbAlpha, 1, FilterStatusBadFile},  // pass 7 starts past 2^32
    };
    for (const Case& c : cases) {
        // Two rows' worth of a one-pixel-wide image: far less than any of these needs.
        Bytes file = PngBuilder()
                         .Ihdr(c.width, c.height, c.depth, c.colorType, c.interlace)
                         .Idat(ZlibCompress({0, 7, 0, 7}))
                         .Iend()
                         .Build();
        const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) +
                                 ", depth " + std::to_string(c.depth) + ", colour type " +
                                 std::to_string(c.colorType) + ", interlace " +
                                 std::to_string(c.interlace);
        Recorded r = Drive(file, 0, 3);
        ASSERT_EQ(r.open, FilterStatusOk) << what;
        EXPECT_EQ(r.section, c.section) << what;
        EXPECT_LE(r.rows, 2u) << what;
        if (c.section != FilterStatusOk) {
            EXPECT_EQ(r.readLines, std::vector<std::string>{"OutBreak(2)"}) << what;
        } else {
            // Rows that cannot be fetched give one OutError(9) per read; the end, one BreakEnd.
            EXPECT_TRUE(r.Count(r.readLines, "OutBreak(2)") == 1 ||
                        r.Count(r.readLines, "OutError(9)") == int(r.readLines.size()))
                << what;
        }
    }
}

// An interlaced image of 2^31 - 1 one-pixel rows with two rows' worth of data: row 0 from
// pass 0, then the pass rows the data does not reach (pass 6 at 2^31, through the 64-bit
// seek; pass 4 at 2^30) come as zeros, one row a read, with no error.
TEST(HostileInput, InterlacedRowsPastTheData) {
    Bytes file = PngBuilder()
                     .Ihdr(1, 0x7FFFFFFF, 8, kGrey, 1)
                     .Idat(ZlibCompress({0, 7, 0, 7}))
                     .Iend()
                     .Build();
    Recorded r = Drive(file, 0, 3, 1);
    ASSERT_EQ(r.open, FilterStatusOk);
    EXPECT_EQ(r.section, FilterStatusOk);
    EXPECT_EQ(r.rows, 3u);
    EXPECT_EQ(r.Count(r.readLines, "OutBreak(2)"), 0) << "the image has not ended";
    EXPECT_EQ(r.Count(r.readLines, "OutError(9)"), 0);
}

// Image data that inflates to 1000 times what the image needs. Bounds: the InflateStream is
// read only as far as the rows reach (64 rows of 65 bytes); the 4 MB tail is never inflated.
TEST(HostileInput, ImageDataInflatingToAThousandTimesTheImage) {
    for (uint8_t interlace : {0, 1}) {
        Bytes raw(size_t(64) * 65 * 1000, 0);
        Bytes file = PngBuilder()
                         .Ihdr(64, 64, 8, kGrey, interlace)
                         .Idat(ZlibCompress(raw, 9))
                         .Iend()
                         .Build();
        Outcome whole = RunFile(file, AllRowsInOneRead(0));
        EXPECT_EQ(whole.fault, "") << "interlace " << int(interlace);
        EXPECT_EQ(whole.rows, 64u) << "interlace " << int(interlace);
        EXPECT_EQ(whole.errors, 0u) << "interlace " << int(interlace);
        EXPECT_TRUE(whole.ended) << "interlace " << int(interlace);
        Outcome stepped = RunFile(file, RowByRowWithRestore(0));
        EXPECT_EQ(stepped.fault, "") << "interlace " << int(interlace);
        EXPECT_GE(stepped.rows, 64u) << "interlace " << int(interlace);
        EXPECT_TRUE(stepped.ended) << "interlace " << int(interlace);
    }
}

// A zlib stream of `bytes` zero-ish bytes that never finishes (no final block), compressed as
// it is generated, so no buffer of that size exists.
Bytes EndlessDeflate(uint64_t bytes) {
    z_stream zs{};
    deflateInit(&zs, 9);
    Bytes block(1 << 20, 'a');
    Bytes out;
    uint8_t buf[1 << 16];
    for (uint64_t done = 0; done < bytes; done += block.size()) {
        zs.next_in = block.data();
        zs.avail_in = uInt(block.size());
        const int flush = done + block.size() >= bytes ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        do {
            zs.next_out = buf;
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
}

// Bounds: the platform's text cap (maxTextBytes, 4 MiB by default) limits what one chunk can
// bring; the module streams it through a 256-byte buffer, so memory stays flat.
TEST(HostileInput, EndlessZtxtIsCappedByThePlatform) {
    const uint64_t cap = platform::GetStreamConfig().limits.maxTextBytes;
    ASSERT_GT(cap, 0u) << "the platform sets no text cap";
    Bytes chunk = ToBytes(std::string("Bomb\0\0", 6));
    Bytes z = EndlessDeflate(cap + (uint64_t(16) << 20));
    chunk.insert(chunk.end(), z.begin(), z.end());
    Bytes file = PngBuilder()
                     .Ihdr(4, 4, 8, kGrey)
                     .Chunk("zTXt", chunk)
                     .ImageData(PlainData(4, 4, 8, 7))
                     .Iend()
                     .Build();
    Outcome o = RunFile(file, AllRowsInOneRead(0));
    EXPECT_EQ(o.fault, "");
    EXPECT_GT(o.charUnits, 4u);        // the keyword and some text
    EXPECT_LE(o.charUnits, cap + 4u);  // never more text than the cap
    EXPECT_EQ(o.rows, 4u);             // and the scan carries on past the chunk
}

// A HostStream over prefix + `fillerBytes` generated bytes + suffix: a file of any size
// without the memory.
struct GeneratedStream {
    HostStream ops;
    Bytes prefix, suffix;
    uint64_t fillerBytes = 0;
    uint8_t filler = 'x';
    int64_t pos = 0;

    uint64_t Size() const { return prefix.size() + fillerBytes + suffix.size(); }
    uint8_t At(uint64_t i) const {
        if (i < prefix.size()) return prefix[i];
        if (i < prefix.size() + fillerBytes) return filler;
        return suffix[i - prefix.size() - fillerBytes];
    }
    static GeneratedStream* Self(HostStream* s) { return reinterpret_cast<GeneratedStream*>(s); }
    static int32_t Close(HostStream*) { return 0; }
    static int32_t Read(HostStream* s, void* buf, int32_t count, uint32_t* got) {
        GeneratedStream* g = Self(s);
        *got = 0;
        if (count <= 0) return 0;
        uint64_t size = g->Size();
        uint64_t n = g->pos < int64_t(size) ? std::min<uint64_t>(count, size - g->pos) : 0;
        uint8_t* out = static_cast<uint8_t*>(buf);
        uint64_t i = 0;
        // The run of filler bytes is copied with memset, the rest byte by byte.
        while (i < n) {
            uint64_t at = uint64_t(g->pos) + i;
            if (at >= g->prefix.size() && at < g->prefix.size() + g->fillerBytes) {
                uint64_t run = std::min(n - i, g->prefix.size() + g->fillerBytes - at);
                std::memset(out + i, g->filler, size_t(run));
                i += run;
            } else {
                out[i++] = g->At(at);
            }
        }
        g->pos += int64_t(n);
        *got = uint32_t(n);
        return 0;
    }
    static int32_t Seek(HostStream* s, uint32_t mode, int32_t offset) {
        GeneratedStream* g = Self(s);
        int64_t to = mode == StreamSeekSet ? offset : mode == StreamSeekCur ? g->pos + offset : -1;
        if (to < 0) return -4;
        g->pos = to;
        return 0;
    }
    static int32_t Tell(HostStream* s, uint32_t* pos) {
        *pos = uint32_t(Self(s)->pos);
        return 0;
    }
    static int32_t Control(HostStream*, uintptr_t, uintptr_t, uintptr_t) { return 0; }
    static int32_t Seek64(HostStream* s, uint32_t mode, int32_t low, int32_t) {
        return Seek(s, mode, low);
    }
    static int32_t Tell64(HostStream* s, uint64_t* pos) {
        *pos = uint64_t(Self(s)->pos);
        return 0;
    }

    GeneratedStream() {
        for (StreamSlot& slot : ops.slot) slot = nullptr;
        ops.slot[StreamSlotClose] = reinterpret_cast<StreamSlot>(&Close);
        ops.slot[StreamSlotRead] = reinterpret_cast<StreamSlot>(&Read);
        ops.slot[StreamSlotSeek] = reinterpret_cast<StreamSlot>(&Seek);
        ops.slot[StreamSlotTell] = reinterpret_cast<StreamSlot>(&Tell);
        ops.slot[StreamSlotControl] = reinterpret_cast<StreamSlot>(&Control);
        ops.slot[StreamSlotOpen] = reinterpret_cast<StreamSlot>(&platform::OpenDerivedStream);
        ops.slot[StreamSlotSeek64] = reinterpret_cast<StreamSlot>(&Seek64);
        ops.slot[StreamSlotTell64] = reinterpret_cast<StreamSlot>(&Tell64);
    }
};

// Bounds: 100 MB pass through the 4096-byte work buffer in 24,415 reads and reach the host as
// 390,625 calls of 256 units; nothing holds the text whole.
TEST(HostileInput, HundredMegabyteText) {
    constexpr uint32_t kTextBytes = 100000000;
    const std::string keyword = "Comment";
    GeneratedStream g;
    g.prefix = PngBuilder().Ihdr(4, 4, 8, kGrey).Build();
    Bytes header = Be32(uint32_t(keyword.size() + 1 + kTextBytes));
    header.insert(header.end(), {'t', 'E', 'X', 't'});
    header.insert(header.end(), keyword.begin(), keyword.end());
    header.push_back(0);
    g.prefix.insert(g.prefix.end(), header.begin(), header.end());
    g.fillerBytes = kTextBytes;
    g.suffix = {0, 0, 0, 0};  // the CRC, never checked
    Bytes tail = PngBuilder().NoSignature().ImageData(PlainData(4, 4, 8, 8)).Iend().Build();
    g.suffix.insert(g.suffix.end(), tail.begin(), tail.end());

    Control control(g.prefix.data(), g.prefix.size());
    Outcome o = fuzzing::RunOnStream(&g.ops, g.prefix.data(), g.prefix.size(), size_t(g.Size()),
                                     control, AllRowsInOneRead(0));
    EXPECT_EQ(o.fault, "");
    EXPECT_EQ(o.charUnits, keyword.size() + kTextBytes);
    EXPECT_EQ(o.rows, 4u);
    EXPECT_EQ(o.errors, 0u);
}

// XMP packets whose DTD would expand to a gigabyte (nested entities) or to 100 MB (one large
// entity used many times). Bounds: the importer refuses a DTD, so what reaches the host stays
// within the packet's own size; the byte-range hand-over never parses the packet.
TEST(HostileInput, XmpEntityExpansionStaysBounded) {
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY l0 \"lollollollol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    std::string quadratic =
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY q \"" + std::string(10000, 'q') + "\">";
    const std::string body =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>";
    laughs += "]>" + body + "&l9;</dc:title></rdf:Description></rdf:RDF></x:xmpmeta>";
    std::string refs;
    for (int i = 0; i < 10000; ++i) refs += "&q;";
    quadratic += "]>" + body + refs + "</dc:title></rdf:Description></rdf:RDF></x:xmpmeta>";

    for (const std::string* packet : {&laughs, &quadratic}) {
        Bytes file = PngBuilder()
                         .Ihdr(2, 2, 8, kGrey)
                         .Itxt("XML:com.adobe.xmp", *packet)
                         .ImageData(PlainData(2, 2, 8, 9))
                         .Iend()
                         .Build();
        for (uint32_t flags : {0u, FileInfoWantXmpRange, FileInfoWantXmpImport}) {
            const std::string what = std::string(packet == &laughs ? "nested" : "quadratic") +
                                     " entities, flags " + std::to_string(flags);
            Outcome o = RunFile(file, AllRowsInOneRead(flags));
            EXPECT_EQ(o.fault, "") << what;
            EXPECT_LE(o.charUnits, packet->size()) << what;
            EXPECT_EQ(o.rows, 2u) << what;
            EXPECT_EQ(o.embedRanges.size(), flags == FileInfoWantXmpRange ? 1u : 0u) << what;
        }
    }
}

// A HostStream that fails its Nth read or seek, for every N up to the calls a whole decode
// makes, and one whose reads bring at most a few bytes at a time.
TEST(HostileInput, FailingStreamAtEveryCall) {
    const Sample s = RepresentativeFiles()[0];
    TestStream probe(s.file);
    ASSERT_EQ(Drive(probe.stream()).rows, s.height);
    const int reads = probe.readCalls, seeks = probe.seekCalls;
    ASSERT_GT(reads, 0);
    for (int n = 0; n <= reads + seeks; ++n) {
        TestStream t(s.file);
        (n <= reads ? t.failReadAfter : t.failSeekAfter) = n <= reads ? n : n - reads - 1;
        Control control(s.file.data(), s.file.size());
        Outcome o = fuzzing::RunOnStream(t.stream(), s.file.data(), s.file.size(), s.file.size(),
                                         control, RowByRowWithRestore(0));
        ASSERT_EQ(o.fault, "") << (n <= reads ? "read " : "seek ") << n;
        EXPECT_TRUE(EndedClearly(o)) << (n <= reads ? "read " : "seek ") << n;
    }
    for (uint32_t most : {1u, 3u, 7u, 8u, 13u}) {
        TestStream t(s.file);
        t.maxReadBytes = most;
        Control control(s.file.data(), s.file.size());
        Outcome o = fuzzing::RunOnStream(t.stream(), s.file.data(), s.file.size(), s.file.size(),
                                         control, AllRowsInOneRead(0));
        EXPECT_EQ(o.fault, "") << "reads of at most " << most;
        EXPECT_TRUE(EndedClearly(o)) << "reads of at most " << most;
    }
}

TEST(HostileInput, RefusedInflateStreamIsOneErrorAndNoRows) {
    const Sample s = RepresentativeFiles()[0];
    TestStream t(s.file);
    t.refuseKind = StreamKindInflate;
    Recorded r = Drive(t.stream());
    EXPECT_EQ(r.section, FilterStatusOk);
    EXPECT_EQ(r.Count(r.sectionLines, "OutError(9)"), 1);
    EXPECT_EQ(r.rows, 0u);
    EXPECT_EQ(r.readLines, std::vector<std::string>{"OutBreak(2)"});
}

// Width 2^31 or more with image data present: section start refuses, and reads must not touch
// the buffers it never made.
TEST(HostileInput, RefusedSectionWithImageDataOnlyEnds) {
    Bytes file = PngBuilder()
                     .Ihdr(0x80000001u, 2, 8, kGrey)
                     .ImageData(PlainData(2, 2, 8, 10))
                     .Iend()
                     .Build();
    Outcome o = RunFile(file, RowByRowWithRestore(0));
    EXPECT_EQ(o.fault, "");
    EXPECT_EQ(o.sectionStatus, FilterStatusBadFile);
    EXPECT_EQ(o.rows, 0u);
}

// Inputs the fuzzers found (fuzz/regressions/<target>/) and their seed corpora
// (fuzz/corpus/<target>/), each replayed once through its driver under the fuzzing limits.
TEST(HostileInput, SavedFuzzInputsReplayCleanly) {
    const std::filesystem::path fuzzDir = std::filesystem::path(SAMPLES_DIR) / ".." / "fuzz";
    ASSERT_TRUE(std::filesystem::is_directory(fuzzDir)) << fuzzDir;
    const platform::StreamConfig saved = platform::GetStreamConfig();
    fuzzing::ConfigureForFuzzing();
    struct Target {
        const char* name;
        std::string (*run)(const uint8_t*, size_t);
    };
    const Target targets[] = {
        {"pipeline", fuzzing::RunPipeline}, {"text", fuzzing::RunText}, {"idat", fuzzing::RunIdat}};
    int replayed = 0;
    for (const Target& t : targets) {
        for (const char* kind : {"regressions", "corpus"}) {
            const std::filesystem::path dir = fuzzDir / kind / t.name;
            if (!std::filesystem::is_directory(dir)) continue;
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                if (!entry.is_regular_file()) continue;
                Bytes input = ReadFile(entry.path());
                EXPECT_EQ(t.run(input.data(), input.size()), "") << entry.path();
                ++replayed;
            }
        }
    }
    platform::SetStreamConfig(saved);
    EXPECT_GT(replayed, 0);
}

}  // namespace
