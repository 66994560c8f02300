// Display names of the ABI's statuses, image kinds, flags, tag kinds and property ids, for
// info, trace and error lines. What the numbers mean to a cycle is the session's.
#pragma once

#include <cstdint>
#include <string>

#include "pngfilter/pngfilter.h"

namespace pnghost {

const char* OpenStatusName(int32_t status);
const char* ImageKindName(uint32_t kind);
std::string ImageFlagsName(uint32_t flags);
const char* TagKindName(uint32_t kind);
const char* PropertyIdName(uint32_t id);

}  // namespace pnghost
