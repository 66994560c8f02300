// The trace printer: one line per call; the derived streams' opens and closes come from the
// stream tap (stream_tap.cpp), which wraps their slots.
// Collecting what the calls mean is the Session's job; the `trace` command is commands/trace.
#include "pnghost/session/tracer.h"

#include <cinttypes>
#include <cstdarg>

#include "pnghost/session/names.h"
#include "pnghost/session/text_units.h"
#include "pnghost/system/printf.h"

namespace pnghost {

namespace {

// Formats each reported call as a string and hands it to Line, where all writing to out_ happens.
// The state that lasts between calls is names_, which maps stream addresses to readable names, and
// the counters that number them. NameHost, a successful TraceOpen and the first sight of an
// unknown stream add names, and TraceClose removes them. Order therefore matters: NameHost has to
// run before the host is first mentioned, or it is listed as a module stream, and opens and closes
// have to be reported as they happen.
constexpr uint32_t kRowBytesShown = 16;

std::string Printf(const char* fmt, ...) PNGHOST_PRINTF_FORMAT(1, 2);
// vsnprintf cuts the result at 511 characters. Parts that grow with the input, such as the units
// of OutChars, are therefore appended to a std::string piece by piece and not formatted in one
// call.
std::string Printf(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// n is the full length and shown the limit on what is printed, and also on what is read from p.
// With n = 20 and shown = 16 the result is "20 bytes:", sixteen values and " ...".
std::string HexBytes(const uint8_t* p, uint32_t n, uint32_t shown) {
    if (p == nullptr) return "null";
    std::string out = std::to_string(n) + " bytes:";
    for (uint32_t i = 0; i < n && i < shown; ++i) out += Printf(" %02X", p[i]);
    if (n > shown) out += " ...";
    return out;
}

const char* BreakName(uint32_t type) {
    switch (type) {
        case BreakRow:
            return "BreakRow";
        case BreakEnd:
            return "BreakEnd";
        default:
            return "unknown";
    }
}

const char* LayoutName(uint32_t layout) {
    switch (layout) {
        case LayoutGreyAlpha:
            return "grey+alpha";
        case LayoutRgbAlpha:
            return "RGB+alpha";
        default:
            return "unknown";
    }
}

}  // namespace

void Tracer::Line(const std::string& text) {
    // fputs stops at a NUL, so text must hold none. DescribeUnits writes a NUL unit as \x00 and a
    // newline as \n, which keeps an OutChars call whole and on one line.
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
}

void Tracer::NameHost(const HostStream* host) { names_[host] = "host"; }

std::string Tracer::StreamName(const HostStream* stream) {
    if (stream == nullptr) return "null";
    auto it = names_.find(stream);
    if (it != names_.end()) return it->second;
    // A stream we did not open: the module's own (its IdatStream has the host's shape).
    std::string name = "module-stream" + std::to_string(++moduleStreams_);
    // Remembered, so that later lines show the same name for this stream and the counter moves
    // only for new ones.
    names_[stream] = name;
    return name;
}

void Tracer::TraceOpen(uint32_t kind, const void* descriptor, uint32_t flag, int32_t rc,
                       HostStream* handle) {
    std::string line = Printf("stream-open kind=0x%X", kind);
    if (descriptor == nullptr) {
        line += " descriptor=null";
    } else if (kind == StreamKindWindow) {
        auto* d = static_cast<const WindowDescriptor*>(descriptor);
        // Only the low words are subtracted. Unsigned wrap-around keeps the length right across a
        // 4 GiB boundary, as long as the window itself is shorter than that: from 0:FFFFFFF0 to
        // 1:00000010 gives 32.
        line += " (window) base=" + StreamName(d->base) +
                Printf(" start=0x%X:%08X end=0x%X:%08X (%u bytes)", d->startHigh, d->startLow,
                       d->endHigh, d->endLow, d->endLow - d->startLow);
    } else if (kind == StreamKindInflate) {
        auto* d = static_cast<const InflateDescriptor*>(descriptor);
        // The words are listed raw, in the order zero, mode, zeros; mode is then repeated with its
        // meaning, which stays blank for a value not known here.
        line += " (inflate) base=" + StreamName(d->base) +
                Printf(" words=[%u, %u, %u, %u, %u, %u] mode=%u%s", d->zero, d->mode, d->zeros[0],
                       d->zeros[1], d->zeros[2], d->zeros[3], d->mode,
                       d->mode == InflateModeZlib         ? " (whole zlib stream)"
                       : d->mode == InflateModeZlibSecond ? " (zlib from its second byte)"
                                                          : "");
    } else {
        // For any other kind only the first pointer is read, which relies on the descriptor
        // starting with its base stream.
        line += " (unknown kind) base=" + StreamName(*static_cast<HostStream* const*>(descriptor));
    }
    line += Printf(" flag=%u", flag);
    line += Printf(" -> %d", rc);
    // A failed open gets no name and uses up no number. Each kind counts on its own from 1, so
    // window1 and inflate1 can both exist.
    if (rc == 0 && handle != nullptr) {
        HostStream* s = handle;
        std::string name = kind == StreamKindWindow    ? "window" + std::to_string(++windows_)
                           : kind == StreamKindInflate ? "inflate" + std::to_string(++inflates_)
                                                       : "stream" + std::to_string(++others_);
        // Assigned, not inserted, so a name still held for a reused address is replaced.
        names_[s] = name;
        line += " handle=" + name;
    }
    Line(line);
}

void Tracer::TraceClose(HostStream* stream, int32_t rc) {
    // The name is fetched before the entry is erased. A stream not seen before still gets a
    // module-stream name for this one line.
    std::string name = StreamName(stream);
    names_.erase(stream);  // the address may be reused by the next stream
    Line("stream-close " + name + Printf(" -> %d", rc));
}

void Tracer::ControlChar(uint32_t code) { Line(Printf("OutControlChar(0x%X)", code)); }

void Tracer::Break(uint32_t breakType, uint32_t zero, uint32_t answer) {
    // The answer is printed with the call, so the routine must have settled it before it traces.
    Line(Printf("OutBreak(%u %s, %u) -> %u", breakType, BreakName(breakType), zero, answer));
}

void Tracer::SectionKind(uint32_t a, uint32_t b, uint32_t c) {
    Line(Printf("OutSectionKind(%u, %u, %u)", a, b, c));
}

void Tracer::Error(uint32_t code) { Line(Printf("OutError(%u)", code)); }

void Tracer::BitmapHeaderCall(const BitmapHeader* h) {
    if (h == nullptr) {
        Line("OutBitmapHeader(null)");
        return;
    }
    const uint32_t* w = h->word;
    // w[1] and w[11] are printed both as numbers and as names, so the raw value stays visible
    // whatever name it gets.
    Line(
        Printf("OutBitmapHeader(size=%u kind=%u (%s) word2=%u width=%u height=%u "
               "widthRepeat=%u one=%u bitsPerPixel=%u one=%u resolution=%ux%u "
               "flags=0x%X (%s) transparentColor=0x%06X transparentGray=%u)",
               w[0], w[1], ImageKindName(w[1]), w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9],
               w[10], w[11], ImageFlagsName(w[11]).c_str(), w[12], w[13]));
}

void Tracer::Plain(const char* name) { Line(std::string(name) + "()"); }

void Tracer::PaletteEntry(const char* name, uint32_t a, uint32_t b, uint32_t c) {
    Line(Printf("%s(%u, %u, %u)", name, a, b, c));
}

void Tracer::ScanLine(const uint8_t* row, uint32_t rowBytes) {
    Line("OutScanLine(" + HexBytes(row, rowBytes, kRowBytesShown) + ")");
}

void Tracer::ScanLineAlpha(const uint8_t* colour, const uint8_t* alpha, uint32_t layout,
                           uint32_t width) {
    // Three colour bytes per pixel for RGB and one for any other layout: width 100 gives 300 or
    // 100. The product is taken in 64 bits because 3 * 0x60000000 does not fit in 32, and it is
    // then capped, since HexBytes takes a 32-bit count.
    uint64_t colourBytes = uint64_t(width) * (layout == LayoutRgbAlpha ? 3 : 1);
    if (colourBytes > UINT32_MAX) colourBytes = UINT32_MAX;
    Line("OutScanLineAlpha(colour " + HexBytes(colour, uint32_t(colourBytes), kRowBytesShown) +
         ", alpha " + HexBytes(alpha, width, kRowBytesShown) +
         Printf(", layout=0x%X %s)", layout, LayoutName(layout)));
}

void Tracer::TagStart(uint32_t kind, uint32_t id, const void* data) {
    std::string line = Printf("OutTagStart(0x%08X %s, id=%u, ", kind, TagKindName(kind), id);
    if (data == nullptr) {
        line += "null)";
    } else if (kind == TagKindProperty || kind == TagKindPropertyName) {
        // A text property's record holds only its id; its second word is not set.
        auto* record = static_cast<const uint32_t*>(data);
        // The second word is read only when the first differs from id, so an unset word is not
        // printed for a text property. With id=5, a record starting with 5 shows as {5}.
        if (record[0] == id) {
            line += Printf("record={%u})", record[0]);
        } else {
            line += Printf("record={%u, %u})", record[0], record[1]);
        }
    } else {
        // For the other kinds the pointer is not followed; the line tells only that it was not
        // null.
        line += "data)";
    }
    Line(line);
}

void Tracer::TagEnd(uint32_t kind, uint32_t id) {
    Line(Printf(
        id == NameTagCloseId ? "OutTagEnd(0x%08X %s, id=0x%X)" : "OutTagEnd(0x%08X %s, id=%u)",
        kind, TagKindName(kind), id));
}

void Tracer::FieldKind(uint32_t a, uint32_t b, uint32_t id) {
    Line(Printf("OutFieldKind(%u, %u, %u)", a, b, id));
}

void Tracer::FieldValue(uint32_t valueType, uint32_t zero, const uint32_t* value) {
    if (value == nullptr) {
        Line(Printf("OutFieldValue(%u, %u, null)", valueType, zero));
    } else {
        // The & marks a value read through the pointer, which therefore has to be readable during
        // this call.
        Line(Printf("OutFieldValue(%u, %u, &%u)", valueType, zero, *value));
    }
}

void Tracer::EmbedStart(const uint32_t* handle) {
    if (handle == nullptr) {
        Line("OutEmbedStart(null)");
    } else {
        // Shows what the handle holds at this moment, so the routine has to store it before it
        // traces.
        Line(Printf("OutEmbedStart(&handle) -> handle=%u", *handle));
    }
}

void Tracer::EmbedFinish(uint32_t handle, uint32_t zero) {
    Line(Printf("OutEmbedFinish(%u, %u)", handle, zero));
}

void Tracer::Chars(const uint16_t* units, uint32_t count, uint32_t charSet) {
    std::string line = Printf("OutChars(count=%u, 0x%X %s, ", count, charSet, CharSetName(charSet));
    // Has to come before DescribeUnits and the loop below, which both read units.
    if (units == nullptr) {
        Line(line + "null)");
        return;
    }
    line += DescribeUnits(units, count, charSet) + ", units=";
    // The raw units follow the quoted text, where several units may have become one character.
    // %02X is a minimum width, so a unit past 0xFF shows all its digits.
    for (uint32_t i = 0; i < count; ++i) line += Printf(i ? " %02X" : "%02X", units[i]);
    Line(line + ")");
}

void Tracer::SectionFlags(uint32_t flags) { Line(Printf("OutSectionFlags(0x%X)", flags)); }

void Tracer::EmbedRange(uint32_t eight, uint32_t offset, uint32_t length) {
    Line(Printf("OutEmbedRange(%u, offset=%u, length=%u)", eight, offset, length));
}

}  // namespace pnghost
