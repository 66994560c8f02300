// The tagged-field protocol for the three numeric image properties of every section.
// Text properties (text.cpp) and the XMP hand-over (xmp.cpp) use the same tag kinds.
#include "props/fields.h"

#include "hostcalls/routines.h"

namespace props {
namespace {

// The field label is thirteen control characters 0x101 and no ordinary characters.
constexpr uint32_t kLabelChar = 0x101;
constexpr int kLabelChars = 13;
constexpr uint32_t kFieldKindNumeric = 2;
constexpr uint32_t kValueTypeNumber = 1;

}  // namespace

void ReportImageProperties(uint32_t* nextTagId, uint32_t width, uint32_t height,
                           uint32_t sampleBits, FilterInstance* inst) {
    const uint32_t first = *nextTagId;
    const PropertyRecord properties[] = {
        {PropertyIdWidth, width},
        {PropertyIdHeight, height},
        {PropertyIdBitsPerPixel, sampleBits},
    };
    // One record serves all three in turn; the host may read it until the tag closes.
    PropertyRecord record{};
    uint32_t k = 0;
    for (const PropertyRecord& p : properties) {
        record = p;
        const uint32_t id = first + k++;
        hostcalls::OutTagStart(inst, TagKindProperty, id, &record);
        ReportNumericField(record.propertyId, kValueTypeNumber, &record.propertyValue, inst);
        hostcalls::OutTagEnd(inst, TagKindProperty, id);
    }
    *nextTagId = first + k;
}

void ReportNumericField(uint32_t propertyId, uint32_t valueType, const uint32_t* value,
                        FilterInstance* inst) {
    hostcalls::OutTagStart(inst, TagKindFieldLabel, propertyId, nullptr);
    for (int c = 0; c < kLabelChars; ++c) hostcalls::OutControlChar(inst, kLabelChar);
    hostcalls::OutTagEnd(inst, TagKindFieldLabel, propertyId);
    hostcalls::OutFieldKind(inst, kFieldKindNumeric, 0, propertyId);
    hostcalls::OutFieldValue(inst, valueType, value);
}

}  // namespace props
