// One document cycle driven through the module's entry table, and the host's output
// routines with everything they collect. Printing lives in commands/ and tracer.cpp; turning
// rows into an image lives in output/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pngfilter/pngfilter.h"
#include "pnghost/session/stream_tap.h"
#include "pnghost/session/text_property.h"
#include "pnghost/session/text_units.h"
#include "streams/streams.h"

namespace pnghost {

class Module;
class Input;
class Tracer;
class ChunkVisitor;
struct Identification;

enum class Phase { Idle, Open, Section, Read, Close };
const char* PhaseName(Phase phase);

// A numeric property (width, height, bits per pixel): a property tag holding a field value.
struct NumericProperty {
    uint32_t tagId = 0;
    uint32_t propertyId = 0;  // from the field-label tag, else the record's first word
    uint32_t value = 0;
    bool hasValue = false;
};

struct EmbedRange {
    uint32_t handle = 0;  // what we stored in OutEmbedStart
    bool hasRange = false;
    uint32_t eight = 0, offset = 0, length = 0;
    bool ended = false;
    bool finished = false;
    uint32_t finishHandle = 0;
    std::string packet;  // read back from the input after the cycle (at most --max-xmp bytes)
    bool packetTruncated = false;
};

struct ErrorReport {
    uint32_t code = 0;
    Phase phase = Phase::Idle;
    uint64_t rowsBefore = 0;
};

// A position saved between two reads of an earlier cycle over the same open instance.
struct ResumePoint {
    const uint8_t* block = nullptr;  // SaveBlockBytes, as VwGetData gave them
    uint32_t firstRow = 0;           // the row the next read delivers first
    BitmapHeader header{};           // the image the earlier cycle reported
};

// One document cycle: open, section start, reads, close. Every command and the viewer run it;
// what differs between them is said here.
struct SessionConfig {
    uint32_t openFlags = FileInfoWantXmpImport;
    uint32_t optionSet = 0;  // 0: no host record is given
    bool readRows = true;
    uint32_t rowsPerRead = 0;  // 0: as many as one read gives; else stop after that many
    // A stop (Stop(), a routine that failed) waits for the read's rowsPerRead rows: a read
    // that ends short would store snapshots that differ from those of the reads saved before.
    bool wholeReads = false;
    // The instance stays open at the end, routines unbound (the viewer reads it again later).
    // Needs an instance of the caller's.
    bool keepOpen = false;
    // No open, section start or close: the reads go on from this position (instance required,
    // still open from a keepOpen cycle).
    const ResumePoint* resume = nullptr;
    bool progress = false;          // stop now and then so that onProgress can report
    uint64_t xmpReadBackBytes = 0;  // read an embedded range back from the input, up to this
    uint64_t maxXmpBytes = 0;       // the importer's packet limit, to say why nothing came
    Tracer* tracer = nullptr;
    // The text properties' values are kept (a command that shows them); else only their tags
    // and keywords. At most textBudgetBytes of them per file (0: no budget): the text cap is
    // per chunk, so a file of many capped chunks would add up.
    bool keepTexts = true;
    uint64_t textBudgetBytes = 0;
    // Shown every chunk by the host's own chunk walk, before the module opens the file (what a
    // command wants of the chunks: one walk serves the checks and it). Not for a resumed cycle.
    ChunkVisitor* chunkVisitor = nullptr;
    // An instance kept across cycles (batch: one per thread); null: one made for this run.
    FilterInstance* instance = nullptr;
    // Called for every OutBitmapHeader and every delivered row (within the image's height).
    std::function<void(const BitmapHeader&)> onHeader;
    std::function<void(uint32_t row, const uint8_t* colour, const uint8_t* alpha, uint32_t layout)>
        onRow;
    std::function<void(uint64_t rows, uint32_t height)> onProgress;
    // Before the first read, and after every read that delivered rows and found neither the
    // end nor an OutError: the instance is between two reads, and a position saved here is
    // where the next read starts (rows: delivered so far).
    std::function<void(uint64_t rows)> betweenReads;
};

// The per-file budget for text values: as much as one chunk's text may inflate to
// (--max-text), and at least 16 MiB.
uint64_t TextBudget(uint64_t maxTextBytes);

class Session {
public:
    explicit Session(SessionConfig config) : config_(std::move(config)) {}

    // Open, section start, reads and close. False with *error (one line) only when the host
    // itself could not go on (no instance); module statuses are results, not errors
    // (JudgeCycle in outcome.h says what they come to).
    bool Run(const Module& module, const Input& input, std::string* error);
    // From a routine: ends the cycle after the current row (with wholeReads, after the current
    // read), handing no further row on (the host cannot use more).
    void Stop() { abort_ = true; }

    // ---- What the cycle produced -------------------------------------------------------
    int32_t openStatus = -1;
    FileInfo fileInfo{};
    bool sectionRan = false;
    int32_t sectionStatus = -1;
    uint32_t sectionFlags = 0;
    uint32_t sectionBreaks = 0;  // breaks sent by section start (end after header)
    std::vector<NumericProperty> properties;
    std::vector<TextProperty> texts;
    std::vector<TextProperty> xmpProperties;
    std::string xmpLooseText;  // characters inside the importer's tag but outside a property
    uint32_t xmpImportTags = 0;
    std::vector<EmbedRange> embeds;
    BitmapHeader header{};
    uint32_t headerCount = 0;
    std::vector<uint32_t> palette;  // 0xRRGGBB
    uint32_t paletteLists = 0;
    std::vector<uint32_t> transPalette;  // the value given: 255 minus the alpha
    uint32_t transPaletteLists = 0;
    std::vector<ErrorReport> errors;
    uint64_t rowsDelivered = 0;
    uint64_t rowsBeyondHeight = 0;
    uint32_t reads = 0;
    bool readEnded = false;                     // BreakEnd seen while reading
    std::vector<std::string> platformWarnings;  // the streams' warnings, in order, once each
    std::vector<std::string> hostFailures;      // a routine of ours failed (out of memory, say)
    std::vector<std::string> limits;  // resource limits this cycle ran into, one line each
    std::vector<std::string> notes;   // calls out of protocol (tags out of order, extra rows)
    // Damage in the file beyond what the module reports, one line each: chunk CRCs and
    // framing, the zlib checksum of the image data, image data short of what the IHDR needs.
    // Commands warn of it and, with --strict, fail the file.
    std::vector<std::string> damage;
    // The first read of the input the operating system failed ("read error at offset N:
    // ..."), empty when none did: the cycle's results are then the read's, not the file's.
    std::string readError;

    // What a command warns of: the platform's warnings, the session's limits (withLimits)
    // and the damage, each once.
    std::vector<std::string> Warnings(bool withLimits) const;

    bool RowsComplete() const { return readEnded && rowsDelivered >= header.word[4]; }
    bool EndedEarly() const { return headerCount > 0 && !RowsComplete(); }
    uint32_t RowBytes() const;  // colour bytes of one row as the BitmapHeader describes it

    // ---- Called by the output routines (session.cpp) ------------------------------------
    void OnControlChar(uint32_t code);
    uint32_t OnBreak(uint32_t breakType, uint32_t zero);
    void OnSectionKind(uint32_t a, uint32_t b, uint32_t c);
    void OnError(uint32_t code);
    void OnBitmapHeader(const BitmapHeader* header);
    void OnPaletteStart();
    void OnPaletteEntry(uint32_t r, uint32_t g, uint32_t b);
    void OnPaletteDone();
    void OnScanLine(const uint8_t* row);
    void OnTagStart(uint32_t kind, uint32_t id, void* data);
    void OnTagEnd(uint32_t kind, uint32_t id);
    void OnFieldKind(uint32_t a, uint32_t b, uint32_t id);
    void OnFieldValue(uint32_t valueType, uint32_t zero, const uint32_t* value);
    void OnEmbedStart(uint32_t* handle);
    void OnScanLineAlpha(const uint8_t* colour, const uint8_t* alpha, uint32_t layout);
    void OnTransPaletteStart();
    void OnTransPaletteEntry(uint32_t a, uint32_t b, uint32_t c);
    void OnTransPaletteDone();
    void OnEmbedFinish(uint32_t handle, uint32_t zero);
    void OnChars(const uint16_t* units, uint32_t count, uint32_t charSet);
    void OnSectionFlags(uint32_t flags);
    void OnEmbedRange(uint32_t eight, uint32_t offset, uint32_t length);
    void OnEmbedEnd();
    void Failed(const char* routine, const char* what);
    Tracer* tracer() const { return config_.tracer; }

private:
    struct OpenTag {
        uint32_t kind;
        uint32_t id;
    };
    struct OpenProperty {
        bool active = false;
        bool numeric = false;
        NumericProperty number;
        TextPropertyBuilder text;
        bool inName = false;
    };
    struct CycleState;
    void Begin(const Module& module, const Input& input, FilterInstance* instance,
               CycleState* state);
    void OpenAndStart(const Module& module, HostStream* stream, FilterInstance* instance);
    void Resume(const Module& module, HostStream* stream, FilterInstance* instance);
    void ReadRows(const Module& module, HostStream* stream, FilterInstance* instance);
    void End(const Module& module, const Input& input, FilterInstance* instance, CycleState* state);
    void ReadBackEmbeds(const Input& input);
    bool InXmpImport() const;
    void Note(const std::string& note);
    void NoteImageData(const std::vector<platform::ImageDataSummary>& streams, bool fileCut,
                       const Identification& id);
    void AddDamage(const std::string& line);
    void FinishProperty();
    void DeliverRow(const uint8_t* colour, const uint8_t* alpha, uint32_t layout);

    SessionConfig config_;
    StreamTap tap_;                // watches the input's derived streams during the cycle
    uint32_t hostRecord_[4] = {};  // given at open, read at section start
    Phase phase_ = Phase::Idle;
    std::vector<OpenTag> tags_;
    OpenProperty property_;
    UnitDecoder looseChars_;
    uint32_t rowsThisRead_ = 0;
    uint64_t rowsAtLastStop_ = 0;
    int64_t lastStopNs_ = 0;
    bool stopForProgress_ = false;
    bool abort_ = false;
    uint32_t nextEmbedHandle_ = 1;
    uint64_t textBytes_ = 0;  // of text values kept, against textBudgetBytes
    size_t textCap_ = 0;      // the streams' text cap (--max-text): room for a large value
    size_t xmpPropertiesAtStart_ = 0;
};

}  // namespace pnghost
