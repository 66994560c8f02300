// The libFuzzer entry points of one target around its driver: platform limits set once, and
// a broken rule reported and turned into a crash so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_drivers.h"

#define PNGFILTER_FUZZ_TARGET(driver)                                                \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                             \
        fuzzing::ConfigureForFuzzing();                                              \
        return 0;                                                                    \
    }                                                                                \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {        \
        std::string fault = fuzzing::driver(data, size);                             \
        if (!fault.empty()) {                                                        \
            std::fprintf(stderr, "==fuzz fault== %s: %s\n", #driver, fault.c_str()); \
            std::abort();                                                            \
        }                                                                            \
        return 0;                                                                    \
    }
