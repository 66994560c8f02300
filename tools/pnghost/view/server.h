// `pnghost view`: the HTTP server over the catalogue (routes, request limits, connections,
// start-up and Ctrl-C). What each route returns is catalog.cpp's.
#pragma once

namespace pnghost {

struct Options;

int RunView(const Options& options);

}  // namespace pnghost
