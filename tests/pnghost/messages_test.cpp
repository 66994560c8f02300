// Messages that say what happened: OUT being a folder, and PNG output of a width past
// libpng's default limit of 1,000,000 (any width the format allows is written).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/png_builder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::PngBuilder;

class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pnghost_messages.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    int Sh(const std::string& script) {
        std::string cmd = "cd '" + dir_.string() + "' && P='" PNGHOST_PATH "' && " + script;
        int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void Put(const std::string& name, const Bytes& f) {
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    fs::path dir_;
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

}  // namespace
