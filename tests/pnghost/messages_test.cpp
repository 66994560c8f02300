// Messages that say what happened: OUT being a folder, PNG output of a width past libpng's
// default limit of 1,000,000 (any width the format allows is written), a read the system fails
// (not an empty or damaged file), a file whose stated size is 0, and names that are not one line
// of UTF-8 (escaped, so the line still names the file), palette indices past the PLTE (clamped
// by the module or written black, as each was).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/png_builder.h"
#include "support/pnghost_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::FilterRows;
using testing_support::PngBuilder;

class MessagesTest : public testing_support::PnghostFolderTest {
protected:
    MessagesTest() : PnghostFolderTest("pnghost_messages", PNGHOST_PATH) {}
};

TEST_F(MessagesTest, OutputFolderIsCalledAFolder) {
    Put("a.png", PngBuilder().Ihdr(2, 1, 8, 0).ImageData({0, 1, 2}).Iend().Build());
    ASSERT_EQ(Sh("mkdir out.png"), 0);
    for (const char* force : {"", " --force"}) {
        EXPECT_EQ(Sh(std::string("$P convert a.png out.png") + force + " 2>err.txt"), 1);
        EXPECT_EQ(Read("err.txt"), "pnghost: out.png: is a directory\n") << force;
    }
}

TEST_F(MessagesTest, PngOutputOfAWidthPastAMillion) {
    const uint32_t width = 1500000;
    Bytes row(width + 1, 0);
    for (uint32_t x = 0; x < width; ++x) row[x + 1] = uint8_t(x % 251);
    Put("wide.png", PngBuilder().Ihdr(width, 1, 8, 0).ImageData(row).Iend().Build());
    ASSERT_EQ(Sh("$P convert wide.png out.png 2>err.txt"), 0) << Read("err.txt");
    // Its IHDR says the width, and pnghost reads it back whole, CRCs and checksum sound.
    const std::string file = Read("out.png");
    ASSERT_GE(file.size(), 33u);
    const auto* p = reinterpret_cast<const uint8_t*>(file.data()) + 16;
    EXPECT_EQ(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3], width);
    EXPECT_EQ(Sh("$P info --strict out.png >info.txt 2>&1"), 0) << Read("info.txt");
    EXPECT_NE(Read("info.txt").find("rows: 1 of 1 delivered"), std::string::npos)
        << Read("info.txt");
}

// An RGB image of noise, stored all but uncompressed: 192 KiB, past the file stream's buffer.
Bytes NoisePng() {
    std::mt19937 rng(7);
    std::vector<Bytes> rows(256, Bytes(256 * 3));
    for (Bytes& r : rows)
        for (uint8_t& b : r) b = uint8_t(rng());
    return PngBuilder().Ihdr(256, 256, 8, 2).ImageData(FilterRows(rows, 0, 3)).Iend().Build();
}

#ifdef READ_FAULT_PRELOAD
// Every command that reads the file says the system's words and the offset, fails, and leaves
// no output: not "empty file", not a file cut short or damaged.
TEST_F(MessagesTest, ReadErrorIsSaidAsSuch) {
    Put("small.png", PngBuilder().Ihdr(2, 1, 8, 0).ImageData({0, 1, 2}).Iend().Build());
    Put("large.png", NoisePng());
    struct Case {
        const char* file;
        uint32_t from;        // the first byte whose read fails
        const char* command;  // reads the file
    } cases[] = {
        {"small.png", 0, "info small.png"},
        {"small.png", 0, "convert --force small.png out.png"},
        {"small.png", 20, "info --strict small.png"},
        {"large.png", 100000, "info large.png"},
        {"large.png", 100000, "info --strict large.png"},
        {"large.png", 100000, "convert --force large.png out.png"},
        {"large.png", 100000, "convert --force --format pam large.png out.pam"},
        {"large.png", 100000, "trace large.png"},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ / "out.png");
        const std::string what =
            std::string(c.command) + " " + c.file + " from " + std::to_string(c.from);
        const std::string env =
            std::string("LD_PRELOAD='" READ_FAULT_PRELOAD "' ") +
            "ASAN_OPTIONS=verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS} " +
            "PNGHOST_FAULT_FILE=/" + c.file + " PNGHOST_FAULT_FROM=" + std::to_string(c.from) + " ";
        const int rc = Sh(env + "$P " + c.command + " >out.txt 2>err.txt");
        const std::string err = Read("err.txt");
        // The first read that failed: at `from`, or past it where a walk seeked over it.
        const std::string said = std::string("pnghost: ") + c.file + ": read error at offset ";
        if (std::string(c.command).rfind("trace", 0) == 0) {
            // trace prints the calls as they came; the host's line names the failed read.
            EXPECT_NE(Read("out.txt").find("host: read error at offset 100000"), std::string::npos)
                << what;
            continue;
        }
        EXPECT_EQ(rc, 1) << what;
        const size_t at = err.find(said);
        ASSERT_NE(at, std::string::npos) << what << ":\n" << err;
        EXPECT_GE(std::stoull(err.substr(at + said.size())), c.from) << what << ":\n" << err;
        EXPECT_NE(err.find(": Input/output error\n", at), std::string::npos) << what << err;
        for (const char* wrong : {"empty", "ends inside", "cut off", "damaged", "ended early"})
            EXPECT_EQ(err.find(wrong), std::string::npos) << what << ": " << wrong << "\n" << err;
        EXPECT_FALSE(fs::exists(dir_ / "out.png")) << what;
        EXPECT_FALSE(fs::exists(dir_ / "out.pam")) << what;
    }
    // A batch report and info's JSON carry the same words.
    const std::string env = "LD_PRELOAD='" READ_FAULT_PRELOAD
                            "' "
                            "ASAN_OPTIONS=verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS} "
                            "PNGHOST_FAULT_FILE=/large.png PNGHOST_FAULT_FROM=100000 ";
    EXPECT_EQ(Sh(env + "$P batch --report report.jsonl large.png small.png 2>err.txt"), 1);
    std::istringstream report(Read("report.jsonl"));
    std::string line;
    ASSERT_TRUE(std::getline(report, line));
    nlohmann::json first = nlohmann::json::parse(line);
    EXPECT_EQ(first["status"], "failed");
    EXPECT_EQ(first["error"], "read error at offset 100000: Input/output error");
    ASSERT_TRUE(std::getline(report, line));
    EXPECT_EQ(nlohmann::json::parse(line)["status"], "ok");
    EXPECT_EQ(Sh(env + "$P info --json large.png >out.json 2>err.txt"), 1);
    nlohmann::json doc = nlohmann::json::parse(Read("out.json"));
    EXPECT_EQ(doc["status"], "failed");
    EXPECT_EQ(doc["error"], "read error at offset 100000: Input/output error");
}
#endif

// A file whose size the system states as 0 although reading it gives bytes is judged by those
// bytes; an empty file is called empty.
TEST_F(MessagesTest, SizeZeroFilesAreReadBeforeBeingCalledEmpty) {
    Put("empty.png", {});
    EXPECT_EQ(Sh("$P info empty.png 2>err.txt"), 1);
    EXPECT_EQ(Read("err.txt"), "pnghost: empty.png: empty file, not a PNG image\n");
    if (!fs::exists("/proc/cpuinfo") || fs::file_size("/proc/cpuinfo") != 0)
        GTEST_SKIP() << "no /proc/cpuinfo of stated size 0";
    EXPECT_EQ(Sh("$P info /proc/cpuinfo 2>err.txt"), 1);
    EXPECT_EQ(Read("err.txt"), "pnghost: /proc/cpuinfo: not a PNG file (no PNG signature)\n");
}

// A name with a newline, a tab or bytes that are not UTF-8 is shown escaped: one line on
// stderr that still names the file, and valid UTF-8 in every JSON document.
TEST_F(MessagesTest, NamesAreEscapedOnOneLine) {
    const Bytes png = PngBuilder().Ihdr(2, 1, 8, 0).ImageData({0, 1, 2}).Iend().Build();
    struct Case {
        std::string name;     // as the file system holds it
        std::string escaped;  // as every message shows it
    } cases[] = {
        {"new\nline.png", "new\\nline.png"},
        {"tab\tand \xFF\xFE bytes.png", "tab\\tand \\xFF\\xFE bytes.png"},
        {"cut \xE2\x82.png", "cut \\xE2\\x82.png"},
        {"caf\xC3\xA9 \\ \"q\".png", "caf\xC3\xA9 \\ \"q\".png"},  // valid UTF-8 stays
    };
    for (const Case& c : cases) {
        Bytes notPng = png;
        notPng[1] = 'X';
        Put(c.name, notPng);
        std::ofstream(dir_ / "name.txt", std::ios::binary) << c.name;
        // The name goes through a file, as the shell would mangle it on a command line.
        EXPECT_EQ(Sh("$P info \"$(cat name.txt)\" 2>err.txt"), 1) << c.escaped;
        EXPECT_EQ(Read("err.txt"),
                  "pnghost: " + c.escaped + ": not a PNG file (no PNG signature)\n");
        EXPECT_EQ(Sh("$P info --json \"$(cat name.txt)\" >out.json 2>/dev/null"), 1);
        nlohmann::json doc = nlohmann::json::parse(Read("out.json"));  // throws if not UTF-8
        EXPECT_EQ(doc["file"], c.escaped);
        fs::remove(dir_ / c.name);

        Put(c.name, png);
        EXPECT_EQ(Sh("$P batch --report report.jsonl \"$(cat name.txt)\" 2>err.txt"), 0);
        nlohmann::json line = nlohmann::json::parse(Read("report.jsonl"));
        EXPECT_EQ(line["file"], c.escaped);
        EXPECT_EQ(line["status"], "ok");
        EXPECT_EQ(Sh("$P info --json \"$(cat name.txt)\" >out.json 2>/dev/null"), 0);
        EXPECT_EQ(nlohmann::json::parse(Read("out.json"))["file"], c.escaped);
        fs::remove(dir_ / c.name);
    }
}

// The pixel at (x, y) of a PAM file pnghost wrote, as 0xRRGGBB.
uint32_t PamPixel(const std::string& pam, uint32_t width, uint32_t x, uint32_t y) {
    const size_t start = pam.find("ENDHDR\n");
    const size_t depth = pam.find("DEPTH ");
    if (start == std::string::npos || depth == std::string::npos) return 0xFFFFFFFF;
    const uint32_t channels = uint32_t(std::stoul(pam.substr(depth + 6)));
    const size_t at = start + 7 + (size_t(y) * width + x) * channels;
    if (at + 3 > pam.size()) return 0xFFFFFFFF;
    const auto* p = reinterpret_cast<const uint8_t*>(pam.data() + at);
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Rows filtered with types 0, 1, 2, 3, 4, 0, ... in turn (one byte per pixel).
Bytes EveryFilterType(const std::vector<Bytes>& rows) {
    Bytes all;
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::vector<Bytes> pair =
            r == 0 ? std::vector<Bytes>{rows[0]} : std::vector<Bytes>{rows[r - 1], rows[r]};
        const Bytes f = FilterRows(pair, uint8_t(r % 5), 1);
        all.insert(all.end(), f.end() - long(rows[r].size() + 1), f.end());
    }
    return all;
}
const std::vector<Bytes> kSoundRows = {
    {2, 1, 0, 2}, {0, 2, 2, 1}, {1, 2, 1, 0}, {2, 2, 0, 0}, {0, 1, 2, 1}};

// The text cap is per chunk; the per-file budget (the larger of --max-text and 16 MiB) bounds
// a file of many capped chunks: info fails naming it, a larger --max-text raises it, and
// convert, which keeps no text, is not concerned.
TEST_F(MessagesTest, TextBudgetBoundsAFileOfManyCappedChunks) {
    PngBuilder b;
    b.Ihdr(2, 1, 8, 0);
    const std::string text(4u << 20, 'b');  // at the default cap of 4 MiB, five times over
    for (int i = 0; i < 5; ++i) b.Ztxt("K" + std::to_string(i), text);
    Put("many.png", b.ImageData({0, 1, 2}).Iend().Build());
    EXPECT_EQ(Sh("$P info many.png >out.txt 2>err.txt"), 1);
    EXPECT_EQ(Read("err.txt"),
              "pnghost: many.png: limit reached: text values past the file's budget of 16777216 "
              "bytes left out (--max-text, at least 16 MiB)\n");
    EXPECT_EQ(Sh("$P info --json --max-text 32M many.png >out.json 2>err.txt"), 0)
        << Read("err.txt");
    nlohmann::json doc = nlohmann::json::parse(Read("out.json"));
    ASSERT_EQ(doc["section"]["texts"].size(), 5u);
    for (const auto& t : doc["section"]["texts"]) EXPECT_EQ(t["latin1"], text);
    EXPECT_EQ(Sh("$P convert many.png out.png 2>err.txt"), 0) << Read("err.txt");
    EXPECT_EQ(Read("err.txt"), "");
}

// An index past a short PLTE: the module clamps it to the last entry in the rows it reads
// straight (2, 4 and 8 bits, not interlaced) and pnghost says so, having unfiltered the rows
// itself; where it comes through (Adam7, 1 bit) pnghost writes it black and says that. A sound
// image with every filter type says nothing.
TEST_F(MessagesTest, PaletteIndexPastThePlteSaysWhatWasShown) {
    const Bytes plte = {255, 0, 0, 0, 255, 0, 0, 0, 255};  // red, green, blue
    auto png = [&](uint8_t depth, uint8_t interlace, size_t entries, const Bytes& data,
                   uint32_t height = 2) {
        return PngBuilder()
            .Ihdr(4, height, depth, 3, interlace)
            .Chunk("PLTE", Bytes(plte.begin(), plte.begin() + long(entries) * 3))
            .ImageData(data)
            .Iend()
            .Build();
    };
    struct Case {
        const char* name;
        Bytes file;
        uint32_t x, y, pixel;  // what the output shows there
        const char* warning;   // the whole stderr line after the name, "" for none
    } cases[] = {
        {"8-bit, Paeth rows", png(8, 0, 2, FilterRows({{0, 1, 1, 0}, {1, 0, 5, 1}}, 4, 1)), 2, 1,
         0x00FF00,
         "warning: IDAT at offset 51: row 1 has palette index 5, past the PLTE's last index 1: "
         "shown as entry 1"},
        {"4-bit, Sub rows", png(4, 0, 3, FilterRows({{0x01, 0x20}, {0x12, 0x1F}}, 1, 1)), 3, 1,
         0x0000FF,
         "warning: IDAT at offset 54: row 1 has palette index 15, past the PLTE's last index 2: "
         "shown as entry 2"},
        {"2-bit, Average rows", png(2, 0, 2, FilterRows({{0x14}, {0x1C}}, 3, 1)), 2, 1, 0x00FF00,
         "warning: IDAT at offset 51: row 1 has palette index 3, past the PLTE's last index 1: "
         "shown as entry 1"},
        // 4 x 2 Adam7: passes 1 (x 0), 4 (x 2), 6 (x 1, 3) and 7 (row 1); index 5 at (3, 0).
        {"8-bit Adam7", png(8, 1, 2, {0, 0, 0, 1, 0, 1, 5, 0, 1, 0, 1, 0}), 3, 0, 0x000000,
         "warning: palette index 5 past the PLTE's last index 1: written black"},
        {"1-bit, one entry", png(1, 0, 1, {0, 0x10, 0, 0}), 3, 0, 0x000000,
         "warning: palette index 1 past the PLTE's last index 0: written black"},
        {"sound, every filter type", png(8, 0, 3, EveryFilterType(kSoundRows), 5), 3, 4, 0x00FF00,
         ""},
    };
    for (const Case& c : cases) {
        Put("p.png", c.file);
        EXPECT_EQ(Sh("$P convert --force --format pam p.png p.pam 2>err.txt"), 0) << c.name;
        const std::string said =
            *c.warning ? std::string("pnghost: p.png: ") + c.warning + "\n" : "";
        EXPECT_EQ(Read("err.txt"), said) << c.name;
        EXPECT_EQ(PamPixel(Read("p.pam"), 4, c.x, c.y), c.pixel) << c.name;
    }
}

}  // namespace
