// Unit decoding and display escaping for pnghost.
// Which units belong to which property is the session's business (session.cpp).
#include "pnghost/session/text_units.h"

#include <cstdio>
#include <vector>

#include "pngfilter/pngfilter.h"

namespace pnghost {

namespace {

// Turns 16-bit units into UTF-8, and UTF-8 into printable text. UnitDecoder works across calls: it
// keeps an unfinished sequence in need_, codePoint_, lower_ and upper_, so a run is fed by Add,
// ended by Flush and fetched by Take. WellFormedLength judges a sequence that is wholly in memory
// and keeps no state; it accepts the same byte ranges as AddUtf8Byte, so a change to one belongs
// in both. The display functions pass each character through AppendEscaped, while WriteJsonString
// has escapes of its own.
constexpr uint32_t kReplacement = 0xFFFD;

std::string Hex2(uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", v & 0xFF);
    return buf;
}

// Length of the well-formed UTF-8 sequence at p (at most n bytes), 0 when there is none.
size_t WellFormedLength(const uint16_t* p, size_t n, uint32_t* codePoint) {
    // A unit past 0xFF is not a byte and cannot lead a sequence. In a later position it fails the
    // b > hi test, since hi is at most 0xBF. *codePoint is set only when the result is not 0.
    if (n == 0 || p[0] > 0xFF) return 0;
    uint32_t b0 = p[0];
    if (b0 < 0x80) {
        *codePoint = b0;
        return 1;
    }
    size_t len;
    uint32_t cp;
    // The range the next continuation byte must lie in. Four lead bytes narrow it for the first
    // continuation byte only: E0 80 80 would be an overlong form of U+0000, ED A0 80 the surrogate
    // U+D800, and F4 90 80 80 would be U+110000.
    uint32_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        uint32_t b = p[i];
        if (b < lo || b > hi) return 0;
        // Each continuation byte adds six bits. E2 82 AC starts with cp = 0x02, goes to 0x82 and
        // ends as 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    *codePoint = cp;
    return len;
}

void AppendEscaped(std::string& out, uint32_t cp, bool quoted = true) {
    if (!quoted && (cp == '"' || cp == '\\')) {
        out += char(cp);
        return;
    }
    switch (cp) {
        case '\n':
            out += "\\n";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\r':
            out += "\\r";
            return;
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        default:
            break;
    }
    // Newline, tab and carriage return have returned above with their short forms, so this takes
    // the remaining C0 controls and DEL.
    if (cp < 0x20 || cp == 0x7F) {
        out += Hex2(cp);
    } else if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 ||
               cp == 0x2029 || cp == 0xFEFF) {
        // Controls and invisible characters (a byte-order mark, say) shown as escapes.
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u%04X", cp);
        out += buf;
    } else {
        AppendUtf8(out, cp);
    }
}

}  // namespace

void AppendUtf8(std::string& out, uint32_t cp) {
    // Replaced before the length is chosen, so that U+FFFD itself goes through the three-byte
    // branch.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

void UnitDecoder::Emit(uint32_t cp) {
    constexpr size_t kLargeBytes = size_t(1) << 20;
    if (text_.size() == kLargeBytes && expected_ > text_.capacity()) text_.reserve(expected_);
    AppendUtf8(text_, cp);
}

// However many bytes of the sequence had come, they give one U+FFFD. With nothing pending this
// does nothing, so a second call is harmless.
void UnitDecoder::Flush() {
    if (need_ > 0) Emit(kReplacement);
    need_ = 0;
}

// Does not flush: Clear drops a sequence still pending, so Flush has to come first if its U+FFFD
// is wanted.
std::string UnitDecoder::Take() {
    std::string out = std::move(text_);
    Clear();
    return out;
}

// expected_ is kept, so the size hint also holds for the next text.
void UnitDecoder::Clear() {
    text_.clear();
    need_ = 0;
    charSet_ = 0;
}

// The usual "maximal subpart" rule: a byte that cannot continue the current sequence ends it
// with one U+FFFD and is then read again as the start of the next one.
void UnitDecoder::AddUtf8Byte(uint32_t unit) {
    if (unit > 0xFF) {
        // A pending sequence gets its own U+FFFD first, so this unit can add two of them.
        Flush();
        Emit(kReplacement);
        return;
    }
    uint8_t b = uint8_t(unit);
    if (need_ > 0) {
        if (b >= lower_ && b <= upper_) {
            codePoint_ = (codePoint_ << 6) | (b & 0x3F);
            lower_ = 0x80;
            upper_ = 0xBF;
            if (--need_ == 0) Emit(codePoint_);
            return;
        }
        // The byte does not fit, so the pending sequence ends and the same byte goes on below as a
        // lead. For E2 82 41, need_ goes from 2 to 1, then 41 causes a U+FFFD here and is emitted
        // as "A".
        Flush();
    }
    // Reset for each lead byte, because a broken sequence can leave narrowed bounds behind: after
    // E0 41, lower_ is still 0xA0 and would reject the second byte of C3 80.
    lower_ = 0x80;
    upper_ = 0xBF;
    if (b < 0x80) {
        Emit(b);
    } else if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
        codePoint_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        codePoint_ = b & 0x0F;
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        codePoint_ = b & 0x07;
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;  // nothing above U+10FFFF
    } else {
        Emit(kReplacement);
    }
}

void UnitDecoder::Add(const uint16_t* units, uint32_t count, uint32_t charSet) {
    // A sequence cannot go on in another character set. Even a call with count 0 ends the pending
    // one when its charSet differs.
    if (charSet != charSet_) {
        Flush();
        charSet_ = charSet;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (charSet == CharSetUtf8) {
            AddUtf8Byte(units[i]);
        } else {
            // CharSetLatin1, and any unknown word: one unit is one code point.
            Emit(units[i]);
        }
    }
}

namespace {

// The display form of the character at s[*i], appended to out; *i moves past it.
void EscapeOne(const std::string& s, size_t* i, std::string& out) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass
    // the ASCII test.
    unsigned char c = s[*i];
    if (c < 0x80) {
        AppendEscaped(out, c);
        ++*i;
        return;
    }
    // The input is valid UTF-8 by construction; decoded only to find the characters shown as
    // escapes. Anything ill-formed is passed on as U+FFFD.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint16_t units[4] = {};
    // Cut at the end of the string; a sequence truncated there is then found ill-formed instead of
    // being read past the end.
    size_t n = *i + len > s.size() ? s.size() - *i : len;
    for (size_t k = 0; k < n; ++k) units[k] = (unsigned char)s[*i + k];
    uint32_t cp = 0;
    // A stray continuation byte was given len 2 above, but WellFormedLength returns 0 for it. Only
    // one byte is then skipped, so the next one is tried as a lead.
    if (WellFormedLength(units, n, &cp) == len) {
        AppendEscaped(out, cp);
        *i += len;
    } else {
        AppendUtf8(out, kReplacement);
        ++*i;
    }
}

}  // namespace

std::string EscapeForDisplay(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) EscapeOne(s, &i, out);
    return out;
}

bool WriteEscaped(std::FILE* file, const std::string& s) {
    constexpr size_t kPieceBytes = 64 * 1024;
    std::string out;
    out.reserve(kPieceBytes + 16);
    bool ok = true;
    for (size_t i = 0; i < s.size();) {
        EscapeOne(s, &i, out);
        // The buffer holds less than kPieceBytes before a character is added, and the longest
        // escape is six bytes, so the 16 spare bytes keep it from growing. The second test writes
        // the last, shorter piece.
        if (out.size() >= kPieceBytes || i == s.size()) {
            // fwrite stands before && ok, so later pieces are still written after a failure, and
            // one failure keeps the result false.
            ok = std::fwrite(out.data(), 1, out.size(), file) == out.size() && ok;
            out.clear();
        }
    }
    return ok;
}

bool WriteJsonString(std::FILE* file, const std::string& s) {
    constexpr size_t kPieceBytes = 64 * 1024;
    std::string out = "\"";
    out.reserve(kPieceBytes + 16);
    bool ok = true;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = s[i];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Bytes from 0x80 up go out unchanged, so multi-byte characters pass through whole
                // without being decoded.
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
        if (out.size() >= kPieceBytes) {
            ok = std::fwrite(out.data(), 1, out.size(), file) == out.size() && ok;
            out.clear();
        }
    }
    // The closing quote goes out with whatever is left, so an empty string still writes its two
    // quotes.
    out += '"';
    return std::fwrite(out.data(), 1, out.size(), file) == out.size() && ok;
}

std::string EscapeName(const std::string& bytes) {
    // Most names and messages are printable ASCII, which stays as it is: one scan.
    bool plain = true;
    for (unsigned char c : bytes) plain = plain && c >= 0x20 && c < 0x7F;
    if (plain) return bytes;
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        uint16_t units[4] = {};
        const size_t n = bytes.size() - i < 4 ? bytes.size() - i : 4;
        for (size_t k = 0; k < n; ++k) units[k] = uint8_t(bytes[i + k]);
        uint32_t cp = 0;
        const size_t len = WellFormedLength(units, n, &cp);
        if (len == 0) {
            out += Hex2(units[0]);  // not UTF-8: the byte itself, so the name stays the file's
            ++i;
        } else {
            AppendEscaped(out, cp, false);
            i += len;
        }
    }
    return out;
}

std::string DescribeUnits(const uint16_t* units, uint32_t count, uint32_t charSet) {
    std::string out = "\"";
    for (uint32_t i = 0; i < count;) {
        uint32_t u = units[i];
        if (charSet == CharSetUtf8) {
            uint32_t cp = 0;
            // Looks no further than this call: if E2 82 and AC come in two calls, they show as
            // \xE2\x82 and \xAC, although UnitDecoder joins them.
            size_t len = WellFormedLength(units + i, count - i, &cp);
            if (len == 0) {
                if (u > 0xFF) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%X}", u);
                    out += buf;
                } else {
                    out += Hex2(u);
                }
                ++i;
            } else {
                AppendEscaped(out, cp);
                i += uint32_t(len);
            }
        } else {
            if (u > 0xFF) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%X}", u);
                out += buf;
            } else {
                AppendEscaped(out, u);
            }
            ++i;
        }
    }
    out += "\"";
    return out;
}

const char* CharSetName(uint32_t charSet) {
    switch (charSet) {
        case CharSetLatin1:
            return "Latin1";
        case CharSetUtf8:
            return "UTF-8";
        default:
            return "unknown";
    }
}

std::string SanitizeUtf8(const std::string& bytes) {
    UnitDecoder decoder;
    std::vector<uint16_t> units(bytes.size());
    // Without the cast, a negative char such as byte E9 would widen to 0xFFE9 and be taken for a
    // unit past 0xFF.
    for (size_t i = 0; i < bytes.size(); ++i) units[i] = uint8_t(bytes[i]);
    decoder.Add(units.data(), uint32_t(units.size()), CharSetUtf8);
    // Take care to keep this before text(): a sequence cut off at the end would otherwise leave no
    // U+FFFD.
    decoder.Flush();
    return decoder.text();
}

}  // namespace pnghost
