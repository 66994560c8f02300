// The host format-utility library's XMP importer (XMPSPutDocPropsImp is declared in the ABI
// header): reads a packet from a stream, parses it with expat and reports its properties.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Tag ids the importer reports under start here, above the module's own range.
#define XmpImporterFirstTagId 0x10000001u

// Packets longer than this are refused (default 16 MiB).
void XMPSSetMaxPacketBytes(uint64_t bytes);

#ifdef __cplusplus
}
#endif
