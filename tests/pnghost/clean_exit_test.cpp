// Clean exits: SIGINT, SIGTERM and SIGHUP during a convert remove its temporary output and
// end it with 128 + the signal; temporaries a killed run left are removed by the next run into
// the folder, and only those (a live process's, or a name not of ours, stay).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/png_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::PngBuilder;
using testing_support::ZlibCompress;

class CleanExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pnghost_exit.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void Put(const std::string& name, const Bytes& f) {
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    std::vector<std::string> Temporaries() {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir_)) {
            std::string name = e.path().filename().string();
            if (name.find(".pnghost-") != std::string::npos) found.push_back(name);
        }
        return found;
    }
    pid_t Spawn(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // A test run in the background inherits SIGINT ignored, which pnghost keeps ignored.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attr);
        return pid;
    }
    fs::path dir_;
};

// Noise compresses badly: level 9 PNG output of it takes long enough to be interrupted.
Bytes NoisyPng(uint32_t side) {
    Bytes raw;
    uint32_t x = 12345;
    for (uint32_t y = 0; y < side; ++y) {
        raw.push_back(0);
        for (uint32_t i = 0; i < side * 3; ++i) {
            x = x * 1103515245u + 12345u;
            raw.push_back(uint8_t(x >> 24));
        }
    }
    return PngBuilder().Ihdr(side, side, 8, 2).Idat(ZlibCompress(raw, 1)).Iend().Build();
}

TEST_F(CleanExitTest, CatchableSignalsRemoveTheTemporaryOutput) {
    Put("big.png", NoisyPng(1500));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string out = (dir_ / "out.png").string();
        pid_t pid = Spawn(
            {PNGHOST_PATH, "convert", "--level", "9", "--force", (dir_ / "big.png").string(), out});
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Temporaries().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_FALSE(Temporaries().empty()) << "no temporary output seen";
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " killed it outright";
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_TRUE(Temporaries().empty()) << "signal " << sig << ": " << Temporaries()[0];
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(CleanExitTest, TheNextRunRemovesOnlyStaleTemporariesOfOurs) {
    // A PID that no longer runs: a child that has exited and been waited for.
    pid_t dead = Spawn({"/bin/true"});
    int status = 0;
    ASSERT_EQ(waitpid(dead, &status, 0), dead);
    const std::string stale = "a.png.pnghost-" + std::to_string(dead) + "-AbC123";
    const std::string live = "b.png.pnghost-" + std::to_string(getpid()) + "-AbC123";
    const std::string other = "c.png.pnghost-x1-AbC123";
    const std::string plain = "d.png.pnghost-AbC123";
    for (const std::string& n : {stale, live, other, plain}) Put(n, {1, 2, 3});
    Put("small.png", NoisyPng(8));
    ASSERT_EQ(std::system(("'" PNGHOST_PATH "' convert '" + (dir_ / "small.png").string() + "' '" +
                           (dir_ / "small-out.png").string() + "'")
                              .c_str()),
              0);
    EXPECT_FALSE(fs::exists(dir_ / stale));
    EXPECT_TRUE(fs::exists(dir_ / live));
    EXPECT_TRUE(fs::exists(dir_ / other));
    EXPECT_TRUE(fs::exists(dir_ / plain));
    EXPECT_TRUE(fs::exists(dir_ / "small-out.png"));

    // An output named without a folder: the sweep looks in the working folder.
    const std::string staleHere = "e.png.pnghost-" + std::to_string(dead) + "-AbC123";
    Put(staleHere, {1, 2, 3});
    ASSERT_EQ(std::system(("cd '" + dir_.string() +
                           "' && '" PNGHOST_PATH "' convert small.png here-out.png")
                              .c_str()),
              0);
    EXPECT_FALSE(fs::exists(dir_ / staleHere));
    EXPECT_TRUE(fs::exists(dir_ / "here-out.png"));
}

}  // namespace
