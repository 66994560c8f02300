// The host side's PNG facts (platform/format/png_format.h) against the module's own tables and
// libpng: one copy is written out for each side, and this is where they must agree.
#include "format/png_format.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>

#include "decode/adam7.h"
#include "interface/api.h"
#include "png/chunk.h"
#include "support/png_builder.h"
#include "support/test_stream.h"

namespace {

using testing_support::PngBuilder;
using testing_support::TestStream;

// Each type is checked twice, against the module's constant and against its four letters, so two
// equal but wrong numbers still fail.
TEST(PngFormat, ChunkTypesAreTheModulesAndSpellTheirNames) {
    struct Case {
        const char* name;
        uint32_t host, module;
    };
    const Case cases[] = {
        {"IHDR", pngformat::kIhdr, png::kIhdr}, {"IDAT", pngformat::kIdat, png::kIdat},
        {"IEND", pngformat::kIend, png::kIend}, {"PLTE", pngformat::kPlte, png::kPlte},
        {"tRNS", pngformat::kTrns, png::kTrns}, {"pHYs", pngformat::kPhys, png::kPhys},
        {"gAMA", pngformat::kGama, png::kGama}, {"tEXt", pngformat::kText, png::kText},
        {"zTXt", pngformat::kZtxt, png::kZtxt}, {"iTXt", pngformat::kItxt, png::kItxt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.host, c.module);
        // The first letter sits in the top byte: IHDR is 0x49484452, which gives 49 48 44 52.
        // Shifting keeps that order on any machine, where comparing the integer's own memory would
        // depend on its byte order.
        const uint8_t bigEndian[4] = {uint8_t(c.host >> 24), uint8_t(c.host >> 16),
                                      uint8_t(c.host >> 8), uint8_t(c.host)};
        EXPECT_EQ(std::memcmp(bigEndian, c.name, 4), 0);
    }
}

TEST(PngFormat, AdamSevenPassesAreTheModules) {
    for (int p = 0; p < 7; ++p) {
        SCOPED_TRACE("pass " + std::to_string(p));
        const pngformat::Adam7Pass& host = pngformat::kAdam7Passes[p];
        const decode::PassGeometry& module = decode::kAdam7Passes[p];
        EXPECT_EQ(host.x0, module.firstColumn);
        EXPECT_EQ(host.y0, module.firstRow);
        EXPECT_EQ(host.dx, module.columnStep);
        EXPECT_EQ(host.dy, module.rowStep);
    }
    // Every pixel of an 8x8 block belongs to exactly one pass.
    int owners[8][8] = {};
    // Counts the passes that touch each pixel: a gap leaves 0 and an overlap gives 2 or more. The
    // loops end only if both steps are non-zero.
    for (const pngformat::Adam7Pass& p : pngformat::kAdam7Passes)
        for (uint32_t y = p.y0; y < 8; y += p.dy)
            for (uint32_t x = p.x0; x < 8; x += p.dx) ++owners[y][x];
    for (auto& row : owners)
        for (int n : row) EXPECT_EQ(n, 1);
}

TEST(PngFormat, SignatureAndColourTypesAreLibpngs) {
    // png_sig_cmp returns 0 when the bytes match, here all eight from offset 0.
    EXPECT_EQ(png_sig_cmp(pngformat::kSignature, 0, 8), 0);
    EXPECT_EQ(pngformat::kGrey, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(pngformat::kRgb, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(pngformat::kPalette, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(pngformat::kGreyAlpha, PNG_COLOR_TYPE_GRAY_ALPHA);
    EXPECT_EQ(pngformat::kRgbAlpha, PNG_COLOR_TYPE_RGB_ALPHA);
}

// The module opens exactly the colour type and depth pairs the host side calls allowed.
TEST(PngFormat, AllowedDepthsAreThoseTheModuleOpens) {
    // The ranges take in undefined colour types such as 1 and 5 and odd depths such as 3, so
    // refusals are tested as well as acceptances.
    for (uint32_t colourType = 0; colourType < 8; ++colourType) {
        for (uint32_t depth = 0; depth <= 16; ++depth) {
            SCOPED_TRACE("colour type " + std::to_string(colourType) + " depth " +
                         std::to_string(depth));
            // The file has a header and an end chunk but no PLTE or IDAT, so even a palette image
            // must open on its header alone.
            TestStream file(
                PngBuilder().Ihdr(1, 1, uint8_t(depth), uint8_t(colourType)).Iend().Build());
            // A new instance for each pair keeps a refused open from affecting the next one.
            FilterInstance* inst = VwAllocProc();
            FileInfo info{};
            const int16_t status = VwStreamOpen(file.stream(), PngFileId, 0, &info, inst);
            // Comparing two booleans catches a mismatch in either direction.
            EXPECT_EQ(status == FilterStatusOk, pngformat::DepthAllowed(colourType, depth));
            if (pngformat::DepthAllowed(colourType, depth)) {
                EXPECT_NE(pngformat::Channels(colourType), 0u);
            }
            // The instance is closed after a failed open too, and before it is freed, because the
            // close still uses it.
            VwStreamClose(nullptr, inst);
            VwFreeProc(inst);
        }
    }
}

}  // namespace
