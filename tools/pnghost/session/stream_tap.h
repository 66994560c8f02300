// What a cycle learns from the derived streams the module opens and closes: the length of the
// last window opened (an XMP packet's, to say why the importer left it out) and, when tracing,
// every open and close for the tracer to print. The platform's slot 6 is the one layer that
// sees them; the tap is its watcher, set in the input's stream context for one cycle.
#pragma once

#include <cstdint>

#include "pngfilter/pngfilter.h"
#include "streams/streams.h"

namespace pnghost {

class Tracer;

class StreamTap final : public platform::DerivedStreamWatcher {
public:
    StreamTap() = default;
    ~StreamTap() { Detach(); }
    StreamTap(const StreamTap&) = delete;
    StreamTap& operator=(const StreamTap&) = delete;

    // The watcher of context, whose streams include host, until Detach. tracer: null when
    // not tracing.
    void Attach(platform::StreamContext* context, HostStream* host, Tracer* tracer);
    void Detach();

    uint64_t lastWindowBytes() const { return lastWindowBytes_; }

    void Opened(uint32_t kind, const void* descriptor, uint32_t flag, int32_t result,
                HostStream* handle) override;
    void Closed(HostStream* stream, int32_t result) override;

private:
    platform::StreamContext* context_ = nullptr;
    Tracer* tracer_ = nullptr;
    uint64_t lastWindowBytes_ = 0;
};

}  // namespace pnghost
