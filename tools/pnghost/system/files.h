// The file-system calls pnghost makes, one function each, so that session/, commands/ and output/
// read the same on every platform. posix/files.cpp and win32/files.cpp implement them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pnghost::sys {

// The characters that end a path's folder part: "/", and on Windows "\" too.
extern const char* const kPathSeparators;

enum class FileType { Regular, Directory, Link, Fifo, Socket, Device, Other };

struct FileStatus {
    FileType type = FileType::Other;
    uint64_t size = 0;
    // The file itself, whatever path names it: equal ids are one file (id 0: not known).
    uint64_t device = 0, id = 0;
    bool ours = true;  // owned by this process's user
};

// false with errno set when path cannot be examined. Stat follows symbolic links; LinkStat
// reports a link as FileType::Link.
bool Stat(const std::string& path, FileStatus* status);
bool LinkStat(const std::string& path, FileStatus* status);

// The text of an errno value, as strerror gives it.
std::string ErrorText(int error);

struct FolderEntry {
    std::string name;
    // As the listing says; Other when it does not tell (then LinkStat does).
    FileType type = FileType::Other;
};
// visit(context, name, type) for each of dir's entries but "." and "..", the name valid during
// the call only: nothing is allocated per entry. false when dir cannot be read.
using FolderVisitor = void (*)(void* context, std::string_view name, FileType type);
bool VisitFolder(const std::string& dir, FolderVisitor visit, void* context);
// The same with a callable visit(name, type).
template <typename Visit>
bool VisitFolder(const std::string& dir, Visit&& visit) {
    return VisitFolder(
        dir,
        [](void* context, std::string_view name, FileType type) {
            (*static_cast<std::remove_reference_t<Visit>*>(context))(name, type);
        },
        &visit);
}
// dir's entries, as VisitFolder gives them.
inline bool ListFolder(const std::string& dir, std::vector<FolderEntry>* entries) {
    return VisitFolder(dir, [entries](std::string_view name, FileType type) {
        entries->push_back(FolderEntry{std::string(name), type});
    });
}
// The paths a glob pattern (* ? [...]) matches, sorted; false when none does.
bool Glob(const std::string& pattern, std::vector<std::string>* paths);
// dir absolute, with links and "." and ".." resolved; empty when it cannot be.
std::string ResolvedPath(const std::string& dir);
// Makes one folder, mode 0777 less the umask; true when it was made or already was there.
bool MakeFolder(const std::string& path);
// One line of f without its "\n"; false at the end of f.
bool ReadLine(std::FILE* f, std::string* line);

// Descriptors: 0, 1 and 2 are standard input, output and error.
bool IsTerminal(int fd);
// A new file, never an existing one or a link, mode 0666 less the umask, open for writing and
// removable while open; -1 with errno EEXIST when path exists, another errno otherwise.
int CreateExclusive(const std::string& path);
// An existing file (a device, a pipe) opened for writing in place; -1 with errno set.
int OpenForWriting(const std::string& path);
// Bytes written (at most size, after EINTR), or -1 with errno set.
long long WriteSome(int fd, const uint8_t* bytes, size_t size);
bool SyncFile(int fd);   // the file's data on the disk; false with errno set
bool CloseFile(int fd);  // false with errno set
// from renamed to to, replacing what to names, in one step.
bool RenameOver(const std::string& from, const std::string& to);
// Safe in an interrupt handler.
bool RemoveFile(const char* path);

// The standard streams, and every file stdio opens from now on ("w" as "wb"), carry bytes as
// written: no line-end translation.
void UseBinaryFileModes();

}  // namespace pnghost::sys
