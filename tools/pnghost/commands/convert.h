// `pnghost convert IN OUT`: one file decoded and written in the format OUT's extension names.
// The decode step it shares with `batch` is decode.h.
#pragma once

namespace pnghost {

struct Options;

int RunConvert(const Options& options);

}  // namespace pnghost
