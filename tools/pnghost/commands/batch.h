// `pnghost batch`: many files, one FilterInstance per thread, a progress line, a summary and
// a JSON-lines report. The per-file work is the same decode as `convert`.
#pragma once

namespace pnghost {

struct Options;

int RunBatch(const Options& options);

}  // namespace pnghost
