// STUB: replaced by row reading and delivery.
#include "decode/rows.h"
namespace decode {
int32_t StreamRead(HostStream*, FilterInstance*) { return 0; }
}  // namespace decode
