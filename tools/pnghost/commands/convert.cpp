// `pnghost convert IN OUT`: the image streamed through the module into OUT, by its extension.
// The conversion step is decode.cpp's (shared with batch); file formats are output/'s.
#include "pnghost/commands/convert.h"

#include <cstdio>
#include <memory>

#include "pnghost/commands/cli.h"
#include "pnghost/commands/decode.h"
#include "pnghost/output/writers.h"
#include "pnghost/session/identify.h"
#include "pnghost/session/module.h"
#include "pnghost/session/outcome.h"
#include "pnghost/session/text_units.h"
#include "pnghost/system/files.h"
#include "streams/streams.h"

namespace pnghost {

int RunConvert(const Options& options) {
    if (options.args.size() != 2) {
        std::fprintf(stderr, "pnghost: convert wants IN and OUT (see pnghost convert --help)\n");
        return kExitUsage;
    }
    const std::string& in = options.args[0];
    const std::string& out = options.args[1];
    ImageFormat format = ImageFormat::Png;
    if (!options.format.empty()) {
        ImageFormatFromName(options.format, &format);
    } else if (out != "-" && !ImageFormatFromPath(out, &format)) {
        return Fail(out,
                    "cannot tell the output format from the extension (use .png, .pam, "
                    ".ppm or .pgm, or --format)");
    }
    sys::FileStatus st;
    if (out != "-" && sys::Stat(out, &st) && st.type == sys::FileType::Directory) {
        return Fail(out, "is a directory");
    }
    if (out != "-" && !options.force && sys::LinkStat(out, &st)) {
        return Fail(out, "already exists (use --force to overwrite it)");
    }

    std::string subject, error;
    std::unique_ptr<RunContext> run = RunContext::Build(options, &in, &subject, &error);
    if (!run) return Fail(subject, error);
    const Input* input = &run->input();

    bool terminal = sys::IsTerminal(2);
    bool shown = false;
    std::function<void(uint64_t, uint32_t)> progress;
    if (terminal) {
        progress = [&](uint64_t rows, uint32_t height) {
            std::fprintf(stderr, "\rpnghost: %s: reading rows %3u%%",
                         EscapeName(input->name()).c_str(),
                         height ? unsigned(rows * 100 / height) : 0u);
            std::fflush(stderr);
            shown = true;
        };
    }
    ConvertTarget target{format, out, options.force};
    ConvertOutcome outcome;
    ConvertImage(*run, *input, target, progress, &outcome);
    if (shown) std::fprintf(stderr, "\r\033[K");

    if (!outcome.writeError.empty()) {
        for (const std::string& w : outcome.warnings) Warn(input->name(), w);
        return Fail(out == "-" ? "(standard output)" : out, outcome.writeError);
    }
    if (outcome.strictRefused) {  // one line: the damage is the failure's reason
        OutcomeFacts facts;
        facts.detail = outcome.damage.empty() ? std::string("damage found") : outcome.damage[0];
        facts.more = outcome.damage.empty() ? 0 : outcome.damage.size() - 1;
        return Fail(input->name(), Describe(out == "-" ? Outcome::StrictOutputIncomplete
                                                       : Outcome::StrictNothingWritten,
                                            facts));
    }
    if (!outcome.ok) {
        for (const std::string& w : outcome.warnings) Warn(input->name(), w);
        return Fail(input->name(), outcome.error);
    }
    for (const std::string& w : outcome.warnings) Warn(input->name(), w);
    return kExitOk;
}

}  // namespace pnghost
