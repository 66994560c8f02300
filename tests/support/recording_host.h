// A host whose every output routine is a recorder: one text line per call, so an expected
// sequence reads like a call list and a difference reads in a diff. Also keeps the rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pngfilter/pngfilter.h"

namespace testing_support {

class RecordingHost {
public:
    // Binds every routine ID the module calls (user1 = this) after VwLocalUp.
    explicit RecordingHost(FilterInstance* instance);

    // Line formats (numbers in decimal unless noted):
    //   OutSectionFlags(0x8000)   OutSectionKind(4,0,0)   OutError(9)   OutControlChar(257)
    //   OutBreak(8)  OutBreak(2)
    //   OutBitmapHeader(56,kind,0,w,h,w,1,bpp,1,rx,ry,0xflags,0xcolor,0xgray) OutPaletteStart()
    //   OutPaletteEntry(r,g,b)  OutPaletteDone() OutTransPaletteStart() OutTransPaletteEntry(v,v,v)
    //   OutTransPaletteDone() OutScanLine  OutScanLineAlpha(layout) OutTagStart(0xkind,id,record)
    //   OutTagStart(0xkind,id,null)   (record: "{a,b}") OutTagEnd(0xkind,id)  OutFieldKind(2,0,id)
    //   OutFieldValue(1,0,value) OutChars(count,0xcharset,"text")  (bytes >= 0x80 or < 0x20 as
    //   \xNN) OutEmbedStart()  OutEmbedRange(8,offset,length)  OutEmbedEnd()
    //   OutEmbedFinish(handle,0)
    std::vector<std::string> lines;
    bool recordRows = true;     // when false, scan lines leave no line (big images)
    bool recordControl = true;  // when false, OutControlChar leaves no line

    // Answer to OutBreak; default 0 for BreakRow and 1 for BreakEnd.
    std::function<uint32_t(uint32_t breakType)> breakAnswer;
    uint32_t embedHandle = 0x1234;  // what OutEmbedStart stores

    // Every delivered row (the bytes the module handed over: rowBytes of the header).
    std::vector<std::vector<uint8_t>> rows;
    std::vector<std::vector<uint8_t>> alphaRows;
    uint32_t rowBytesToKeep = 0;  // bytes kept of each colour row; 0: from the BitmapHeader
    BitmapHeader header{};        // the last one handed over
    std::string chars;            // every OutChars unit, as bytes, concatenated

    // Lines since the last call of Take(), then cleared.
    std::vector<std::string> Take();
    // Lines that start with the given prefix.
    std::vector<std::string> Matching(const std::string& prefix) const;

    FilterInstance* instance;
};

}  // namespace testing_support
