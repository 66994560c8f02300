// Reports that survive: a write error on standard output or on the batch report ends the run
// with one line and a failure, and batch report lines come in input order although the files
// are taken largest first.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/png_builder.h"
#include "support/pnghost_folder.h"

namespace {

using testing_support::Bytes;
using testing_support::FilterRows;
using testing_support::PngBuilder;

class ReportTest : public testing_support::PnghostFolderTest {
protected:
    ReportTest() : PnghostFolderTest("pnghost_report", PNGHOST_PATH) {}
    void PutGrey(const std::string& name, uint32_t w, uint32_t h) {
        std::vector<Bytes> rows(h, Bytes(w, uint8_t(w)));
        Put(name, PngBuilder().Ihdr(w, h, 8, 0).ImageData(FilterRows(rows, 0, 1)).Iend().Build());
    }
};

TEST_F(ReportTest, WriteErrorsOnStandardOutputFailWithOneLine) {
    PutGrey("a.png", 8, 8);
    const char* commands[] = {"$P info a.png", "$P info --json a.png", "$P trace a.png",
                              "$P batch --report - a.png", "$P batch --report /dev/full a.png"};
    for (const char* c : commands) {
        int rc = Sh(std::string(c) + " >/dev/full 2>err.txt");
        EXPECT_NE(rc, 0) << c;
        std::string err = Read("err.txt");
        EXPECT_NE(err.find("pnghost: "), std::string::npos) << c << ": " << err;
        EXPECT_TRUE(err.find("write") != std::string::npos) << c << ": " << err;
        EXPECT_EQ(err.find("write"), err.rfind("write")) << c << ": one line: " << err;
    }
}

TEST_F(ReportTest, BatchReportLinesComeInInputOrder) {
    // Sizes that the largest-first order takes out of input order.
    std::vector<std::string> names;
    std::string args;
    for (int i = 0; i < 24; ++i) {
        std::string name = "f" + std::to_string(100 + i) + ".png";
        PutGrey(name, 1 + uint32_t((i * 37) % 23) * 20, 40);
        names.push_back(name);
        args += " " + name;
    }
    ASSERT_EQ(Sh("$P batch -j 4 --report r.jsonl" + args + " 2>/dev/null"), 0);
    std::istringstream lines(Read("r.jsonl"));
    std::string line;
    size_t n = 0;
    for (; std::getline(lines, line); ++n) {
        ASSERT_LT(n, names.size());
        EXPECT_NE(line.find("\"file\":\"" + names[n] + "\""), std::string::npos) << line;
    }
    EXPECT_EQ(n, names.size());
}

// Only regular files, without blocking: a FIFO with no writer is refused at once by convert
// and batch, and the folder walk names each .png entry it skips, in the report and on stderr.
TEST_F(ReportTest, FifosAndBrokenLinksAreRefusedAndNamed) {
    PutGrey("good.png", 8, 8);
    ASSERT_EQ(Sh("mkfifo fifo.png && ln -s nowhere dangling.png && ln -s loop.png loop.png"), 0);
    // timeout: a hang fails the test instead of stopping the suite
    EXPECT_EQ(Sh("timeout 20 $P convert fifo.png out.png 2>err.txt"), 1);
    EXPECT_NE(Read("err.txt").find("not a regular file"), std::string::npos) << Read("err.txt");
    EXPECT_EQ(Sh("timeout 20 $P batch --report r.jsonl . 2>err.txt"), 1);
    const std::string report = Read("r.jsonl"), err = Read("err.txt");
    const char* skips[][2] = {{"./dangling.png", "skipped: a dangling symbolic link"},
                              {"./fifo.png", "skipped: a FIFO, not a regular file"},
                              {"./loop.png", "skipped: a loop of symbolic links"}};
    for (const auto& [file, reason] : skips) {
        EXPECT_NE(report.find(std::string("\"error\":\"") + reason + "\",\"file\":\"" + file),
                  std::string::npos)
            << report;
        EXPECT_NE(err.find(std::string(file) + ": " + reason), std::string::npos) << err;
    }
    EXPECT_NE(report.find("\"file\":\"./good.png\",\"height\":8"), std::string::npos) << report;
}

}  // namespace
