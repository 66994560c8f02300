// pnghost-view: the executable `pnghost view` runs, so that the HTTP library is loaded by the
// viewer alone. Options are pnghost's own (commands/cli.cpp); the server is server.cpp.
#include <cstdio>
#include <exception>
#include <string>

#include "pnghost/commands/cli.h"
#include "pnghost/view/server.h"

int main(int argc, char** argv) {
    using namespace pnghost;
    Options options;
    std::string error;
    if (!ParseArgs(argc, argv, &options, &error)) {
        std::fprintf(stderr, "pnghost: %s\n", error.c_str());
        return kExitUsage;
    }
    if (options.help || options.command != "view") {
        PrintHelp(stdout, "view");
        return options.help ? kExitOk : kExitUsage;
    }
    try {
        return RunView(options);
    } catch (const std::exception& e) {
        return Fail("view", e.what());
    }
}
