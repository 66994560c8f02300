// One raw-deflate inflater behind a backend switch (ISA-L or zlib): starts at the data's start
// or at a block boundary with a preset window, copies for cursor clones, and runs that stop at
// a block boundary for compact access points. The stream logic is in inflate_stream.cpp.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "streams/streams.h"

#if HOSTPLATFORM_HAVE_ISAL
struct inflate_state;
#endif

namespace platform {

// The history a deflate stream may refer back to.
constexpr uint32_t kWindowBytes = 32 * 1024;

struct InflateEngine {
    InflateBackend backend = InflateBackend::Zlib;
    bool ready = false;
    z_stream z{};  // never moved once started: zlib's state points back at it
#if HOSTPLATFORM_HAVE_ISAL
    inflate_state* isal = nullptr;  // heap, about 85 KiB, reused across streams of a thread
#endif
};

// Room for an ISA-L state saved and put back while a run looks for a block boundary; one per
// stream, since one cursor runs at a time.
struct EngineScratch {
    uint8_t* bytes = nullptr;
};

enum : int32_t { EngineProgress = 0, EngineEnd = 1 };

// Starts (or restarts) a raw inflate at the data's start; false when out of memory.
bool EngineStart(InflateEngine* e, InflateBackend backend);
// Starts a raw inflate at a block boundary: the first `bits` bits (0 to 7) are the low bits of
// `value`, the rest comes from the input; window holds the windowLength (at most kWindowBytes)
// bytes inflated just before. False when out of memory.
bool EngineStartAt(InflateEngine* e, InflateBackend backend, const uint8_t* window,
                   uint32_t windowLength, uint32_t bits, uint32_t value);
void EngineFree(InflateEngine* e);
// One inflate call over in[0, inLength) into out[0, outCapacity): EngineProgress, EngineEnd
// (the final block is done) or a negative stream error.
int32_t EngineRun(InflateEngine* e, const uint8_t* in, uint32_t inLength, uint32_t* inUsed,
                  uint8_t* out, uint32_t outCapacity, uint32_t* outMade);
// As EngineRun, but stops at the first block boundary it can catch (*atBoundary), where the
// last *pendingBits bits of the input used are the next block's first ones. The output is the
// same as EngineRun's; the run may stop early without a boundary (then call it again).
int32_t EngineRunToBoundary(InflateEngine* e, EngineScratch* scratch, const uint8_t* in,
                            uint32_t inLength, uint32_t* inUsed, uint8_t* out, uint32_t outCapacity,
                            uint32_t* outMade, bool* atBoundary, uint32_t* pendingBits);
// After a run that took all its input: true when the engine stands between two blocks with
// every inflated byte handed out, the next header starting *pendingBits before the input's end.
bool EngineBetweenBlocks(const InflateEngine* e, uint32_t* pendingBits);
// After EngineEnd: the whole input bytes the engine took in past the final block, in order,
// up to max of them (ISA-L reads ahead into its bit buffer; zlib hands unused input back).
uint32_t EngineBytesPastEnd(const InflateEngine* e, uint8_t* out, uint32_t max);
// dst becomes an independent copy of src (same backend); false when out of memory.
bool EngineCopy(InflateEngine* dst, const InflateEngine* src);
size_t EngineBytes(const InflateEngine* e);

// An engine's state kept apart, to start engines from later: inside a deflate block too, where
// no window and bit position would do (blocks of megabytes of output). ISA-L: its live bytes
// (tables and history, about 55 KiB); zlib: a copy of the stream (about 39 KiB).
struct EngineSnapshot {
    InflateBackend backend = InflateBackend::Zlib;
    uint8_t* bytes = nullptr;  // ISA-L
    size_t length = 0;
    InflateEngine* zlib = nullptr;
};
// Null when out of memory or e is not running.
EngineSnapshot* EngineSave(const InflateEngine* e);
// e goes on from where the snapshot was taken; false when out of memory.
bool EngineRestore(InflateEngine* e, const EngineSnapshot* snapshot);
void SnapshotFree(EngineSnapshot* snapshot);
size_t SnapshotBytes(const EngineSnapshot* snapshot);
void ScratchFree(EngineScratch* scratch);
size_t ScratchBytes(const EngineScratch* scratch);

}  // namespace platform
