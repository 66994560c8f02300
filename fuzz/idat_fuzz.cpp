// IdatStream target: reads and seeks over IDAT chunks from a HostStream with short reads and
// failures, checked against a model of the joined data (RunIdat in fuzz_drivers.h).
#include "fuzz_entry.h"

PNGFILTER_FUZZ_TARGET(RunIdat)
