// The host platform's streams: HostStreams over files and memory, and the derived streams
// every platform stream opens through slot 6 (kind 8 windows, kind 0x13 decompressing
// streams, over any HostStream-shaped base, the module's IdatStream included), and the
// context a host hands one document's streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "pngfilter/pngfilter.h"

namespace platform {

enum class InflateBackend { Zlib, Isal };

// Results of the platform's streams besides 0. A base's own non-zero results pass through a
// derived stream. When the base ends before the deflate data does (a file cut off inside its
// image data), the stream delivers every byte it could and then answers -9, the result the
// module's IdatStream gives at the end of the joined data: the reader sees the image end
// early (a clean end after some rows) rather than a read error.
constexpr int32_t StreamErrorData = -2;  // corrupt deflate data or zlib header, FDICT
constexpr int32_t StreamErrorTruncated = StreamEndOfData;  // the base ended before the deflate end
constexpr int32_t StreamErrorLimit = -4;                   // past Limits.maxInflatedBytes (mode 1)
constexpr int32_t StreamErrorIo = -5;          // the operating system failed a file read
constexpr int32_t StreamErrorBadRequest = -6;  // negative position; unknown mode or kind
constexpr int32_t StreamErrorNoMemory = -13;

// One set of resource limits shared by every part of the platform. 0 means no limit.
struct Limits {
    uint64_t maxImagePixels = uint64_t(1) << 30;    // --max-pixels, checked from IHDR by hosts
    uint64_t maxTextBytes = uint64_t(4) << 20;      // --max-text, decompressed text (mode 7)
    uint64_t maxXmpBytes = uint64_t(16) << 20;      // --max-xmp, XMP packet for the importer
    uint64_t maxInflatedBytes = uint64_t(4) << 30;  // --max-inflated, image data (mode 1)
    // --inflate-cache, inflated blocks a decompressing stream keeps for a reader behind (the
    // passes of an Adam7 image); 0: none, every region is inflated by its own reader.
    uint64_t maxInflateCacheBytes = uint64_t(64) << 20;
};

struct StreamConfig {
    InflateBackend backend = DefaultInflateBackend();
    Limits limits;
    // Access points of an image's decompressing stream (mode 1): the inflated bytes between
    // them at first, and how many it keeps (each about 32 KiB; full, every other one goes and
    // the spacing doubles). A jump back re-inflates up to one spacing, so a host that jumps
    // often (the viewer) trades memory for shorter jumps.
    uint64_t firstAccessSpacing = uint64_t(4) << 20;
    uint32_t maxAccessPoints = 40;
    // Image data (mode 1) read in order is inflated ahead on this many worker threads once the
    // reader is parallelFromBytes in (0: from the start); 1: on the reader's thread only.
    // parallelChunkBytes: compressed bytes per chunk (0: sized from the data; tests set it small).
    uint32_t inflateThreads = 1;
    uint64_t parallelFromBytes = uint64_t(32) << 20;
    uint32_t parallelChunkBytes = 0;
    // Image data (mode 1) that the host says is at most this long (StreamContext) is
    // read whole and inflated in one call by libdeflate, where built in: 2.3 times ISA-L's
    // speed on a screenshot, and no engine, cursor or block to set up. 0: never.
    uint64_t wholeInflateBytes = uint64_t(1280) << 10;
    static InflateBackend DefaultInflateBackend();
};

bool InflateBackendAvailable(InflateBackend backend);
const char* InflateBackendName(InflateBackend backend);

// Warnings of a document's streams (a text cap reached, a checksum failed).
using WarningSink = std::function<void(const std::string&)>;
// Where a decompressing stream of image data (mode 1) stands with the zlib checksum
// (Adler-32) of what it inflated: compared once the final block is inflated in order and its
// trailer read. A mismatch or a missing trailer is also a warning to the context.
enum class ChecksumState { Unchecked, Matched, Mismatched, Missing };

// What a kind 0x13 stream holds and has done, for tests and diagnostics; false when stream
// is not a platform decompressing stream.
struct InflateStreamStats {
    uint32_t cursors = 0;        // live inflate cursors
    uint32_t accessPoints = 0;   // saved restart states
    uint64_t inflatedBytes = 0;  // output produced by all cursors since the open
    uint64_t memoryBytes = 0;    // buffers, engines, access points and cache now held
    uint64_t cachedBytes = 0;    // of which the cache of inflated blocks
    uint64_t accessSpacing = 0;  // output bytes between access points now
    uint64_t parallelBytes = 0;  // output the parallel pass delivered (StreamConfig.inflateThreads)
    ChecksumState checksum = ChecksumState::Unchecked;
};
bool GetInflateStreamStats(HostStream* stream, InflateStreamStats* stats);

// What a decompressing stream of image data (mode 1) learnt by its close, told to its
// context: how far the inflated data goes and how it ends there, and its checksum.
// A host that knows how much data the image needs (from IHDR) tells a short image from there.
struct ImageDataSummary {
    enum class End {
        NotReached,  // the reader stopped before the end (or the data goes on past it)
        Clean,       // the final deflate block ends after `inflatedBytes`
        Truncated,   // the base ends inside the deflate data, after `inflatedBytes`
        Corrupt,     // the deflate data is bad after `inflatedBytes`
    };
    End end = End::NotReached;
    uint64_t inflatedBytes = 0;  // Clean: the whole length; else the good bytes seen
    bool goesOn = false;         // NotReached: the data is known to go on past inflatedBytes
    ChecksumState checksum = ChecksumState::Unchecked;
    std::string checksumWarning;  // the warning given for a failed or missing checksum
    // The base bytes the zlib stream takes, header to checksum, once its checksum was read (0
    // before): a base with more holds bytes after the stream.
    uint64_t streamBytes = 0;
};
using ImageDataObserver = std::function<void(const ImageDataSummary&)>;

// Every inflated byte of a decompressing stream of image data (mode 1), in order and once, as
// the checksum takes it in: for a host that checks the data itself (filter types, say) without
// inflating it again. A stream takes its context's inspector at its open.
using ImageDataInspector = std::function<void(uint64_t at, const uint8_t* data, uint32_t length)>;

// Sees every stream derived through slot 6 of a document's streams, and its close: the one
// layer over slot 6 (a tracer prints them; a host learns an XMP window's length). handle is
// the new stream when result is 0, else null; a closed stream is an address only.
class DerivedStreamWatcher {
public:
    virtual void Opened(uint32_t kind, const void* descriptor, uint32_t flag, int32_t result,
                        HostStream* handle) = 0;
    virtual void Closed(HostStream* stream, int32_t result) = 0;

protected:
    ~DerivedStreamWatcher() = default;
};

// What one document's streams work with: given to the file or memory stream a host opens and
// passed on to every stream derived from it, the module's IdatStream answering for the stream
// under it through slot 5. The host keeps it alive while any of them is open; the callbacks
// may change between cycles, never during one. Empty callbacks: nothing is told.
struct StreamContext {
    StreamConfig config;
    WarningSink warn;
    ImageDataObserver imageData;          // at each close of a mode 1 stream
    ImageDataInspector inspectImageData;  // taken by a mode 1 stream at its open
    DerivedStreamWatcher* watcher = nullptr;
    // What the host knows of the document's image data from its IHDR and IDAT chunks (0: not
    // known): sizes a mode 1 stream plans for, never truths, so data of other lengths is read
    // as it comes. Short data told so is inflated whole (StreamConfig::wholeInflateBytes).
    uint64_t imageDataBytes = 0;            // inflated: every row with its filter byte
    uint64_t compressedImageDataBytes = 0;  // the IDAT chunks' lengths, summed
};

// The context of streams opened without one (a host of its own streams, tests, benchmarks):
// process-wide, changed only while none of them is open.
StreamContext& DefaultStreamContext();
inline void SetStreamConfig(const StreamConfig& config) { DefaultStreamContext().config = config; }
inline const StreamConfig& GetStreamConfig() { return DefaultStreamContext().config; }

// A file opened for reading, its size at open in *size when given; null with *error set on
// failure (missing, a directory, 2 GiB or more, since stream offsets are signed 32-bit).
// context: null for the default one.
HostStream* OpenFileStream(const std::string& path, std::string* error, uint64_t* size = nullptr,
                           StreamContext* context = nullptr);
// The first read of a file stream that the operating system failed (its StreamErrorIo): the
// file offset and the system's words for it. False when none failed or not a file stream.
bool GetStreamReadFailure(HostStream* stream, uint64_t* offset, std::string* reason);
// Memory the caller keeps alive while the stream is open.
HostStream* OpenMemoryStream(const uint8_t* data, size_t size, StreamContext* context = nullptr);
// Releases a platform stream (its slot 0).
int32_t CloseStream(HostStream* stream);

// Slot 6 of every platform stream: opens a derived stream over descriptor->base, in the
// base's context.
int32_t OpenDerivedStream(HostStream** handle, uint32_t kind, const void* descriptor,
                          uint32_t flag);

}  // namespace platform
