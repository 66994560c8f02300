// The thumbnail halved from the overview, and both encoded (overview.h).
#include "pnghost/view/overview.h"

#include "pnghost/output/png_encoder.h"

namespace pnghost::view {

LevelPixels ThumbnailOf(const LevelPixels& overview, uint32_t width, uint32_t height, uint32_t k) {
    const uint32_t want = LevelWithin(width, height, kThumbnailSide);
    LevelPixels level = overview;
    for (; k < want; ++k) level = HalveLevel(level, width, height, k);
    return level;
}

bool LevelPng(const LevelPixels& level, std::vector<uint8_t>* png, std::string* error) {
    PngForm form;
    form.width = level.width;
    form.height = level.height;
    std::vector<uint8_t> row(size_t(level.width) * 4);
    return EncodePngToMemory(
        form, kDefaultPngLevel,
        [&](uint32_t y) {
            level.ToRgba8(y, 0, level.width, row.data());
            return row.data();
        },
        png, error);
}

}  // namespace pnghost::view
