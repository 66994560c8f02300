// The filter reversals timed on their own (pngbench --kernels), linked from the module's
// objects; the whole-file benchmarks load the module with dlopen instead.
#pragma once

namespace bench {

int KernelMode(int rounds);

}  // namespace bench
