// The levels made on demand (pyramid.h). Blocks are made outside the lock; two requests for
// one missing block may both make it, and the second one kept replaces the first.
#include "pnghost/view/pyramid.h"

#include <algorithm>

namespace pnghost::view {

namespace {

// Level pixels of the level below, each with the number of full pixels it covers.
struct Weighted {
    uint64_t a = 0, ca[3] = {0, 0, 0}, n = 0;
    void Add(const uint16_t* p, uint64_t weight) {
        a += p[3] * weight;
        for (int c = 0; c < 3; ++c) ca[c] += uint64_t(p[c]) * p[3] * weight;
        n += weight;
    }
    void Put(uint16_t* out) const {
        out[3] = uint16_t(n ? (a + n / 2) / n : 0);
        for (int c = 0; c < 3; ++c) out[c] = uint16_t(a ? (ca[c] + a / 2) / a : 0);
    }
};

// Full pixels that level pixel g of level k covers along a side of `side` full pixels.
uint64_t Covered(uint32_t g, uint32_t k, uint32_t side) {
    const uint64_t span = uint64_t(1) << k;
    return std::min<uint64_t>((uint64_t(g) + 1) * span, side) - uint64_t(g) * span;
}

}  // namespace

void LevelPixels::ToRgba8(uint32_t row, uint32_t x, uint32_t w, uint8_t* out) const {
    const uint16_t* p = &px[(size_t(row) * width + x) * 4];
    for (size_t i = 0; i < size_t(w) * 4; ++i) {
        out[i] = uint8_t((p[i] + kLevelFraction / 2) / kLevelFraction);
    }
}

LevelSums::LevelSums(uint32_t fullWidth, uint32_t fullHeight, uint32_t k, LevelPixels* out)
    : fullWidth_(fullWidth), fullHeight_(fullHeight), k_(k), out_(out) {
    out->width = LevelSide(fullWidth, k);
    out->height = LevelSide(fullHeight, k);
    out->px.assign(size_t(out->width) * out->height * 4, 0);
    sums_.resize(out->width);
}

void LevelSums::Put(uint32_t levelRow) {
    uint16_t* out = &out_->px[size_t(levelRow) * out_->width * 4];
    for (Sum& s : sums_) {
        out[3] = uint16_t(s.n ? (s.a * kLevelFraction + s.n / 2) / s.n : 0);
        for (int c = 0; c < 3; ++c) {
            out[c] = uint16_t(s.a ? (s.ca[c] * kLevelFraction + s.a / 2) / s.a : 0);
        }
        out += 4;
        s = Sum();
    }
}

void LevelSums::Row(const uint8_t* rgba) {
    if (rows_ >= fullHeight_) return;
    for (uint32_t i = 0; i < fullWidth_; ++i, rgba += 4) {
        Sum& s = sums_[i >> k_];
        s.a += rgba[3];
        for (int c = 0; c < 3; ++c) s.ca[c] += uint64_t(rgba[c]) * rgba[3];
        ++s.n;
    }
    ++rows_;
    if ((rows_ & ((1u << k_) - 1)) == 0 || rows_ == fullHeight_) Put((rows_ - 1) >> k_);
}

void LevelSums::Finish(const uint8_t fill[4]) {
    if (rows_ >= fullHeight_) return;
    // The level row under way: the missing full rows of its squares, as fill.
    const uint32_t levelRow = rows_ >> k_;
    const uint64_t missing = std::min<uint64_t>(uint64_t(levelRow + 1) << k_, fullHeight_) - rows_;
    for (uint32_t i = 0; i < out_->width; ++i) {
        Sum& s = sums_[i];
        const uint64_t n = missing * Covered(i, k_, fullWidth_);
        s.a += fill[3] * n;
        for (int c = 0; c < 3; ++c) s.ca[c] += uint64_t(fill[c]) * fill[3] * n;
        s.n += n;
    }
    Put(levelRow);
    // The level rows below it: the fill itself.
    Sum one;
    one.a = fill[3];
    for (int c = 0; c < 3; ++c) one.ca[c] = uint64_t(fill[c]) * fill[3];
    one.n = 1;
    for (uint32_t r = levelRow + 1; r < out_->height; ++r) {
        std::fill(sums_.begin(), sums_.end(), one);
        Put(r);
    }
    rows_ = fullHeight_;
}

LevelPixels HalveLevel(const LevelPixels& level, uint32_t width, uint32_t height, uint32_t k) {
    LevelPixels up;
    up.width = LevelSide(width, k + 1);
    up.height = LevelSide(height, k + 1);
    up.px.resize(size_t(up.width) * up.height * 4);
    for (uint32_t py = 0; py < up.height; ++py) {
        for (uint32_t px = 0; px < up.width; ++px) {
            Weighted sum;
            for (uint32_t gy = 2 * py; gy < std::min(2 * py + 2, level.height); ++gy) {
                for (uint32_t gx = 2 * px; gx < std::min(2 * px + 2, level.width); ++gx) {
                    sum.Add(&level.px[(size_t(gy) * level.width + gx) * 4],
                            Covered(gx, k, width) * Covered(gy, k, height));
                }
            }
            sum.Put(&up.px[(size_t(py) * up.width + px) * 4]);
        }
    }
    return up;
}

uint32_t LevelWithin(uint32_t width, uint32_t height, uint32_t side) {
    uint32_t k = 0;
    while (LevelSide(width, k) > side || LevelSide(height, k) > side) ++k;
    return k;
}

std::string Pyramid::Key(const std::string& file, uint32_t k, uint32_t bx, uint32_t by) {
    return file + "/" + std::to_string(k) + "/" + std::to_string(bx) + "," + std::to_string(by);
}

Pyramid::BlockPtr Pyramid::Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto hit = index_.find(key);
    if (hit == index_.end()) return nullptr;
    auto& list = recent_[hit->second.first];
    list.splice(list.begin(), list, hit->second.second);
    return hit->second.second->block;
}

void Pyramid::Keep(const std::string& key, BlockPtr block, bool made, bool top) {
    const uint64_t size = block->px.size() * sizeof(uint16_t);
    std::lock_guard<std::mutex> lock(mutex_);
    if (made) ++made_;
    if (size > budget_ / 4) return;
    auto old = index_.find(key);
    if (old != index_.end()) {
        bytes_ -= old->second.second->block->px.size() * sizeof(uint16_t);
        recent_[old->second.first].erase(old->second.second);
        index_.erase(old);
    }
    recent_[top].push_front({key, std::move(block)});
    index_[key] = {int(top), recent_[top].begin()};
    bytes_ += size;
    // The least recent block made on demand goes first; a top only when none is left, as it
    // stands for the whole file's reading.
    while (bytes_ > budget_) {
        auto& list = recent_[0].empty() ? recent_[1] : recent_[0];
        if (list.empty()) break;
        bytes_ -= list.back().block->px.size() * sizeof(uint16_t);
        index_.erase(list.back().key);
        list.pop_back();
    }
}

namespace {

// Block (bx, by) of a level, or of a part of one that starts on a block's corner.
std::shared_ptr<LevelPixels> Cut(const LevelPixels& level, uint32_t bx, uint32_t by) {
    auto block = std::make_shared<LevelPixels>();
    block->width = std::min(kPyramidBlock, level.width - bx * kPyramidBlock);
    block->height = std::min(kPyramidBlock, level.height - by * kPyramidBlock);
    block->px.resize(size_t(block->width) * block->height * 4);
    for (uint32_t r = 0; r < block->height; ++r) {
        const uint16_t* from =
            &level.px[(size_t(by * kPyramidBlock + r) * level.width + bx * kPyramidBlock) * 4];
        std::copy(from, from + size_t(block->width) * 4, &block->px[size_t(r) * block->width * 4]);
    }
    return block;
}

}  // namespace

void Pyramid::KeepLevel(const std::string& file, uint32_t k, const LevelPixels& level) {
    if (k == 0) return;
    for (uint32_t by = 0; by * kPyramidBlock < level.height; ++by) {
        for (uint32_t bx = 0; bx * kPyramidBlock < level.width; ++bx) {
            Keep(Key(file, k, bx, by), Cut(level, bx, by), false, true);
        }
    }
}

bool Pyramid::MakeFromRows(const std::string& file, uint32_t width, uint32_t height, uint32_t k,
                           uint32_t by, uint32_t bx0, uint32_t bx1, const iiif::RegionReader& full,
                           std::vector<BlockPtr>* blocks, std::string* error) {
    const uint64_t span = uint64_t(kPyramidBlock) << k;  // full pixels a block's side covers
    const uint32_t x0 = uint32_t(bx0 * span), y0 = uint32_t(by * span);
    const uint32_t fw = uint32_t(std::min<uint64_t>((bx1 + 1) * span, width) - x0);
    const uint32_t fh = uint32_t(std::min<uint64_t>(span, height - y0));
    LevelPixels strip;
    LevelSums sums(fw, fh, k, &strip);
    const bool ok = full(
        x0, y0, fw, fh,
        [&](const uint8_t* rgba) {
            sums.Row(rgba);
            return true;
        },
        error);
    if (!ok) return false;
    blocks->clear();
    for (uint32_t bx = bx0; bx <= bx1; ++bx) {
        BlockPtr block = Cut(strip, bx - bx0, 0);
        Keep(Key(file, k, bx, by), block, true, false);
        blocks->push_back(std::move(block));
    }
    return true;
}

Pyramid::BlockPtr Pyramid::Get(const std::string& file, uint32_t width, uint32_t height,
                               uint32_t top, uint32_t k, uint32_t bx, uint32_t by, bool rows,
                               const iiif::RegionReader& full, std::string* error) {
    const std::string key = Key(file, k, bx, by);
    if (BlockPtr kept = Find(key)) return kept;
    auto block = std::make_shared<LevelPixels>();
    const uint32_t levelW = LevelSide(width, k), levelH = LevelSide(height, k);
    block->width = std::min(kPyramidBlock, levelW - bx * kPyramidBlock);
    block->height = std::min(kPyramidBlock, levelH - by * kPyramidBlock);
    block->px.assign(size_t(block->width) * block->height * 4, 0);

    // From the four below, when all of them are kept, or above the top always (made from it
    // in turn): a few hundred thousand additions instead of decoding 2^k * kPyramidBlock full
    // rows.
    if (k > 1) {
        BlockPtr child[2][2];
        bool all = true;
        const bool aboveTop = top > 0 && k > top;
        const uint32_t childW = LevelSide(width, k - 1), childH = LevelSide(height, k - 1);
        for (uint32_t dy = 0; dy < 2; ++dy) {
            for (uint32_t dx = 0; dx < 2; ++dx) {
                const uint32_t cx = 2 * bx + dx, cy = 2 * by + dy;
                if (cx * kPyramidBlock >= childW || cy * kPyramidBlock >= childH) continue;
                child[dy][dx] =
                    aboveTop ? Get(file, width, height, top, k - 1, cx, cy, true, full, error)
                             : Find(Key(file, k - 1, cx, cy));
                if (aboveTop && !child[dy][dx]) return nullptr;
                all = all && child[dy][dx] != nullptr;
            }
        }
        if (all) {
            for (uint32_t py = 0; py < block->height; ++py) {
                for (uint32_t px = 0; px < block->width; ++px) {
                    Weighted sum;
                    for (uint32_t sy = 0; sy < 2; ++sy) {
                        for (uint32_t sx = 0; sx < 2; ++sx) {
                            const uint32_t gx = 2 * (bx * kPyramidBlock + px) + sx;
                            const uint32_t gy = 2 * (by * kPyramidBlock + py) + sy;
                            if (gx >= childW || gy >= childH) continue;
                            const LevelPixels& c =
                                *child[(gy / kPyramidBlock) % 2][(gx / kPyramidBlock) % 2];
                            // Weighted by the full pixels each covers: fewer at the edges.
                            sum.Add(
                                &c.px[(size_t(gy % kPyramidBlock) * c.width + gx % kPyramidBlock) *
                                      4],
                                Covered(gx, k - 1, width) * Covered(gy, k - 1, height));
                        }
                    }
                    sum.Put(&block->px[(size_t(py) * block->width + px) * 4]);
                }
            }
            Keep(key, block, true, false);
            return block;
        }
    }

    // From the full-resolution rows it covers, read once.
    if (!rows) return nullptr;
    std::vector<BlockPtr> made;
    if (!MakeFromRows(file, width, height, k, by, bx, bx, full, &made, error)) return nullptr;
    return made.front();
}

bool Pyramid::Read(const std::string& file, uint32_t width, uint32_t height, uint32_t top,
                   uint32_t k, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                   const iiif::RowSink& sink, const iiif::RegionReader& full, std::string* error) {
    std::vector<uint8_t> out(size_t(w) * 4);
    const uint32_t firstColumn = x / kPyramidBlock, lastColumn = (x + w - 1) / kPyramidBlock;
    std::vector<BlockPtr> band(lastColumn - firstColumn + 1);
    for (uint32_t by = y / kPyramidBlock; by <= (y + h - 1) / kPyramidBlock; ++by) {
        // Kept, or made from kept ones; the rest from one read of the rows under all of them
        // (the rows are the cost, whatever the width).
        uint32_t missingFrom = lastColumn + 1, missingTo = 0;
        for (uint32_t bx = firstColumn; bx <= lastColumn; ++bx) {
            band[bx - firstColumn] = Get(file, width, height, top, k, bx, by, false, full, error);
            if (!band[bx - firstColumn]) {
                missingFrom = std::min(missingFrom, bx);
                missingTo = bx;
            }
        }
        if (missingFrom <= missingTo) {
            std::vector<BlockPtr> made;
            if (!MakeFromRows(file, width, height, k, by, missingFrom, missingTo, full, &made,
                              error)) {
                return false;
            }
            for (uint32_t bx = missingFrom; bx <= missingTo; ++bx) {
                band[bx - firstColumn] = made[bx - missingFrom];
            }
        }
        const uint32_t top = std::max(y, by * kPyramidBlock);
        const uint32_t bottom = std::min(y + h, (by + 1) * kPyramidBlock);
        for (uint32_t ly = top; ly < bottom; ++ly) {
            for (uint32_t bx = firstColumn; bx <= lastColumn; ++bx) {
                const LevelPixels& b = *band[bx - firstColumn];
                const uint32_t from = std::max(x, bx * kPyramidBlock);
                const uint32_t to = std::min(x + w, bx * kPyramidBlock + b.width);
                b.ToRgba8(ly - by * kPyramidBlock, from - bx * kPyramidBlock, to - from,
                          &out[size_t(from - x) * 4]);
            }
            if (!sink(out.data())) return true;
        }
    }
    return true;
}

}  // namespace pnghost::view
