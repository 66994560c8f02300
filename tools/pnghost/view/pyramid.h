// The image at scales 1/2, 1/4, ... made on demand and kept within a budget: level k is the
// full image area-averaged over 2^k x 2^k squares (in stored values, colours weighted by
// alpha, as output/scale.h averages), held in blocks of kPyramidBlock level pixels with six
// fractional bits, so that a block made from the four below it rounds no worse than one made
// from the full-resolution rows. A block comes from its four children when they are kept,
// else from one read of the full-resolution region it covers. The file's first reading makes
// the top level (the overview, overview.h) with the same sums, and it is kept here too: the
// levels above it are made from it alone.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pnghost/view/iiif/render.h"

namespace pnghost::view {

constexpr uint32_t kPyramidBlock = 128;
constexpr uint32_t kLevelFraction = 64;  // six fractional bits: 255 * 64 fits 16 bits

// Level k's size for a side of n full pixels: n / 2^k rounded up.
constexpr uint32_t LevelSide(uint32_t n, uint32_t k) {
    return uint32_t((uint64_t(n) + (uint64_t(1) << k) - 1) >> k);
}

// A level, or part of one: RGBA rows, each value times kLevelFraction (colour: the
// alpha-weighted mean, 0 where all is transparent).
struct LevelPixels {
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> px;
    // As RGBA8, the way every level is served.
    void ToRgba8(uint32_t row, uint32_t x, uint32_t w, uint8_t* out) const;
};

// Full-resolution RGBA8 rows of a region, given top to bottom, summed into level k of it:
// each level pixel is the 2^k x 2^k square of full pixels it covers (fewer at the region's
// right and bottom edges). The one way a level is made from rows.
class LevelSums {
public:
    LevelSums(uint32_t fullWidth, uint32_t fullHeight, uint32_t k, LevelPixels* out);
    void Row(const uint8_t* rgba);  // the next full row
    // Rows not given (a file that ended early) count as `fill`, one RGBA8 pixel.
    void Finish(const uint8_t fill[4]);

private:
    struct Sum {
        uint64_t a = 0, ca[3] = {0, 0, 0}, n = 0;
    };
    void Put(uint32_t levelRow);

    uint32_t fullWidth_, fullHeight_, k_;
    LevelPixels* out_;
    std::vector<Sum> sums_;
    uint32_t rows_ = 0;  // full rows given
};

// Level k + 1 from the whole of level k of an image of width x height full pixels, each pixel
// weighted by the full pixels it covers, as a block is made from its four children.
LevelPixels HalveLevel(const LevelPixels& level, uint32_t width, uint32_t height, uint32_t k);

// The least k whose level fits within side x side pixels.
uint32_t LevelWithin(uint32_t width, uint32_t height, uint32_t side);

class Pyramid {
public:
    explicit Pyramid(uint64_t budgetBytes) : budget_(budgetBytes) {}

    // Rows y .. y + h - 1, columns x .. x + w - 1 of level k (>= 1) of the image width x
    // height that full reads at full resolution; file names the image as it is now (its id
    // and version), so that a file read again makes its levels anew. Levels above `top` (the
    // one the file's first reading kept) are made from it, block by block, never from rows.
    bool Read(const std::string& file, uint32_t width, uint32_t height, uint32_t top, uint32_t k,
              uint32_t x, uint32_t y, uint32_t w, uint32_t h, const iiif::RowSink& sink,
              const iiif::RegionReader& full, std::string* error);

    // The whole of level k (>= 1; level 0 is the file), kept as blocks like those made here.
    void KeepLevel(const std::string& file, uint32_t k, const LevelPixels& level);

    uint64_t blocksMade() const { return made_; }  // since start, from either source

private:
    using BlockPtr = std::shared_ptr<const LevelPixels>;
    struct Kept {
        std::string key;
        BlockPtr block;
    };
    static std::string Key(const std::string& file, uint32_t k, uint32_t bx, uint32_t by);
    BlockPtr Find(const std::string& key);
    // top: a block of a level a first reading kept, dropped only when no other is left.
    void Keep(const std::string& key, BlockPtr block, bool made, bool top);
    // Null when it would take a read of rows and `rows` is false.
    BlockPtr Get(const std::string& file, uint32_t width, uint32_t height, uint32_t top, uint32_t k,
                 uint32_t bx, uint32_t by, bool rows, const iiif::RegionReader& full,
                 std::string* error);
    // Blocks bx0 .. bx1 of block row by of level k from one read of the rows they cover.
    bool MakeFromRows(const std::string& file, uint32_t width, uint32_t height, uint32_t k,
                      uint32_t by, uint32_t bx0, uint32_t bx1, const iiif::RegionReader& full,
                      std::vector<BlockPtr>* blocks, std::string* error);

    std::mutex mutex_;
    std::list<Kept> recent_[2];  // made on demand, and tops; most recent first
    std::unordered_map<std::string, std::pair<int, std::list<Kept>::iterator>> index_;
    uint64_t bytes_ = 0, budget_ = 0;
    uint64_t made_ = 0;
};

}  // namespace pnghost::view
