// `pnghost info`: a report of one file, as text or as one JSON document.
// The collecting is session/session.cpp's; this file only presents it.
#pragma once

namespace pnghost {

struct Options;

int RunInfo(const Options& options);

}  // namespace pnghost
