// A text property put together from the module's OutChars calls: its keyword, its runs by
// character set and, where the calls show it, the end of an iTXt's translated keyword.
// Collecting the calls is session.cpp's; showing the result is commands/info's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pnghost/session/text_units.h"

namespace pnghost {

// What a text property holds, as far as the calls tell. After the name, tEXt and zTXt send
// their text as Latin-1; iTXt sends its language tag as Latin-1, then its translated keyword
// and its text as UTF-8 with no separator, each field with no call at all when it is empty.
//   - UTF-8 units mark an iTXt, and then its Latin-1 run is the language tag;
//   - Latin-1 alone is tEXt or zTXt text, or the language tag of an iTXt whose translated
//     keyword and text are both empty: the calls cannot tell which;
//   - the translated keyword and the text are apart only where a call boundary between them
//     can be nothing else (Utf8FieldEnd); otherwise they stay one run, in `utf8`.
// Each field is decoded on its own, so a UTF-8 sequence never spans two fields.
struct TextProperty {
    uint32_t tagId = 0;
    std::string keyword;
    bool nameClosed = false;
    bool fromXmp = false;           // reported by the XMP importer inside its tag
    std::string latin1;             // every Latin-1 unit after the name
    bool international = false;     // UTF-8 units came: an iTXt
    bool divided = false;           // international, and the translated keyword's end is known
    std::string translatedKeyword;  // when divided
    std::string text;               // when divided
    std::string utf8;               // when not divided: translated keyword and text together
    // Everything after the name, in order: the one value of an XMP property.
    std::string Value() const;
};

// Where an iTXt's translated keyword ends among its UTF-8 calls (counts of units, in order):
// the index of its last call, or -1 when the calls cannot tell. unitsBefore: the chunk-data
// bytes before the first UTF-8 unit (keyword, NUL, two flag bytes, language tag, NUL).
int Utf8FieldEnd(const std::vector<uint32_t>& calls, uint64_t unitsBefore);

// One property's calls, in the order they came.
class TextPropertyBuilder {
public:
    // expectedBytes: how large a value may grow (the text cap), for its buffers' room.
    void Start(uint32_t tagId, bool fromXmp, size_t expectedBytes = 0);
    void AddName(const uint16_t* units, uint32_t count, uint32_t charSet);
    void CloseName() { property_.nameClosed = true; }
    void AddValue(const uint16_t* units, uint32_t count, uint32_t charSet);
    // True when Latin-1 units came after UTF-8 ones, which no text chunk sends.
    bool OutOfOrder() const { return latin1AfterUtf8_; }
    bool FromXmp() const { return property_.fromXmp; }
    TextProperty Finish();

private:
    TextProperty property_;
    UnitDecoder name_, latin1_;
    uint64_t nameUnits_ = 0, latin1Units_ = 0;
    // The UTF-8 units as bytes (a unit past 0xFF as 0xFF, which decodes alike): decoded at the
    // end, when the calls tell where the translated keyword ends.
    std::string utf8Bytes_;
    std::vector<uint32_t> utf8Calls_;
    size_t expected_ = 0;
    bool latin1AfterUtf8_ = false;
};

}  // namespace pnghost
