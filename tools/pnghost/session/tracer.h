// The trace printer: one line per output routine call, entry call and derived-stream open, in
// the order they happen. The routines (routines.cpp) call in here; the command is commands/trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "pngfilter/pngfilter.h"

namespace pnghost {

class Tracer {
public:
    explicit Tracer(FILE* out) : out_(out) {}

    void Line(const std::string& text);
    void NameHost(const HostStream* host);  // the stream a cycle runs over is "host"

    void ControlChar(uint32_t code);
    void Break(uint32_t breakType, uint32_t zero, uint32_t answer);
    void SectionKind(uint32_t a, uint32_t b, uint32_t c);
    void Error(uint32_t code);
    void BitmapHeaderCall(const BitmapHeader* header);
    void Plain(const char* name);  // routines without arguments
    void PaletteEntry(const char* name, uint32_t a, uint32_t b, uint32_t c);
    void ScanLine(const uint8_t* row, uint32_t rowBytes);
    void ScanLineAlpha(const uint8_t* colour, const uint8_t* alpha, uint32_t layout,
                       uint32_t width);
    void TagStart(uint32_t kind, uint32_t id, const void* data);
    void TagEnd(uint32_t kind, uint32_t id);
    void FieldKind(uint32_t a, uint32_t b, uint32_t id);
    void FieldValue(uint32_t valueType, uint32_t zero, const uint32_t* value);
    void EmbedStart(const uint32_t* handle);
    void EmbedFinish(uint32_t handle, uint32_t zero);
    void Chars(const uint16_t* units, uint32_t count, uint32_t charSet);
    void SectionFlags(uint32_t flags);
    void EmbedRange(uint32_t eight, uint32_t offset, uint32_t length);

    // Called by the stream tap once a derived stream is opened (handle: null unless result
    // is 0) or closed.
    void TraceOpen(uint32_t kind, const void* descriptor, uint32_t flag, int32_t result,
                   HostStream* handle);
    void TraceClose(HostStream* stream, int32_t result);

private:
    std::string StreamName(const HostStream* stream);

    FILE* out_;
    std::map<const HostStream*, std::string> names_;
    uint32_t windows_ = 0, inflates_ = 0, others_ = 0, moduleStreams_ = 0;
};

}  // namespace pnghost
