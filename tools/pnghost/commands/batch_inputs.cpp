// Gathering batch inputs and naming their outputs.
// Nothing here opens an input; that is the worker's job (batch.cpp).
#include "pnghost/commands/batch_inputs.h"

#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

namespace pnghost {

namespace {

namespace fs = std::filesystem;

bool HasPngExtension(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = char(std::tolower((unsigned char)c));
    return ext == ".png";
}

bool IsGlob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

void AddFolder(const fs::path& dir, bool recursive, std::vector<Job>* jobs) {
    std::vector<std::string> found;
    std::error_code ec;
    auto add = [&](const fs::directory_entry& e) {
        std::error_code fec;
        if (e.is_regular_file(fec) && HasPngExtension(e.path())) found.push_back(e.path().string());
    };
    if (recursive) {
        for (auto it = fs::recursive_directory_iterator(
                 dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            add(*it);
        }
    } else {
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            add(*it);
        }
    }
    std::sort(found.begin(), found.end());
    for (std::string& f : found) jobs->emplace_back(f);
}

void AddInput(const std::string& arg, bool recursive, std::vector<Job>* jobs) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
        AddFolder(arg, recursive, jobs);
        return;
    }
    if (IsGlob(arg) && !fs::exists(arg, ec)) {
        glob_t g{};
        int rc = glob(arg.c_str(), 0, nullptr, &g);
        if (rc == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                std::string p = g.gl_pathv[i];
                if (fs::is_directory(p, ec)) {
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
        globfree(&g);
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
            char* buf = nullptr;
            size_t capacity = 0;
            for (ssize_t n; (n = getline(&buf, &capacity, stdin)) >= 0;) {
                std::string line(buf, size_t(n));
                if (!line.empty() && line.back() == '\n') line.pop_back();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) jobs.emplace_back(line);
            }
            free(buf);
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
        struct stat st;
        if (stat(j.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) j.bytes = uint64_t(st.st_size);
        totalBytes += j.bytes;
        if (extension != nullptr && j.preError.empty()) {
            fs::path in(j.path);
            fs::path dir = outDir.empty() ? in.parent_path() : fs::path(outDir);
            j.output = (dir / in.stem()).string() + "." + extension;
            std::error_code ec;
            auto [it, fresh] = outputs.emplace(fs::weakly_canonical(j.output, ec).string(), i);
            if (fs::exists(j.output, ec) && fs::equivalent(j.output, j.path, ec)) {
                j.preError = "the output " + j.output + " would replace the input";
            } else if (!fresh) {
                j.preError = "the output " + j.output + " would clash with that of " +
                             (*jobs)[it->second].path;
            }
        }
    }
    return totalBytes;
}

}  // namespace pnghost
