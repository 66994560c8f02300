// pnghost's verdict on damaged files against libpng's: one damaged file per condition, built
// in code. Where libpng stops with an error, `info --strict` fails naming the chunk and its
// offset; where libpng reads on (warning or not), pnghost warns with the same words and
// --strict lets the file pass.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/png_builder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::FilterRows;
using testing_support::PngBuilder;
using testing_support::ZlibCompress;

// Read cursor over a file held in memory. The bytes stay the caller's, and pos never passes
// data->size(), which keeps the subtraction in ReadBytes from wrapping.
struct Source {
    const Bytes* data;
    size_t pos;
};

// libpng's read callback has no way to report a short read: it delivers exactly n bytes or leaves
// through png_error, which ends in Fail's jump. A truncated file therefore counts as refused.
void ReadBytes(png_structp p, png_bytep out, size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    // Compares what is left with n instead of adding n to pos, so a large n cannot overflow the
    // sum.
    if (s->data->size() - s->pos < n) png_error(p, "read past end");
    std::memcpy(out, s->data->data() + s->pos, n);
    s->pos += n;
}
// libpng requires an error handler not to return. This one jumps back to the setjmp in
// LibpngReads, which then sees 1 instead of 0.
void Fail(png_structp p, png_const_charp) { png_longjmp(p, 1); }
// Drops warnings, so a file libpng only warns about still counts as read.
void Quiet(png_structp, png_const_charp) {}

// True when libpng, with its defaults, reads the whole file (image and the chunks after it)
// without an error.
bool LibpngReads(const Bytes& file) {
    Source src{&file, 0};
    png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Quiet);
    png_infop info = png_create_info_struct(r);
    // Both vectors live on the heap behind pointers that do not change after setjmp. The pointers
    // therefore still hold their values after a longjmp, and the deletes at the end free the rows
    // on both paths.
    std::vector<Bytes>* rows = new std::vector<Bytes>;
    std::vector<png_bytep>* pointers = new std::vector<png_bytep>;
    bool ok = false;
    // The direct call gives 0 and enters the block. An error in any libpng call inside lands here
    // again with 1, skips the block and goes on to the cleanup with ok still false.
    if (setjmp(png_jmpbuf(r)) == 0) {
        png_set_read_fn(r, &src, ReadBytes);
        png_read_info(r, info);
        // Has to be asked for before png_read_update_info; png_read_image then runs all the passes
        // of an Adam7 file.
        png_set_interlace_handling(r);
        png_read_update_info(r, info);
        uint32_t height = png_get_image_height(r, info);
        // The row size is taken after png_read_update_info, when it is final.
        rows->assign(height, Bytes(png_get_rowbytes(r, info)));
        // The pointers refer into the rows, so rows must not be resized from here on.
        for (Bytes& row : *rows) pointers->push_back(row.data());
        png_read_image(r, pointers->data());
        // Reads the chunks after the image data up to IEND, which is how damage behind the IDAT
        // counts. Bytes after IEND are never asked for, so they cause no error here.
        png_read_end(r, info);
        ok = true;
    }
    png_destroy_read_struct(&r, &info, nullptr);
    delete rows;
    delete pointers;
    return ok;
}

// The size of the images the cases build (the bench mode varies it) and the value a case
// damages with where it has one (a filter type).
uint32_t gWidth = 4, gHeight = 2;
// Must stay within 5 to 255, since filter types 0 to 4 are valid. The Adam7 case uses 260 minus
// this value, which maps the same range onto itself: 5 gives 255 and 255 gives 5.
uint8_t gValue = 5;

// Raw image data before compression: each row is a filter byte 0 and then w bytes of v, so 4 x 2
// gives (4 + 1) * 2 = 10 bytes. PalettePng uses the same bytes as palette indices.
Bytes Grey(uint32_t w, uint32_t h, uint8_t v = 7) {
    std::vector<Bytes> rows(h, Bytes(w, v));
    return FilterRows(rows, 0, 1);
}

// Entry i is the colour (i, 2i, 9), three bytes each. The count is not capped, so that a case can
// ask for 257 entries (771 bytes); the components simply wrap at 256.
Bytes Palette(int entries) {
    Bytes p;
    for (int i = 0; i < entries; ++i) p.insert(p.end(), {uint8_t(i), uint8_t(2 * i), 9});
    return p;
}

// The grey 8-bit image 4 x 2 every row starts from, with `before` chunks ahead of its IDAT.
Bytes GreyPng(const std::function<void(PngBuilder&)>& before = nullptr,
              const std::function<void(PngBuilder&)>& after = nullptr) {
    PngBuilder b;
    b.Ihdr(gWidth, gHeight, 8, 0);
    // The first chunk added here lies at offset 33: 8 bytes of signature, then the IHDR's 8 + 13 +
    // 4 = 25. The offsets in the expected warnings are counted from this.
    if (before) before(b);
    b.ImageData(Grey(gWidth, gHeight));
    // Chunks added here follow the IDAT, where libpng meets them only in png_read_end.
    if (after) after(b);
    b.Iend();
    return b.Build();
}

// An 8-bit palette image that brings no PLTE of its own: head must add it, or leave it out on
// purpose. Unlike after, head is called without a check and must not be empty.
Bytes PalettePng(const std::function<void(PngBuilder&)>& head,
                 const std::function<void(PngBuilder&)>& after = nullptr) {
    PngBuilder b;
    b.Ihdr(gWidth, gHeight, 8, 3);
    head(b);
    // Every pixel is index 1, which a two-entry palette still covers, so the image data adds no
    // damage of its own.
    b.ImageData(Grey(gWidth, gHeight, 1));
    if (after) after(b);
    b.Iend();
    return b.Build();
}

// An 8-bit image with a colour type of 2, 4 or 6; any other value would be laid out as four
// channels. before is called without a check.
Bytes ColourPng(uint8_t colorType, const std::function<void(PngBuilder&)>& before) {
    const uint32_t channels = colorType == 2 ? 3 : colorType == 4 ? 2 : 4;
    PngBuilder b;
    b.Ihdr(gWidth, gHeight, 8, colorType);
    before(b);
    std::vector<Bytes> rows(gHeight, Bytes(gWidth * channels, 50));
    // At 8 bits a channel is one byte, so the channel count is also the bytes per pixel that
    // filtering works with.
    b.ImageData(FilterRows(rows, 0, channels));
    b.Iend();
    return b.Build();
}

// One kind of damage. Both the parameterized test and the bench walk the same table, so a new
// entry is covered by both.
struct Case {
    const char* name;
    // Builds the file when called, not when the table is set up, so it picks up the size and value
    // the bench has just set.
    std::function<Bytes()> build;
    // The offsets, counts and values in this text hold for the default 4 x 2 image and value 5.
    // Only the parameterized test compares it.
    const char* warning;         // what pnghost says (a part naming the chunk and its offset)
    bool strictRefuses = false;  // refused by --strict although libpng reads it
};

// The names also become test names through CaseName, so they must stay distinct once punctuation
// and spaces are turned into underscores.
const Case kCases[] = {
    {"filter type 5",
     [] {
         Bytes data = Grey(gWidth, gHeight);
         // For 4 x 2 this is index (4 + 1) * 1 = 5, which is where the expected "row 1" and
         // "inflated byte 5" come from.
         data[(gWidth + 1) * (gHeight - 1)] = gValue;  // the last row's filter byte
         return PngBuilder().Ihdr(gWidth, gHeight, 8, 0).ImageData(data).Iend().Build();
     },
     "IDAT at offset 33: row 1 has filter type 5, beyond 4 (inflated byte 5)"},
    {"filter type 255 in an Adam7 pass",
     [] {
         // 8 x 8 grey, interlaced: passes of 1, 1, 2, 2, 4, 4, 8 columns and 1, 1, 1, 2, 2, 4, 4
         // rows
         Bytes data;
         const uint32_t w[7] = {1, 1, 2, 2, 4, 4, 8}, h[7] = {1, 1, 1, 2, 2, 4, 4};
         // Each pass is stored as a small image of its own, with a filter byte ahead of each of
         // its rows. The size is fixed at 8 x 8, so the bench varies only the filter value here.
         for (int p = 0; p < 7; ++p)
             for (uint32_t y = 0; y < h[p]; ++y) {
                 // Only the second row of the fifth pass is damaged: 260 - 5 = 255 by default. The
                 // other rows get filter type 0.
                 data.push_back(p == 4 && y == 1 ? uint8_t(260 - gValue) : 0);
                 data.insert(data.end(), w[p], 3);
             }
         return PngBuilder().Ihdr(8, 8, 8, 0, 1).ImageData(data).Iend().Build();
     },
     "row 1 has filter type 255"},
    {"second IHDR", [] { return GreyPng([](PngBuilder& b) { b.Ihdr(9, 9, 8, 0); }); },
     "a second IHDR chunk at offset 33"},
    {"IHDR filter method 1",
     [] {
         // The arguments after the colour type are interlace, compression and filter method, in
         // that order; the compression case below sets the middle one.
         return PngBuilder()
             .Ihdr(gWidth, gHeight, 8, 0, 0, 0, 1)
             .ImageData(Grey(gWidth, gHeight))
             .Iend()
             .Build();
     },
     "IHDR at offset 8 has filter method 1"},
    {"IHDR compression method 1",
     [] {
         return PngBuilder()
             .Ihdr(gWidth, gHeight, 8, 0, 0, 1, 0)
             .ImageData(Grey(gWidth, gHeight))
             .Iend()
             .Build();
     },
     "the module refused the file"},  // the module refuses it itself
    {"unknown critical chunk", [] { return GreyPng([](PngBuilder& b) { b.Chunk("ABCD", {1}); }); },
     "unknown critical chunk ABCD at offset 33"},
    {"invalid chunk name", [] { return GreyPng([](PngBuilder& b) { b.Chunk("a b!", {1}); }); },
     "chunk at offset 33 has an invalid type 0x61206221"},
    {"duplicate PLTE",
     [] {
         // The first PLTE takes 8 + 6 + 4 = 18 bytes from offset 33, so the second starts at 51.
         return PalettePng(
             [](PngBuilder& b) { b.Chunk("PLTE", Palette(2)).Chunk("PLTE", Palette(2)); });
     },
     "a second PLTE chunk at offset 51"},
    {"PLTE of 7 bytes",
     [] { return PalettePng([](PngBuilder& b) { b.Chunk("PLTE", Bytes(7, 1)); }); },
     "PLTE at offset 33 has 7 bytes"},
    {"PLTE of 257 entries",
     [] { return PalettePng([](PngBuilder& b) { b.Chunk("PLTE", Palette(257)); }); },
     "PLTE at offset 33 has 771 bytes"},
    {"PLTE of 7 bytes in an RGB image",
     [] { return ColourPng(2, [](PngBuilder& b) { b.Chunk("PLTE", Bytes(7, 1)); }); },
     "PLTE at offset 33 has 7 bytes, not 3 to 768 in threes (ignored)"},
    {"PLTE in a grey image",
     [] { return GreyPng([](PngBuilder& b) { b.Chunk("PLTE", Palette(2)); }); },
     "PLTE at offset 33 in a grey image"},
    {"palette image without PLTE", [] { return PalettePng([](PngBuilder&) {}); },
     "palette image without a PLTE chunk before its IDAT at offset 33"},
    {"PLTE after IDAT",
     [] {
         // The empty head leaves the IDAT directly behind the IHDR; the palette itself is valid
         // and only comes too late.
         return PalettePng([](PngBuilder&) {}, [](PngBuilder& b) { b.Chunk("PLTE", Palette(2)); });
     },
     "palette image without a PLTE chunk before its IDAT"},
    {"tRNS longer than the PLTE",
     [] {
         return PalettePng(
             [](PngBuilder& b) { b.Chunk("PLTE", Palette(2)).Chunk("tRNS", Bytes(3, 9)); });
     },
     "tRNS at offset 51 has 3 entries, more than the PLTE's 2"},
    {"tRNS of the wrong length",
     [] { return GreyPng([](PngBuilder& b) { b.Chunk("tRNS", Bytes(3, 0)); }); },
     "tRNS at offset 33 has 3 bytes, not 2"},
    {"tRNS before PLTE",
     [] {
         return PalettePng([](PngBuilder& b) { b.Chunk("tRNS", {1}).Chunk("PLTE", Palette(2)); });
     },
     "tRNS at offset 33 comes before the PLTE"},
    {"tRNS with alpha",
     [] { return ColourPng(6, [](PngBuilder& b) { b.Chunk("tRNS", Bytes(6, 0)); }); },
     "tRNS at offset 33 in an image with an alpha channel"},
    {"excess image data",
     [] {
         // The IHDR declares 2 rows but the stream holds 40, which is 200 inflated bytes where 10
         // are needed.
         return PngBuilder()
             .Ihdr(gWidth, gHeight, 8, 0)
             .ImageData(Grey(gWidth, gHeight * 20))
             .Iend()
             .Build();
     },
     "IDAT at offset 33: the image data goes on past the 10 bytes the IHDR needs"},
    {"bytes after the zlib stream",
     [] {
         // Compressed by hand and passed to Idat, because ImageData takes the uncompressed rows
         // and leaves no place to append to the stream.
         Bytes z = ZlibCompress(Grey(gWidth, gHeight));
         z.insert(z.end(), {1, 2, 3});  // after the Adler-32, inside the same IDAT
         return PngBuilder().Ihdr(gWidth, gHeight, 8, 0).Idat(z).Iend().Build();
     },
     "IDAT at offset 33: 3 bytes after the zlib stream's checksum"},
    {"PLTE longer than the bit depth allows",
     [] {
         // 2-bit indices reach 4 entries; libpng keeps those and drops the fifth silently.
         std::vector<Bytes> rows(gHeight, Bytes((gWidth * 2 + 7) / 8, 0x1B));
         // At width 4 a row is (4 * 2 + 7) / 8 = 1 byte, and 0x1B is 00 01 10 11: indices 0 to 3,
         // all within the palette. The surplus fifth entry is the only thing wrong.
         return PngBuilder()
             .Ihdr(gWidth, gHeight, 2, 3)
             .Chunk("PLTE", Palette(5))
             .Chunk("tRNS", Bytes(4, 9))  // within the 4 entries kept
             .ImageData(FilterRows(rows, 0, 1))
             .Iend()
             .Build();
     },
     "PLTE at offset 33 has 5 entries, more than 2-bit indices reach (4; the rest unused)"},
    {"palette index past the PLTE",
     [] {
         // Both entries of the PLTE are valid, but every pixel is index 5. The 18-byte PLTE chunk
         // moves the IDAT to offset 51.
         return PngBuilder()
             .Ihdr(gWidth, gHeight, 8, 3)
             .Chunk("PLTE", Palette(2))
             .ImageData(Grey(gWidth, gHeight, 5))
             .Iend()
             .Build();
     },
     "IDAT at offset 51: row 0 has palette index 5, past the PLTE's last index 1"},
    {"zTXt corrupt",
     [] {
         return GreyPng(nullptr, [](PngBuilder& b) {
             Bytes z = testing_support::ToBytes("Comment");
             // The first zero ends the keyword, the second is compression method 0; the compressed
             // text follows.
             z.push_back(0);
             z.push_back(0);
             Bytes text = ZlibCompress(testing_support::ToBytes("some words of text"));
             // The zlib header is the first two bytes, so this hits the compressed data behind it
             // and the stream still starts out valid.
             text[4] ^= 0xFF;
             z.insert(z.end(), text.begin(), text.end());
             b.Chunk("zTXt", z);
         });
     },
     "the compressed text is corrupt"},
    {"zTXt method 1",
     [] { return GreyPng(nullptr, [](PngBuilder& b) { b.Ztxt("Comment", "words", 1); }); },
     ": compression method 1, not 0"},
    {"no IDAT", [] { return PngBuilder().Ihdr(gWidth, gHeight, 8, 0).Iend().Build(); },
     "no IDAT chunk before the IEND chunk at offset 33"},
    {"data after IEND",
     [] {
         // The warning is matched without its offset, since where IEND lies depends on the
         // compressed size of the image data.
         Bytes f = GreyPng();
         f.insert(f.end(), 5, 'x');
         return f;
     },
     "5 bytes after the IEND chunk at offset ", true},
};

struct RunResult {
    int exitCode = -1;
    // Holds standard output and standard error together, because Info sends both to one file.
    std::string err;
};

// All cases share one temporary folder and overwrite the same two files in it, so each must finish
// with them before the next starts.
class StrictTest : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pnghost_strict.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static RunResult Info(const fs::path& file) {
        const fs::path err = dir_ / "err.txt";
        // info lists its warnings in the report, a --strict failure goes to stderr
        std::string cmd =
            "'" PNGHOST_PATH "' info --strict '" + file.string() + "' >'" + err.string() + "' 2>&1";
        int status = std::system(cmd.c_str());
        RunResult r;
        // std::system returns a wait status, not an exit code. Death by a signal becomes 128 plus
        // its number, so it can never pass for success.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::ifstream in(err);
        std::stringstream text;
        text << in.rdbuf();
        r.err = text.str();
        return r;
    }
    static fs::path dir_;
};
fs::path StrictTest::dir_;

TEST_P(StrictTest, VerdictAgreesWithLibpng) {
    const Case& c = GetParam();
    const Bytes file = c.build();
    const fs::path path = dir_ / "damaged.png";
    {
        // The inner scope closes the stream, so the whole file is written before pnghost opens it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    // libpng's verdict is computed, not listed in the table, so the expectation follows the libpng
    // the test is linked with.
    const bool libpngReads = LibpngReads(file);
    RunResult r = Info(path);
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.name << ":\n" << r.err;
    if (c.strictRefuses) {
        // Keeps the flag honest: it is meant only for files libpng does read.
        EXPECT_TRUE(libpngReads) << c.name;
        EXPECT_NE(r.exitCode, 0) << c.name << ": --strict refuses it:\n" << r.err;
    } else if (libpngReads) {
        EXPECT_EQ(r.exitCode, 0) << c.name << ": libpng reads it:\n" << r.err;
    } else {
        EXPECT_NE(r.exitCode, 0) << c.name << ": libpng refuses it:\n" << r.err;
    }
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so "filter type
// 5" becomes "filter_type_5".
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Damage, StrictTest, ::testing::ValuesIn(kCases), CaseName);

// The bench mode (docs/strict-agreement.md): PNGHOST_STRICT_BENCH=N builds N variants of
// every class (image sizes, filter type values) and prints, per class, the files tried and
// those where pnghost's --strict verdict is libpng's and pnghost said why.
TEST(StrictAgreement, Bench) {
    const char* env = std::getenv("PNGHOST_STRICT_BENCH");
    if (!env) GTEST_SKIP() << "set PNGHOST_STRICT_BENCH=N to run";
    const int n = std::atoi(env);
    char pattern[] = "/tmp/pnghost_bench.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    // The fixed seed gives the same files on every run with the same N, so a disagreement can be
    // repeated.
    std::mt19937 rng(22);
    std::printf("| class | files tried | agreed | libpng refused |\n|---|---|---|---|\n");
    int tried = 0, agreed = 0;
    for (const Case& c : kCases) {
        int classAgreed = 0, refused = 0;
        for (int i = 0; i < n; ++i) {
            // Widths of 1 to 64, heights of 1 to 32 and values of 5 to 255, so the filter type is
            // invalid in every variant.
            gWidth = 1 + rng() % 64;
            gHeight = 1 + rng() % 32;
            gValue = uint8_t(5 + rng() % 251);
            const Bytes file = c.build();
            {
                std::ofstream out(dir / "v.png", std::ios::binary);
                out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
            }
            const bool reads = LibpngReads(file);
            refused += !reads;
            std::string cmd = "'" PNGHOST_PATH "' info --strict '" + (dir / "v.png").string() +
                              "' >'" + (dir / "out.txt").string() + "' 2>&1";
            const int status = std::system(cmd.c_str());
            std::ifstream in(dir / "out.txt");
            std::stringstream text;
            text << in.rdbuf();
            // The table's texts fit only the default size, so it is enough that pnghost printed a
            // warning or an error of its own.
            const bool said = text.str().find("warning") != std::string::npos ||
                              text.str().find("pnghost:") != std::string::npos;
            // Exit status 0 is expected exactly when libpng reads the file and the case is not
            // marked strictRefuses. For data after IEND libpng reads it but the flag is set, so a
            // non-zero status is the one that agrees.
            classAgreed += said && (status == 0) == (reads && !c.strictRefuses);
        }
        std::printf("| %s | %d | %d | %d |\n", c.name, n, classAgreed, refused);
        tried += n;
        agreed += classAgreed;
        EXPECT_EQ(classAgreed, n) << c.name;
    }
    std::printf("| all | %d | %d | |\n", tried, agreed);
    // The defaults are put back because the expected warnings of the table depend on them.
    gWidth = 4, gHeight = 2, gValue = 5;
    fs::remove_all(dir);
}

// A sound file of every kind the cases start from gives no warning at all.
TEST(StrictSoundTest, SoundFilesPassQuietly) {
    const Bytes files[] = {
        GreyPng(),
        PalettePng([](PngBuilder& b) {
            b.Chunk("PLTE", Palette(2)).Chunk("tRNS", {1, 2});
        }),
        ColourPng(2, [](PngBuilder& b) { b.Chunk("tRNS", Bytes(6, 0)).Ztxt("Comment", "words"); }),
    };
    char pattern[] = "/tmp/pnghost_sound.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path dir = pattern;
    for (const Bytes& f : files) {
        // Checks the builder first: a file that is not sound fails here and is not blamed on
        // pnghost.
        ASSERT_TRUE(LibpngReads(f));
        {
            std::ofstream out(dir / "sound.png", std::ios::binary);
            out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
        }
        std::string cmd = "'" PNGHOST_PATH "' info --strict '" + (dir / "sound.png").string() +
                          "' >'" + (dir / "out.txt").string() + "' 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(dir / "out.txt");
        std::stringstream text;
        text << in.rdbuf();
        // The exit status alone would not show this, since --strict also passes files it only
        // warns about.
        EXPECT_EQ(text.str().find("warning"), std::string::npos) << text.str();
    }
    fs::remove_all(dir);
}

}  // namespace
