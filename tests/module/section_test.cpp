// Section start's first half: the option, the call sequence, the chunk scan (palette,
// transparency, resolution, gamma, text and XMP routing), the error rules and bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/gamma.h"
#include "png/chunk.h"
#include "png/png.h"
#include "support/filter_doc.h"
#include "util/options.h"

namespace {

using namespace testing_support;

// Most significant byte first, the byte order PNG uses for its integers: 45455 is 0xB18F and
// becomes 00 00 B1 8F.
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Takes the first argument by value and appends to that copy, so shared pieces such as the ihdr
// and idat prefixes in ScanErrors can be joined many times without changing.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Entry i is (i, i + 1, i + 2), so each reported line shows which entry it came from. The
// components wrap at 256: entry 255 is (255, 0, 1), and entry 256 repeats entry 0.
Bytes Palette(int entries) {
    Bytes p;
    for (int i = 0; i < entries; ++i)
        p.insert(p.end(), {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2)});
    return p;
}
// The nine data bytes of a pHYs chunk: both densities as 32-bit values, then the unit byte.
Bytes Phys(uint32_t x, uint32_t y, uint8_t unit) { return Cat(Cat(Be32(x), Be32(y)), {unit}); }

// Filtered rows of zeros, enough for any image here.
Bytes ZeroImage(uint32_t rowBytes, uint32_t rows) { return Bytes(size_t(rowBytes + 1) * rows, 0); }

// The lines between OutSectionKind and OutBitmapHeader: what the chunk scan reported.
std::vector<std::string> ScanLines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    // The order of the three checks in the loop keeps both marker lines out of the result: the
    // header breaks before the push, and the kind line sets the flag only after it. If the kind
    // line never appears, the result is empty, which looks the same as a scan that reported
    // nothing.
    bool in = false;
    for (const std::string& l : lines) {
        if (l.rfind("OutBitmapHeader", 0) == 0) break;
        if (in) out.push_back(l);
        if (l == "OutSectionKind(4,0,0)") in = true;
    }
    return out;
}

// Picks the tags whose first argument is 0xA0010004 and returns their ids in the order reported.
// std::stoul stops at the first character that is not a digit, so whatever follows the id needs no
// parsing, but it throws if no number follows the prefix.
std::vector<uint32_t> PropertyTagIds(const std::vector<std::string>& lines) {
    const std::string prefix = "OutTagStart(0xA0010004,";
    std::vector<uint32_t> ids;
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) ids.push_back(uint32_t(std::stoul(l.substr(prefix.size()))));
    return ids;
}

// Compares whole lines, so the arguments must match too: "OutError(9)" does not count an error
// with another number.
size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// ---- Whole sequences ------------------------------------------------------------------------

TEST(Section, SequenceOfAPlainFileWithoutImageData) {
    FilterDoc doc;
    doc.host.recordControl = true;
    ASSERT_EQ(doc.Open(PngBuilder().Ihdr(640, 480, 8, 2).Iend().Build()), 0);
    ASSERT_EQ(doc.Section(), FilterStatusOk);
    const auto expected = Concat(SectionOpening(500, 640, 480, 24, true),
                                 {"OutBitmapHeader(56,16,0,640,480,640,1,24,1,0,0,0x0,0x0,0x0)"});
    EXPECT_EQ(doc.host.lines, expected);
    // The section uses three tag ids, 500 to 502, for the image properties; each reported text
    // chunk takes one more. 503 is therefore the next free id when the file has no text.
    EXPECT_EQ(doc.save().nextTagId, 503u);
    EXPECT_EQ(doc.save().optionsLoaded, 1u);
    // 0 stands for "no IDAT found". A real offset can't be 0, because the signature and IHDR come
    // first.
    EXPECT_EQ(doc.state().inflate.idatOffset, 0u);
    EXPECT_EQ(doc.state().inflate.inflateOpen, 0u);
    EXPECT_EQ(doc.state().doc.hostStream, doc.file->stream());
}

TEST(Section, SequenceOfAPaletteFileInFileOrderEndingWithTheBreak) {
    const uint32_t optionSet = UTOptionSetCreate();
    // 3 has bit 0 set, which is the bit that asks for OutBreak(2) after the bitmap header.
    // OptionFetchedOncePerOpen covers 2, where that bit is clear.
    UTOptionSetPut(optionSet, HostOptionEndAfterHeader, 3);
    FilterDoc doc;
    doc.host.recordControl = true;
    // Five pixels of 2 bits take 10 bits, so a row is 2 bytes plus its filter byte. PLTE holds
    // three of the four colours that 2 bits can address, which is what makes paletteShort 1 below.
    const Bytes file = PngBuilder()
                           .Ihdr(5, 3, 2, 3)
                           .Chunk("PLTE", Palette(3))
                           .Chunk("bKGD", {0})
                           .Chunk("tRNS", {0, 128, 255})
                           .Chunk("pHYs", Phys(2835, 3780, 1))
                           .Chunk("gAMA", Be32(45455))
                           .ImageData(ZeroImage(2, 3))
                           .Iend()
                           .Build();
    ASSERT_EQ(doc.Open(file, 0, optionSet), 0);
    ASSERT_EQ(doc.Section(), FilterStatusOk);
    // Alpha is reported inverted, as 255 - alpha in all three components: 0, 128 and 255 give 255,
    // 127 and 0. bKGD and gAMA add no line of their own, and pHYs shows up only as 72 and 96 in
    // the header (2835 and 3780 pixels per metre).
    const auto expected =
        Concat(SectionOpening(500, 5, 3, 2, true),
               {"OutPaletteStart()", "OutPaletteEntry(0,1,2)", "OutPaletteEntry(1,2,3)",
                "OutPaletteEntry(2,3,4)", "OutPaletteDone()", "OutTransPaletteStart()",
                "OutTransPaletteEntry(255,255,255)", "OutTransPaletteEntry(127,127,127)",
                "OutTransPaletteEntry(0,0,0)", "OutTransPaletteDone()",
                // 2-bit rows are announced as 4-bit ones
                "OutBitmapHeader(56,8,0,5,3,5,1,4,1,72,96,0x4,0x0,0x0)", "OutBreak(2)"});
    EXPECT_EQ(doc.host.lines, expected);
    EXPECT_EQ(doc.state().delivery.paletteCount, 3u);
    EXPECT_EQ(doc.state().delivery.paletteShort, 1u);
    EXPECT_EQ(doc.state().inflate.inflateOpen, 1u);
    EXPECT_NE(doc.state().inflate.idatOffset, 0u);
    UTOptionSetDestroy(optionSet);
}

TEST(Section, InflateOpenRefusedIsOneErrorAfterTheHeader) {
    FilterDoc doc;
    ASSERT_EQ(doc.Open(PngBuilder().Ihdr(2, 2, 8, 0).ImageData(ZeroImage(2, 2)).Iend().Build()), 0);
    // Set after Open, so that only the inflate stream opened by section start is refused. The
    // section must still return FilterStatusOk and report its header; the failure is visible only
    // as the error line and inflateOpen staying 0.
    doc.file->refuseKind = StreamKindInflate;
    ASSERT_EQ(doc.Section(), FilterStatusOk);
    const auto& l = doc.host.lines;
    // Must be an ASSERT: with fewer than two lines, the unsigned l.size() - 2 below would wrap and
    // index far outside the vector.
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[l.size() - 2].rfind("OutBitmapHeader(", 0), 0u);
    EXPECT_EQ(l.back(), "OutError(9)");
    EXPECT_EQ(Count(l, "OutError(9)"), 1u);
    EXPECT_EQ(doc.state().inflate.inflateOpen, 0u);
}

// ---- The option and the tag ids across sections ------------------------------------------

TEST(Section, OptionFetchedOncePerOpen) {
    const uint32_t optionSet = UTOptionSetCreate();
    const Bytes file = PngBuilder().Ihdr(1, 1, 8, 0).Iend().Build();
    FilterDoc doc;
    // Runs one more section start on the same open and tells whether it ended with the break. The
    // lines are cleared first so that back() can't be a line from the previous run.
    auto endsWithBreak = [&] {
        doc.host.lines.clear();
        // Puts the file back on the chunk after IHDR: 8 signature bytes, an 8-byte chunk header,
        // 13 data bytes and a 4-byte CRC make 33.
        doc.file->pos = 33;
        EXPECT_EQ(doc.Section(), 0);
        return !doc.host.lines.empty() && doc.host.lines.back() == "OutBreak(2)";
    };
    UTOptionSetPut(optionSet, HostOptionEndAfterHeader, 0);
    ASSERT_EQ(doc.Open(file, 0, optionSet), 0);
    EXPECT_FALSE(endsWithBreak());
    // The first section has already fetched 0, so changing the set now must have no effect until
    // the saved state is put back or the file is opened again.
    UTOptionSetPut(optionSet, HostOptionEndAfterHeader, 1);
    EXPECT_FALSE(endsWithBreak()) << "fetched again within one open";

    // A SaveBlock from before the first section start fetches it again.
    uint32_t block[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 500};
    VwSetData(block, doc.inst);
    EXPECT_TRUE(endsWithBreak());
    UTOptionSetPut(optionSet, HostOptionEndAfterHeader, 2);  // bit 0 clear: never clears the flag
    // Without this second restore the option would not be fetched at all, and the break below
    // would say nothing about how the value 2 is handled.
    VwSetData(block, doc.inst);
    EXPECT_TRUE(endsWithBreak());

    // A new open starts from a cleared flag and fetches afresh.
    VwStreamClose(nullptr, doc.inst);
    ASSERT_EQ(doc.Open(file, 0, optionSet), 0);
    // The set still holds 2, which doesn't set the flag. A flag left over from the previous open
    // would therefore show up here as an OutBreak(2).
    EXPECT_FALSE(endsWithBreak());
    UTOptionSetDestroy(optionSet);
}

TEST(Section, WithoutAnOptionSetTheOptionCountsAsLoaded) {
    FilterDoc doc;
    ASSERT_EQ(doc.Open(PngBuilder().Ihdr(1, 1, 8, 0).Iend().Build()), 0);
    ASSERT_EQ(doc.Section(), 0);
    // The option is marked as loaded even though there was no set to read it from, and
    // endAfterHeader stays 0, so the section does not end with a break.
    EXPECT_EQ(doc.save().optionsLoaded, 1u);
    EXPECT_EQ(doc.state().doc.endAfterHeader, 0u);
}

TEST(Section, TagIdsAcrossTwoSectionsAndARestoredSaveBlock) {
    FilterDoc doc;
    // One text chunk makes four tags in each section: three image properties and the title.
    const Bytes file = PngBuilder().Ihdr(640, 480, 8, 2).Text("Title", "Hi").Iend().Build();
    ASSERT_EQ(doc.Open(file), 0);
    ASSERT_EQ(VwStreamTell(nullptr, doc.inst), 0);  // on the chunk after IHDR
    // Saved after the open but before any section start, so it still holds the starting tag id. It
    // is put back at the end of the test.
    uint32_t afterOpen[12];
    VwGetData(afterOpen, doc.inst);

    ASSERT_EQ(doc.Section(), 0);
    // Take also empties the recorded lines; otherwise the ids of this section would show up again
    // in the check of the second one.
    EXPECT_EQ(PropertyTagIds(doc.host.Take()), (std::vector<uint32_t>{500, 501, 502, 503}));
    EXPECT_EQ(doc.save().nextTagId, 504u);

    // Seeking moves only the file position. The tag ids are not rewound, so the same chunks are
    // reported again under 504 to 507.
    VwStreamSeek(nullptr, doc.inst);  // back on the chunk after IHDR
    ASSERT_EQ(doc.Section(), 0);
    const auto second = doc.host.Take();
    EXPECT_EQ(PropertyTagIds(second), (std::vector<uint32_t>{504, 505, 506, 507}));
    EXPECT_EQ(doc.save().nextTagId, 508u);
    const auto opening = SectionOpening(504, 640, 480, 24);
    // The title's tag follows the opening, so only the first opening.size() lines are compared.
    // The size check keeps begin() + opening.size() inside the vector.
    ASSERT_GE(second.size(), opening.size());
    EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + opening.size()), opening);

    // Putting the saved block back rewinds the numbering, so the third section uses exactly the
    // same ids as the first.
    VwSetData(afterOpen, doc.inst);
    VwStreamSeek(nullptr, doc.inst);
    ASSERT_EQ(doc.Section(), 0);
    EXPECT_EQ(PropertyTagIds(doc.host.Take()), (std::vector<uint32_t>{500, 501, 502, 503}));
}

TEST(Section, UnboundRoutinesStillAdvanceTheTagIds) {
    // Set up by hand instead of through FilterDoc, so no output routines are bound to the
    // instance. Section start must get through without them and still count its three tag ids, or
    // the numbering would depend on which routines a host supplies.
    FilterInstance* inst = VwAllocProc();
    uint32_t ignored;
    VwLocalUp(0, &ignored, inst);
    TestStream file(PngBuilder().Ihdr(4, 4, 8, 6).Chunk("PLTE", Palette(2)).Iend().Build());
    FileInfo info{};
    ASSERT_EQ(VwStreamOpen(file.stream(), PngFileId, 0, &info, inst), 0);
    EXPECT_EQ(VwStreamSection(file.stream(), inst), 0);
    EXPECT_EQ(inst->save.nextTagId, 503u);
    // The stream is closed before the instance is freed, since the close works on that instance.
    VwStreamClose(nullptr, inst);
    VwFreeProc(inst);
}

// ---- Chunk handling tables -------------------------------------------------------------------

TEST(Section, PhysicalSize) {
    struct Case {
        uint32_t x, y;
        uint8_t unit;
        uint32_t resolutionX, resolutionY;
    };
    // With a non-zero unit the densities are converted from pixels per metre to dots per inch. The
    // last row expects the unsigned 32-bit product to wrap: 0x7FFFFFFF * 254 becomes 4294967042,
    // and dividing by 10000 gives 429496.
    const Case cases[] = {
        {2835, 2834, 1, 72, 72},  // 2834: d = 71, and 72 * 39.37 truncates to 2834
        {11811, 11810, 1, 300, 299},
        {3780, 39, 1, 96, 1},
        {0xFFFFFFFF, 0, 1, 0, 0},  // all ones counts as 0
        {0, 1, 1, 0, 0},
        {1, 2, 0, 1, 2},  // unit 0: a pixel ratio, as the file gives it
        {0xFFFFFFFF, 7, 0, 0, 7},
        {2835, 2835, 2, 72, 72},  // any non-zero unit converts
        {0x7FFFFFFF, 0x10000000, 1, 0x7FFFFFFFu * 254u / 10000u, 0x10000000u * 254u / 10000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " x " + std::to_string(c.y) + " unit " +
                     std::to_string(c.unit));
        FilterDoc doc;
        ASSERT_EQ(
            doc.Open(
                PngBuilder().Ihdr(1, 1, 8, 0).Chunk("pHYs", Phys(c.x, c.y, c.unit)).Iend().Build()),
            0);
        ASSERT_EQ(doc.Section(), 0);
        EXPECT_EQ(doc.host.header.word[BitmapResolutionX], c.resolutionX);
        EXPECT_EQ(doc.host.header.word[BitmapResolutionY], c.resolutionY);
        // pHYs is reported through the header fields only, so the scan itself must stay silent.
        EXPECT_TRUE(ScanLines(doc.host.lines).empty());
    }
    // The expected values fit density * 254 / 10000, truncated, then raised by one if the next
    // value times 39.37 truncates back to the density. 11811 gives 299, and 300 * 39.37 is 11811,
    // so the result is 300. For 11810 it does not match, so 299 stays. 39 gives 0 and is raised to
    // 1.
    const uint32_t dpi[][2] = {{2835, 72}, {2834, 72}, {11811, 300}, {11810, 299},
                               {3780, 96}, {39, 1},    {0, 0},       {40, 1}};
    for (const auto& d : dpi) EXPECT_EQ(png::DotsPerInch(d[0]), d[1]) << d[0];
}

TEST(Section, GammaRowSelection) {
    struct Case {
        uint32_t gama;
        int row;  // -1: none
    };
    // The rows are 10000 wide and start at 5000, so inside the range the row is (gama - 5000) /
    // 10000, truncated: 45455 gives 4 and 100000 gives 9. The pairs 4999/5000, 14999/15000 and
    // 404999/405000 sit on the edges. The huge values must find no row and not wrap round into a
    // valid one.
    const Case cases[] = {{45455, 4}, {100000, 9},      {4999, -1},       {5000, 0},
                          {14999, 0}, {15000, 1},       {404999, 39},     {405000, -1},
                          {0, -1},    {0xFFFFFFFF, -1}, {0x7FFFFFFF, -1}, {0x80000000, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("gAMA " + std::to_string(c.gama));
        FilterDoc doc;
        ASSERT_EQ(
            doc.Open(PngBuilder().Ihdr(1, 1, 4, 0, 1).Chunk("gAMA", Be32(c.gama)).Iend().Build()),
            0);
        ASSERT_EQ(doc.Section(), 0);
        // gamaOffset 0 means no correction. The table pointer is not checked in this case because
        // it carries no meaning without an offset.
        if (c.row < 0) {
            EXPECT_EQ(doc.state().delivery.gamaOffset, 0u);
        } else {
            EXPECT_EQ(doc.state().delivery.gamaOffset, 33u);  // the gAMA chunk's header
            EXPECT_EQ(doc.state().delivery.gammaTable16, decode::gammaTables16[c.row]);
        }
        // Calls the selection directly as well, so a failure shows whether the row choice or the
        // chunk handling is wrong.
        EXPECT_EQ(decode::SelectGammaRow(c.gama), c.row);
    }
}

TEST(Section, LaterGammaWithoutARowSwitchesCorrectionOff) {
    FilterDoc doc;
    ASSERT_EQ(doc.Open(PngBuilder()
                           .Ihdr(1, 1, 4, 0, 1)
                           .Chunk("gAMA", Be32(45455))
                           .Chunk("gAMA", Be32(4999))
                           .Iend()
                           .Build()),
              0);
    // 45455 selects row 4 first, then 4999 lies just below the lowest row. The second chunk clears
    // the offset but leaves the pointer, so code that applies gamma has to test gamaOffset, not
    // gammaTable16.
    ASSERT_EQ(doc.Section(), 0);
    EXPECT_EQ(doc.state().delivery.gamaOffset, 0u);
    EXPECT_EQ(doc.state().delivery.gammaTable16, decode::gammaTables16[4]);  // kept, not applied
}

TEST(Section, Transparency) {
    struct Case {
        const char* name;
        uint8_t colorType, depth;
        int plteEntries;  // -1: no PLTE
        Bytes trns;
        std::vector<std::string> scan;  // trans palette lines (palette lines left out)
        uint32_t flags, color, gray;
        size_t errors;
    };
    // Stands for an empty list of scan lines: transparency in grey and RGB images is reported in
    // the header, without trans palette calls.
    const std::vector<std::string> none;
    // For grey the two bytes are one big-endian sample, 0x1234. For RGB the samples are 0x0102,
    // 0x0304 and 0x0506, and their low bytes are packed with red lowest, as 0x060402. For palette
    // images the number of entries follows PLTE and not tRNS: missing alpha values count as opaque
    // and come out as 0, and surplus ones are dropped. Beyond 256 bytes an error is added, but the
    // entries are still reported.
    const Case cases[] = {
        {"grey", 0, 16, -1, {0x12, 0x34}, none, 0x10, 0, 0x1234, 0},
        {"RGB: low bytes only", 2, 16, -1, {1, 2, 3, 4, 5, 6}, none, 8, 0x060402, 0, 0},
        {"palette of 5, 3 alpha values",
         3,
         8,
         5,
         {0, 128, 255},
         {"OutTransPaletteStart()", "OutTransPaletteEntry(255,255,255)",
          "OutTransPaletteEntry(127,127,127)", "OutTransPaletteEntry(0,0,0)",
          "OutTransPaletteEntry(0,0,0)", "OutTransPaletteEntry(0,0,0)", "OutTransPaletteDone()"},
         4,
         0,
         0,
         0},
        {"palette image without PLTE",
         3,
         8,
         -1,
         {1, 2},
         {"OutTransPaletteStart()", "OutTransPaletteDone()"},
         4,
         0,
         0,
         0},
        {"more alpha values than entries",
         3,
         8,
         1,
         {10, 20, 30},
         {"OutTransPaletteStart()", "OutTransPaletteEntry(245,245,245)", "OutTransPaletteDone()"},
         4,
         0,
         0,
         0},
        {"grey with alpha: passed over", 4, 8, -1, {1, 2}, none, 0x1020, 0, 0, 0},
        {"RGB with alpha: passed over", 6, 8, -1, {1, 2, 3, 4, 5, 6}, none, 0x1001, 0, 0, 0},
        {"palette tRNS of 257 bytes",
         3,
         8,
         2,
         Bytes(257, 1),
         {"OutError(9)", "OutTransPaletteStart()", "OutTransPaletteEntry(254,254,254)",
          "OutTransPaletteEntry(254,254,254)", "OutTransPaletteDone()"},
         4,
         0,
         0,
         1},
        {"palette tRNS of 256 bytes",
         3,
         8,
         1,
         Bytes(256, 1),
         {"OutTransPaletteStart()", "OutTransPaletteEntry(254,254,254)", "OutTransPaletteDone()"},
         4,
         0,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngBuilder b;
        b.Ihdr(2, 2, c.depth, c.colorType);
        // -1 leaves the chunk out entirely. The image then has a palette count of 0, so the trans
        // palette is started and finished without entries.
        if (c.plteEntries >= 0) b.Chunk("PLTE", Palette(c.plteEntries));
        // pHYs with unit 0 passes 5 and 6 through unchanged. Finding 5 in the header proves that
        // the scan landed on the chunk after tRNS, whatever was read from it.
        b.Chunk("tRNS", c.trns).Chunk("pHYs", Phys(5, 6, 0)).Iend();
        FilterDoc doc;
        ASSERT_EQ(doc.Open(b.Build()), 0);
        ASSERT_EQ(doc.Section(), 0);
        std::vector<std::string> scan;
        // Only lines that begin with "OutPalette" are dropped. The "OutTransPalette" lines have a
        // different start and stay in.
        for (const std::string& l : ScanLines(doc.host.lines))
            if (l.rfind("OutPalette", 0) != 0) scan.push_back(l);
        EXPECT_EQ(scan, c.scan);
        EXPECT_EQ(doc.host.header.word[BitmapImageFlags], c.flags);
        EXPECT_EQ(doc.host.header.word[BitmapTransparentColor], c.color);
        EXPECT_EQ(doc.host.header.word[BitmapTransparentGray], c.gray);
        EXPECT_EQ(doc.host.header.word[BitmapResolutionX], 5u) << "the next chunk was found";
        EXPECT_EQ(Count(doc.host.lines, "OutError(9)"), c.errors);
    }
}

TEST(Section, HugePaletteTransparencyStaysInsideTheWorkBuffer) {
    // 1365 entries (4095 bytes of PLTE) and 6000 alpha values, of which 4096 can be read.
    Bytes alpha(6000);
    // The byte at position i is i modulo 256, so a reported value shows which alpha byte it was
    // taken from.
    for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = uint8_t(i);
    FilterDoc doc;
    ASSERT_EQ(doc.Open(PngBuilder()
                           .Ihdr(2, 2, 8, 3)
                           .Chunk("PLTE", Palette(1365))
                           .Chunk("tRNS", alpha)
                           .Chunk("pHYs", Phys(5, 6, 0))
                           .Iend()
                           .Build()),
              0);
    ASSERT_EQ(doc.Section(), 0);
    const auto entries = doc.host.Matching("OutTransPaletteEntry(");
    // The palette count limits the entries, not the 4096 alpha bytes that were read.
    ASSERT_EQ(entries.size(), 1365u);
    // Entry 1364 is 5 * 256 + 84, so its alpha byte is 84.
    EXPECT_EQ(entries[1364], "OutTransPaletteEntry(" + std::string("171,171,171)"));  // 255 - 84
    // 6000 bytes are over the 256-byte limit for tRNS, which costs one error and does not stop the
    // scan: pHYs is still found.
    EXPECT_EQ(Count(doc.host.lines, "OutError(9)"), 1u);
    EXPECT_EQ(doc.host.header.word[BitmapResolutionX], 5u);
}

TEST(Section, PaletteSizes) {
    struct Case {
        const char* name;
        uint8_t colorType, depth;
        Bytes plte;
        int reported;  // entries; -1: no palette routine at all
        uint32_t paletteShort;
    };
    // The entry count is the length divided by 3, with leftover bytes ignored: 10 bytes give 3
    // entries, 4096 give 1365. At 4097 bytes the chunk is skipped without an error. paletteShort
    // is 1 where there are fewer entries than the depth can address, such as 15 at depth 4, but
    // the table expects 0 for an empty palette and for one entry at depth 1.
    const Case cases[] = {
        {"10 bytes: three entries", 3, 8, Bytes(10, 7), 3, 1},
        {"empty PLTE", 3, 8, {}, 0, 0},
        {"4097 bytes: passed over", 3, 8, Bytes(4097, 7), -1, 0},
        {"4096 bytes: 1365 entries", 3, 8, Bytes(4096, 7), 1365, 0},
        {"PLTE in an RGB image", 2, 8, Palette(4), -1, 0},
        {"depth 4, 16 entries", 3, 4, Palette(16), 16, 0},
        {"depth 4, 15 entries", 3, 4, Palette(15), 15, 1},
        {"depth 1, 1 entry", 3, 1, Palette(1), 1, 0},
        {"depth 2, 3 entries", 3, 2, Palette(3), 3, 1},
        {"depth 2, 4 entries", 3, 2, Palette(4), 4, 0},
        {"depth 8, 255 entries", 3, 8, Palette(255), 255, 1},
        {"depth 8, 256 entries", 3, 8, Palette(256), 256, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterDoc doc;
        ASSERT_EQ(doc.Open(PngBuilder()
                               .Ihdr(2, 2, c.depth, c.colorType)
                               .Chunk("PLTE", c.plte)
                               .Chunk("pHYs", Phys(5, 6, 0))
                               .Iend()
                               .Build()),
                  0);
        ASSERT_EQ(doc.Section(), 0);
        const auto starts = doc.host.Matching("OutPaletteStart()");
        const auto entries = doc.host.Matching("OutPaletteEntry(");
        const auto dones = doc.host.Matching("OutPaletteDone()");
        // A skipped PLTE must not even produce the start and done calls, whereas an empty one
        // produces both with nothing between them.
        if (c.reported < 0) {
            EXPECT_TRUE(starts.empty() && entries.empty() && dones.empty());
        } else {
            EXPECT_EQ(starts.size(), 1u);
            EXPECT_EQ(dones.size(), 1u);
            EXPECT_EQ(entries.size(), size_t(c.reported));
        }
        // The -1 of a skipped palette is raised to 0, because the state then holds a count of 0.
        EXPECT_EQ(doc.state().delivery.paletteCount, uint32_t(std::max(c.reported, 0)));
        EXPECT_EQ(doc.state().delivery.paletteShort, c.paletteShort);
        EXPECT_EQ(doc.host.header.word[BitmapResolutionX], 5u);
        EXPECT_EQ(Count(doc.host.lines, "OutError(9)"), 0u);
    }
}

TEST(Section, ShortFixedReadsStillLandOnTheNextChunk) {
    // Zero-length chunks whose fixed-size reads take the CRC and part of the next header.
    FilterDoc doc;
    ASSERT_EQ(doc.Open(PngBuilder()
                           .Ihdr(2, 2, 8, 0)
                           .Chunk("tRNS", {})
                           .Chunk("gAMA", {})
                           .Chunk("pHYs", {})
                           .Chunk("pHYs", Phys(5, 6, 0))
                           .Iend()
                           .Build()),
              0);
    // The first pHYs has no data, so its nine-byte read takes the 4-byte CRC and 5 bytes of the
    // next chunk header. The next position therefore has to come from the chunk's start and
    // length, not from where the read stopped; otherwise the second pHYs would be missed.
    ASSERT_EQ(doc.Section(), 0);
    // The empty tRNS still sets the grey transparency flag, because its bytes are read without
    // checking the chunk length.
    EXPECT_EQ(doc.host.header.word[BitmapImageFlags], 0x10u);
    EXPECT_EQ(doc.host.header.word[BitmapResolutionX], 5u);
    EXPECT_EQ(doc.host.header.word[BitmapResolutionY], 6u);
    EXPECT_EQ(Count(doc.host.lines, "OutError(9)"), 0u);
}

// ---- Text and XMP routing ---------------------------------------------------------------------

const std::string kXmpKey = "XML:com.adobe.xmp";

TEST(Section, XmpPacketRouting) {
    struct Case {
        const char* name;
        uint32_t flags;
        std::string keyword, text;
        std::vector<std::string> embed;  // OutEmbed lines
        std::vector<uint32_t> tagIds;    // property tags: 3 image properties, then text
    };
    // The chunk data starts at 41 (33 + the chunk header); 27 bytes: the packet at 41 + 22.
    const Case cases[] = {
        {"XMP without a want flag: nothing at all", 0, kXmpKey, "<x/>!", {}, {500, 501, 502, 503}},
        {"XMP as a byte range",
         FileInfoWantXmpRange,
         kXmpKey,
         "<x/>!",
         {"OutEmbedStart()", "OutEmbedRange(8,63,5)", "OutEmbedEnd()", "OutEmbedFinish(4660,0)"},
         {500, 501, 502, 503}},
        {"22 bytes with the XMP keyword is text",
         FileInfoWantXmpRange,
         kXmpKey,
         "",
         {},
         {500, 501, 502, 503, 504}},
        {"another keyword is text",
         FileInfoWantXmpRange,
         "XML:com.adobe.xmq",
         "<x/>!",
         {},
         {500, 501, 502, 503, 504}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterDoc doc;
        // A tEXt after the iTXt shows the position was put back on the iTXt chunk.
        ASSERT_EQ(doc.Open(PngBuilder()
                               .Ihdr(1, 1, 8, 0)
                               .Itxt(c.keyword, c.text)
                               .Text("After", "x")
                               .Iend()
                               .Build(),
                           c.flags),
                  0);
        ASSERT_EQ(doc.Section(), 0);
        EXPECT_EQ(doc.host.Matching("OutEmbed"), c.embed);
        EXPECT_EQ(PropertyTagIds(doc.host.lines), c.tagIds);
        EXPECT_EQ(doc.save().nextTagId, c.tagIds.back() + 1);
        EXPECT_EQ(Count(doc.host.lines, "OutError(9)"), 0u);
    }
}

// An XMP chunk of 29 bytes right after IHDR: going back to a position of 0 from a failed
// tell and skipping 29 + 4 would land on the same chunk again, for ever.
TEST(Section, XmpCheckWithAFailingTellMovesOn) {
    // Covers both ways of losing the position: a tell that reports failure, and one that leaves
    // its result unwritten.
    for (bool writesNothing : {false, true}) {
        SCOPED_TRACE(writesNothing ? "tell writes nothing" : "tell fails");
        FilterDoc doc;
        ASSERT_EQ(doc.Open(PngBuilder()
                               .Ihdr(1, 1, 8, 0)
                               .Itxt(kXmpKey, "<xmp/>!")
                               .Chunk("pHYs", Phys(5, 6, 0))
                               .Iend()
                               .Build(),
                           FileInfoWantXmpRange),
                  0);
        (writesNothing ? doc.file->tellWritesNothing : doc.file->tellFails) = true;
        // If the scan went round in circles, the test would hang here and not fail at a check
        // below.
        ASSERT_EQ(doc.Section(), 0);
        EXPECT_TRUE(doc.host.Matching("OutEmbed").empty()) << "no offset to describe";
        // The resolution comes from the chunk after the XMP one, so 5 shows that the scan moved
        // past it.
        EXPECT_EQ(doc.host.header.word[BitmapResolutionX], 5u);
        EXPECT_EQ(Count(doc.host.lines, "OutError(9)"), 0u);
    }
}

// The same for every text chunk kind: the handler must not seek back to a position the tell
// never wrote, or section start would rescan the chunk for ever.
TEST(Section, TextWithATellThatWritesNothingMovesOn) {
    // Built without a signature, so each is a bare chunk that Raw can insert into the middle of
    // the file below.
    const std::vector<std::pair<const char*, Bytes>> chunks = {
        {"tEXt", PngBuilder().NoSignature().Text("Title", "twenty-three bytes!!!").Build()},
        {"zTXt", PngBuilder().NoSignature().Ztxt("Title", "compressed words").Build()},
        {"iTXt", PngBuilder().NoSignature().Itxt("Title", "international").Build()},
    };
    for (const auto& [name, chunk] : chunks) {
        SCOPED_TRACE(name);
        FilterDoc doc;
        ASSERT_EQ(doc.Open(PngBuilder()
                               .Ihdr(1, 1, 8, 0)
                               .Raw(chunk)
                               .Chunk("pHYs", Phys(5, 6, 0))
                               .Iend()
                               .Build()),
                  0);
        // Switched on only after the open, so that section start is the part that meets it.
        doc.file->tellWritesNothing = true;
        ASSERT_EQ(doc.Section(), 0);
        // Only the three image properties remain: the text chunk is passed over without using up a
        // tag id.
        EXPECT_EQ(PropertyTagIds(doc.host.lines), (std::vector<uint32_t>{500, 501, 502}));
        EXPECT_EQ(doc.host.header.word[BitmapResolutionX], 5u);
    }
}

TEST(Section, TextAfterTheImageDataIsNeverReported) {
    FilterDoc doc;
    ASSERT_EQ(doc.Open(PngBuilder()
                           .Ihdr(2, 2, 8, 0)
                           .ImageData(ZeroImage(2, 2))
                           .Text("Late", "x")
                           .Chunk("PLTE", Palette(2))
                           .Iend()
                           .Build()),
              0);
    ASSERT_EQ(doc.Section(), 0);
    // The scan ends at the first IDAT, so the late text takes no id and only the three image
    // properties appear.
    EXPECT_EQ(PropertyTagIds(doc.host.lines), (std::vector<uint32_t>{500, 501, 502}));
    EXPECT_TRUE(ScanLines(doc.host.lines).empty());
    // IDAT directly follows IHDR here, so its chunk header is at 33.
    EXPECT_EQ(doc.state().inflate.idatOffset, 33u);
}

// ---- Errors and bad input ---------------------------------------------------------------------

TEST(Section, ScanErrors) {
    // A file that simply ends is not an error, even inside a chunk header or in a chunk that
    // claims 100000 bytes. A length of 2^31 or more, or a failed seek, is one error and ends the
    // scan, so an IDAT further on is not found. In each case the bitmap header is still reported
    // once.
    struct Case {
        const char* name;
        Bytes file;
        int failSeekAfterOpen;  // -1: none
        size_t errors;
        bool imageData;
    };
    // Holds the signature and IHDR, while idat below has no signature, so the two can be joined
    // with another chunk between them.
    const Bytes ihdr = PngBuilder().Ihdr(2, 2, 8, 0).Build();
    const Bytes idat = PngBuilder().NoSignature().ImageData(ZeroImage(2, 2)).Iend().Build();
    const Case cases[] = {
        {"ends right after IHDR", ihdr, -1, 0, false},
        {"ends inside a chunk header", Cat(ihdr, {0, 0, 0}), -1, 0, false},
        {"ancillary chunk of length 2^31",
         Cat(PngBuilder().Ihdr(2, 2, 8, 0).ChunkWithLength("bKGD", 0x80000000u, {1, 2}).Build(),
             idat),
         -1, 1, false},
        {"first IDAT of length 2^31 builds no stream",
         PngBuilder().Ihdr(2, 2, 8, 0).ChunkWithLength("IDAT", 0xFFFFFFFFu, {1, 2}).Iend().Build(),
         -1, 1, false},
        {"chunk claiming more data than the file has",
         PngBuilder().Ihdr(2, 2, 8, 0).ChunkWithLength("bKGD", 100000, {1, 2}).Build(), -1, 0,
         false},
        {"failed skip seek", Cat(PngBuilder().Ihdr(2, 2, 8, 0).Chunk("bKGD", {1}).Build(), idat), 0,
         1, false},
        {"IDAT after a good chunk",
         Cat(PngBuilder().Ihdr(2, 2, 8, 0).Chunk("bKGD", {1}).Build(), idat), -1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterDoc doc;
        ASSERT_EQ(doc.Open(c.file), 0);
        // Counted from the seeks the open has already made, so 0 makes the very next seek fail,
        // which is the one that skips bKGD.
        if (c.failSeekAfterOpen >= 0)
            doc.file->failSeekAfter = doc.file->seekCalls + c.failSeekAfterOpen;
        ASSERT_EQ(doc.Section(), 0);
        const auto& l = doc.host.lines;
        EXPECT_EQ(Count(l, "OutError(9)"), c.errors);
        ASSERT_EQ(doc.host.Matching("OutBitmapHeader(").size(), 1u);
        if (c.errors) {  // the scan's error comes right before the header
            auto at = std::find(l.begin(), l.end(), "OutError(9)");
            ASSERT_NE(at + 1, l.end());
            EXPECT_EQ((at + 1)->rfind("OutBitmapHeader(", 0), 0u);
        }
        // An offset and an open inflate stream go together: after a scan error neither may be set.
        EXPECT_EQ(doc.state().inflate.idatOffset != 0, c.imageData);
        EXPECT_EQ(doc.state().inflate.inflateOpen, c.imageData ? 1u : 0u);
    }
}

TEST(Section, FailedHeaderReadIsOneError) {
    FilterDoc doc;
    ASSERT_EQ(doc.Open(PngBuilder().Ihdr(2, 2, 8, 0).Chunk("bKGD", {1}).Iend().Build()), 0);
    // Makes the next read fail, which is the one for the chunk header after IHDR.
    doc.file->failReadAfter = doc.file->readCalls;
    ASSERT_EQ(doc.Section(), 0);
    EXPECT_EQ(ScanLines(doc.host.lines), std::vector<std::string>{"OutError(9)"});
    // The failed read leaves IEND as the current chunk type, so the scan ends there and doesn't go
    // on with stale header bytes.
    EXPECT_EQ(doc.state().doc.chunkType, png::kIend);
}

// Every prefix, and every prefix read a byte at a time: section start returns, reports its
// header once and at most one scan error, one tRNS error and one inflate error.
TEST(Section, EveryPrefixOfARichFile) {
    // The 300-byte tRNS is over the 256-byte limit on purpose, so the longer prefixes also go
    // through the tRNS error.
    const Bytes file = PngBuilder()
                           .Ihdr(4, 3, 8, 3, 1)
                           .Chunk("PLTE", Palette(4))
                           .Chunk("tRNS", Bytes(300, 9))
                           .Chunk("pHYs", Phys(2835, 2835, 1))
                           .Chunk("gAMA", Be32(45455))
                           .Text("Title", "Hello")
                           .Ztxt("Comment", "Compressed words")
                           .Itxt(kXmpKey, "<x:xmpmeta/>")
                           .Itxt("Author", "Someone", false, "en", "Autor")
                           .ImageData(ZeroImage(4, 12), 2)
                           .Iend()
                           .Build();
    for (uint32_t maxRead : {0u, 1u}) {
        // Starts at 33, the end of IHDR, because the open has to succeed before a section can
        // start.
        for (size_t n = 33; n <= file.size(); ++n) {
            SCOPED_TRACE("prefix " + std::to_string(n) + " maxRead " + std::to_string(maxRead));
            FilterDoc doc;
            ASSERT_EQ(doc.Open(Bytes(file.begin(), file.begin() + n), FileInfoWantXmpRange), 0);
            // 0 leaves the reads unlimited, and 1 makes each read return a single byte, so reads
            // that come back short must be continued and not taken for the end of the file.
            doc.file->maxReadBytes = maxRead;
            ASSERT_EQ(doc.Section(), FilterStatusOk);
            EXPECT_EQ(doc.host.Matching("OutBitmapHeader(").size(), 1u);
            EXPECT_LE(Count(doc.host.lines, "OutError(9)"), 3u);
            // The row buffer has to exist even if the file was cut before any image data.
            EXPECT_NE(doc.state().buffers.rowBuffer, nullptr);
        }
    }
}

// ---- A second section start on one open -------------------------------------------------------

TEST(Section, SecondSectionWithoutImageDataKeepsTheFirstStream) {
    FilterDoc doc;
    const Bytes file = PngBuilder().Ihdr(3, 3, 8, 2, 1).ImageData(ZeroImage(9, 9)).Iend().Build();
    ASSERT_EQ(doc.Open(file), 0);
    ASSERT_EQ(doc.Section(), 0);
    const uint32_t idatOffset = doc.state().inflate.idatOffset;
    // Kept to check that the second section leaves this very stream in place and neither closes it
    // nor opens another.
    HostStream* inflate = doc.state().inflate.inflateStream;
    ASSERT_EQ(idatOffset, 33u);
    ASSERT_EQ(doc.state().inflate.inflateOpen, 1u);

    // From the end of the file the second scan finds no chunk at all, and in particular no IDAT.
    doc.file->pos = int64_t(file.size());  // a host position past the image data
    ASSERT_EQ(doc.Section(), 0);
    // A scan without an IDAT must leave the earlier offset and stream alone. If it cleared only
    // one of them, the offset and inflateOpen would no longer agree.
    EXPECT_EQ(doc.state().inflate.idatOffset, idatOffset);
    EXPECT_EQ(doc.state().inflate.inflateStream, inflate);
    EXPECT_EQ(doc.state().inflate.inflateOpen, 1u);
    EXPECT_NE(doc.state().buffers.passPrevRow[6], nullptr);
    // Close releases the second section's buffers; the first's were released by it (ASan).
}

}  // namespace
