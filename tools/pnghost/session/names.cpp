// Display names of the ABI's statuses, image kinds, flags, tag kinds and property ids.
// The host's own names (cycle phases, colour types) stay with what they name.
#include "pnghost/session/names.h"

namespace pnghost {

// Turns the ABI's numeric codes into fixed English words for display, one switch per kind of code,
// with a fallback text for values outside the known set, so no lookup fails or returns null.
const char* OpenStatusName(int32_t status) {
    switch (status) {
        case FilterStatusOk:
            return "ok";
        case FilterStatusBadFile:
            return "bad file";
        case FilterStatusNoMemory:
            return "no memory";
        case FilterStatusUnsupported:
            return "unsupported";
        default:
            return "unknown status";
    }
}

const char* ImageKindName(uint32_t kind) {
    switch (kind) {
        case ImageKindGrey:
            return "grey";
        case ImageKindGreyOneBit:
            return "one-bit grey";
        case ImageKindPalette:
            return "palette";
        case ImageKindRgb:
            return "RGB";
        default:
            return "unknown";
    }
}

// The value is matched as a whole, not bit by bit: 0 gives "none", and a mix of flags that equals
// none of the cases gives "unknown" rather than a list of its parts.
std::string ImageFlagsName(uint32_t flags) {
    switch (flags) {
        case 0:
            return "none";
        case ImageFlagsGreyAlpha:
            return "grey with alpha";
        case ImageFlagsRgbAlpha:
            return "RGB with alpha";
        case ImageFlagsTransPalette:
            return "transparency palette";
        case ImageFlagsTransColor:
            return "transparent colour";
        case ImageFlagsTransGray:
            return "transparent grey";
        default:
            return "unknown";
    }
}

const char* TagKindName(uint32_t kind) {
    switch (kind) {
        case TagKindProperty:
            return "Property";
        case TagKindPropertyName:
            return "PropertyName";
        case TagKindFieldLabel:
            return "FieldLabel";
        case TagKindXmpImport:
            return "XmpImport";
        default:
            return "unknown";
    }
}

// Ids beyond these three get the general word "property", not "unknown". The result does not tell
// one such id from another, so a caller that needs the difference must show the number too.
const char* PropertyIdName(uint32_t id) {
    switch (id) {
        case PropertyIdWidth:
            return "width";
        case PropertyIdHeight:
            return "height";
        case PropertyIdBitsPerPixel:
            return "bits per pixel";
        default:
            return "property";
    }
}

}  // namespace pnghost
