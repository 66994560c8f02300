// A plain main for builds without libFuzzer: replays each file named, or every file in each
// directory named, through the target once. Arguments starting with '-' are libFuzzer's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// main keeps libFuzzer's calling order: the initialiser once, before any input, then the target
// once per input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Replay(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses stop this from parsing as a function declaration. A file that cannot
    // be opened leaves the vector empty.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // Printed before the call, so if the target crashes the last line on stderr names the input.
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-') continue;
        std::filesystem::path path(arg);
        if (std::filesystem::is_directory(path)) {
            // directory_iterator gives entries in no specified order, so the paths are collected
            // and sorted to make runs repeatable. Subdirectories are not entered.
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) Replay(f), ++replayed;
        } else if (std::filesystem::is_regular_file(path)) {
            Replay(path), ++replayed;
        } else {
            std::fprintf(stderr, "no such input: %s\n", arg.c_str());
            // Stops at the first bad name; inputs before it have already run.
            return 2;
        }
    }
    std::fprintf(stderr, "replayed %d inputs\n", replayed);
    return 0;
}
