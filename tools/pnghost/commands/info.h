// `pnghost info`: a report of one file, as text or as one JSON document.
// The collecting is session/session.cpp's; this file only presents it.
#pragma once

#include <string>
#include <vector>

#include "pnghost/commands/cli.h"

namespace pnghost {

class Input;
class Module;
class Session;

int RunInfo(const Options& options);

// The document `info --json` prints, for a cycle that has run (the viewer serves it too).
std::string InfoJsonText(const Input& input, const Module& module, const Session& session,
                         XmpMode xmp, const std::vector<std::string>& warnings);

}  // namespace pnghost
