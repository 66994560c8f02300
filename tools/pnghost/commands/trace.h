// `pnghost trace`: one line per output routine call, entry call and derived-stream open.
// The printer is session/tracer.h; this is only the command around it.
#pragma once

namespace pnghost {

struct Options;

int RunTrace(const Options& options);

}  // namespace pnghost
