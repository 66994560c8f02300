// One raw-deflate inflater behind a backend switch (ISA-L or zlib), with whole-state copies
// for access points and cursor clones. The zlib wrapper and the stream logic are elsewhere.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "streams/streams.h"

#if HOSTPLATFORM_HAVE_ISAL
struct inflate_state;
#endif

namespace platform {

struct InflateEngine {
    InflateBackend backend = InflateBackend::Zlib;
    bool ready = false;
    z_stream z{};
#if HOSTPLATFORM_HAVE_ISAL
    inflate_state* isal = nullptr;  // heap, about 85 KiB
#endif
};

// A frozen engine state (never moved once saved: zlib's state points back at its z_stream): the
// zlib state with its 32 KiB window (about 40 KiB), or the ISA-L state up to the end of its valid
// history (at most about 85 KiB, mostly 53 KiB).
struct EngineSnapshot {
    InflateBackend backend = InflateBackend::Zlib;
    bool ready = false;
    z_stream z{};
    uint8_t* isalBytes = nullptr;
    size_t isalLength = 0;
};

enum : int32_t { EngineProgress = 0, EngineEnd = 1 };

// Starts (or restarts) a raw inflate; false when out of memory.
bool EngineStart(InflateEngine* e, InflateBackend backend);
void EngineFree(InflateEngine* e);
// One inflate call over in[0, inLength) into out[0, outCapacity): EngineProgress, EngineEnd
// (the final block is done) or a negative stream error.
int32_t EngineRun(InflateEngine* e, const uint8_t* in, uint32_t inLength, uint32_t* inUsed,
                  uint8_t* out, uint32_t outCapacity, uint32_t* outMade);
// dst becomes an independent copy of src (same backend); false when out of memory.
bool EngineCopy(InflateEngine* dst, const InflateEngine* src);
bool EngineSave(const InflateEngine* e, EngineSnapshot* snap);
bool EngineRestore(InflateEngine* e, const EngineSnapshot* snap);
void SnapshotFree(EngineSnapshot* snap);
size_t SnapshotBytes(const EngineSnapshot* snap);
size_t EngineBytes(const InflateEngine* e);

}  // namespace platform
