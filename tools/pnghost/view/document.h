// One file as the viewer serves it: read once through the module by the one document cycle,
// whose instance stays open with a position (SaveBlock and tell) saved after every read of
// K rows; a region is read back from the nearest saved position above it. Which files stay
// open: catalog.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pngfilter/pngfilter.h"
#include "pnghost/commands/cli.h"
#include "pnghost/output/rows.h"
#include "pnghost/session/identify.h"
#include "pnghost/view/overview.h"

namespace pnghost {
class Module;
class Session;
}  // namespace pnghost

namespace pnghost::view {

constexpr uint32_t kMaxTileSide = 4096;  // a tile is at most this wide and this high
// Snapshots the module keeps per read (one previous row each, per pass for Adam7) stay
// within this, and reads stay well below the module's 2048: K follows from both.
constexpr uint64_t kSnapshotBudgetBytes = uint64_t(8) << 20;
constexpr uint32_t kMaxIndexReads = 1024;

struct ViewContext {
    const Options* options = nullptr;
    const Module* module = nullptr;
    uint32_t optionSet = 0;
    XmpMode xmp = XmpMode::Import;  // resolved, never Default
};

// What reading one row of an image takes, whatever its height: the module's row buffers
// (this row, the one before, their snapshot, an alpha plane) and ours in RGBA8 (the
// converted row, the fill row, the scaler's columns and a tile's row).
uint64_t RowWorkBytes(uint32_t width, uint8_t bitDepth, uint8_t colorType);

// Rows per read for an image: reads <= kMaxIndexReads, snapshots <= kSnapshotBudgetBytes.
uint32_t RowsPerRead(uint32_t width, uint32_t height, uint32_t bitDepth, uint32_t colorType,
                     bool interlaced);

struct IndexOutcome {
    bool shown = false;  // rows to show (perhaps not all of them)
    std::string error;   // one line, when !shown
    std::vector<std::string> warnings;
    uint32_t width = 0, height = 0;
    uint64_t rows = 0;  // rows the module delivered
    std::vector<uint8_t> overviewPng, thumbnailPng;
    uint32_t topLevel = 0;  // the overview is this level of the pyramid,
    LevelPixels top;        // whose pixels these are (for the pyramid to keep)
    uint32_t rowsPerRead = 0, positions = 0;
    std::vector<uint32_t> palette;      // 0xRRGGBB, as reported
    std::vector<uint8_t> paletteAlpha;  // PNG alpha per entry, for those the file gives
};

class Document {
public:
    // Reads the whole file. Null when there is nothing to show or no restore is possible
    // (outcome says why).
    static std::unique_ptr<Document> Index(const ViewContext& context, const std::string& path,
                                           const std::function<void(uint64_t, uint32_t)>& progress,
                                           IndexOutcome* outcome);
    // Another instance over the file primary read, so that regions of it are read in
    // parallel: the snapshots a restore needs live in the instance that stored them, so it
    // reads the file itself, in the same reads of K rows, converting nothing. Null, with
    // *error, when that reading differs from the primary's (the file changed, say).
    static std::unique_ptr<Document> Follow(const Document& primary, const std::string& path,
                                            std::string* error);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Rows y to y + h - 1, columns x to x + w - 1 (inside the image), handed to sink top to
    // bottom as w * 4 bytes of RGBA8. A sink answering false gets no more rows. Rows the
    // file does not have come as convert writes them (black, or transparent with alpha).
    using RowSink = std::function<bool(const uint8_t* rgba)>;
    bool ReadRegion(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const RowSink& sink,
                    std::string* error);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint64_t lastRowsRead() const { return lastRowsRead_; }  // by the last ReadRegion
    uint32_t rowsPerRead() const { return rowsPerRead_; }
    // What a document of this image holds at most once read: the module's snapshots and
    // row buffers, the decompressing stream's access points and buffers, and our rows.
    uint64_t HeldBytes() const { return heldBytes_; }
    uint64_t imageDataBytes() const { return imageDataBytes_; }  // inflated, as IHDR sizes it
    size_t positions() const { return positions_.size(); }
    bool alpha() const { return rows_.alpha(); }  // some rows may carry transparency

    struct SavedPosition {
        uint8_t block[SaveBlockBytes];
        uint32_t firstRow;  // the next read after restoring delivers this row first
    };

private:
    Document(const ViewContext& context) : context_(context) {}
    static std::unique_ptr<Document> Finish(std::unique_ptr<Document> doc, const Session& session,
                                            bool rowsUsable, LevelSums* top, const uint8_t fill[4],
                                            IndexOutcome* outcome);
    void SavePosition(uint32_t firstRow);

    ViewContext context_;
    std::unique_ptr<Input> input_;
    FilterInstance* instance_ = nullptr;
    bool opened_ = false;
    BitmapHeader header_{};  // as the module reported it, for the cycles that resume
    uint32_t width_ = 0, height_ = 0;
    uint32_t rowsPerRead_ = 1;
    uint64_t rowsAvailable_ = 0;
    std::vector<SavedPosition> positions_;  // by firstRow, ascending; the first at row 0
    RowConverter rows_;  // to RGBA8, as convert applies palette, transparency and alpha
    std::vector<uint8_t> rowBuffer_;  // one converted row
    uint64_t lastRowsRead_ = 0;
    uint64_t heldBytes_ = 0, imageDataBytes_ = 0;
};

// The chunks of a file as their headers count them, for what its info document will take.
struct ChunkCensus {
    uint64_t chunks = 0;     // up to IEND, or where the headers stop making sense
    uint64_t texts = 0;      // tEXt, zTXt and iTXt
    uint64_t textBytes = 0;  // their data; compressed ones as they may inflate (--max-text each)
};
bool CountChunks(const std::string& path, uint64_t maxTextBytes, ChunkCensus* census);
// What making the info document of such a file takes at most: the cycle's text properties,
// the chunk list and the JSON they become, about 3 KiB a chunk measured, and its text four
// times over (as reported, in the tree, dumped, made safe).
uint64_t InfoWorkBytes(const ChunkCensus& census);
// Making one info document may take an eighth of --max-memory; a file that needs more is
// refused, naming its chunks and the limit.
constexpr uint64_t InfoBudget(uint64_t maxMemory) { return maxMemory / 8; }

// The document `info --json` prints, from info's own cycle over the whole file, when
// InfoWorkBytes stays within InfoBudget.
bool InfoDocument(const ViewContext& context, const std::string& path, std::string* text,
                  std::string* error);

// The trace of open and section start (no reads), as `pnghost trace` prints its lines.
bool TraceSectionStart(const ViewContext& context, const std::string& path, std::string* text,
                       std::string* error);

}  // namespace pnghost::view
