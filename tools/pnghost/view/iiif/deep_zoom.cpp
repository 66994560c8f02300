// The Deep Zoom tree's arithmetic. Level sizes round up, so the last pixel of a level may
// stand for fewer than 2^(maxLevel - L) source pixels; a tile's region is cut at the image's
// edge and scaled to the tile's size.
#include "pnghost/view/iiif/deep_zoom.h"

#include <algorithm>

namespace pnghost::iiif {

namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

uint32_t DeepZoom::MaxLevel() const {
    const uint64_t longer = std::max(width, height);
    uint32_t level = 0;
    while ((uint64_t(1) << level) < longer) ++level;
    return level;
}

void DeepZoom::LevelSize(uint32_t level, uint32_t* w, uint32_t* h) const {
    const uint64_t s = uint64_t(1) << (MaxLevel() - std::min(level, MaxLevel()));
    *w = uint32_t(CeilDiv(width, s));
    *h = uint32_t(CeilDiv(height, s));
}

uint32_t DeepZoom::Columns(uint32_t level) const {
    uint32_t w, h;
    LevelSize(level, &w, &h);
    return uint32_t(CeilDiv(w, tileSize));
}

uint32_t DeepZoom::Rows(uint32_t level) const {
    uint32_t w, h;
    LevelSize(level, &w, &h);
    return uint32_t(CeilDiv(h, tileSize));
}

std::string DeepZoom::Descriptor() const {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
           "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"" +
           FormatName(format) + "\" Overlap=\"" + std::to_string(overlap) + "\" TileSize=\"" +
           std::to_string(tileSize) + "\">\n  <Size Width=\"" + std::to_string(width) +
           "\" Height=\"" + std::to_string(height) + "\"/>\n</Image>\n";
}

DeepZoomTile TileAt(const DeepZoom& zoom, uint32_t level, uint32_t column, uint32_t row,
                    Format format) {
    DeepZoomTile t;
    t.level = level;
    t.column = column;
    t.row = row;
    t.format = format;
    uint32_t lw, lh;
    zoom.LevelSize(level, &lw, &lh);
    // Overlap on the sides that have a neighbour, cut at the level's edge.
    auto span = [&zoom](uint32_t index, uint32_t side, uint32_t* start, uint32_t* length) {
        const uint64_t s = uint64_t(index) * zoom.tileSize - (index > 0 ? zoom.overlap : 0);
        const uint64_t e =
            std::min<uint64_t>(uint64_t(index + 1) * zoom.tileSize + zoom.overlap, side);
        *start = uint32_t(s);
        *length = uint32_t(e - s);
    };
    span(column, lw, &t.x, &t.w);
    span(row, lh, &t.y, &t.h);
    const uint64_t s = uint64_t(1) << (zoom.MaxLevel() - level);
    Request& r = t.request;
    r.x = uint32_t(uint64_t(t.x) * s);
    r.y = uint32_t(uint64_t(t.y) * s);
    r.w = uint32_t(std::min<uint64_t>(uint64_t(t.x + t.w) * s, zoom.width) - r.x);
    r.h = uint32_t(std::min<uint64_t>(uint64_t(t.y + t.h) * s, zoom.height) - r.y);
    r.width = t.w;
    r.height = t.h;
    r.format = format;
    return t;
}

bool ParseTilePath(std::string_view path, const DeepZoom& zoom, DeepZoomTile* tile,
                   Refusal* refusal) {
    *refusal = Refusal{};
    const size_t slash = path.find('/'), underscore = path.find('_'), dot = path.rfind('.');
    uint32_t level, column, row;
    Format format;
    const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    const bool shaped = slash != std::string_view::npos && underscore != std::string_view::npos &&
                        dot != std::string_view::npos && slash < underscore && underscore < dot &&
                        ParseUint(path.substr(0, slash), &level) &&
                        ParseUint(path.substr(slash + 1, underscore - slash - 1), &column) &&
                        ParseUint(path.substr(underscore + 1, dot - underscore - 1), &row);
    if (!shaped || (ext != "jpg" && ext != "png")) {
        refusal->status = 400;
        refusal->message = "a Deep Zoom tile is {level}/{column}_{row}.jpg or .png, not '" +
                           std::string(path) + "'";
        return false;
    }
    format = ext == "png" ? Format::Png : Format::Jpg;
    if (level > zoom.MaxLevel() || column >= zoom.Columns(level) || row >= zoom.Rows(level)) {
        refusal->status = 404;
        refusal->message =
            "no such tile: the tree has levels 0 to " + std::to_string(zoom.MaxLevel()) +
            (level <= zoom.MaxLevel() ? ", and level " + std::to_string(level) + " has " +
                                            std::to_string(zoom.Columns(level)) + " x " +
                                            std::to_string(zoom.Rows(level)) + " tiles"
                                      : std::string());
        return false;
    }
    *tile = TileAt(zoom, level, column, row, format);
    return true;
}

}  // namespace pnghost::iiif
