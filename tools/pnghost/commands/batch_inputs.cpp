// Gathering batch inputs and naming their outputs.
// Nothing here opens an input; that is the worker's job (batch.cpp).
#include "pnghost/commands/batch_inputs.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "pnghost/system/files.h"

namespace pnghost {

namespace {

// system/files.h's calls rather than std::filesystem: linking that in costs every pnghost process
// its relocations and pages at start (about 80 us here), conversions of one icon included.

bool IsDirectory(const std::string& path) {
    sys::FileStatus st;
    return sys::Stat(path, &st) && st.type == sys::FileType::Directory;
}

bool Exists(const std::string& path) {
    sys::FileStatus st;
    return sys::Stat(path, &st);
}

std::string Join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The last component, and what comes before it without trailing slashes ("/" for the root,
// "" for a bare name).
std::string FileName(const std::string& path) {
    size_t slash = path.find_last_of(sys::kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentPath(const std::string& path) {
    size_t slash = path.find_last_of(sys::kPathSeparators);
    if (slash == std::string::npos) return "";
    size_t end = path.find_last_not_of(sys::kPathSeparators, slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// The name without its last extension; a leading dot (a hidden file) starts no extension.
std::string Stem(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 || name == ".." ? name : name.substr(0, dot);
}

bool HasPngExtension(const std::string& path) {
    std::string name = FileName(path);
    if (Stem(name).size() == name.size()) return false;
    std::string ext = name.substr(Stem(name).size());
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');  // ASCII, as extensions are
    }
    return ext == ".png";
}

bool IsGlob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// Why an entry named .png is not read: what it is instead of a regular file.
std::string SkipReason(const std::string& path) {
    sys::FileStatus st;
    if (!sys::Stat(path, &st)) {
        if (errno == ELOOP) return "skipped: a loop of symbolic links";
        if (errno == ENOENT) return "skipped: a dangling symbolic link";
        return std::string("skipped: ") + sys::ErrorText(errno);
    }
    if (st.type == sys::FileType::Fifo) return "skipped: a FIFO, not a regular file";
    if (st.type == sys::FileType::Socket) return "skipped: a socket, not a regular file";
    if (st.type == sys::FileType::Device) return "skipped: a device, not a regular file";
    return "skipped: not a regular file";
}

// The .png regular files (symbolic links to them too) in dir; with recursive, in its
// subfolders as well, whose symbolic links are not followed. A folder that cannot be read is
// skipped; other .png entries (a FIFO, a dangling link, a loop) go to skipped with the reason.
void FindPngFiles(const std::string& dir, bool recursive, std::vector<std::string>* found,
                  std::vector<std::pair<std::string, std::string>>* skipped) {
    std::vector<sys::FolderEntry> entries;
    if (!sys::ListFolder(dir, &entries)) return;
    std::vector<std::string> subfolders;
    for (const sys::FolderEntry& e : entries) {
        const std::string& name = e.name;
        std::string path = Join(dir, name);
        sys::FileStatus st;
        sys::FileType type = e.type;
        if (type == sys::FileType::Other) {  // the listing did not say
            if (!sys::LinkStat(path, &st)) continue;
            type = st.type;
        }
        const bool isLink = type == sys::FileType::Link;
        if (type == sys::FileType::Directory) {
            if (recursive) subfolders.push_back(path);
            continue;
        }
        if (type != sys::FileType::Regular && !isLink) {
            if (HasPngExtension(name)) skipped->emplace_back(path, SkipReason(path));
            continue;
        }
        if (!HasPngExtension(name)) continue;
        if (isLink && !sys::Stat(path, &st)) {
            skipped->emplace_back(path, SkipReason(path));
            continue;
        }
        if (isLink && st.type != sys::FileType::Regular) {
            if (st.type != sys::FileType::Directory) skipped->emplace_back(path, SkipReason(path));
            continue;
        }
        found->push_back(path);
    }
    for (const std::string& sub : subfolders) FindPngFiles(sub, true, found, skipped);
}

// A folder's files in name order; what the walk skipped is among them, failed with its
// reason, so the report and stderr say so.
void AddFolder(const std::string& dir, bool recursive, std::vector<Job>* jobs) {
    std::vector<std::string> found;
    std::vector<std::pair<std::string, std::string>> skipped;
    FindPngFiles(dir, recursive, &found, &skipped);
    for (auto& [path, reason] : skipped) found.push_back(path);
    std::sort(found.begin(), found.end());
    for (std::string& f : found) {
        jobs->emplace_back(f);
        for (auto& [path, reason] : skipped) {
            if (path == f) jobs->back().preError = reason;
        }
    }
}

void AddInput(const std::string& arg, bool recursive, std::vector<Job>* jobs) {
    if (IsDirectory(arg)) {
        AddFolder(arg, recursive, jobs);
        return;
    }
    if (IsGlob(arg) && !Exists(arg)) {
        std::vector<std::string> matches;
        if (sys::Glob(arg, &matches)) {
            for (const std::string& p : matches) {
                if (IsDirectory(p)) {
                    AddFolder(p, recursive, jobs);
                } else {
                    jobs->emplace_back(p);
                }
            }
        } else {
            Job j(arg);
            j.preError = "no file matches this pattern";
            jobs->push_back(j);
        }
        return;
    }
    jobs->emplace_back(arg);
}

}  // namespace

std::vector<Job> GatherJobs(const std::vector<std::string>& args, bool recursive) {
    std::vector<Job> jobs;
    for (const std::string& arg : args) {
        if (arg == "-") {
            // stdio, not iostreams: their static set-up would run in every pnghost process.
            for (std::string line; sys::ReadLine(stdin, &line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) jobs.emplace_back(line);
            }
        } else {
            AddInput(arg, recursive, &jobs);
        }
    }
    return jobs;
}

uint64_t PlanJobs(std::vector<Job>* jobs, const char* extension, const std::string& outDir) {
    uint64_t totalBytes = 0;
    std::map<std::string, size_t> outputs;
    for (size_t i = 0; i < jobs->size(); ++i) {
        Job& j = (*jobs)[i];
        sys::FileStatus st;
        if (sys::Stat(j.path, &st) && st.type == sys::FileType::Regular) j.bytes = st.size;
        totalBytes += j.bytes;
        if (extension != nullptr && j.preError.empty()) {
            const std::string dir = outDir.empty() ? ParentPath(j.path) : outDir;
            const std::string name = Stem(FileName(j.path)) + "." + extension;
            j.output = Join(dir, name);
            // Outputs clash when they name one file: the folder as it resolves, and the name.
            const std::string real = sys::ResolvedPath(dir.empty() ? "." : dir);
            const std::string key = Join(!real.empty() ? real : dir, name);
            auto [it, fresh] = outputs.emplace(key, i);
            sys::FileStatus out, in;
            if (sys::Stat(j.output, &out) && sys::Stat(j.path, &in) && out.id != 0 &&
                out.device == in.device && out.id == in.id) {
                j.preError = "the output " + j.output + " would replace the input";
            } else if (!fresh) {
                j.preError = "the output " + j.output + " would clash with that of " +
                             (*jobs)[it->second].path;
            }
        }
    }
    return totalBytes;
}

bool MakeDirectories(const std::string& path) {
    const char* separators = sys::kPathSeparators;
    for (size_t at = path.find_first_of(separators, 1); at != std::string::npos;
         at = path.find_first_of(separators, at + 1))
        if (!sys::MakeFolder(path.substr(0, at))) break;
    sys::MakeFolder(path);
    return IsDirectory(path);
}

}  // namespace pnghost
