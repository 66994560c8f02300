// Whole-pipeline target: any bytes as a PNG file, opened, sectioned, read with saved and
// restored positions, closed and freed (RunPipeline in fuzz_drivers.h).
#include "fuzz_entry.h"

PNGFILTER_FUZZ_TARGET(RunPipeline)
