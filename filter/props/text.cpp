// STUB: replaced by the text chunk handlers.
#include "props/text.h"
namespace props {
void ReportTextChunk(FilterInstance*) {}
void ReportCompressedTextChunk(FilterInstance*) {}
void ReportInternationalTextChunk(FilterInstance*) {}
}  // namespace props
