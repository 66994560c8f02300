// The example host in C (examples/file_host), run as a program: the rows it reads through its
// own file, window and decompressing streams must be the rows the module gives over ours.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "pngfilter/pngfilter.h"
#include "streams/streams.h"
#include "support/decode_session.h"
#include "support/png_builder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::DecodeSession;

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExampleHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/example_host_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    Outcome Run(const fs::path& file) {
        const std::string cmd = "'" FILE_HOST_PATH "' '" + file.string() + "' >'" +
                                (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'";
        int status = std::system(cmd.c_str());
        Outcome o;
        o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.out = Slurp(dir_ / "out");
        o.err = Slurp(dir_ / "err");
        return o;
    }

    fs::path Put(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }

    fs::path dir_;
};

// What the module delivers for a file over the platform's streams, hashed as the example does
// (FNV-1a over each row's colour bytes, then its alpha bytes); empty unless every row came
// and no error was reported.
std::string ExpectedSummary(const fs::path& file) {
    std::string error;
    HostStream* stream = platform::OpenFileStream(file.string(), &error);
    if (stream == nullptr) return "";
    std::string summary;
    {
        DecodeSession d;
        if (d.Start(stream)) {
            d.ReadToEnd(int(MaxReadCalls));
            const BitmapHeader& h = d.host.header;
            const uint32_t width = h.word[BitmapImageWidth], height = h.word[BitmapImageHeight];
            bool failed = false;
            for (const std::string& line : d.host.lines) failed |= line.rfind("OutError", 0) == 0;
            if (!failed && d.host.rows.size() == height) {
                uint64_t hash = 0xCBF29CE484222325ull;
                auto add = [&](const std::vector<uint8_t>& bytes) {
                    for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
                };
                for (uint32_t y = 0; y < height; ++y) {
                    add(d.host.rows[y]);
                    if (y < d.host.alphaRows.size()) add(d.host.alphaRows[y]);
                }
                char buf[160];
                std::snprintf(buf, sizeof buf,
                              "%u x %u, %u bits per pixel, %u of %u rows, rows fnv1a64 %016llx",
                              width, height, h.word[BitmapBitsPerPixel], height, height,
                              static_cast<unsigned long long>(hash));
                summary = buf;
            }
        }
    }
    platform::CloseStream(stream);
    return summary;
}

bool StartsAsPng(const std::string& bytes) {
    return bytes.size() >= 16 && bytes.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0 &&
           bytes.compare(12, 4, "IHDR") == 0;
}

void ExpectCleanFailure(const Outcome& o) {
    EXPECT_EQ(o.exitCode, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("file_host: ", 0), 0u) << o.err;
    EXPECT_EQ(o.err.find("Sanitizer"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("runtime error"), std::string::npos) << o.err;
}

// Every PngSuite file, interlaced ones included (their passes make the decompressing stream
// go back and start again): the same rows, or a refusal where ours refuse too.
TEST_F(ExampleHostTest, PngSuiteRowsMatchThePlatformsStreams) {
    const fs::path suite = PNGSUITE_DIR;
    ASSERT_TRUE(fs::is_directory(suite)) << suite;
    int matched = 0, refused = 0;
    for (const auto& e : fs::directory_iterator(suite)) {
        if (e.path().extension() != ".png") continue;
        SCOPED_TRACE(e.path().filename().string());
        const std::string expected = ExpectedSummary(e.path());
        Outcome o = Run(e.path());
        if (StartsAsPng(Slurp(e.path())) && !expected.empty()) {
            EXPECT_EQ(o.exitCode, 0) << o.err;
            EXPECT_EQ(o.out, e.path().string() + ": " + expected + "\n");
            EXPECT_EQ(o.err, "");
            ++matched;
        } else {
            ExpectCleanFailure(o);
            ++refused;
        }
    }
    EXPECT_GT(matched, 150);
    EXPECT_GT(refused, 10);
}

// Damaged copies of an interlaced file: cut at several points, and with its deflate data
// overwritten. Each is one line on stderr and exit status 1, never a crash or a clean result.
TEST_F(ExampleHostTest, DamagedFilesFailWithOneLine) {
    const std::string original = Slurp(fs::path(PNGSUITE_DIR) / "basi2c08.png");
    ASSERT_GT(original.size(), 200u);
    const size_t idat = original.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string garbled = original;
    for (size_t i = idat + 10; i < idat + 60; ++i) garbled[i] = char(0xFF);
    const Case cases[] = {
        {"cut in the IHDR", original.substr(0, 20)},
        {"cut after the signature", original.substr(0, 8)},
        {"cut at the image data's start", original.substr(0, idat + 8)},
        {"cut in the image data", original.substr(0, idat + 200)},
        {"garbled image data", garbled},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectCleanFailure(Run(Put("damaged.png", c.bytes)));
    }
}

TEST_F(ExampleHostTest, MissingFileAndBadUsageAreRefused) {
    Outcome o = Run(dir_ / "absent.png");
    ExpectCleanFailure(o);
    EXPECT_NE(o.err.find("cannot open"), std::string::npos) << o.err;
    int status = std::system("'" FILE_HOST_PATH "' >/dev/null 2>&1");
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
}

}  // namespace
