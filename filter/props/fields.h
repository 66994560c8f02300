// The tagged-field protocol: property tags under ids from nextTagId, and the three numeric
// image properties every section reports.
#pragma once

#include <cstdint>

#include "interface/instance.h"

namespace props {

struct PropertyRecord {
    uint32_t propertyId;
    uint32_t propertyValue;
};

void ReportImageProperties(uint32_t* nextTagId, uint32_t width, uint32_t height,
                           uint32_t sampleBits, FilterInstance* inst);
void ReportNumericField(uint32_t propertyId, uint32_t valueType, const uint32_t* value,
                        FilterInstance* inst);

}  // namespace props
