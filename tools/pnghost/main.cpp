// pnghost's entry point: parses the command line and runs one command. Each command lives in
// commands/ (info, trace, convert, batch); view runs the viewer's own executable (view/).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "pnghost/commands/batch.h"
#include "pnghost/commands/cli.h"
#include "pnghost/commands/convert.h"
#include "pnghost/commands/info.h"
#include "pnghost/commands/trace.h"
#include "pnghost/output/sinks.h"
#include "pnghost/system/files.h"
#include "pnghost/system/library.h"
#include "pnghost/system/process.h"

namespace {

// pnghost-view, beside this executable, with the same arguments: exec'd in pnghost's place, or
// on Windows run and waited for (its status is pnghost's).
int RunViewer(char** argv) {
    std::string self = pnghost::sys::ExecutablePath();
    if (self.empty()) self = "./pnghost";
    std::string viewer = self.substr(0, self.find_last_of(pnghost::sys::kPathSeparators) + 1) +
                         "pnghost-view" + pnghost::sys::kExecutableSuffix;
    argv[0] = viewer.data();
    int status = pnghost::sys::RunProgram(viewer, argv);
    if (status >= 0) return status;
    return pnghost::Fail("view", "cannot run " + viewer + ": " + std::strerror(errno));
}

// A command's exit status, made a failure with one line when its standard output could not be
// written whole (a full disk, a closed pipe).
int StdoutWritten(int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::string reason = "write error, the output is incomplete";
    if (errno != 0) reason += std::string(": ") + std::strerror(errno);
    pnghost::Fail("(standard output)", reason);
    return status == pnghost::kExitOk ? pnghost::kExitFailure : status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pnghost;
    // Images and text leave as written, "\n" as on every platform.
    sys::UseBinaryFileModes();
    Options options;
    std::string error;
    if (!ParseArgs(argc, argv, &options, &error)) {
        std::fprintf(stderr, "pnghost: %s\n", error.c_str());
        return kExitUsage;
    }
    if (options.version) return PrintVersion(options);
    if (options.command == "help" && !options.args.empty() && !IsHelpTopic(options.args[0])) {
        std::fprintf(stderr,
                     "pnghost: no help on '%s': the topics are info, trace, convert, batch and "
                     "view (see pnghost --help)\n",
                     options.args[0].c_str());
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
    SetOutputFsync(!options.noFsync);
    try {
        if (options.command == "info") return StdoutWritten(RunInfo(options));
        if (options.command == "trace") return StdoutWritten(RunTrace(options));
        if (options.command == "convert") return RunConvert(options);
        if (options.command == "batch") return RunBatch(options);
        if (options.command == "view") return RunViewer(argv);
    } catch (const std::exception& e) {
        return Fail(options.command, e.what());
    }
    std::fprintf(stderr, "pnghost: unknown command '%s' (see pnghost --help)\n",
                 options.command.c_str());
    return kExitUsage;
}
