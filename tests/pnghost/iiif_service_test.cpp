// The IIIF and Deep Zoom routes' answers over images made here: redirects, statuses, headers
// and bodies as the API gives them, and the Deep Zoom tree put back together from its tiles
// against the same pixels (full resolution exact, the level below equal to the area average).
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "pnghost/output/sinks.h"
#include "pnghost/view/iiif/service.h"
#include "support/area_average.h"

namespace {

namespace iiif = pnghost::iiif;
using Bytes = std::vector<uint8_t>;

// Pixels are 8-bit RGBA, four bytes each, in rows packed without padding, so two pictures can be
// compared by comparing their `rgba` vectors. At checks no bounds; in a picture 37 wide, At(2, 1)
// points at byte (1 * 37 + 2) * 4 = 156.
struct Picture {
    uint32_t width = 0, height = 0;
    Bytes rgba;
    const uint8_t* At(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// The standard fixes mt19937's output for a given seed, so each run sees the same pixels. Only the
// low 8 bits of a draw are kept, and alpha is noise as well.
Picture Noise(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    Picture p{w, h, Bytes(size_t(w) * h * 4)};
    for (uint8_t& v : p.rgba) v = uint8_t(rng());
    return p;
}

// Identifiers "1" and "2"; every other is unknown.
struct Files {
    Picture small = Noise(37, 23, 1), large = Noise(600, 300, 2);
    iiif::Lookup Get() {
        // The lookup holds `this`, and the read function it hands out points into `small` or
        // `large`, so a Files object has to stay in place and outlive both.
        return [this](std::string_view id, iiif::Source* source) {
            const Picture* p = id == "1" ? &small : id == "2" ? &large : nullptr;
            if (p == nullptr) return false;
            source->image = {p->width, p->height, false, true};
            source->read = [p](uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                               const iiif::RowSink& sink, std::string*) {
                // Widened before adding, as a 32-bit x + w could wrap round to a small number and
                // pass.
                EXPECT_LE(uint64_t(x) + w, p->width);
                for (uint32_t r = 0; r < h; ++r) {
                    // The sink gets a pointer to the region's first pixel in the row, straight
                    // into the picture. When it returns false it wants no more rows; stopping
                    // early still counts as a successful read.
                    if (!sink(p->At(x, y + r))) break;
                }
                return true;
            };
            return true;
        };
    }
};

// Names are compared exactly, case included, and the first match wins. An absent header gives "",
// the same as one with an empty value.
std::string Header(const iiif::Answer& a, const std::string& name) {
    for (const auto& [n, v] : a.headers) {
        if (n == name) return v;
    }
    return "";
}

// An image answer carries a function that writes the file, not the bytes, so this runs it into
// memory and lets libpng decode the result. Data that libpng won't open fails the test and gives a
// 0 x 0 picture.
Picture DecodePng(const iiif::Answer& a) {
    EXPECT_TRUE(a.render);
    pnghost::MemorySink sink;
    std::string error;
    EXPECT_TRUE(a.render(&sink, &error)) << error;
    png_image image{};
    // libpng's simplified API wants the struct zeroed and its version set before the first call.
    image.version = PNG_IMAGE_VERSION;
    Picture p;
    if (!png_image_begin_read_from_memory(&image, sink.bytes().data(), sink.bytes().size())) {
        ADD_FAILURE() << "not a PNG";
        return p;
    }
    // Set between the begin and finish calls: PNG_IMAGE_SIZE depends on it, and it makes libpng
    // deliver four channels whatever the file holds. The stride of 0 below then means packed rows,
    // as Picture expects.
    image.format = PNG_FORMAT_RGBA;
    p.width = image.width;
    p.height = image.height;
    p.rgba.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr));
    return p;
}

const iiif::Limits kLimits{4096, 4096, 1 << 22};
const std::string kBase = "http://127.0.0.1:8080/iiif/3";

TEST(IiifService, AnswersAsTheApiSays) {
    Files files;
    const iiif::Service service(kLimits, "*");
    const iiif::Lookup lookup = files.Get();

    iiif::Answer a = service.AnswerIiif("1", kBase, "", lookup);
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(Header(a, "Location"), kBase + "/1/info.json");

    a = service.AnswerIiif("1/info.json", kBase, "", lookup);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType,
              "application/ld+json;profile=\"http://iiif.io/api/image/3/context.json\"");
    EXPECT_EQ(Header(a, "Link"), "<http://iiif.io/api/image/3/level2.json>;rel=\"profile\"");
    EXPECT_EQ(Header(a, "Access-Control-Allow-Origin"), "*");
    const nlohmann::json info = nlohmann::json::parse(a.body);
    EXPECT_EQ(info["id"], kBase + "/1");
    EXPECT_EQ(info["width"], 37);
    // The third argument decides the media type: empty gave the JSON-LD type above, while
    // application/json gets plain JSON.
    EXPECT_EQ(service.AnswerIiif("1/info.json", kBase, "application/json", lookup).contentType,
              "application/json");

    // Only the width is asked for, so the height follows from the shape: 23 * 7 / 37 = 4.35, which
    // becomes 4. The canonical link spells out both as "7,4".
    a = service.AnswerIiif("1/full/7,/0/default.png", kBase, "", lookup);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "image/png");
    EXPECT_EQ(Header(a, "Link"), "<" + kBase +
                                     "/1/full/7,4/0/default.png>;rel=\"canonical\", "
                                     "<http://iiif.io/api/image/3/level2.json>;rel=\"profile\"");
    EXPECT_EQ(Header(a, "Access-Control-Allow-Origin"), "*");
    const Picture scaled = DecodePng(a);
    EXPECT_EQ(scaled.width, 7u);
    EXPECT_EQ(scaled.height, 4u);
    EXPECT_EQ(service.AnswerIiif("1/full/max/0/gray.jpg", kBase, "", lookup).contentType,
              "image/jpeg");

    // An unknown identifier gives 404 and a bad request on a known one 400. "38," is refused for
    // being one pixel wider than the 37-pixel image.
    struct Refusal {
        const char* path;
        int status;
    } refusals[] = {
        {"9", 404},
        {"9/info.json", 404},
        {"9/full/max/0/default.jpg", 404},  // unknown before it is parsed
        {"1/full/max/45/default.jpg", 400},
        {"1/full/38,/0/default.jpg", 400},
        {"1/full/max/0/default.tif", 400},
        {"1/full/max", 400},
        {"1/", 400},
    };
    for (const Refusal& r : refusals) {
        a = service.AnswerIiif(r.path, kBase, "", lookup);
        EXPECT_EQ(a.status, r.status) << r.path;
        EXPECT_FALSE(a.body.empty()) << r.path;
        EXPECT_FALSE(a.render) << r.path;
        // Refusals need this header too, or a browser would keep a script from another origin from
        // reading them.
        EXPECT_EQ(Header(a, "Access-Control-Allow-Origin"), "*") << r.path;
    }
}

TEST(IiifService, WithoutCorsDeclaresLevelZero) {
    Files files;
    const iiif::Service closed(kLimits, "");
    // The profile follows from the allowed origin alone: an empty one gives level 0, while a
    // single named origin is enough for level 2.
    EXPECT_EQ(closed.profile(), iiif::Profile::Level0);
    EXPECT_EQ(iiif::Service(kLimits, "https://viewer.example").profile(), iiif::Profile::Level2);
    const iiif::Lookup lookup = files.Get();
    for (const char* path :
         {"1", "1/info.json", "1/full/max/0/default.png", "1/full/max/7/x.jpg"}) {
        const iiif::Answer a = closed.AnswerIiif(path, kBase, "", lookup);
        EXPECT_EQ(Header(a, "Access-Control-Allow-Origin"), "") << path;
    }
    const iiif::Answer info = closed.AnswerIiif("1/info.json", kBase, "", lookup);
    EXPECT_EQ(nlohmann::json::parse(info.body)["profile"], "level0");
    EXPECT_EQ(Header(info, "Link"), "<http://iiif.io/api/image/3/level0.json>;rel=\"profile\"");
    const iiif::Answer image = closed.AnswerIiif("1/full/max/0/default.png", kBase, "", lookup);
    // Searched rather than compared whole, since an image's Link header can hold the canonical
    // address as well as the profile.
    EXPECT_NE(Header(image, "Link").find("level0.json"), std::string::npos);
    EXPECT_EQ(Header(closed.AnswerDeepZoom("1.dzi", lookup), "Access-Control-Allow-Origin"), "");
}

TEST(DeepZoomService, DescriptorAndRefusals) {
    Files files;
    const iiif::Service service(kLimits, "*");
    const iiif::Lookup lookup = files.Get();
    iiif::Answer a = service.AnswerDeepZoom("2.dzi", lookup);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/xml");
    EXPECT_NE(a.body.find("<Size Width=\"600\" Height=\"300\"/>"), std::string::npos);
    EXPECT_NE(a.body.find("TileSize=\"254\""), std::string::npos);
    // Well-formed names of things that don't exist give 404, malformed ones 400. For 600 x 300 the
    // top level is 10, as 2^10 = 1024 is the first power of two to cover 600, so there is no level
    // 11. At 254 pixels a tile, 600 needs three columns, 0 to 2, so 3_0 is past the end.
    struct Refusal {
        const char* path;
        int status;
    } refusals[] = {
        {"9.dzi", 404},
        {"9_files/0/0_0.jpg", 404},
        {"2_files/11/0_0.jpg", 404},
        {"2_files/10/3_0.jpg", 404},
        {"2_files/x", 400},
        {"2", 400},
        {".dzi", 400},
    };
    for (const Refusal& r : refusals) {
        a = service.AnswerDeepZoom(r.path, lookup);
        EXPECT_EQ(a.status, r.status) << r.path;
        EXPECT_FALSE(a.render) << r.path;
    }
}

// The tiles of a level, less their overlaps, put back into one picture.
Picture Assemble(const iiif::Service& service, const iiif::Lookup& lookup, uint32_t level) {
    iiif::DeepZoom zoom;
    // These must match the size of the `large` picture in Files, which the "2" in the paths below
    // names.
    zoom.width = 600;
    zoom.height = 300;
    uint32_t lw, lh;
    zoom.LevelSize(level, &lw, &lh);
    Picture whole{lw, lh, Bytes(size_t(lw) * lh * 4)};
    for (uint32_t row = 0; row < zoom.Rows(level); ++row) {
        for (uint32_t col = 0; col < zoom.Columns(level); ++col) {
            // Deep Zoom puts the column before the row in a tile's name.
            const std::string path = "2_files/" + std::to_string(level) + "/" +
                                     std::to_string(col) + "_" + std::to_string(row) + ".png";
            const iiif::Answer a = service.AnswerDeepZoom(path, lookup);
            EXPECT_EQ(a.status, 200) << path << ": " << a.body;
            const Picture tile = DecodePng(a);
            const iiif::DeepZoomTile where = iiif::TileAt(zoom, level, col, row, iiif::Format::Png);
            EXPECT_EQ(tile.width, where.w) << path;
            EXPECT_EQ(tile.height, where.h) << path;
            for (uint32_t y = 0; y < tile.height; ++y) {
                // The target stride is the level's width, not the tile's: in a level 600 wide, a
                // row placed at (100, 2) starts at byte (2 * 600 + 100) * 4 = 5200. Whole tile
                // rows are copied, so where tiles share pixels the later tile's stay.
                std::memcpy(&whole.rgba[(size_t(where.y + y) * lw + where.x) * 4], tile.At(0, y),
                            size_t(tile.width) * 4);
            }
        }
    }
    return whole;
}

TEST(DeepZoomService, TilesMakeUpTheImage) {
    Files files;
    const iiif::Service service(kLimits, "*");
    const iiif::Lookup lookup = files.Get();
    // Level 10 is the image itself; level 9 halves 600 x 300 exactly.
    EXPECT_EQ(Assemble(service, lookup, 10).rgba, files.large.rgba);
    // Bytes are compared for equality, so the service and the reference must round their averages
    // alike.
    EXPECT_EQ(Assemble(service, lookup, 9).rgba,
              testing_support::AreaAverage(files.large.rgba, 600, 300, 300, 150));
    // Level 0 is a single pixel. The reference averages all 180,000 source pixels in one step, so
    // rounding errors piled up from level to level could show here.
    const Picture top = Assemble(service, lookup, 0);
    EXPECT_EQ(top.rgba, testing_support::AreaAverage(files.large.rgba, 600, 300, 1, 1));
}

}  // namespace
