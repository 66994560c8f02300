// `pnghost trace FILE`: the host's identification, then every call of one document cycle.
// The lines themselves are the Tracer's (session/tracer).
#include "pnghost/commands/trace.h"

#include <cinttypes>
#include <cstdio>

#include "pnghost/commands/cli.h"
#include "pnghost/session/identify.h"
#include "pnghost/session/module.h"
#include "pnghost/session/outcome.h"
#include "pnghost/session/session.h"
#include "pnghost/session/text_units.h"
#include "pnghost/session/tracer.h"

namespace pnghost {

int RunTrace(const Options& options) {
    if (options.args.size() != 1) {
        std::fprintf(stderr, "pnghost: trace wants one FILE (see pnghost trace --help)\n");
        return kExitUsage;
    }
    const std::string& path = options.args[0];
    std::string subject, error;
    std::unique_ptr<RunContext> run = RunContext::Build(options, &path, &subject, &error);
    if (!run) return Fail(subject, error);
    const Input* input = &run->input();
    const Module* module = &run->module();

    const Identification& id = input->id();
    std::printf(
        "host: identified %s: IHDR %u x %u, colour type %u (%s), depth %u, interlace %u "
        "(%s), CRC %s\n",
        EscapeName(input->name()).c_str(), id.width, id.height, id.colorType,
        ColorTypeName(id.colorType), id.bitDepth, id.interlace, InterlaceName(id.interlace),
        id.crcOk ? "ok" : "mismatch");
    std::printf("host: module %s, entry table version %u\n", module->path().c_str(),
                kEntryTableVersion);

    Tracer tracer(stdout);
    SessionConfig config;
    config.openFlags = run->XmpFlags(XmpMode::Import);
    config.optionSet = run->optionSet();
    config.rowsPerRead = options.rowsPerRead;
    config.tracer = &tracer;
    config.keepTexts = false;  // every OutChars call is printed as it comes
    Session session(config);
    bool ran = session.Run(*module, *input, &error);
    std::fflush(stdout);
    if (!ran) return Fail(path, error);
    std::printf("host: %" PRIu64 " rows delivered in %u read%s%s\n", session.rowsDelivered,
                session.reads, session.reads == 1 ? "" : "s",
                session.EndedEarly() ? ", the data ended early" : "");
    for (const std::string& f : session.hostFailures) {
        OutcomeFacts facts;
        facts.detail = f;
        Warn(path, Describe(Outcome::HostFailure, facts));
    }
    // With --strict the damage is the failure's reason, said once.
    if (options.strict && !session.damage.empty()) return Fail(path, StrictFailure(session.damage));
    // The streams' warnings too: text cut at --max-text shows in the calls only as an end.
    for (const std::string& w : session.Warnings(false)) Warn(path, w);
    return kExitOk;
}

}  // namespace pnghost
