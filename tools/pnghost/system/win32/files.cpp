// The file-system calls on Windows: the C runtime's descriptors over CreateFile handles,
// FindFirstFile listings, MoveFileEx. The POSIX counterpart is posix/files.cpp.
#define WIN32_LEAN_AND_MEAN
#include "pnghost/system/files.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pnghost::sys {

// Gives the POSIX file interface on top of Win32 and the C runtime, keeping no state of its own
// beyond the runtime's file modes. Where a Win32 call does the work of creating, renaming or
// removing, its error code goes through Fail into errno, so callers see the same kind of error as
// from a runtime call. Glob is built by hand: it splits the pattern into components, Expand walks
// the folders one component at a time, and Matches tests the names found there.
const char* const kPathSeparators = "/\\";

namespace {

// Several Win32 codes share one errno value, and a code not listed becomes EIO, so a failure never
// leaves errno at 0.
int ErrnoOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        default:
            return EIO;
    }
}

// Returns false so that a caller can write "call || Fail(GetLastError())" and report the failure
// in one expression.
bool Fail(DWORD code) {
    errno = ErrnoOf(code);
    return false;
}

// The volume and file index that name one file, whatever path leads to it (0 when unknown).
void FillIds(const std::string& path, FileStatus* status) {
    // Access 0 is enough to query a file without reading it, and FILE_FLAG_BACKUP_SEMANTICS is
    // what lets CreateFileA open a folder.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info)) {
        status->device = info.dwVolumeSerialNumber;
        // The shift binds before the |: a high half of 1 and a low half of 2 give 0x100000002.
        status->id = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    }
    CloseHandle(h);
}

// fnmatch without flags: *, ? and [...] ([!...] negated) within one path component; a leading
// dot is matched only by a dot, as glob does.
bool Matches(const char* pattern, const char* name, bool start = true) {
    // start is false in the recursive calls, so the dot rule applies to the name's first character
    // only: "*" refuses ".a" but takes "a.b".
    if (start && *name == '.' && *pattern != '.') return false;
    for (; *pattern != '\0'; ++pattern, ++name) {
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            if (*pattern == '\0') return true;
            // Tries the rest of the pattern at each remaining position. For "a*c" on "abc", the
            // rest "c" fails at "bc" and then matches at "c".
            for (; *name != '\0'; ++name) {
                if (Matches(pattern, name, false)) return true;
            }
            return false;
        }
        if (*name == '\0') return false;
        if (*pattern == '?') continue;
        if (*pattern == '[') {
            const char* p = pattern + 1;
            const bool negated = *p == '!';
            if (negated) ++p;
            bool hit = false;
            const char* first = p;
            // A "]" right after the opening (or after "!") is a member, not the end: "[]a]"
            // matches "]" or "a".
            for (; *p != '\0' && (*p != ']' || p == first); ++p) {
                // A "-" just before the closing bracket is no range but a member itself, as in
                // "[a-]".
                if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
                    hit = hit || (*name >= p[0] && *name <= p[2]);
                    // Steps to the range's upper end; the loop's own ++p then passes it. In
                    // "[a-c]" p goes from "a" to "c", then to "]".
                    p += 2;
                } else {
                    hit = hit || *name == *p;
                }
            }
            if (*p == ']') {
                // Fails for a miss in a plain set and for a hit in a negated one.
                if (hit == negated) return false;
                // Left on the "]", so that the outer loop's increment moves past the whole set and
                // one character of the name.
                pattern = p;
                continue;
            }
            // No closing bracket: "[" is itself.
        }
        if (*pattern != *name) return false;
    }
    return *name == '\0';
}

bool HasWildcard(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// The paths matching the components of pattern from index at, below prefix.
void Expand(const std::string& prefix, const std::vector<std::string>& parts, size_t at,
            std::vector<std::string>* paths) {
    if (at == parts.size()) {
        paths->push_back(prefix);
        return;
    }
    const bool last = at + 1 == parts.size();
    // A component without wildcards is appended without listing its folder. Only the last one is
    // checked for existence; a missing folder earlier in the path makes that check, or a later
    // listing, fail.
    if (!HasWildcard(parts[at])) {
        std::string path = prefix + parts[at];
        if (!last) path += '/';
        if (last && GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
        Expand(path, parts, at + 1, paths);
        return;
    }
    std::vector<FolderEntry> entries;
    // An empty prefix lists the current folder, but the results keep the empty prefix: "*.png"
    // gives "a.png", not "./a.png".
    if (!ListFolder(prefix.empty() ? "." : prefix, &entries)) return;
    for (const FolderEntry& e : entries) {
        if (!Matches(parts[at].c_str(), e.name.c_str())) continue;
        // More components follow, so only a folder can lead on; an entry typed Link is not
        // entered.
        if (!last && e.type != FileType::Directory) continue;
        Expand(prefix + e.name + (last ? "" : "/"), parts, at + 1, paths);
    }
}

}  // namespace

bool Stat(const std::string& path, FileStatus* status) {
    struct _stat64 st;
    if (_stat64(path.c_str(), &st) != 0) return false;
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
        status->type = FileType::Directory;
    } else if ((st.st_mode & _S_IFMT) == _S_IFREG) {
        status->type = FileType::Regular;
    } else if ((st.st_mode & _S_IFMT) == _S_IFCHR) {
        status->type = FileType::Device;
    } else if ((st.st_mode & _S_IFMT) == _S_IFIFO) {
        status->type = FileType::Fifo;
    } else {
        status->type = FileType::Other;
    }
    status->size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    // Cleared first because FillIds leaves both fields alone when it cannot open the file.
    status->device = status->id = 0;
    // No owner is looked up here: whatever can be examined counts as ours.
    status->ours = true;
    if (status->type == FileType::Regular || status->type == FileType::Directory) {
        FillIds(path, status);
    }
    return true;
}

bool LinkStat(const std::string& path, FileStatus* status) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    // GetFileAttributesA describes the link, not its target. A path it cannot read goes on to
    // Stat, which then reports the failure.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        *status = FileStatus{};
        status->type = FileType::Link;
        return true;
    }
    return Stat(path, status);
}

std::string ErrorText(int error) { return std::strerror(error); }

bool VisitFolder(const std::string& dir, FolderVisitor visit, void* context) {
    std::string pattern = dir;
    // The separator makes the search list the folder's contents: "C:\x" becomes "C:\x\*". An empty
    // dir stays "*", the current folder.
    if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '\\';
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((pattern + "*").c_str(), &data);
    // A drive's root has no "." entry, so an empty one finds nothing at all: that is a successful
    // visit of no names.
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::string_view name = data.cFileName;
        if (name == "." || name == "..") continue;
        FileType type = FileType::Regular;
        // Tested before the folder bit, since a junction or a link to a folder carries both.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            type = FileType::Link;
        } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            type = FileType::Directory;
        }
        visit(context, name, type);
    } while (FindNextFileA(h, &data));
    FindClose(h);
    return true;
}

bool Glob(const std::string& pattern, std::vector<std::string>* paths) {
    // The components, the root ("C:/", "/") kept as the prefix.
    std::string prefix;
    size_t at = 0;
    // For "C:/a//b*.png" the prefix is "C:/" and the parts are "a" and "b*.png"; the empty piece
    // between the two slashes is skipped below.
    if (pattern.size() >= 2 && pattern[1] == ':') at = 2;
    while (at < pattern.size() && (pattern[at] == '/' || pattern[at] == '\\')) ++at;
    prefix = pattern.substr(0, at);
    std::vector<std::string> parts;
    for (size_t end; at < pattern.size(); at = end + 1) {
        end = pattern.find_first_of(kPathSeparators, at);
        if (end == std::string::npos) end = pattern.size();
        if (end > at) parts.push_back(pattern.substr(at, end - at));
    }
    std::vector<std::string> found;
    Expand(prefix, parts, 0, &found);
    // Folder listings come in the file system's order; sorting makes the result repeatable. Only
    // this pattern's matches are sorted, after what paths already held.
    std::sort(found.begin(), found.end());
    paths->insert(paths->end(), found.begin(), found.end());
    return !found.empty();
}

std::string ResolvedPath(const std::string& dir) {
    // GetFullPathNameA works on the text alone and would accept a missing folder, so existence is
    // checked first.
    if (GetFileAttributesA(dir.c_str()) == INVALID_FILE_ATTRIBUTES) return "";
    char full[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(dir.c_str(), sizeof full, full, nullptr);
    // When the buffer is too small, n is the size needed, not a length written, hence the upper
    // bound.
    std::string resolved = n > 0 && n < sizeof full ? std::string(full, n) : "";
    // One spelling per folder: Windows names are compared without case, and either slash.
    for (char& c : resolved) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return resolved;
}

bool MakeFolder(const std::string& path) { return _mkdir(path.c_str()) == 0 || errno == EEXIST; }

bool ReadLine(std::FILE* f, std::string* line) {
    line->clear();
    char buf[4096];
    // fgets hands over at most 4095 characters a time, so a line of 5000 is joined from two pieces
    // before its line end is found.
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        line->append(buf);
        if (!line->empty() && line->back() == '\n') {
            line->pop_back();
            return true;
        }
    }
    // A last line without a line end still counts; false means that nothing was left to read.
    return !line->empty();
}

bool IsTerminal(int fd) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    // The NUL device is a character device too; only a console has a console mode.
    return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
           GetConsoleMode(h, &mode);
}

int CreateExclusive(const std::string& path) {
    // Shared for deletion: an interrupt removes the file while a writer still holds it.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Fail(GetLastError());
        return -1;
    }
    // From here the descriptor owns the handle: closing it closes both.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        CloseHandle(h);
        // The file was just created by this call, so it is removed rather than left behind empty.
        DeleteFileA(path.c_str());
        errno = EMFILE;
        return -1;
    }
    // In text mode each "\n" written would become "\r\n" and corrupt binary output.
    _setmode(fd, _O_BINARY);
    return fd;
}

int OpenForWriting(const std::string& path) { return _open(path.c_str(), _O_WRONLY | _O_BINARY); }

long long WriteSome(int fd, const uint8_t* bytes, size_t size) {
    // _write takes an unsigned count but returns an int, so one call is held to 1 GiB: 3 GiB takes
    // at least three calls, and the caller must loop.
    const unsigned chunk = unsigned(std::min<size_t>(size, size_t(1) << 30));
    return _write(fd, bytes, chunk);
}

bool SyncFile(int fd) { return _commit(fd) == 0; }

bool CloseFile(int fd) { return _close(fd) == 0; }

bool RenameOver(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target would make the move fail, unlike POSIX
    // rename.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) || Fail(GetLastError());
}

bool RemoveFile(const char* path) { return DeleteFileA(path) || Fail(GetLastError()); }

void UseBinaryFileModes() {
    // _fmode is the default for files opened later; the three standard descriptors are already
    // open and are switched one by one.
    _fmode = _O_BINARY;
    for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
}

}  // namespace pnghost::sys
