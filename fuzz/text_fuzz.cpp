// Text and XMP target: tEXt, zTXt and iTXt chunks and XMP packets in a small valid PNG, under
// each open flags word 0, 0x80, 0x100 and 0x180 (RunText in fuzz_drivers.h).
#include "fuzz_entry.h"

PNGFILTER_FUZZ_TARGET(RunText)
