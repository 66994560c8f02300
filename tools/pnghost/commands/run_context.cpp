// Building a run's context: the platform's set-up, the input, the inflate back end, the module
// and the option set, each step also on its own for the viewer; and the closing messages.
#include "pnghost/commands/run_context.h"

#include <cstdio>

#include "pngfilter/pngfilter.h"
#include "pnghost/session/identify.h"
#include "pnghost/session/integrity.h"
#include "pnghost/session/module.h"
#include "pnghost/session/text_units.h"

namespace pnghost {

std::unique_ptr<RunContext> RunContext::Build(const Options& options, const std::string* inputPath,
                                              std::string* subject, std::string* error) {
    std::unique_ptr<RunContext> run(new RunContext(options));
    *subject = options.command;
    platform::StreamConfig streams;
    if (!StreamConfigFor(options, &streams, error)) return nullptr;
    if (inputPath != nullptr) {
        *subject = *inputPath;
        run->input_ = OpenInput(options, *inputPath, error);
        if (!run->input_) return nullptr;
        ChooseInflateBackendFor(options, run->input_.get());
    }
    run->module_ = LoadModule(options, error);
    if (!run->module_) return nullptr;
    run->optionSet_ = MakeOptionSet(*run->module_, options);
    return run;
}

RunContext::RunContext(const Options& options) : options_(options) {}

RunContext::~RunContext() {
    if (module_) DestroyOptionSet(*module_, optionSet_);
}

int Fail(const std::string& what, const std::string& reason) {
    std::fprintf(stderr, "pnghost: %s: %s\n", EscapeName(what).c_str(), EscapeName(reason).c_str());
    return kExitFailure;
}

void Warn(const std::string& what, const std::string& reason) {
    std::fprintf(stderr, "pnghost: %s: warning: %s\n", EscapeName(what).c_str(),
                 EscapeName(reason).c_str());
}

bool StreamConfigFor(const Options& options, platform::StreamConfig* out, std::string* error) {
    platform::StreamConfig config;
    if (options.inflateGiven) {
        if (!platform::InflateBackendAvailable(options.inflate)) {
            *error = std::string("the inflate back end ") +
                     platform::InflateBackendName(options.inflate) +
                     " is not available in this build";
            return false;
        }
        config.backend = options.inflate;
        config.wholeInflateBytes = 0;  // the back end named inflates everything
    }
    config.limits = options.limits;
    if (options.firstAccessSpacing != 0) config.firstAccessSpacing = options.firstAccessSpacing;
    if (options.maxAccessPoints != 0) config.maxAccessPoints = options.maxAccessPoints;
    config.inflateThreads = options.threads ? options.threads : UsableCpus();
    *out = config;
    return true;
}

uint32_t MakeOptionSet(const Module& module, const Options& options) {
    if (options.hostOptions.empty()) return 0;
    uint32_t set = module.optionSetCreate();
    for (const auto& [id, value] : options.hostOptions) module.optionSetPut(set, id, value);
    return set;
}

void DestroyOptionSet(const Module& module, uint32_t optionSet) {
    if (optionSet != 0) module.optionSetDestroy(optionSet);
}

std::unique_ptr<Input> OpenInput(const Options& options, const std::string& path,
                                 std::string* error) {
    platform::StreamConfig streams;
    if (!StreamConfigFor(options, &streams, error)) return nullptr;
    std::unique_ptr<Input> input = Input::Open(path, error, streams);
    if (!input) return nullptr;
    uint64_t pixels = uint64_t(input->id().width) * input->id().height;
    uint64_t limit = options.limits.maxImagePixels;
    if (limit != 0 && pixels > limit) {
        *error = "image of " + std::to_string(input->id().width) + " x " +
                 std::to_string(input->id().height) + " = " + std::to_string(pixels) +
                 " pixels is over the pixel limit of " + std::to_string(limit) +
                 " (raise it with --max-pixels)";
        return nullptr;
    }
    return input;
}

void ChooseInflateBackendFor(const Options& options, Input* input) {
    if (options.inflateGiven) return;
    if (ImageDataBytes(input->id()) >= kZlibImageDataBytes) return;
    input->streamContext().config.backend = platform::InflateBackend::Zlib;
}

std::unique_ptr<Module> LoadModule(const Options& options, std::string* error) {
    std::unique_ptr<Module> module = Module::Load(options.modulePath, error);
    if (!module) return nullptr;
    if (!options.hostOptions.empty() &&
        !(module->optionSetCreate && module->optionSetPut && module->optionSetDestroy)) {
        *error = "the host utility library the module " + module->path() +
                 " uses has no option sets (UTOptionSetCreate): --option cannot be given";
        return nullptr;
    }
    if (module->setMaxXmpPacketBytes) module->setMaxXmpPacketBytes(options.limits.maxXmpBytes);
    return module;
}

}  // namespace pnghost
