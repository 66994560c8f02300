// Overviews and thumbnails: the overview is the pyramid's top, the least level (pyramid.h) that
// fits within kOverviewSide, made while the file is first read and kept with the pyramid's
// blocks; the thumbnail is the least within kThumbnailSide, halved from it. Which rows are
// read: document.cpp; keeping the products: catalog.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pnghost/view/pyramid.h"

namespace pnghost::view {

constexpr uint32_t kOverviewSide = 1024;  // longer side of an overview, at most
constexpr uint32_t kThumbnailSide = 256;  // and of a thumbnail

// The overview's level of an image: the image itself (0) when it fits.
inline uint32_t OverviewLevel(uint32_t width, uint32_t height) {
    return LevelWithin(width, height, kOverviewSide);
}

// The thumbnail's pixels from the overview, level k of an image of width x height.
LevelPixels ThumbnailOf(const LevelPixels& overview, uint32_t width, uint32_t height, uint32_t k);

// A level as an RGBA8 PNG, as its tiles are served.
bool LevelPng(const LevelPixels& level, std::vector<uint8_t>* png, std::string* error);

}  // namespace pnghost::view
