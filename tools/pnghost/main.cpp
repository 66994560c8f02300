// pnghost's entry point: parses the command line and runs one command.
// Each command lives in its own file under commands/ (info, trace, convert, batch).
#include <cstdio>
#include <exception>
#include <string>

#include "pnghost/commands/batch.h"
#include "pnghost/commands/cli.h"
#include "pnghost/commands/convert.h"
#include "pnghost/commands/info.h"
#include "pnghost/commands/trace.h"

int main(int argc, char** argv) {
    using namespace pnghost;
    Options options;
    std::string error;
    if (!ParseArgs(argc, argv, &options, &error)) {
        std::fprintf(stderr, "pnghost: %s\n", error.c_str());
        return kExitUsage;
    }
    if (options.command.empty() || options.command == "help") {
        PrintHelp(stdout, options.args.empty() ? "" : options.args[0]);
        return options.command.empty() && !options.help ? kExitUsage : kExitOk;
    }
    if (options.help) {
        PrintHelp(stdout, options.command);
        return kExitOk;
    }
    try {
        if (options.command == "info") return RunInfo(options);
        if (options.command == "trace") return RunTrace(options);
        if (options.command == "convert") return RunConvert(options);
        if (options.command == "batch") return RunBatch(options);
    } catch (const std::exception& e) {
        return Fail(options.command, e.what());
    }
    std::fprintf(stderr, "pnghost: unknown command '%s' (see pnghost --help)\n",
                 options.command.c_str());
    return kExitUsage;
}
