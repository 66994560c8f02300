// pnghost's system room (tools/pnghost/system/): the same expectations of its POSIX and its
// Win32 implementation (this program also runs under Wine), in a fresh folder of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pnghost/system/files.h"
#include "pnghost/system/process.h"

namespace sys = pnghost::sys;

namespace {

// Gives each test its own folder under the working directory, removed again afterwards. Write and
// Read take names relative to it.
class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name and the process id keep tests and parallel runs of this program out of
        // each other's folders.
        dir_ = std::string("system_test-") + info->name() + "-" + std::to_string(sys::ProcessId());
        ASSERT_TRUE(sys::MakeFolder(dir_));
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Goes through the functions under test. CreateExclusive refuses an existing name, so a test
    // can write each name only once; a failed assertion leaves only this helper, not the calling
    // test.
    void Write(const std::string& name, const std::string& bytes) const {
        int fd = sys::CreateExclusive(Path(name));
        ASSERT_GE(fd, 0) << name << ": " << sys::ErrorText(errno);
        ASSERT_EQ(sys::WriteSome(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                  static_cast<long long>(bytes.size()));
        ASSERT_TRUE(sys::CloseFile(fd));
    }
    // Reads through the C library instead of sys, as an independent check of what was written. A
    // missing file gives an empty string, and "rb" prevents newline translation on Windows.
    std::string Read(const std::string& name) const {
        std::string bytes;
        if (std::FILE* f = std::fopen(Path(name).c_str(), "rb")) {
            // c is an int so that the byte 0xFF stays distinct from EOF.
            for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(char(c));
            std::fclose(f);
        }
        return bytes;
    }
    std::string dir_;
};

TEST_F(SystemTest, GlobMatchesAsThePosixGlobDoes) {
    for (const char* name : {"a.png", "b.png", "ab.png", ".hidden.png", "c.txt"}) Write(name, "x");
    ASSERT_TRUE(sys::MakeFolder(Path("sub")));
    Write("sub/d.png", "x");
    struct Case {
        std::string pattern;
        std::vector<std::string> matches;  // sorted, below dir_
    };
    const Case cases[] = {
        {"*.png", {"a.png", "ab.png", "b.png"}},  // a leading dot is matched only by a dot
        {"?.png", {"a.png", "b.png"}},
        {"[ab].png", {"a.png", "b.png"}},
        {"[!a].png", {"b.png"}},
        {"[a-b]b.png", {"ab.png"}},
        {".*.png", {".hidden.png"}},
        {"*/d.png", {"sub/d.png"}},
        {"sub/*", {"sub/d.png"}},
        {"*.gif", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> want;
        for (const std::string& m : c.matches) want.push_back(Path(m));
        std::vector<std::string> got;
        // Glob has to return false when nothing matches, as "*.gif" shows.
        EXPECT_EQ(sys::Glob(Path(c.pattern), &got), !want.empty()) << c.pattern;
        // Compares the order too: "a.png" comes before "ab.png" because '.' sorts below 'b'.
        EXPECT_EQ(got, want) << c.pattern;
    }
}

TEST_F(SystemTest, ListFolderGivesEachEntryWithItsType) {
    Write("f.png", "x");
    ASSERT_TRUE(sys::MakeFolder(Path("sub")));
    ASSERT_TRUE(sys::MakeFolder(Path("sub")));  // already there: still true
    std::vector<sys::FolderEntry> entries;
    ASSERT_TRUE(sys::ListFolder(dir_, &entries));
    ASSERT_EQ(entries.size(), 2u);  // no "." or ".."
    for (const sys::FolderEntry& e : entries) {
        sys::FileType type = e.type;
        sys::FileStatus st;
        // A listing may leave the type as Other; LinkStat then has to settle it. An entry that is
        // still Other fails the comparison below.
        if (type == sys::FileType::Other && sys::LinkStat(Path(e.name), &st)) type = st.type;
        EXPECT_EQ(type, e.name == "sub" ? sys::FileType::Directory : sys::FileType::Regular)
            << e.name;
    }
    EXPECT_FALSE(sys::ListFolder(Path("missing"), &entries));
}

TEST_F(SystemTest, StatTellsTypeSizeAndWhetherTwoPathsAreOneFile) {
    Write("f.png", std::string(1000, 'x'));
    Write("g.png", "y");
    sys::FileStatus f, again, g, folder;
    ASSERT_TRUE(sys::Stat(Path("f.png"), &f));
    EXPECT_EQ(f.type, sys::FileType::Regular);
    EXPECT_EQ(f.size, 1000u);
    EXPECT_TRUE(f.ours);
    // Another spelling of the same path, so equality must come from the file's identity and not
    // from its name.
    ASSERT_TRUE(sys::Stat(dir_ + "/./f.png", &again));
    ASSERT_TRUE(sys::Stat(Path("g.png"), &g));
    EXPECT_NE(f.id, 0u);
    // A file is identified by device and id together; f.png and g.png may well share the device.
    EXPECT_TRUE(f.device == again.device && f.id == again.id);
    EXPECT_FALSE(f.device == g.device && f.id == g.id);
    ASSERT_TRUE(sys::Stat(dir_, &folder));
    EXPECT_EQ(folder.type, sys::FileType::Directory);
    // Cleared first, so that an ENOENT left over from an earlier call cannot satisfy the check
    // below.
    errno = 0;
    EXPECT_FALSE(sys::Stat(Path("missing.png"), &f));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sys::ResolvedPath(dir_ + "/."), sys::ResolvedPath(dir_));
    EXPECT_EQ(sys::ResolvedPath(Path("missing")), "");
}

TEST_F(SystemTest, CreateExclusiveNeverOpensAnExistingFile) {
    Write("t.png", "old");
    errno = 0;
    EXPECT_EQ(sys::CreateExclusive(Path("t.png")), -1);
    EXPECT_EQ(errno, EEXIST);
    // The refused call must not have truncated the file either.
    EXPECT_EQ(Read("t.png"), "old");
}

// What an interrupt's handler does while a writer still holds the file: the name goes at once
// (on Windows too: the file is open for deletion) and the data with the last descriptor.
TEST_F(SystemTest, AnOpenTemporaryCanBeRemoved) {
    int fd = sys::CreateExclusive(Path("t.tmp"));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sys::WriteSome(fd, reinterpret_cast<const uint8_t*>("abc"), 3), 3);
    // Removed before the descriptor is closed; that order is the point of the test.
    EXPECT_TRUE(sys::RemoveFile(Path("t.tmp").c_str()));
    EXPECT_TRUE(sys::CloseFile(fd));
    sys::FileStatus st;
    errno = 0;
    EXPECT_FALSE(sys::Stat(Path("t.tmp"), &st));
    EXPECT_EQ(errno, ENOENT);
}

// The output's way into place: bytes as written (a "\n" stays one byte), synced, then renamed
// over an existing file, which is replaced whole.
TEST_F(SystemTest, RenameOverReplacesTheTarget) {
    Write("out.png", "the old contents");
    // Covers what a text mode would change: a lone "\n", a "\r\n", and 0x1A, which Windows text
    // mode takes as the end of the file.
    const std::string bytes = "line\nnext\r\n\x1a end";
    int fd = sys::CreateExclusive(Path("out.png.tmp"));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sys::WriteSome(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              static_cast<long long>(bytes.size()));
    // Synced before the rename, so that the final name never refers to data that has not reached
    // the disk.
    EXPECT_TRUE(sys::SyncFile(fd));
    EXPECT_TRUE(sys::CloseFile(fd));
    ASSERT_TRUE(sys::RenameOver(Path("out.png.tmp"), Path("out.png")));
    EXPECT_EQ(Read("out.png"), bytes);
    sys::FileStatus st;
    EXPECT_FALSE(sys::Stat(Path("out.png.tmp"), &st));
    // The source is gone after the first rename, so a second one must fail and leave the target as
    // it was.
    EXPECT_FALSE(sys::RenameOver(Path("out.png.tmp"), Path("out.png")));
    EXPECT_EQ(Read("out.png"), bytes);
}

TEST_F(SystemTest, ReadLineGivesEachLineWithoutItsEnd) {
    // The 5000-character line must come back in one piece, and the last line counts although no
    // newline ends it.
    Write("list.txt", "a.png\nb b.png\n" + std::string(5000, 'c') + "\nlast");
    std::FILE* f = std::fopen(Path("list.txt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> lines;
    for (std::string line; sys::ReadLine(f, &line);) lines.push_back(line);
    std::fclose(f);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"a.png", "b b.png", std::string(5000, 'c'), "last"}));
}

TEST(SystemProcessTest, ThisProcessRunsAndHasCpus) {
    EXPECT_FALSE(sys::ProcessGone(sys::ProcessId()));
    EXPECT_GE(sys::UsableCpus(), 1u);
    // Two calls in a row must differ, so a value fixed for the whole process would fail.
    EXPECT_NE(sys::RandomSeed(), sys::RandomSeed());
    const std::string self = sys::ExecutablePath();
    sys::FileStatus st;
    ASSERT_TRUE(sys::Stat(self, &st)) << self;
    EXPECT_EQ(st.type, sys::FileType::Regular);
}

}  // namespace
