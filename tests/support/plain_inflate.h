// A kind 0x13 stream of the simplest kind for tests: zlib inflating in order, its base read
// in 16 KiB blocks, every inflated byte kept. The platform's random-access stream is elsewhere.
#pragma once

#include "pngfilter/pngfilter.h"

namespace testing_support {

// A seek back is served from the bytes kept and never moves the base, so the base is only
// ever read on from where the stream left it. 0 and *handle on success.
int32_t OpenPlainInflate(HostStream** handle, const InflateDescriptor* descriptor);

}  // namespace testing_support
