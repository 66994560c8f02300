// `pnghost convert IN OUT`: decode through the module, then write by OUT's extension.
// Row conversion is image.cpp's; file formats are writers.cpp's.
#include "pnghost/convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "pnghost/cli.h"
#include "pnghost/identify.h"
#include "pnghost/module.h"
#include "pnghost/session.h"
#include "pnghost/writers.h"
#include "streams/streams.h"

namespace pnghost {

// Decodes one input into an in-memory image and, for the command, writes it out. The session
// drives the work: its header callback starts the ImageBuilder, its row callback feeds it, and
// both run inside Run, so the locals they capture by reference are still alive. Afterwards a
// ladder of checks picks one error, from a cycle that could not run down to one that delivered no
// rows, and an image that passes them all is moved into the outcome. RunConvert settles the output
// format and the overwrite question before it decodes.
void DecodeImage(const Module& module, const Input& input, const Options& options,
                 uint32_t optionSet, const std::function<void(uint64_t, uint32_t)>& progress,
                 DecodeOutcome* outcome, FilterInstance* instance) {
    std::vector<std::string> platformWarnings;
    platform::SetThreadWarningSink(
        [&platformWarnings](const std::string& w) { AddUnique(&platformWarnings, w); });

    ImageBuilder builder(input.id());
    // The header callback needs the session's palettes, but the config holding that callback has
    // to exist before the session does. The pointer bridges this: it is captured by reference and
    // set before Run, the first point at which the callback is needed.
    Session* session = nullptr;
    SessionConfig config;
    config.openFlags = XmpOpenFlags(options.xmp, XmpMode::Off);
    config.optionSet = optionSet;
    config.instance = instance;
    config.maxXmpBytes = options.limits.maxXmpBytes;
    config.progress = static_cast<bool>(progress);
    config.onProgress = progress;
    config.onHeader = [&](const BitmapHeader& h) {
        builder.Begin(h, session->palette, session->transPalette);
    };
    config.onRow = [&](uint32_t y, const uint8_t* colour, const uint8_t* alpha, uint32_t layout) {
        builder.Row(y, colour, alpha, layout);
    };
    Session s(config);
    session = &s;
    std::string error;
    bool ran = s.Run(module, input, &error);
    // The sink writes into a local of this function, so it is taken down as soon as the run is
    // over.
    platform::SetThreadWarningSink(nullptr);

    // Filled in before the checks, so a failed outcome still carries its row count, error count
    // and warnings. Errors the module reported are only counted here; they do not fail the decode.
    outcome->rows = s.rowsDelivered;
    outcome->height = s.header.word[BitmapImageHeight];
    outcome->moduleErrors = uint32_t(s.errors.size());
    outcome->warnings = platformWarnings;
    for (const std::string& l : s.limits) outcome->warnings.push_back(l);
    if (!ran) {
        outcome->error = error;
        return;
    }
    if (s.openStatus != FilterStatusOk) {
        outcome->error = "the module refused the file: open status " +
                         std::to_string(s.openStatus) + " (" + OpenStatusName(s.openStatus) + ")";
        return;
    }
    if (s.sectionStatus != FilterStatusOk) {
        outcome->error = "section start failed: status " + std::to_string(s.sectionStatus) + " (" +
                         OpenStatusName(s.sectionStatus) + ")";
        return;
    }
    if (!s.hostFailures.empty()) {
        outcome->error = "host routine failed: " + s.hostFailures.front();
        return;
    }
    if (s.headerCount == 0) {
        outcome->error = "the module reported no BitmapHeader";
        return;
    }
    if (!builder.ok()) {
        outcome->error = builder.error();
        return;
    }
    // A limit that cut into the image data is a failure even if some rows arrived. Its text moves
    // from the warnings to the error, so that a caller printing both does not report it twice.
    for (size_t i = 0; i < outcome->warnings.size(); ++i) {
        if (IsImageDataLimit(outcome->warnings[i])) {
            outcome->error = "limit reached: " + outcome->warnings[i];
            outcome->warnings.erase(outcome->warnings.begin() + long(i));
            return;
        }
    }
    if (s.rowsDelivered == 0) {
        // The platform's warning (a limit reached, say) says more than our own guess.
        outcome->error = !platformWarnings.empty()
                             ? platformWarnings.back()
                             : std::string("no image rows: the image data is missing or damaged");
        return;
    }
    for (const std::string& w : builder.warnings()) outcome->warnings.push_back(w);
    // A short image is still a success. With 60 of 100 rows delivered, the last 40 keep the zeros
    // of the pixel buffer, which read as black, or as transparent where there is an alpha channel.
    if (s.EndedEarly()) {
        outcome->endedEarly = true;
        outcome->warnings.push_back("image data ended early: " + std::to_string(s.rowsDelivered) +
                                    " of " + std::to_string(outcome->height) +
                                    " rows; the rest written " +
                                    (builder.image().alpha ? "transparent" : "black"));
    }
    // This is the one place where ok is set; the returns above leave it untouched. The move hands
    // over the pixel memory without copying it.
    outcome->image = std::move(builder.image());
    outcome->ok = true;
}

int RunConvert(const Options& options) {
    if (options.args.size() != 2) {
        std::fprintf(stderr, "pnghost: convert wants IN and OUT (see pnghost convert --help)\n");
        return kExitUsage;
    }
    const std::string& in = options.args[0];
    const std::string& out = options.args[1];
    // Png stands when OUT is "-" and no format is named, as there is no extension to go by.
    ImageFormat format = ImageFormat::Png;
    if (!options.format.empty()) {
        ImageFormatFromName(options.format, &format);
    } else if (out != "-" && !ImageFormatFromPath(out, &format)) {
        return Fail(out,
                    "cannot tell the output format from the extension (use .png, .pam, "
                    ".ppm or .pgm, or --format)");
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is missing also counts as
    // existing. Checking here refuses the file before any decoding is done.
    if (out != "-" && !options.force && lstat(out.c_str(), &st) == 0) {
        return Fail(out, "already exists (use --force to overwrite it)");
    }

    std::string error;
    if (!ConfigurePlatform(options, &error)) return Fail("convert", error);
    std::unique_ptr<Input> input = OpenInput(options, in, &error);
    if (!input) return Fail(in, error);
    std::unique_ptr<Module> module = LoadModule(options, &error);
    if (!module) return Fail(in, error);

    bool terminal = isatty(STDERR_FILENO);
    bool shown = false;
    std::function<void(uint64_t, uint32_t)> progress;
    if (terminal) {
        // The row count is 64 bits wide, so multiplying by 100 first is exact: 250 rows of 1000
        // give 25. A height of 0 shows 0 instead of dividing by it.
        progress = [&](uint64_t rows, uint32_t height) {
            std::fprintf(stderr, "\rpnghost: %s: reading rows %3u%%", input->name().c_str(),
                         height ? unsigned(rows * 100 / height) : 0u);
            std::fflush(stderr);
            shown = true;
        };
    }
    uint32_t optionSet = MakeOptionSet(options);
    DecodeOutcome outcome;
    DecodeImage(*module, *input, options, optionSet, progress, &outcome);
    DestroyOptionSet(optionSet);
    // Erases the progress line, which has no newline, so that later messages start on an empty
    // line.
    if (shown) std::fprintf(stderr, "\r\033[K");

    if (!outcome.ok) {
        for (const std::string& w : outcome.warnings) Warn(input->name(), w);
        return Fail(input->name(), outcome.error);
    }
    if (!WriteImageFile(outcome.image, format, out, options.force, &error)) {
        return Fail(out == "-" ? "(standard output)" : out, error);
    }
    for (const std::string& w : outcome.warnings) Warn(input->name(), w);
    return kExitOk;
}

}  // namespace pnghost
