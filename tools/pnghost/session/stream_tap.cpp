// The tap's side of a derived open and close. Printing is the tracer's; what the window's
// length means is the session's.
#include "pnghost/session/stream_tap.h"

#include "pnghost/session/tracer.h"

namespace pnghost {

// Hooks the tap into a stream context, whose derived opens and closes then reach Opened and Closed
// until Detach; the context must outlive that span, since Detach writes to it.
void StreamTap::Attach(platform::StreamContext* context, HostStream* host, Tracer* tracer) {
    context_ = context;
    tracer_ = tracer;
    lastWindowBytes_ = 0;
    if (tracer != nullptr) tracer->NameHost(host);
    context->watcher = this;
}

void StreamTap::Detach() {
    if (context_ == nullptr) return;
    // Another watcher may have replaced this one since Attach; it stays in place.
    if (context_->watcher == this) context_->watcher = nullptr;
    context_ = nullptr;
    tracer_ = nullptr;
}

void StreamTap::Opened(uint32_t kind, const void* descriptor, uint32_t flag, int32_t result,
                       HostStream* handle) {
    // The result is not consulted, so a failed window open also sets the length.
    if (kind == StreamKindWindow && descriptor != nullptr) {
        auto* d = static_cast<const WindowDescriptor*>(descriptor);
        uint64_t start = uint64_t(d->startHigh) << 32 | d->startLow;
        uint64_t end = uint64_t(d->endHigh) << 32 | d->endLow;
        // An end at or before the start gives 0, where the unsigned subtraction would wrap: 100 to
        // 350 gives 250, 350 to 100 gives 0.
        lastWindowBytes_ = end > start ? end - start : 0;
    }
    if (tracer_ != nullptr) tracer_->TraceOpen(kind, descriptor, flag, result, handle);
}

void StreamTap::Closed(HostStream* stream, int32_t result) {
    if (tracer_ != nullptr) tracer_->TraceClose(stream, result);
}

}  // namespace pnghost
