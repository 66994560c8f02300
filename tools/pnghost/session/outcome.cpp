// The words of every outcome, in one table, and the order a finished cycle is judged in.
// The damage lines themselves are made where the damage is found (integrity.cpp, the platform).
#include "pnghost/session/outcome.h"

#include "pnghost/session/names.h"
#include "pnghost/session/session.h"

namespace pnghost {

namespace {

// Rows are found by their outcome field, so their order in the table does not matter. An outcome
// without a row still compiles, and the lookups then fall back to "unknown outcome" and to not
// being warn-only.
struct OutcomeText {
    Outcome outcome;
    const char* text;       // {name} is replaced by the fact of that name
    bool warnOnly = false;  // structural findings a PNG reader only warns about
};

// A placeholder means what its row makes of it: {rows} is a count of rows in EndedEarly but one
// row's number in BadFilterType, where {limit} is a byte position. Whoever fills OutcomeFacts must
// follow the row. A row without a third value is not warn-only.
constexpr OutcomeText kOutcomeTexts[] = {
    {Outcome::NoInstance, "the module could not allocate a filter instance (out of memory)"},
    {Outcome::ReadError, "{detail}"},
    {Outcome::OpenRefused, "the module refused the file: open status {status} ({status_name})"},
    {Outcome::SectionFailed, "section start failed: status {status} ({status_name})"},
    {Outcome::HostFailure, "host routine failed: {detail}"},
    {Outcome::NoBitmapHeader, "the module reported no BitmapHeader"},
    {Outcome::RowsUnusable, "{detail}"},
    {Outcome::NoRestore, "the module's entry table has no position save and restore"},
    {Outcome::LimitReached, "limit reached: {detail}"},
    {Outcome::NoRows, "no image rows: the image data is missing or damaged"},
    {Outcome::NoRowsExplained, "{detail}"},
    {Outcome::StrictDamage, "damaged file (--strict): {detail}{more}"},
    {Outcome::StrictNothingWritten, "damaged file (--strict): {detail}{more}; nothing written"},
    {Outcome::StrictOutputIncomplete,
     "damaged file (--strict): {detail}{more}; the output is incomplete"},
    {Outcome::EndedEarly, "image data ended early: {rows} of {height} rows"},
    {Outcome::EndedEarlyFilled,
     "image data ended early: {rows} of {height} rows; the rest written {fill}"},
    {Outcome::XmpOverLimit,
     "XMP packet of {count} bytes not imported: over the limit of {limit} bytes (--max-xmp)"},
    {Outcome::Damage, "{detail}"},
    {Outcome::InvalidChunkName, "chunk at offset {offset} has an invalid type {chunk}"},
    {Outcome::UnknownCritical, "unknown critical chunk {chunk} at offset {offset}"},
    {Outcome::SecondIhdr, "a second IHDR chunk at offset {offset}"},
    {Outcome::IhdrMethod,
     "IHDR at offset {offset} has {detail} method {count}, which no reader "
     "knows"},
    {Outcome::DuplicatePlte, "a second PLTE chunk at offset {offset}"},
    {Outcome::PlteLengthInvalid,
     "PLTE at offset {offset} has {count} bytes, not 3 to 768 in threes"},
    {Outcome::PlteLengthIgnored,
     "PLTE at offset {offset} has {count} bytes, not 3 to 768 in threes (ignored)", true},
    {Outcome::PlteTooLong,
     "PLTE at offset {offset} has {count} entries, more than {detail}-bit indices reach "
     "({limit}; the rest unused)",
     true},
    {Outcome::PlteInGrey, "PLTE at offset {offset} in a grey image (ignored)", true},
    {Outcome::PlteMissing, "palette image without a PLTE chunk before its IDAT at offset {offset}"},
    {Outcome::PlteAfterIdat, "PLTE at offset {offset} comes after the image data (ignored)", true},
    {Outcome::TrnsWithAlpha, "tRNS at offset {offset} in an image with an alpha channel (ignored)",
     true},
    {Outcome::TrnsWrongLength, "tRNS at offset {offset} has {count} bytes, not {limit} (ignored)",
     true},
    {Outcome::TrnsTooLong,
     "tRNS at offset {offset} has {count} entries, more than the PLTE's {limit} (ignored)", true},
    {Outcome::TrnsBeforePlte, "tRNS at offset {offset} comes before the PLTE (ignored)", true},
    {Outcome::ZtxtDamage, "zTXt at offset {offset}: {detail}", true},
    // libpng stops reading at IEND, but checkers (pngcheck, exiftool) call what follows an
    // error: a file carrying bytes past its end is not clean, so --strict refuses it.
    {Outcome::DataAfterIend, "{count} bytes after the IEND chunk at offset {offset}"},
    {Outcome::BadFilterType,
     "IDAT at offset {offset}: row {rows} has filter type {count}, "
     "beyond 4 (inflated byte {limit})"},
    {Outcome::ExcessImageData,
     "IDAT at offset {offset}: the image data goes on past the {limit} "
     "bytes the IHDR needs",
     true},
    // libpng calls it a benign error, a warning by default, and shows such a pixel black.
    {Outcome::PaletteIndexClamped,
     "IDAT at offset {offset}: row {rows} has palette index {count}, past the PLTE's last index "
     "{limit}: shown as entry {limit}",
     true},
    {Outcome::DataAfterZlib,
     "IDAT at offset {offset}: {count} bytes after the zlib stream's checksum (ignored)", true},
};

// A name that matches no fact comes back in its braces, so a misspelt placeholder shows up in the
// message instead of vanishing.
std::string Fact(const std::string& name, const OutcomeFacts& f) {
    if (name == "status") return std::to_string(f.status);
    if (name == "status_name") return OpenStatusName(f.status);
    if (name == "detail") return f.detail;
    if (name == "rows") return std::to_string(f.rows);
    if (name == "height") return std::to_string(f.height);
    if (name == "count") return std::to_string(f.count);
    if (name == "limit") return std::to_string(f.limit);
    if (name == "fill") return f.fill;
    if (name == "chunk") return f.chunk;
    if (name == "offset") return std::to_string(f.offset);
    // With more = 2 this gives " (and 2 more)". Zero gives nothing, so the templates put no space
    // before {more}.
    if (name == "more") return f.more ? " (and " + std::to_string(f.more) + " more)" : "";
    return "{" + name + "}";
}

// The bare detail travels beside the finished sentence, so a caller can use the fact without
// cutting it out of the message. It is empty for outcomes that fill no detail.
Verdict Failure(Outcome outcome, const OutcomeFacts& facts = {}) {
    return {true, outcome, Describe(outcome, facts), facts.detail};
}

OutcomeFacts Detail(const std::string& detail) {
    OutcomeFacts f;
    f.detail = detail;
    return f;
}

OutcomeFacts Status(int32_t status) {
    OutcomeFacts f;
    f.status = status;
    return f;
}

// The first limit the cycle ran into: the session's own, then the platform's warnings.
const std::string* FirstLimit(const Session& s, bool imageDataOnly) {
    // The session's own limits concern texts and XMP packets left out, which take no rows from the
    // image, so a caller that only asks about image data skips them.
    if (!imageDataOnly && !s.limits.empty()) return &s.limits.front();
    for (const std::string& w : s.platformWarnings) {
        // A line ending in "(--max-inflated)" passes both tests, while one naming another --max-
        // flag passes only the wider one and so does not fail an image.
        if (imageDataOnly ? IsImageDataLimit(w) : IsLimitMessage(w)) return &w;
    }
    return nullptr;
}

}  // namespace

const char* OutcomeTemplate(Outcome outcome) {
    for (const OutcomeText& t : kOutcomeTexts) {
        if (t.outcome == outcome) return t.text;
    }
    return "unknown outcome";
}

bool WarnOnly(Outcome outcome) {
    for (const OutcomeText& t : kOutcomeTexts) {
        if (t.outcome == outcome) return t.warnOnly;
    }
    return false;
}

// Copies the template character by character and swaps in facts as it meets them. Inserted text is
// not scanned again, so a detail that itself contains "{rows}" is printed as it stands.
std::string Describe(Outcome outcome, const OutcomeFacts& facts) {
    const std::string text = OutcomeTemplate(outcome);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A brace that is never closed yields npos here and is copied like any other character.
        size_t close = text[i] == '{' ? text.find('}', i) : std::string::npos;
        if (close == std::string::npos) {
            out += text[i];
            continue;
        }
        // For "{count}" at i = 0, close is 6 and the name is the 5 characters from position 1.
        out += Fact(text.substr(i + 1, close - i - 1), facts);
        // Leaves i on the closing brace, and the loop's own increment steps past it.
        i = close;
    }
    return out;
}

// The first check that applies returns, so the order decides which of several problems the user
// reads about. Only a cycle that has ended can be judged, since the read error and the image data
// findings are filled in at its end.
Verdict JudgeCycle(const Session& s, const JudgeOptions& options) {
    const bool image = options.need != CycleNeed::Report;
    // Whatever the module made of a file it could not read whole says nothing of the file.
    if (!s.readError.empty()) return Failure(Outcome::ReadError, Detail(s.readError));
    // A refused open has to be told first, because section start is not tried after it and its
    // status then says nothing.
    if (s.openStatus != 0) return Failure(Outcome::OpenRefused, Status(s.openStatus));
    if (s.sectionStatus != 0) return Failure(Outcome::SectionFailed, Status(s.sectionStatus));
    // Only the first failure is reported. It also set the session's abort flag, so whatever came
    // later may just follow from it.
    if (!s.hostFailures.empty()) return Failure(Outcome::HostFailure, Detail(s.hostFailures[0]));
    // A report can do without a header, but rows can be neither sized nor counted against a height
    // without one.
    if (image && s.headerCount == 0) return Failure(Outcome::NoBitmapHeader);
    if (image && !options.rowsError.empty()) {
        return Failure(Outcome::RowsUnusable, Detail(options.rowsError));
    }
    if (options.need == CycleNeed::Restorable && !options.canRestore) {
        return Failure(Outcome::NoRestore);
    }
    // A report is incomplete when any limit cut it short; an image only when its data was.
    if (const std::string* limit = FirstLimit(s, image)) {
        // The limit's line becomes the verdict's detail too, with the --max- flag it names.
        return Failure(Outcome::LimitReached, Detail(*limit));
    }
    if (image && s.rowsDelivered == 0) {
        // The platform's warning (a stream that failed, say) says more than our own guess.
        if (s.platformWarnings.empty()) return Failure(Outcome::NoRows);
        // The latest warning is taken, as findings from the chunk walk enter the list before the
        // module reads anything.
        return Failure(Outcome::NoRowsExplained, Detail(s.platformWarnings.back()));
    }
    // Reached only when nothing above failed, so strictness never hides a more basic reason.
    if (options.strict && !s.damage.empty()) {
        // Built by hand because the message counts the further damage lines while the detail keeps
        // the first one bare.
        return {true, Outcome::StrictDamage, StrictFailure(s.damage), s.damage.front()};
    }
    // Success is the default Verdict. Its outcome field still holds a value then and means nothing
    // while failed is false.
    return {};
}

// With 40 rows delivered and a height of 100 this reads "image data ended early: 40 of 100 rows".
std::string EndedEarlyWarning(const Session& s) {
    OutcomeFacts f;
    f.rows = s.rowsDelivered;
    f.height = s.header.word[BitmapImageHeight];
    return Describe(Outcome::EndedEarly, f);
}

// Limits are recognised by their wording alone, so a limit message must keep its flag right after
// an opening parenthesis. Reworded without that, it would pass for an ordinary warning and no
// longer fail a report.
bool IsLimitMessage(const std::string& message) {
    return message.find("(--max-") != std::string::npos;
}

// The closing parenthesis is part of the match, so text added after the flag inside the
// parentheses would stop it from matching.
bool IsImageDataLimit(const std::string& message) {
    return message.find("(--max-inflated)") != std::string::npos;
}

// Compares whole strings and keeps the order of first arrival, which JudgeCycle relies on when it
// takes the first limit or the last warning.
void AddUnique(std::vector<std::string>* messages, const std::string& message) {
    for (const std::string& m : *messages) {
        if (m == message) return;
    }
    messages->push_back(message);
}

// An empty list would break both front() and the subtraction, which would wrap around. Three lines
// give the first one followed by " (and 2 more)".
std::string StrictFailure(const std::vector<std::string>& damage) {
    OutcomeFacts f;
    f.detail = damage.front();
    f.more = damage.size() - 1;
    return Describe(Outcome::StrictDamage, f);
}

}  // namespace pnghost
