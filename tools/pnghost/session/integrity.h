// Damage the module does not look for, found by the host: chunks whose CRC fails or that the
// file cuts off, and image data that ends before what the IHDR needs. The zlib checksum is
// the platform's decompressing stream's; Session::Run gathers all of it as its `damage`. The
// chunk walk is the host's only one: what commands want of the chunks they take from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pngfilter/pngfilter.h"
#include "streams/streams.h"

namespace pnghost {

struct Identification;

struct ChunkCheck {
    std::vector<std::string> damage;    // one line per kind of fault, none for a sound file
    std::vector<std::string> warnings;  // what a PNG reader only warns about (WarnOnly)
    bool cut = false;                   // the file ends inside a chunk
    bool readFailed = false;            // a read failed (the session says so): the walk stopped
    uint64_t firstIdat = 0;             // offset of the first IDAT, 0 when none
    uint64_t idatBytes = 0;    // the data of the IDAT chunks from the first on, up to another type
    uint32_t plteEntries = 0;  // of a palette image's PLTE before the image data, 0 when unusable
};

// One chunk as the walk met it, for those who want more of a file than its faults (info's
// chunk list, the chunks a PNG output carries): one walk serves them all.
struct WalkedChunk {
    const uint8_t* type = nullptr;  // its four bytes as stored
    uint32_t typeCode = 0;          // the same as one big-endian number (IDAT = 0x49444154)
    uint64_t offset = 0;            // of its length field
    uint32_t length = 0;
    enum class Crc { Ok, Mismatch, Cut } crc = Crc::Ok;  // Cut: the file ends inside it
    bool afterImageData = false;                         // a chunk other than IDAT after the first
    const std::string* data = nullptr;  // the whole data when Keep asked for it, else null
    uint8_t head[2] = {};               // its first data bytes (a zlib header), headBytes of them
    uint32_t headBytes = 0;
};

class ChunkVisitor {
public:
    virtual ~ChunkVisitor() = default;
    // Whether Chunk is given the data of a chunk of this type and length (kept one at a time).
    virtual bool Keep(uint32_t typeCode, uint32_t length) = 0;
    virtual void Chunk(const WalkedChunk& chunk) = 0;  // every chunk, in file order
    // After the last chunk: whether IEND came, and the bytes after it.
    virtual void End(bool sawEnd, uint64_t bytesAfterEnd) = 0;
};

// Walks the chunks from offset 8 up to IEND through stream, checking every CRC, the chunk
// types, their order and the fields a reader depends on (IHDR methods, PLTE and tRNS against
// the colour type, zTXt's compressed text), counts the bytes after IEND, shows every chunk to
// visitor (may be null), and leaves the stream at offset 0.
ChunkCheck CheckChunks(HostStream* stream, ChunkVisitor* visitor = nullptr);

// The filter type of every row, checked as the platform's stream inflates the image data
// (ImageDataInspector): the first type beyond 4 as a damage line. Bytes that come again (a
// restore's second stream) are skipped.
class FilterTypeCheck {
public:
    FilterTypeCheck(const Identification& id, uint64_t idatOffset);
    void Take(uint64_t at, const uint8_t* data, uint32_t length);
    const std::string& damage() const { return damage_; }

private:
    void NextPass();
    uint32_t pixelBits_ = 0;
    uint32_t width_ = 0, height_ = 0;
    bool interlaced_ = false;
    int pass_ = -1;          // Adam7 pass now, -1 before the first
    uint64_t rowBytes_ = 0;  // of the pass now, with the filter byte
    uint64_t rowsLeft_ = 0;  // in the pass now
    uint64_t row_ = 0;       // of the pass now
    uint64_t next_ = 0;      // inflated offset of the next filter byte
    uint64_t seen_ = 0;      // inflated bytes taken
    uint64_t idatOffset_ = 0;
    bool done_ = false;
    std::string damage_;
};

// Palette indices past a short PLTE in the rows the module clamps them in (not interlaced, 2, 4
// or 8 bits, fewer entries than the depth indexes), found as the image data is inflated: the
// module delivers such an index as the last entry, so its rows cannot show it. The rows are
// unfiltered here as the module does, up to the first such index, said once as a warning.
class PaletteIndexCheck {
public:
    // entries: the PLTE's, as the chunk walk read them (0: no check).
    PaletteIndexCheck(const Identification& id, uint32_t entries, uint64_t idatOffset);
    void Take(uint64_t at, const uint8_t* data, uint32_t length);
    const std::string& warning() const { return warning_; }

private:
    void CheckRow();
    uint32_t entries_ = 0;  // 0 once done, or when the module clamps nothing
    uint32_t depth_ = 0, width_ = 0, height_ = 0;
    uint8_t fieldMax_[256] = {};       // the largest index among a byte's fields
    std::vector<uint8_t> row_, prev_;  // with the filter byte; prev_: the row as clamped
    size_t have_ = 0;                  // bytes of row_ filled
    uint32_t rowIndex_ = 0;
    uint64_t seen_ = 0;  // inflated bytes taken
    uint64_t idatOffset_ = 0;
    std::string warning_;
};

// The inflated bytes the IHDR's image needs: every row of every Adam7 pass (or of the image)
// with its filter byte. 0 for an IHDR without a meaning (colour type and depth, interlace),
// which the module refuses; UINT64_MAX when the sum passes 2^64.
uint64_t ImageDataBytes(const Identification& id);

// One line when the image data read by a decompressing stream ends before `needed` bytes, or
// cut off or corrupt anywhere; empty otherwise (also when the reader stopped before its end).
std::string ImageDataShortfall(const platform::ImageDataSummary& summary, uint64_t needed,
                               bool interlaced);

}  // namespace pnghost
