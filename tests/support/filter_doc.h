// One document on one FilterInstance for the open, section and geometry tests: a recording
// host bound to every routine, a TestStream over a built file, and the internals to look at.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "interface/instance.h"
#include "pngfilter/pngfilter.h"
#include "support/png_builder.h"
#include "support/recording_host.h"
#include "support/test_stream.h"

namespace testing_support {

struct FilterDoc {
    FilterInstance* inst = VwAllocProc();
    RecordingHost host{inst};
    std::unique_ptr<TestStream> file;
    FileInfo info{};
    uint32_t hostRecord[4] = {0, 0, 0, 0};

    FilterDoc() { host.recordControl = false; }
    ~FilterDoc() {
        VwStreamClose(nullptr, inst);
        VwFreeProc(inst);
    }
    FilterDoc(const FilterDoc&) = delete;
    FilterDoc& operator=(const FilterDoc&) = delete;

    // optionSet 0 leaves the file-info record without a host record.
    int16_t Open(const Bytes& png, uint32_t flags = 0, uint32_t optionSet = 0) {
        file = std::make_unique<TestStream>(png);
        info = FileInfo{};
        info.flags = flags;
        hostRecord[3] = optionSet;
        info.hostRecord = optionSet != 0 ? hostRecord : nullptr;
        return VwStreamOpen(file->stream(), PngFileId, 0, &info, inst);
    }
    int32_t Section() { return VwStreamSection(file->stream(), inst); }

    iface::DecoderState& state() { return inst->state; }
    iface::SaveBlock& save() { return inst->save; }
    uint32_t header(int word) const { return inst->header.word[word]; }
};

// The 19 lines of one numeric image property (control characters not recorded).
inline std::vector<std::string> PropertyLines(uint32_t tagId, uint32_t propertyId, uint32_t value,
                                              bool withControl = false) {
    const std::string id = std::to_string(tagId), pid = std::to_string(propertyId);
    std::vector<std::string> l = {
        "OutTagStart(0xA0010004," + id + ",{" + pid + "," + std::to_string(value) + "})",
        "OutTagStart(0xA0100000," + pid + ",null)"};
    if (withControl)
        for (int i = 0; i < 13; ++i) l.push_back("OutControlChar(257)");
    l.push_back("OutTagEnd(0xA0100000," + pid + ")");
    l.push_back("OutFieldKind(2,0," + pid + ")");
    l.push_back("OutFieldValue(1,0," + std::to_string(value) + ")");
    l.push_back("OutTagEnd(0xA0010004," + id + ")");
    return l;
}

// Section start's opening: flags, the three properties from tag id `first`, the section kind.
inline std::vector<std::string> SectionOpening(uint32_t first, uint32_t width, uint32_t height,
                                               uint32_t sampleBits, bool withControl = false) {
    std::vector<std::string> l = {"OutSectionFlags(0x8000)"};
    for (auto part : {PropertyLines(first, 235, width, withControl),
                      PropertyLines(first + 1, 236, height, withControl),
                      PropertyLines(first + 2, 237, sampleBits, withControl)})
        l.insert(l.end(), part.begin(), part.end());
    l.push_back("OutSectionKind(4,0,0)");
    return l;
}

inline std::vector<std::string> Concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace testing_support
