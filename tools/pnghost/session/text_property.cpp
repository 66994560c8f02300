// Text properties from OutChars calls: runs by character set, and the one boundary inside the
// UTF-8 runs that the calls can show. Unit decoding itself is text_units.cpp's.
#include "pnghost/session/text_property.h"

#include <algorithm>

#include "pngfilter/pngfilter.h"

namespace pnghost {

namespace {

// How the module cuts a run of chunk bytes into calls: at 256 units, at the end of each
// 4096-byte block it reads the chunk data in (pnghost's streams fill every read, so blocks
// end at multiples of 4096), and at the end of each field.
constexpr uint32_t kCallUnits = 256;
constexpr uint64_t kBlockBytes = 4096;
constexpr size_t kLargeBytes = size_t(1) << 20;  // past it, room for the expected size at once

// Decodes [from, from + count) of bytes in pieces, so no second copy of them is made.
std::string Decode(const std::string& bytes, size_t from, size_t count) {
    UnitDecoder d;
    d.ExpectUpTo(count);
    uint16_t units[4096];
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(count - done, sizeof units / sizeof units[0]);
        for (size_t i = 0; i < n; ++i) units[i] = uint8_t(bytes[from + done + i]);
        d.Add(units, uint32_t(n), CharSetUtf8);
        done += n;
    }
    d.Flush();
    return d.Take();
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

void TextPropertyBuilder::Start(uint32_t tagId, bool fromXmp, size_t expectedBytes) {
    *this = TextPropertyBuilder();
    property_.tagId = tagId;
    property_.fromXmp = fromXmp;
    expected_ = expectedBytes;
    // A Latin-1 byte past 0x7F takes two bytes of UTF-8.
    latin1_.ExpectUpTo(expectedBytes);
}

void TextPropertyBuilder::AddName(const uint16_t* units, uint32_t count, uint32_t charSet) {
    name_.Add(units, count, charSet);
    nameUnits_ += count;
}

void TextPropertyBuilder::AddValue(const uint16_t* units, uint32_t count, uint32_t charSet) {
    if (charSet == CharSetUtf8) {
        const size_t at = utf8Bytes_.size();
        if (at < kLargeBytes && at + count >= kLargeBytes && expected_ > utf8Bytes_.capacity())
            utf8Bytes_.reserve(expected_);
        utf8Bytes_.resize(at + count);
        for (uint32_t i = 0; i < count; ++i)
            utf8Bytes_[at + i] = char(units[i] > 0xFF ? 0xFF : units[i]);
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
    TextProperty p = std::move(property_);
    p.keyword = name_.Take();
    p.latin1 = latin1_.Take();
    p.international = !utf8Calls_.empty();
    // keyword, its NUL, the compression flag and method, the language tag and its NUL
    int end = latin1AfterUtf8_ ? -1 : Utf8FieldEnd(utf8Calls_, nameUnits_ + 3 + latin1Units_ + 1);
    if (end >= 0) {
        size_t split = 0;
        for (int i = 0; i <= end; ++i) split += utf8Calls_[size_t(i)];
        p.divided = true;
        p.translatedKeyword = Decode(utf8Bytes_, 0, split);
        p.text = Decode(utf8Bytes_, split, utf8Bytes_.size() - split);
    } else if (p.international) {
        p.utf8 = Decode(utf8Bytes_, 0, utf8Bytes_.size());
    }
    std::string().swap(utf8Bytes_);
    return p;
}

}  // namespace pnghost
