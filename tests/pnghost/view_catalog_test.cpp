// The viewer's catalogue driven in process, where a test can hold a request in the middle:
// tiles of one file made side by side by the documents of its pool, each equal to libpng's
// decode. HTTP: view_api_test.cpp.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pnghost/commands/cli.h"
#include "pnghost/commands/run_context.h"
#include "pnghost/session/module.h"
#include "pnghost/view/catalog.h"
#include "support/libpng_util.h"
#include "support/png_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pnghost::view::Catalog;
using testing_support::PngLayout;
using testing_support::Rgba;

// Noise over a gradient: libpng picks every filter type, so each row depends on the one
// above and a document restored with another's snapshots would show it.
std::string NoisyPng(uint32_t width, uint32_t height) {
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(size_t(width) * 3));
    for (uint32_t y = 0; y < height; ++y) {
        for (size_t i = 0; i < rows[y].size(); ++i) {
            rows[y][i] = uint8_t((i * 3 + y * 5) / 7 + (rng() & 0x0F));
        }
    }
    PngLayout layout;
    layout.width = width;
    layout.height = height;
    layout.colorType = PNG_COLOR_TYPE_RGB;
    testing_support::Bytes png = testing_support::WritePng(layout, rows);
    return std::string(png.begin(), png.end());
}

// One catalogue over the files given, as pnghost view builds it.
class Viewer {
public:
    explicit Viewer(const std::vector<std::string>& paths) {
        options_.modulePath = MODULE_PATH;
        std::string error;
        module_ = pnghost::LoadModule(options_, &error);
        EXPECT_TRUE(module_) << error;
        if (!module_) return;
        context_.options = &options_;
        context_.module = module_.get();
        std::vector<pnghost::view::Served> served;
        for (const std::string& p : paths) served.push_back({p, fs::path(p).filename()});
        catalog_ = std::make_unique<Catalog>(context_, served);
    }
    Catalog* operator->() { return catalog_.get(); }
    Catalog* get() { return catalog_.get(); }
    explicit operator bool() const { return catalog_ != nullptr; }

private:
    pnghost::Options options_;
    std::unique_ptr<pnghost::Module> module_;
    pnghost::view::ViewContext context_;
    std::unique_ptr<Catalog> catalog_;
};

struct Region {
    uint32_t x, y, w, h;
};

std::string TileBytes(Catalog* catalog, const Region& r) {
    std::string png, version;
    const bool ok = catalog->Tile(
        catalog->Ids().at(0), r.x, r.y, r.w, r.h,
        [&](const uint8_t* data, size_t size) {
            png.append(reinterpret_cast<const char*>(data), size);
            return true;
        },
        &version);
    EXPECT_TRUE(ok);
    return png;
}

size_t DifferingPixels(const Rgba& ref, const Region& r, const std::string& png) {
    Rgba tile;
    if (!testing_support::DecodeRgba(reinterpret_cast<const uint8_t*>(png.data()), png.size(),
                                     &tile) ||
        tile.width != r.w || tile.height != r.h) {
        return size_t(r.w) * r.h;
    }
    size_t differ = 0;
    for (uint32_t j = 0; j < r.h; ++j) {
        for (uint32_t i = 0; i < r.w; ++i) {
            differ += std::memcmp(ref.At(r.x + i, r.y + j), tile.At(i, j), 4) != 0;
        }
    }
    return differ;
}

class ViewCatalogTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pnghost-catalog-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        png_ = NoisyPng(1500, 1200);
        path_ = (dir_ / "noisy.png").string();
        std::ofstream(path_, std::ios::binary).write(png_.data(), std::streamsize(png_.size()));
        ASSERT_TRUE(testing_support::DecodeRgba(reinterpret_cast<const uint8_t*>(png_.data()),
                                                png_.size(), &reference_));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    std::string png_, path_;
    Rgba reference_;
};

// A tile held in the middle (its sink blocked, so its document stays lent) does not stop a
// second tile of the same file: that one is read by another document of the file's pool,
// made meanwhile, and both equal libpng's decode and the same tiles made alone.
TEST_F(ViewCatalogTest, TilesOfOneFileAreMadeSideBySide) {
    Viewer viewer({path_});
    ASSERT_TRUE(viewer);
    const Region held{40, 700, 300, 260}, other{1100, 90, 256, 256};
    const std::string heldAlone = TileBytes(viewer.get(), held);
    const std::string otherAlone = TileBytes(viewer.get(), other);
    EXPECT_EQ(DifferingPixels(reference_, held, heldAlone), 0u);
    EXPECT_EQ(DifferingPixels(reference_, other, otherAlone), 0u);
    // Read again: the recent tiles' cache is TilePng's, Tile reads through the module.

    std::mutex m;
    std::condition_variable cv;
    bool started = false, otherDone = false, timedOut = false;
    std::string heldPng, version;
    std::thread first([&] {
        bool waited = false;
        viewer->Tile(
            viewer->Ids().at(0), held.x, held.y, held.w, held.h,
            [&](const uint8_t* data, size_t size) {
                std::unique_lock<std::mutex> lock(m);
                if (!waited) {
                    waited = true;
                    started = true;
                    cv.notify_all();
                    // A hang guard, not a timing: the other tile takes milliseconds.
                    timedOut =
                        !cv.wait_for(lock, std::chrono::seconds(60), [&] { return otherDone; });
                }
                heldPng.append(reinterpret_cast<const char*>(data), size);
                return true;
            },
            &version);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return started; });
    }
    const std::string otherPng = TileBytes(viewer.get(), other);
    {
        std::lock_guard<std::mutex> lock(m);
        otherDone = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_FALSE(timedOut) << "the second tile waited for the first";
    EXPECT_EQ(otherPng, otherAlone);
    EXPECT_EQ(heldPng, heldAlone);
    const json entry = json::parse(*viewer->Entry(viewer->Ids().at(0), "http://127.0.0.1").body);
    EXPECT_GE(entry["documents"].get<int>(), 2) << entry.dump();
}

// Many tiles at once, at rows on and beside the reads' boundaries, each from whichever
// document of the pool is free: every one is libpng's decode.
TEST_F(ViewCatalogTest, EveryDocumentOfThePoolReadsTheSameRows) {
    Viewer viewer({path_});
    ASSERT_TRUE(viewer);
    std::vector<Region> regions;
    std::mt19937 rng(5);
    for (int i = 0; i < 48; ++i) {
        const uint32_t w = 1 + uint32_t(rng() % 200), h = 1 + uint32_t(rng() % 200);
        regions.push_back({uint32_t(rng() % (1500 - w)), uint32_t(rng() % (1200 - h)), w, h});
    }
    std::vector<std::string> pngs(regions.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = size_t(t); i < regions.size(); i += 6) {
                pngs[i] = TileBytes(viewer.get(), regions[i]);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < regions.size(); ++i) {
        const Region& r = regions[i];
        SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) +
                     "x" + std::to_string(r.h));
        EXPECT_EQ(DifferingPixels(reference_, r, pngs[i]), 0u);
    }
}

}  // namespace
