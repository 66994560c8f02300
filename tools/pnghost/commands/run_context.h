// What a run of a command works with, built once before its first document cycle: the
// platform's set-up, the input (for a command of one), its inflate back end, the module, the
// option set of --option values and the XMP flags. Also the steps it is built of, which the
// viewer takes one by one, and the one-line messages every command ends with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pnghost/commands/options.h"

namespace pnghost {

class Input;
class Module;

class RunContext {
public:
    // In this order: the platform, the input when inputPath is given (and the inflate back end
    // its size calls for), the module, the option set; a small conversion so loads no inflate
    // library. Null with *subject (the command, or the input) and *error saying what failed.
    static std::unique_ptr<RunContext> Build(const Options& options, const std::string* inputPath,
                                             std::string* subject, std::string* error);
    ~RunContext();  // destroys the option set
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    const Options& options() const { return options_; }
    const Module& module() const { return *module_; }
    const Input& input() const { return *input_; }  // only when Build was given a path
    uint32_t optionSet() const { return optionSet_; }
    // The open-time flags for --xmp, with the command's own default.
    uint32_t XmpFlags(XmpMode fallback) const { return XmpOpenFlags(options_.xmp, fallback); }

private:
    explicit RunContext(const Options& options);
    const Options& options_;
    std::unique_ptr<Input> input_;
    std::unique_ptr<Module> module_;
    uint32_t optionSet_ = 0;
};

// "pnghost: WHAT: reason" on stderr; returns kExitFailure.
int Fail(const std::string& what, const std::string& reason);
void Warn(const std::string& what, const std::string& reason);

// What the options ask of an input's streams (inflate back end, limits, access points); false
// with *error when the back end asked for is not in this build.
bool StreamConfigFor(const Options& options, platform::StreamConfig* config, std::string* error);

// Option set for --option values, in the module's host utility library; 0 when none were given.
// Destroyed by the caller.
uint32_t MakeOptionSet(const Module& module, const Options& options);
void DestroyOptionSet(const Module& module, uint32_t optionSet);

// Opens and identifies an input, then checks --max-pixels from its IHDR.
std::unique_ptr<Input> OpenInput(const Options& options, const std::string& path,
                                 std::string* error);

// Without --inflate, an image of less image data than this is inflated by zlib: ISA-L is
// loaded when first used, at a cost it wins back over about 104 KiB (whole conversions of
// photographic rows, paired runs: zlib 3 % faster at 96 KiB, ISA-L 7 % at 128 KiB).
constexpr uint64_t kZlibImageDataBytes = 104 * 1024;
// For a command of one input, after OpenInput and before the module reads.
void ChooseInflateBackendFor(const Options& options, Input* input);

// The module, and the XMP importer's packet limit set in the copy the module uses.
std::unique_ptr<Module> LoadModule(const Options& options, std::string* error);

}  // namespace pnghost
