// Text properties from OutChars calls: runs by character set, and the one boundary inside the
// UTF-8 runs that the calls can show. Unit decoding itself is text_units.cpp's.
#include "pnghost/session/text_property.h"

#include "pngfilter/pngfilter.h"

namespace pnghost {

namespace {

// How the module cuts a run of chunk bytes into calls: at 256 units, at the end of each
// 4096-byte block it reads the chunk data in (pnghost's streams fill every read, so blocks
// end at multiples of 4096), and at the end of each field.
constexpr uint32_t kCallUnits = 256;
constexpr uint64_t kBlockBytes = 4096;

std::string Decode(const uint16_t* units, size_t count) {
    UnitDecoder d;
    d.Add(units, uint32_t(count), CharSetUtf8);
    d.Flush();
    return d.text();
}

}  // namespace

std::string TextProperty::Value() const {
    return latin1 + (divided ? translatedKeyword + text : utf8);
}

// A call that ends before 256 units, not at the end of a block, ends its field: inside one
// field every call but the last is full or block-ended. So the first such call, with more
// UTF-8 calls after it, is the translated keyword's last; any earlier boundary is inside it.
// Under that reading its units stand at unitsBefore onwards in the chunk data, and the
// translated keyword's NUL follows them; the text's calls carry on past that NUL.
int Utf8FieldEnd(const std::vector<uint32_t>& calls, uint64_t unitsBefore) {
    uint64_t end = unitsBefore;
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        end += calls[i];
        if (calls[i] < kCallUnits && end % kBlockBytes != 0) return int(i);
    }
    return -1;
}

void TextPropertyBuilder::Start(uint32_t tagId, bool fromXmp) {
    *this = TextPropertyBuilder();
    property_.tagId = tagId;
    property_.fromXmp = fromXmp;
}

void TextPropertyBuilder::AddName(const uint16_t* units, uint32_t count, uint32_t charSet) {
    name_.Add(units, count, charSet);
    nameUnits_ += count;
}

void TextPropertyBuilder::AddValue(const uint16_t* units, uint32_t count, uint32_t charSet) {
    if (charSet == CharSetUtf8) {
        utf8Units_.insert(utf8Units_.end(), units, units + count);
        utf8Calls_.push_back(count);
        return;
    }
    if (!utf8Calls_.empty()) latin1AfterUtf8_ = true;
    latin1_.Add(units, count, charSet);
    latin1Units_ += count;
}

TextProperty TextPropertyBuilder::Finish() {
    name_.Flush();
    latin1_.Flush();
    TextProperty p = property_;
    p.keyword = name_.text();
    p.latin1 = latin1_.text();
    p.international = !utf8Calls_.empty();
    // keyword, its NUL, the compression flag and method, the language tag and its NUL
    int end = latin1AfterUtf8_ ? -1 : Utf8FieldEnd(utf8Calls_, nameUnits_ + 3 + latin1Units_ + 1);
    if (end >= 0) {
        size_t split = 0;
        for (int i = 0; i <= end; ++i) split += utf8Calls_[size_t(i)];
        p.divided = true;
        p.translatedKeyword = Decode(utf8Units_.data(), split);
        p.text = Decode(utf8Units_.data() + split, utf8Units_.size() - split);
    } else if (p.international) {
        p.utf8 = Decode(utf8Units_.data(), utf8Units_.size());
    }
    return p;
}

}  // namespace pnghost
