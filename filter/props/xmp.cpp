// STUB: replaced by the XMP hand-over.
#include "props/text.h"
namespace props {
void HandOverXmpPacket(uint32_t, uint32_t, FilterInstance*) {}
}  // namespace props
