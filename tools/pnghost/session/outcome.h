// Every outcome of a document cycle that a user reads about, and its words: one table
// (outcome.cpp) that the commands, their JSON reports and the viewer all take them from, and
// the order in which a finished cycle is judged. What each command does with a failure is its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pnghost {

class Session;

// In the order JudgeCycle checks them; adding one adds a row to the table in outcome.cpp.
enum class Outcome : uint8_t {
    NoInstance,              // VwAllocProc gave no instance
    ReadError,               // {detail}: the input's failed read (Session::readError)
    OpenRefused,             // VwStreamOpen's status: {status} ({status_name})
    SectionFailed,           // VwStreamSection's status: {status} ({status_name})
    HostFailure,             // one of our routines failed: {detail} is "Routine: what"
    NoBitmapHeader,          // section start reported no image
    RowsUnusable,            // {detail}: why the rows cannot be converted (output/rows)
    NoRestore,               // the viewer needs position save and restore
    LimitReached,            // {detail}: the limit's own line, which names its --max- flag
    NoRows,                  // no row came and nothing says why
    NoRowsExplained,         // no row came: {detail} is the platform's warning, which says why
    StrictDamage,            // --strict: {detail} is the first damage line, {more} the rest counted
    StrictNothingWritten,    // convert --strict: the file output was dropped ({detail}{more})
    StrictOutputIncomplete,  // convert --strict to standard output: what went out is partial
    // Warnings: the cycle went on.
    EndedEarly,        // {rows} of {height} rows came
    EndedEarlyFilled,  // the same, with the rest written {fill} (convert's output)
    XmpOverLimit,      // the importer left out a packet of {count} bytes, over {limit}
    Damage,            // {detail}: a damage line (integrity.cpp, the platform's checksum)
    // The host's structural checks (integrity.cpp): {chunk} at file {offset}. Damage that
    // fails --strict, as a PNG reader refuses such a file, unless the table says warn only.
    InvalidChunkName,   // {chunk}: the type shown in hex
    UnknownCritical,    // a critical chunk no reader knows
    SecondIhdr,         // an IHDR after the first
    IhdrMethod,         // {detail}: "compression", "filter" or "interlace"; {count} its value
    DuplicatePlte,      //
    PlteLengthInvalid,  // palette image: {count} bytes, not 3 to 768 in threes
    PlteLengthIgnored,  // the same in a colour image, whose PLTE is only a suggestion
    PlteTooLong,        // palette image: {count} entries, more than {detail} bits index ({limit})
    PlteInGrey,         // PLTE in a grey image, ignored
    PlteMissing,        // palette image: the first IDAT comes without a PLTE before it
    PlteAfterIdat,      // PLTE after the image data (a colour image's: ignored)
    TrnsWithAlpha,      // tRNS in an image with an alpha channel
    TrnsWrongLength,    // grey or RGB: {count} bytes, not {limit}
    TrnsTooLong,        // palette image: {count} entries, the PLTE has {limit}
    TrnsBeforePlte,     // palette image: tRNS before its PLTE
    ZtxtDamage,         // {detail}: what is wrong with the compressed text
    DataAfterIend,      // {count} bytes
    BadFilterType,      // {rows}: the row (of its pass), {count}: the type, {limit}: inflated byte
    ExcessImageData,    // the data goes on past the {limit} bytes the IHDR needs
    PaletteIndexClamped,  // row {rows} holds index {count}, past the PLTE's last index {limit}
    DataAfterZlib,        // {count} bytes of the IDAT chunks after the zlib stream's checksum
};

// What an outcome's text is filled with; each outcome uses the fields its comment names.
struct OutcomeFacts {
    int32_t status = 0;
    std::string detail;
    uint64_t rows = 0, height = 0;
    uint64_t count = 0, limit = 0;
    uint64_t more = 0;      // StrictDamage: further damage lines
    const char* fill = "";  // EndedEarlyFilled: "black" or "transparent"
    std::string chunk;      // a chunk type, as integrity.cpp names it
    uint64_t offset = 0;    // of the chunk's length field in the file
};

// True for the outcomes a PNG reader only warns about: --strict does not fail them.
bool WarnOnly(Outcome outcome);

// The outcome's words, one line.
std::string Describe(Outcome outcome, const OutcomeFacts& facts = {});
// The outcome's text as the table holds it, placeholders and all (for tests).
const char* OutcomeTemplate(Outcome outcome);

// What a command needs of a cycle; each need adds checks to those before it.
enum class CycleNeed {
    Report,      // info, batch without --format: what the module said, every limit a failure
    Image,       // convert, batch --format: rows to write; only an image-data limit fails
    Restorable,  // the viewer: rows, and positions to come back to
};

struct JudgeOptions {
    CycleNeed need = CycleNeed::Report;
    bool strict = false;     // Report: damage fails the file
    std::string rowsError;   // Image: the row converter's reason, empty when it took the header
    bool canRestore = true;  // Restorable: the module's table has position save and restore
};

struct Verdict {
    bool failed = false;
    Outcome outcome = Outcome::NoRows;  // when failed
    std::string message;                // when failed: Describe(outcome, ...)
    std::string detail;                 // the fact it names (the limit's line, say)
};

// The first failure of a finished cycle (Session::Run returned true), checked in the enum's
// order: a failed read, open, section start, our routines, the header, the rows, limits, rows at
// all, damage.
Verdict JudgeCycle(const Session& session, const JudgeOptions& options);

// The warning for rows that stopped short of the image's height (Session::EndedEarly()).
std::string EndedEarlyWarning(const Session& session);

// A platform or session message about a resource limit reached (it names its --max- flag).
bool IsLimitMessage(const std::string& message);
bool IsImageDataLimit(const std::string& message);  // --max-inflated: the image is cut short

// Appends a message unless it is there already (a limit warned once per stream, say).
void AddUnique(std::vector<std::string>* messages, const std::string& message);

// The one-line reason a damaged file fails under --strict (damage: the session's, not empty).
std::string StrictFailure(const std::vector<std::string>& damage);

}  // namespace pnghost
