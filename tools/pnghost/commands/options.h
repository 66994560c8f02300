// The command line: every option of pnghost's commands and of the viewer, and its parsing.
// What the options set up is run_context's; the help texts are help.cpp's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "streams/streams.h"

namespace pnghost {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

enum class XmpMode { Default, Range, Import, Off };

struct Options {
    std::string command;
    std::vector<std::string> args;  // positional, in order ("-" included)
    bool help = false;
    bool version = false;
    std::string modulePath;
    std::vector<std::pair<uint32_t, uint32_t>> hostOptions;  // --option ID=VALUE
    bool inflateGiven = false;
    platform::InflateBackend inflate = platform::InflateBackend::Zlib;
    XmpMode xmp = XmpMode::Default;
    platform::Limits limits;
    // Access points of an image's decompressing stream (platform::StreamConfig); 0: the
    // platform's. The viewer asks for more, closer together.
    uint64_t firstAccessSpacing = 0;
    uint32_t maxAccessPoints = 0;
    // --threads: threads that inflate one large image's data; 0: UsableCpus(), shared out
    // among the files a batch decodes at once.
    unsigned threads = 0;
    bool json = false;
    bool chunks = false;  // info: every chunk with its offset, length and CRC
    bool force = false;
    bool strict = false;       // damage pnghost finds in a file fails it, not only warns
    std::string format;        // convert / batch: png, pam, ppm, pgm
    int level = -1;            // convert / batch: PNG compression 0..9; -1 the default
    bool noFsync = false;      // convert / batch: outputs renamed into place without an fsync
    bool strip = false;        // convert / batch: no text, tIME or eXIf carried into a PNG
    uint32_t rowsPerRead = 0;  // trace: stop each read after this many rows
    // batch
    unsigned jobs = 0;  // 0: UsableCpus()
    std::string outDir;
    std::string report;  // JSON lines, "-" for standard output
    bool recursive = false;
    bool resume = false;  // whole outputs kept and checked, others rewritten
    // view
    uint32_t port = 8080;  // 0: any free port
    std::string bind = "127.0.0.1";
    std::vector<std::string> allowHosts;  // --allow-host, each time given
    // --allow-origin, each time given: pages of these origins may read the IIIF answers
    std::vector<std::string> allowOrigins;
    bool noToken = false;      // beyond loopback, serve without an access token
    bool followLinks = false;  // follow links out of a folder given
    uint64_t maxMemoryBytes = uint64_t(256) << 20;  // what the viewer holds at most
    bool maxTextGiven = false;                      // --max-text given (view has its own default)
};

// False with *error set (one line) for bad usage.
bool ParseArgs(int argc, char** argv, Options* options, std::string* error);

// Parses 123, 64K, 16M, 4G (powers of 1024); false on anything else.
bool ParseSize(const std::string& text, uint64_t* value);

// The CPUs this process may run on: its affinity mask, capped by the cgroup v2 quota
// (/sys/fs/cgroup/cpu.max, rounded up); at least 1.
unsigned UsableCpus();

// The open-time flags for the chosen --xmp mode.
uint32_t XmpOpenFlags(XmpMode mode, XmpMode fallback);
const char* XmpModeName(XmpMode mode);

}  // namespace pnghost
