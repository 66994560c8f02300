// The decode step `convert` and `batch` share: one full document cycle whose rows become an
// Image. Writing the image is output/writers'.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pngfilter/pngfilter.h"
#include "pnghost/output/image.h"

namespace pnghost {

struct Options;
class Module;
class Input;

struct DecodeOutcome {
    bool ok = false;                    // an image to write (possibly ended early)
    std::string error;                  // one line, when !ok
    std::vector<std::string> warnings;  // the damage among them
    std::vector<std::string> damage;    // Session::damage
    Image image;
    uint64_t rows = 0;
    uint32_t height = 0;
    bool endedEarly = false;
    uint32_t moduleErrors = 0;  // OutError calls
};

// Runs the cycle; progress (may be empty) is told rows and height now and then.
// instance: one kept across cycles, or null for a fresh one.
void DecodeImage(const Module& module, const Input& input, const Options& options,
                 uint32_t optionSet, const std::function<void(uint64_t, uint32_t)>& progress,
                 DecodeOutcome* outcome, FilterInstance* instance = nullptr);

}  // namespace pnghost
