// Binds a recorder to every output routine the module calls; see recording_host.h for the
// line formats.
#include "support/recording_host.h"

#include <cstdio>

namespace testing_support {

namespace {

// Turns the filter's output calls into text lines and keeps the rows, the last header and the
// characters. The constructor stores the object's address as user value 1 and binds one handler
// per routine; the handlers get that value back as u1, and Self turns it into the recorder. Lines
// land in call order, so one list shows how calls interleave. The scan-line handlers size rows
// from the stored header, so the header has to come first. The object must stay at one address
// while the instance can still call it.
RecordingHost* Self(uintptr_t u1) { return reinterpret_cast<RecordingHost*>(u1); }

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// The comma test relies on every number adding at least one digit: {2, 0, 7} gives "2,0,7".
std::string Join(std::initializer_list<uint32_t> values) {
    std::string s;
    for (uint32_t v : values) {
        if (!s.empty()) s += ',';
        s += std::to_string(v);
    }
    return s;
}

void Add(uintptr_t u1, std::string line) { Self(u1)->lines.push_back(std::move(line)); }

void OnControlChar(uint32_t code, uintptr_t u1, uintptr_t) {
    if (Self(u1)->recordControl) Add(u1, "OutControlChar(" + std::to_string(code) + ")");
}
uint32_t OnBreak(uint32_t type, uint32_t, uintptr_t u1, uintptr_t) {
    RecordingHost* h = Self(u1);
    // recordRows hides row breaks only; other break types are logged, and breakAnswer is asked
    // even when no line is written.
    if (h->recordRows || type != BreakRow) Add(u1, "OutBreak(" + std::to_string(type) + ")");
    if (h->breakAnswer) return h->breakAnswer(type);
    return type == BreakRow ? 0 : 1;
}
void OnSectionKind(uint32_t a, uint32_t b, uint32_t c, uintptr_t u1, uintptr_t) {
    Add(u1, "OutSectionKind(" + Join({a, b, c}) + ")");
}
void OnError(uint32_t code, uintptr_t u1, uintptr_t) {
    Add(u1, "OutError(" + std::to_string(code) + ")");
}
void OnBitmapHeader(const BitmapHeader* h, uintptr_t u1, uintptr_t) {
    // Kept because the sizes of the rows that follow are worked out from it.
    Self(u1)->header = *h;
    const uint32_t* w = h->word;
    std::string s = "OutBitmapHeader(";
    for (int i = 0; i < 11; ++i) s += std::to_string(w[i]) + ",";
    // Words 0 to 10 are decimal with a comma after each, so the hex words 11 to 13 can follow
    // directly.
    s += Hex(w[11]) + "," + Hex(w[12]) + "," + Hex(w[13]) + ")";
    Add(u1, s);
}
void OnPaletteStart(uintptr_t u1, uintptr_t) { Add(u1, "OutPaletteStart()"); }
void OnPaletteEntry(uint32_t r, uint32_t g, uint32_t b, uintptr_t u1, uintptr_t) {
    Add(u1, "OutPaletteEntry(" + Join({r, g, b}) + ")");
}
void OnPaletteDone(uintptr_t u1, uintptr_t) { Add(u1, "OutPaletteDone()"); }
void OnTransStart(uintptr_t u1, uintptr_t) { Add(u1, "OutTransPaletteStart()"); }
void OnTransEntry(uint32_t a, uint32_t b, uint32_t c, uintptr_t u1, uintptr_t) {
    Add(u1, "OutTransPaletteEntry(" + Join({a, b, c}) + ")");
}
void OnTransDone(uintptr_t u1, uintptr_t) { Add(u1, "OutTransPaletteDone()"); }

// Rounds bits up to whole bytes: 1 bit per pixel at width 10 gives (10 + 7) / 8 = 2. The product
// is 64 bits wide so that a large width cannot overflow it. With no header yet, the result is 0
// and empty rows are kept.
uint32_t ColourRowBytes(const RecordingHost* h) {
    if (h->rowBytesToKeep) return h->rowBytesToKeep;
    uint64_t bits = uint64_t(h->header.word[BitmapBitsPerPixel]) * h->header.word[BitmapImageWidth];
    return uint32_t((bits + 7) / 8);
}
void OnScanLine(const uint8_t* row, uintptr_t u1, uintptr_t) {
    RecordingHost* h = Self(u1);
    // Stored even when recordRows is false, so big images can still be compared by content.
    h->rows.emplace_back(row, row + ColourRowBytes(h));
    if (h->recordRows) Add(u1, "OutScanLine");
}
void OnScanLineAlpha(const uint8_t* colour, const uint8_t* alpha, uint32_t layout, uintptr_t u1,
                     uintptr_t) {
    RecordingHost* h = Self(u1);
    h->rows.emplace_back(colour, colour + ColourRowBytes(h));
    // Alpha has one byte per pixel, so rowBytesToKeep plays no part here.
    h->alphaRows.emplace_back(alpha, alpha + h->header.word[BitmapImageWidth]);
    if (h->recordRows) Add(u1, "OutScanLineAlpha(" + std::to_string(layout) + ")");
}
void OnTagStart(uint32_t kind, uint32_t id, void* data, uintptr_t u1, uintptr_t) {
    std::string rec = "null";
    if (data) {
        // The record is read as two 32-bit words, so a non-null data must point at eight bytes or
        // more.
        const uint32_t* r = static_cast<const uint32_t*>(data);
        rec = "{" + std::to_string(r[0]) + "," + std::to_string(r[1]) + "}";
    }
    Add(u1, "OutTagStart(" + Hex(kind) + "," + std::to_string(id) + "," + rec + ")");
}
void OnTagEnd(uint32_t kind, uint32_t id, uintptr_t u1, uintptr_t) {
    Add(u1, "OutTagEnd(" + Hex(kind) + "," + std::to_string(id) + ")");
}
void OnFieldKind(uint32_t a, uint32_t b, uint32_t id, uintptr_t u1, uintptr_t) {
    Add(u1, "OutFieldKind(" + Join({a, b, id}) + ")");
}
void OnFieldValue(uint32_t type, uint32_t zero, const uint32_t* value, uintptr_t u1, uintptr_t) {
    Add(u1, "OutFieldValue(" + Join({type, zero, value ? *value : 0xFFFFFFFFu}) + ")");
}
// With the default handle 0x1234, an OnEmbedFinish given the same handle prints 4660, as Join
// writes decimal.
void OnEmbedStart(uint32_t* handle, uintptr_t u1, uintptr_t) {
    *handle = Self(u1)->embedHandle;
    Add(u1, "OutEmbedStart()");
}
void OnEmbedFinish(uint32_t handle, uint32_t zero, uintptr_t u1, uintptr_t) {
    Add(u1, "OutEmbedFinish(" + Join({handle, zero}) + ")");
}
void OnChars(const uint16_t* units, uint32_t count, uint32_t charSet, uintptr_t u1, uintptr_t) {
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t u = units[i];
        // chars keeps the low byte of the unit only; the count in the line is in units, not
        // printed characters.
        Self(u1)->chars.push_back(char(u & 0xFF));
        // Quote and backslash are escaped too, so the closing quote stays unambiguous. %02X is a
        // minimum width: 0x0A prints as \x0A, 0x20AC as \x20AC.
        if (u >= 0x20 && u < 0x7F && u != '"' && u != '\\') {
            text.push_back(char(u));
        } else {
            char b[12];
            std::snprintf(b, sizeof b, "\\x%02X", unsigned(u));
            text += b;
        }
    }
    Add(u1, "OutChars(" + std::to_string(count) + "," + Hex(charSet) + ",\"" + text + "\")");
}
void OnSectionFlags(uint32_t flags, uintptr_t u1, uintptr_t) {
    Add(u1, "OutSectionFlags(" + Hex(flags) + ")");
}
void OnEmbedRange(uint32_t eight, uint32_t offset, uint32_t length, uintptr_t u1, uintptr_t) {
    Add(u1, "OutEmbedRange(" + Join({eight, offset, length}) + ")");
}
void OnEmbedEnd(uintptr_t u1, uintptr_t) { Add(u1, "OutEmbedEnd()"); }

// Handlers differ in their parameter lists, so they are cast to the one Routine type. The compiler
// cannot compare a handler with the call made through its ID; a changed signature has to be
// matched by hand.
template <typename Fn>
void Bind(FilterInstance* inst, int id, Fn fn) {
    VwSetSoRtn(int16_t(id), reinterpret_cast<Routine>(fn), inst);
}

}  // namespace

RecordingHost::RecordingHost(FilterInstance* inst) : instance(inst) {
    uint32_t ignored = 0;
    VwLocalUp(0, &ignored, inst);
    VwSetUser(reinterpret_cast<uintptr_t>(this), 0, inst);
    Bind(inst, RoutineOutControlChar, OnControlChar);
    Bind(inst, RoutineOutBreak, OnBreak);
    Bind(inst, RoutineOutSectionKind, OnSectionKind);
    Bind(inst, RoutineOutError, OnError);
    Bind(inst, RoutineOutBitmapHeader, OnBitmapHeader);
    Bind(inst, RoutineOutPaletteStart, OnPaletteStart);
    Bind(inst, RoutineOutPaletteEntry, OnPaletteEntry);
    Bind(inst, RoutineOutPaletteDone, OnPaletteDone);
    Bind(inst, RoutineOutScanLine, OnScanLine);
    Bind(inst, RoutineOutTagStart, OnTagStart);
    Bind(inst, RoutineOutTagEnd, OnTagEnd);
    Bind(inst, RoutineOutFieldKind, OnFieldKind);
    Bind(inst, RoutineOutFieldValue, OnFieldValue);
    Bind(inst, RoutineOutEmbedStart, OnEmbedStart);
    Bind(inst, RoutineOutScanLineAlpha, OnScanLineAlpha);
    Bind(inst, RoutineOutTransPaletteStart, OnTransStart);
    Bind(inst, RoutineOutTransPaletteEntry, OnTransEntry);
    Bind(inst, RoutineOutTransPaletteDone, OnTransDone);
    Bind(inst, RoutineOutEmbedFinish, OnEmbedFinish);
    Bind(inst, RoutineOutChars, OnChars);
    Bind(inst, RoutineOutSectionFlags, OnSectionFlags);
    Bind(inst, RoutineOutEmbedRange, OnEmbedRange);
    Bind(inst, RoutineOutEmbedEnd, OnEmbedEnd);
}

std::vector<std::string> RecordingHost::Take() {
    std::vector<std::string> out;
    // The swap empties lines but leaves rows, alphaRows and chars alone, so those keep growing
    // across Take calls.
    out.swap(lines);
    return out;
}

// Reads lines without clearing them. The prefix is plain text: "OutScanLine" also finds
// OutScanLineAlpha, and an empty prefix finds every line.
std::vector<std::string> RecordingHost::Matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

}  // namespace testing_support
