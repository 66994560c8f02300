// The whole-process mode: `pnghost convert` and `pnghost batch` run as a user runs them,
// against one small converter program per peer (bench/converters). In-process decoding is
// main.cpp's.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct ProcessOptions {
    std::string corpus;        // folder of PNG files
    std::string files = "*";   // glob on their names
    std::string pnghost;       // the pnghost binary
    std::string converterDir;  // where convert-libpng, convert-spng ... are
    std::string fileHost;      // the example C host of the module (examples/file_host), if built
    std::string outDir = "/dev/shm";  // every output goes here: a tmpfs keeps disks out of it
    int rounds = 11;
    double minSampleMs = 20;  // small files repeat within a sample up to this
    bool batch = true;
    int batchCopies = 8;  // copies of the corpus in one batch
    int batchRounds = 5;
    int jobs = 0;  // processes or threads at once in batch mode; 0: every online CPU
    bool memory = true;
    uint32_t bigWidth = 12000, bigHeight = 12000;  // the image whose peak memory is measured
    bool keepTemp = false;
};

int ProcessMode(const ProcessOptions& options);

}  // namespace bench
