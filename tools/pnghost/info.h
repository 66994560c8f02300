// `pnghost info`: a report of one file, as text or as one JSON document.
// The collecting is session.cpp's; this file only presents it.
#pragma once

#include <string>

namespace pnghost {

struct Options;

int RunInfo(const Options& options);

// Bytes read as UTF-8, each ill-formed part replaced by U+FFFD (file names, messages).
std::string SanitizeUtf8(const std::string& bytes);

}  // namespace pnghost
