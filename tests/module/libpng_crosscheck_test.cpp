// The module against libpng: images written by libpng's writer for every colour type and bit
// depth, interlaced or not, every filter type forced and adaptive, tiny and odd sizes, and the
// PngSuite corpus; decoded in-process over the platform memory stream and compared with
// libpng's own reading after the documented conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "streams/streams.h"
#include "support/decode_session.h"
#include "support/expected_rows.h"
#include "support/libpng_util.h"

namespace {

using namespace testing_support;
using Bytes = std::vector<uint8_t>;

// The module's gamma rule read straight from the file: the last gAMA before the first IDAT
// decides; a value outside 5000..404999 switches correction off. Rows by the table formula.
struct GammaRow {
    bool active = false;
    uint8_t entries[16] = {};
};

GammaRow GammaOf(const Bytes& file) {
    GammaRow g;
    size_t at = 8;
    while (at + 8 <= file.size()) {
        uint32_t length = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 |
                          uint32_t(file[at + 2]) << 8 | file[at + 3];
        std::string type(file.begin() + long(at) + 4, file.begin() + long(at) + 8);
        if (type == "IDAT" || type == "IEND") break;
        if (type == "gAMA" && at + 12 <= file.size()) {
            uint32_t v = uint32_t(file[at + 8]) << 24 | uint32_t(file[at + 9]) << 16 |
                         uint32_t(file[at + 10]) << 8 | file[at + 11];
            int32_t row = int32_t(v + 5000u) / 10000 - 1;
            g.active = row >= 0 && row <= 39;
            if (g.active)
                for (int i = 0; i < 16; ++i)
                    g.entries[i] =
                        uint8_t(std::floor(15.0 * std::pow(i / 15.0, 12.0 / (row + 1)) + 0.5));
        }
        at += 12 + uint64_t(length);
    }
    return g;
}

struct ModuleResult {
    bool started = false;
    uint32_t bitsPerPixel = 0;
    std::vector<PixelRow> rows;
    int errors = 0;
};

ModuleResult DecodeWithModule(const Bytes& file, uint32_t width, int maxReads = 4) {
    ModuleResult out;
    HostStream* stream = platform::OpenMemoryStream(file.data(), file.size());
    {
        DecodeSession s;
        s.host.recordRows = false;
        out.started = s.Start(stream);
        if (out.started) s.ReadToEnd(maxReads);
        out.bitsPerPixel = s.host.header.word[BitmapBitsPerPixel];
        for (size_t i = 0; i < s.host.rows.size(); ++i) {
            PixelRow r;
            r.colour = UnpackDelivered(s.host.rows[i], width, out.bitsPerPixel);
            if (i < s.host.alphaRows.size()) r.alpha = s.host.alphaRows[i];
            out.rows.push_back(r);
        }
        out.errors = s.Count("OutError(9)");
    }
    platform::CloseStream(stream);
    return out;
}

// Compares the module's rows with libpng's reading of the same file; "" when they agree.
std::string Compare(const Bytes& file) {
    LibpngImage ref = ReadPng(file);
    if (!ref.ok) return "libpng refused: " + ref.error;
    GammaRow gamma = GammaOf(file);
    ImageLayout layout{ref.width,        ref.depth,
                       ref.colorType,    ref.interlace != 0,
                       ref.paletteCount, gamma.active ? gamma.entries : nullptr};
    ModuleResult got = DecodeWithModule(file, ref.width);
    if (!got.started) return "the module refused the file";
    if (got.errors != 0) return "the module reported OutError(9)";
    if (got.rows.size() != ref.height)
        return "rows: " + std::to_string(got.rows.size()) + " of " + std::to_string(ref.height);
    for (uint32_t y = 0; y < ref.height; ++y)
        if (!(got.rows[y] == ExpectedRow(ref.rows[y], layout))) return "row " + std::to_string(y);
    return "";
}

std::vector<Bytes> RandomStoredRows(uint32_t width, uint32_t height, int depth, int colorType,
                                    std::mt19937& rng) {
    uint64_t rowBytes = (uint64_t(depth) * ChannelsOf(colorType) * width + 7) / 8;
    std::vector<Bytes> rows(height, Bytes(rowBytes));
    for (auto& r : rows)
        for (auto& b : r) b = uint8_t(rng());
    return rows;
}

struct Layout {
    int depth, colorType;
};
const Layout kLayouts[] = {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {16, 0}, {8, 2}, {16, 2}, {1, 3},
                           {2, 3}, {4, 3}, {8, 3}, {8, 4}, {16, 4}, {8, 6}, {16, 6}};
struct Size {
    uint32_t w, h;
};
const Size kSizes[] = {{1, 1}, {1, 9}, {2, 2},   {3, 5},  {5, 3},  {7, 7},
                       {8, 8}, {9, 1}, {13, 17}, {16, 4}, {33, 17}};
const int kFilters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB,   PNG_FILTER_UP,
                        PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};

TEST(LibpngCrossCheck, EveryLayoutFilterInterlaceAndSize) {
    std::mt19937 rng(1);
    int checked = 0, failures = 0;
    for (const Layout& l : kLayouts) {
        for (bool interlace : {false, true}) {
            for (int filters : kFilters) {
                for (const Size& sz : kSizes) {
                    PngLayout layout;
                    layout.width = sz.w;
                    layout.height = sz.h;
                    layout.depth = l.depth;
                    layout.colorType = l.colorType;
                    layout.interlace = interlace;
                    layout.filters = filters;
                    layout.paletteCount = l.colorType == 3 ? 1 << l.depth : 0;
                    layout.idatBytes = (checked % 3 == 0) ? 16 : 8192;  // many IDATs, or one
                    std::string error;
                    Bytes file = WritePng(
                        layout, RandomStoredRows(sz.w, sz.h, l.depth, l.colorType, rng), &error);
                    ASSERT_FALSE(file.empty()) << error;
                    std::string diff = Compare(file);
                    ++checked;
                    if (!diff.empty() && ++failures <= 10)
                        ADD_FAILURE() << "depth " << l.depth << " type " << l.colorType
                                      << (interlace ? " Adam7" : "") << " filters " << filters
                                      << " " << sz.w << "x" << sz.h << ": " << diff;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0) << "of " << checked;
}

// Interlaced images large enough that the passes lie megabytes apart, so the decompressing
// stream runs cursors ahead and keeps what they pass for the passes behind: the same pixels
// with no cache, a cache too small for the passes and an ample one, in many IDATs or one.
TEST(LibpngCrossCheck, LargeInterlacedImagesUnderEveryCacheBudget) {
    const platform::StreamConfig saved = platform::GetStreamConfig();
    std::mt19937 rng(3);
    const Layout layouts[] = {{8, 2}, {16, 6}, {4, 3}};
    for (const Layout& l : layouts) {
        PngLayout layout;
        layout.width = 1200;
        layout.height = 700;
        layout.depth = l.depth;
        layout.colorType = l.colorType;
        layout.interlace = true;
        layout.filters = PNG_ALL_FILTERS;
        layout.paletteCount = l.colorType == 3 ? 1 << l.depth : 0;
        layout.idatBytes = l.depth == 16 ? 8192 : 1 << 20;
        // Smooth rows with some noise: compressible, with long back references.
        std::vector<Bytes> rows =
            RandomStoredRows(layout.width, layout.height, l.depth, l.colorType, rng);
        for (uint32_t y = 0; y < layout.height; ++y)
            for (size_t x = 0; x < rows[y].size(); ++x)
                if (rng() % 8 != 0) rows[y][x] = uint8_t(x / 7 + y / 3);
        std::string error;
        Bytes file = WritePng(layout, rows, &error);
        ASSERT_FALSE(file.empty()) << error;
        for (uint64_t budget : {uint64_t(0), uint64_t(256) << 10, uint64_t(64) << 20}) {
            platform::StreamConfig config = saved;
            config.limits.maxInflateCacheBytes = budget;
            platform::SetStreamConfig(config);
            EXPECT_EQ(Compare(file), "")
                << "depth " << l.depth << " type " << l.colorType << " cache " << budget;
        }
    }
    platform::SetStreamConfig(saved);
}

// Noisy photographs with the image data inflated ahead on four threads, in chunks of a few KiB
// so that every row crosses chunk boundaries: libpng's rows, for every filter choice, short and
// zlib's own deflate blocks, and interlaced (read out of order: the one-thread path).
TEST(LibpngCrossCheck, RowsOfTheParallelInflate) {
    platform::StreamConfig saved = platform::GetStreamConfig();
    platform::StreamConfig config = saved;
    config.inflateThreads = 4;
    config.parallelFromBytes = 0;
    config.parallelChunkBytes = 4096;
    platform::SetStreamConfig(config);
    std::mt19937 rng(3);
    struct Case {
        int depth, colorType, filters, memLevel;
        bool interlace;
    };
    const Case cases[] = {{8, 2, PNG_ALL_FILTERS, 2, false},  {8, 2, PNG_FILTER_PAETH, 1, false},
                          {16, 6, PNG_ALL_FILTERS, 2, false}, {8, 2, PNG_ALL_FILTERS, 8, false},
                          {8, 0, PNG_FILTER_NONE, 2, false},  {8, 2, PNG_ALL_FILTERS, 2, true}};
    for (const Case& c : cases) {
        PngLayout layout;
        layout.width = 900;
        layout.height = 400;
        layout.depth = c.depth;
        layout.colorType = c.colorType;
        layout.filters = c.filters;
        layout.interlace = c.interlace;
        layout.memLevel = c.memLevel;
        layout.idatBytes = 5000;
        std::vector<Bytes> rows =
            RandomStoredRows(layout.width, layout.height, c.depth, c.colorType, rng);
        for (uint32_t y = 0; y < layout.height; ++y)
            for (size_t x = 0; x < rows[y].size(); ++x)
                rows[y][x] = uint8_t((x * 3 + y * 2) / 5 + rng() % 13);
        std::string error;
        Bytes file = WritePng(layout, rows, &error);
        ASSERT_FALSE(file.empty()) << error;
        EXPECT_EQ(Compare(file), "") << "depth " << c.depth << " type " << c.colorType
                                     << " filters " << c.filters << " memLevel " << c.memLevel;
    }
    platform::SetStreamConfig(saved);
}

// Indices beyond a short palette: clamped in plain images, delivered as stored when interlaced.
// The module unfilters the row below a clamped row against the clamped values, which libpng
// does not, so the plain images here are stored unfiltered (rows_test covers the filtered
// case).
TEST(LibpngCrossCheck, ShortPalettes) {
    std::mt19937 rng(2);
    for (int depth : {2, 4, 8}) {
        for (int count : {1, 3, (1 << depth) - 1}) {
            for (bool interlace : {false, true}) {
                PngLayout layout;
                layout.width = 11;
                layout.height = 9;
                layout.depth = depth;
                layout.colorType = PNG_COLOR_TYPE_PALETTE;
                layout.interlace = interlace;
                layout.paletteCount = count;
                layout.filters = interlace ? PNG_ALL_FILTERS : PNG_FILTER_NONE;
                Bytes file = WritePng(layout, RandomStoredRows(11, 9, depth, 3, rng));
                ASSERT_FALSE(file.empty());
                EXPECT_EQ(Compare(file), "")
                    << "depth " << depth << " entries " << count << (interlace ? " Adam7" : "");
            }
        }
    }
}

// 4-bit grey is gamma-corrected only when interlaced and a gAMA value selects a table row.
TEST(LibpngCrossCheck, FourBitGreyGamma) {
    std::mt19937 rng(3);
    for (int64_t gama : {int64_t(-1), int64_t(45455), int64_t(100000), int64_t(4999), int64_t(5000),
                         int64_t(404999), int64_t(405000)}) {
        for (bool interlace : {false, true}) {
            PngLayout layout;
            layout.width = 15;
            layout.height = 10;
            layout.depth = 4;
            layout.interlace = interlace;
            layout.gama = gama;
            Bytes file = WritePng(layout, RandomStoredRows(15, 10, 4, 0, rng));
            ASSERT_FALSE(file.empty());
            EXPECT_EQ(Compare(file), "") << "gAMA " << gama << (interlace ? " Adam7" : "");
        }
    }
}

Bytes ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LibpngCrossCheck, PngSuite) {
    const std::filesystem::path dir = PNGSUITE_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    int compared = 0, refused = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        Bytes file = ReadFile(path);
        LibpngImage ref = ReadPng(file);
        if (ref.ok) {
            EXPECT_EQ(Compare(file), "");
            ++compared;
        } else {
            // Broken on purpose: the module ends cleanly, whatever it makes of the file.
            EXPECT_EQ(path.filename().string()[0], 'x') << "libpng refused: " << ref.error;
            DecodeWithModule(file, 0);
            ++refused;
        }
    }
    EXPECT_GT(compared, 100);
    std::printf("PngSuite: %d files compared with libpng, %d refused by libpng\n", compared,
                refused);
}

}  // namespace
