// The file-system calls on POSIX. The Windows counterpart is win32/files.cpp.
#include "pnghost/system/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pnghost::sys {

// Answers questions about files and does descriptor I/O with direct POSIX calls, keeping no state
// between them. Stat and LinkStat share Fill, which turns mode bits into a FileType through
// TypeOf; VisitFolder maps the type byte in each directory entry instead, so listing costs no stat
// call per name. The descriptors that CreateExclusive and OpenForWriting return belong to the
// caller: WriteSome and SyncFile work on them and CloseFile ends them.
const char* const kPathSeparators = "/";

namespace {

FileType TypeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISLNK(mode)) return FileType::Link;
    if (S_ISFIFO(mode)) return FileType::Fifo;
    if (S_ISSOCK(mode)) return FileType::Socket;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FileType::Device;
    return FileType::Other;
}

void Fill(const struct stat& st, FileStatus* status) {
    status->type = TypeOf(st.st_mode);
    // st_size is signed: a negative one becomes 0 rather than a huge unsigned number.
    status->size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    status->device = uint64_t(st.st_dev);
    status->id = uint64_t(st.st_ino);
    status->ours = st.st_uid == getuid();
}

}  // namespace

// Follows symbolic links, so a dangling one fails; on failure status is left untouched.
bool Stat(const std::string& path, FileStatus* status) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    Fill(st, status);
    return true;
}

// lstat describes the link itself, which is how TypeOf can come to answer Link.
bool LinkStat(const std::string& path, FileStatus* status) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    Fill(st, status);
    return true;
}

std::string ErrorText(int error) { return std::strerror(error); }

bool VisitFolder(const std::string& dir, FolderVisitor visit, void* context) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        FileType type;
        switch (e->d_type) {
            case DT_REG:
                type = FileType::Regular;
                break;
            case DT_DIR:
                type = FileType::Directory;
                break;
            case DT_LNK:
                type = FileType::Link;
                break;
            case DT_FIFO:
                type = FileType::Fifo;
                break;
            case DT_SOCK:
                type = FileType::Socket;
                break;
            case DT_CHR:
            case DT_BLK:
                type = FileType::Device;
                break;
            // DT_UNKNOWN, from file systems that do not record types, lands here too: Other may
            // still be a regular file.
            default:
                type = FileType::Other;
                break;
        }
        // name points into readdir's entry, so a visitor must copy what it keeps.
        visit(context, name, type);
    }
    closedir(d);
    return true;
}

bool Glob(const std::string& pattern, std::vector<std::string>* paths) {
    glob_t g{};
    // No match is a nonzero result as well: paths then stays as it was.
    const bool matched = glob(pattern.c_str(), 0, nullptr, &g) == 0;
    for (size_t i = 0; matched && i < g.gl_pathc; ++i) paths->push_back(g.gl_pathv[i]);
    globfree(&g);
    return matched;
}

std::string ResolvedPath(const std::string& dir) {
    char* real = realpath(dir.c_str(), nullptr);
    std::string resolved = real != nullptr ? real : "";
    free(real);
    return resolved;
}

bool MakeFolder(const std::string& path) {
    return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

bool ReadLine(std::FILE* f, std::string* line) {
    char* buf = nullptr;
    size_t capacity = 0;
    ssize_t n = getline(&buf, &capacity, f);
    if (n >= 0) line->assign(buf, size_t(n));
    // getline may have allocated buf even when it fails, so the buffer is freed before n is
    // tested.
    free(buf);
    if (n < 0) return false;
    if (!line->empty() && line->back() == '\n') line->pop_back();
    return true;
}

bool IsTerminal(int fd) { return isatty(fd) != 0; }

int CreateExclusive(const std::string& path) {
    // With O_EXCL an existing name fails with EEXIST, so two runs cannot both get the file.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

int OpenForWriting(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); }

long long WriteSome(int fd, const uint8_t* bytes, size_t size) {
    // Only an interrupted call is repeated. A short count is returned as it is, and the caller
    // must go on from there.
    for (;;) {
        ssize_t n = ::write(fd, bytes, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool SyncFile(int fd) { return ::fsync(fd) == 0; }

bool CloseFile(int fd) { return ::close(fd) == 0; }

bool RenameOver(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Takes a plain pointer and allocates nothing, so a signal handler can call it.
bool RemoveFile(const char* path) { return ::unlink(path) == 0; }

void UseBinaryFileModes() {}

}  // namespace pnghost::sys
