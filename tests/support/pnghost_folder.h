// A fresh temporary folder to run pnghost in through the shell, for the tests of what the
// program writes and says: files put in, a shell fragment run with P set to pnghost, files read
// back. Removed with everything in it after each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "support/png_builder.h"

namespace testing_support {

class PnghostFolderTest : public ::testing::Test {
protected:
    // The folder is /tmp/PREFIX.XXXXXX; pnghost is the program P names.
    PnghostFolderTest(std::string prefix, std::string pnghost)
        : prefix_(std::move(prefix)), pnghost_(std::move(pnghost)) {}

    void SetUp() override {
        std::string pattern = "/tmp/" + prefix_ + ".XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Runs a shell fragment in the folder with P set to pnghost; its exit status, or 128 + the
    // signal that ended the shell.
    int Sh(const std::string& script) const {
        std::string cmd = "cd '" + dir_.string() + "' && P='" + pnghost_ + "' && " + script;
        int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The file's bytes; empty when it cannot be read.
    std::string Read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void Put(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::filesystem::path dir_;

private:
    std::string prefix_, pnghost_;
};

}  // namespace testing_support
