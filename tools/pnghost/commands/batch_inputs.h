// `pnghost batch`'s list of work: inputs gathered from files, folders, globs and a list on
// standard input, and where each one's output goes. Doing the work is batch.cpp's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pnghost {

struct Job {
    explicit Job(std::string p) : path(std::move(p)) {}
    std::string path;
    uint64_t bytes = 0;    // for progress; 0 when it cannot be told
    std::string output;    // converting: where the image goes
    std::string preError;  // found while gathering (a glob without matches, a name clash)
};

// Each argument in order: a folder (its .png files, sorted; with recursive, its subfolders
// too), a glob, "-" (one path a line from standard input) or a file.
std::vector<Job> GatherJobs(const std::vector<std::string>& args, bool recursive);

// Sizes every job; with an extension, names each output (in outDir, else beside its input)
// and marks the jobs whose output would replace an input or clash with another's.
// Returns the total size.
uint64_t PlanJobs(std::vector<Job>* jobs, const char* extension, const std::string& outDir);

// Creates the folder and any missing parents (mkdir -p); true when it is a folder afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace pnghost
