// ISA-L's calls the platform makes, reached through a table filled when first asked for: the
// library is loaded by dlopen then, so a process that never inflates with it never loads it.
// Which back end a stream uses is inflate_engine.cpp's; the checksums are checksum.cpp's.
#pragma once

#if HOSTPLATFORM_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

namespace platform {

struct IsalCalls {
    decltype(&isal_inflate_init) initState;
    decltype(&isal_inflate_set_dict) setDict;
    decltype(&isal_inflate) run;
    decltype(&crc32_gzip_refl) crcGzip;
};

// Loads ISA-L on the first call (thread-safe); null when it cannot be loaded, for good.
const IsalCalls* Isal();
// The table once loaded, without loading it; null before that.
const IsalCalls* IsalIfLoaded();

}  // namespace platform
#endif
