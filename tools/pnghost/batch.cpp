// Batch runs over many inputs.
#include "pnghost/batch.h"

#include "pnghost/cli.h"

namespace pnghost {

int RunBatch(const Options&) { return Fail("batch", "not yet available"); }

}  // namespace pnghost
