// Turning the module's 16-bit character units into UTF-8, and escaping text for display.
// Units arrive one byte each, labelled CharSetLatin1 or CharSetUtf8; nothing here knows tags.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace pnghost {

// Streaming decoder: a UTF-8 sequence split between two OutChars calls comes out whole, and
// every ill-formed subsequence becomes one U+FFFD, so the result is always valid UTF-8.
class UnitDecoder {
public:
    void Add(const uint16_t* units, uint32_t count, uint32_t charSet);
    // Ends an unfinished UTF-8 sequence (as U+FFFD); call at the end of a run.
    void Flush();
    const std::string& text() const { return text_; }
    std::string Take();  // the text, moved out (the decoder is then empty)
    // The most the text is expected to grow to: once past 1 MiB it is given that much room at
    // once, which the system backs only as it is written, instead of doubling (each doubling
    // holds the old copy and the new).
    void ExpectUpTo(size_t bytes) { expected_ = bytes; }
    bool empty() const { return text_.empty() && need_ == 0; }
    void Clear();

private:
    void AddUtf8Byte(uint32_t unit);
    void Emit(uint32_t codePoint);

    std::string text_;
    size_t expected_ = 0;
    uint32_t charSet_ = 0;
    uint32_t codePoint_ = 0;
    int need_ = 0;          // continuation bytes still expected
    uint8_t lower_ = 0x80;  // bounds of the next continuation byte (overlongs, surrogates)
    uint8_t upper_ = 0xBF;
};

// Appends one code point as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, uint32_t codePoint);

// One-line display form of valid UTF-8: control characters as \n, \t, \xNN (C1 as \u0080..).
std::string EscapeForDisplay(const std::string& utf8);

// The same written straight to file in pieces, so a large text costs no second copy; false
// when a write failed.
bool WriteEscaped(std::FILE* file, const std::string& utf8);

// Valid UTF-8 as a JSON string in quotes, escaped as the JSON library escapes it, written
// straight to file in pieces; false when a write failed.
bool WriteJsonString(std::FILE* file, const std::string& utf8);

// Trace form of one OutChars call: the units decoded on their own, in quotes; bytes that do
// not form a complete character (a sequence split at the call's edge) shown as \xNN.
std::string DescribeUnits(const uint16_t* units, uint32_t count, uint32_t charSet);

const char* CharSetName(uint32_t charSet);

// A file name (or a message naming one) as one line of valid UTF-8 that still names it: its
// characters as they are, control and invisible ones as \n, \t, \xNN, \u200B, and each byte
// that is not UTF-8 as \xNN. Quotes and backslashes stay (Windows paths), so a name already
// escaped comes out the same.
std::string EscapeName(const std::string& bytes);

// Bytes read as UTF-8, each ill-formed part replaced by U+FFFD (messages).
std::string SanitizeUtf8(const std::string& bytes);

}  // namespace pnghost
