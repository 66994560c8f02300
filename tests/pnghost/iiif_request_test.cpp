// The viewer's IIIF Image API 3.0 and Deep Zoom requests: the grammar with every form and
// refusal the API names (its own examples on a 300 x 200 image among them), canonical forms,
// info.json and every request it invites, and the Deep Zoom tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "pnghost/view/iiif/deep_zoom.h"
#include "pnghost/view/iiif/info.h"
#include "pnghost/view/iiif/request.h"

namespace {

namespace iiif = pnghost::iiif;
using Bytes = std::vector<uint8_t>;
using iiif::Format;
using iiif::Quality;

// The API's example image is 300 x 200; limits small enough to reach.
const iiif::Image kImage{300, 200, false, false};
// Both kinds of limit can be reached from 300 x 200: 1000 x 400 is exactly the area allowed and is
// served, 1001 wide breaks the side limit, and 1000 x 1000 breaks only the area.
const iiif::Limits kLimits{1000, 1000, 400000};

// A refused case gives just the path and the status; the remaining fields keep their defaults and
// are not looked at.
struct Case {
    const char* path = "";  // region/size/rotation/quality.format
    int status = 0;         // 0: served
    // The region is given in image pixels after cropping, then the scaled size before rotation, so
    // a quarter turn does not swap these last two.
    uint32_t x = 0, y = 0, w = 0, h = 0, width = 0, height = 0;
    const char* canonical = "";  // when served
};

iiif::Path Split(const std::string& path) { return iiif::SplitPath(path); }

bool Parse(const std::string& params, const iiif::Image& image, const iiif::Limits& limits,
           iiif::Request* r, iiif::Refusal* refusal) {
    // The identifier is a dummy: the splitter needs one in front of the four parameters, and
    // nothing here depends on its text.
    const std::string full = "id/" + params;
    const iiif::Path p = Split(full);
    EXPECT_EQ(p.kind, iiif::Path::Kind::Image) << params;
    if (p.kind != iiif::Path::Kind::Image) return false;
    return iiif::ParseRequest(p.region, p.size, p.rotation, p.qualityFormat, image, limits, r,
                              refusal);
}

TEST(IiifRequest, EveryFormAndRefusal) {
    // Percentages round to the nearest pixel, halves up: 41.6% of 300 is 124.8, so 125, and .5% is
    // 1.5, so 2. A region or size that rounds to nothing becomes 1, and 99.9% of 300, which would
    // round to 300, is held at the last column, 299. The square is centred at (300 - 200) / 2 =
    // 50. A confined size takes the smaller ratio: !225,100 allows 0.75 and 0.5, giving 150 x 100.
    const Case cases[] = {
        // Region (4.1), with the API's own examples 1-6.
        {"full/max/0/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/0/default.jpg"},
        {"square/max/0/default.jpg", 0, 50, 0, 200, 200, 200, 200,
         "50,0,200,200/max/0/default.jpg"},
        {"125,15,120,140/max/0/default.jpg", 0, 125, 15, 120, 140, 120, 140,
         "125,15,120,140/max/0/default.jpg"},
        {"pct:41.6,7.5,40,70/max/0/default.jpg", 0, 125, 15, 120, 140, 120, 140,
         "125,15,120,140/max/0/default.jpg"},
        {"125,15,200,200/max/0/default.jpg", 0, 125, 15, 175, 185, 175, 185,
         "125,15,175,185/max/0/default.jpg"},
        {"pct:41.6,7.5,66.6,100/max/0/default.jpg", 0, 125, 15, 175, 185, 175, 185,
         "125,15,175,185/max/0/default.jpg"},
        {"0,0,300,200/max/0/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/0/default.jpg"},
        {"0,0,999,999/max/0/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/0/default.jpg"},
        {"pct:0,0,100,100/max/0/default.jpg", 0, 0, 0, 300, 200, 300, 200,
         "full/max/0/default.jpg"},
        {"299,199,1,1/max/0/default.jpg", 0, 299, 199, 1, 1, 1, 1, "299,199,1,1/max/0/default.jpg"},
        {"pct:0,0,0.1,0.1/max/0/default.jpg", 0, 0, 0, 1, 1, 1, 1, "0,0,1,1/max/0/default.jpg"},
        {"pct:99.9,99.9,1,1/max/0/default.jpg", 0, 299, 199, 1, 1, 1, 1,
         "299,199,1,1/max/0/default.jpg"},
        {"pct:.5,0,50,50/max/0/default.jpg", 0, 2, 0, 150, 100, 150, 100,
         "2,0,150,100/max/0/default.jpg"},
        {"300,0,10,10/max/0/default.jpg", 400},  // entirely outside
        {"0,200,1,1/max/0/default.jpg", 400},
        {"4294967295,0,1,1/max/0/default.jpg", 400},
        {"0,0,0,10/max/0/default.jpg", 400},  // no area
        {"0,0,10,0/max/0/default.jpg", 400},
        {"pct:100,0,10,10/max/0/default.jpg", 400},
        {"pct:0,0,0,10/max/0/default.jpg", 400},
        {"1,2,3/max/0/default.jpg", 400},
        {"1,2,3,4,5/max/0/default.jpg", 400},
        {"-1,0,10,10/max/0/default.jpg", 400},
        {"1.5,0,10,10/max/0/default.jpg", 400},
        {"4294967296,0,1,1/max/0/default.jpg", 400},
        {"pct:1,2,3/max/0/default.jpg", 400},
        {"pct:+1,2,3,4/max/0/default.jpg", 400},
        {"pct:1e1,2,3,4/max/0/default.jpg", 400},
        {"pct:1..2,2,3,4/max/0/default.jpg", 400},
        {"pct:.,2,3,4/max/0/default.jpg", 400},
        {"Full/max/0/default.jpg", 400},
        {" 1,2,3,4/max/0/default.jpg", 400},
        // Size (4.2), with the API's examples.
        {"full/150,/0/default.jpg", 0, 0, 0, 300, 200, 150, 100, "full/150,100/0/default.jpg"},
        {"full/,150/0/default.jpg", 0, 0, 0, 300, 200, 225, 150, "full/225,150/0/default.jpg"},
        {"full/pct:50/0/default.jpg", 0, 0, 0, 300, 200, 150, 100, "full/150,100/0/default.jpg"},
        {"full/pct:50.5/0/default.jpg", 0, 0, 0, 300, 200, 152, 101, "full/152,101/0/default.jpg"},
        {"full/225,100/0/default.jpg", 0, 0, 0, 300, 200, 225, 100, "full/225,100/0/default.jpg"},
        {"full/!225,100/0/default.jpg", 0, 0, 0, 300, 200, 150, 100, "full/150,100/0/default.jpg"},
        {"full/!400,400/0/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/0/default.jpg"},
        {"full/300,/0/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/0/default.jpg"},
        {"full/1,/0/default.jpg", 0, 0, 0, 300, 200, 1, 1, "full/1,1/0/default.jpg"},
        {"0,0,300,1/10,/0/default.jpg", 0, 0, 0, 300, 1, 10, 1, "0,0,300,1/10,1/0/default.jpg"},
        {"full/^360,/0/default.jpg", 0, 0, 0, 300, 200, 360, 240, "full/^360,240/0/default.jpg"},
        {"full/^,240/0/default.jpg", 0, 0, 0, 300, 200, 360, 240, "full/^360,240/0/default.jpg"},
        {"full/^pct:120/0/default.jpg", 0, 0, 0, 300, 200, 360, 240, "full/^360,240/0/default.jpg"},
        {"full/^360,360/0/default.jpg", 0, 0, 0, 300, 200, 360, 360, "full/^360,360/0/default.jpg"},
        {"full/^!360,360/0/default.jpg", 0, 0, 0, 300, 200, 360, 240,
         "full/^360,240/0/default.jpg"},
        {"full/^150,/0/default.jpg", 0, 0, 0, 300, 200, 150, 100, "full/150,100/0/default.jpg"},
        // maxArea 400000 binds: sqrt(400000 / 60000) = 2.58 -> 774 x 516.
        {"full/^max/0/default.jpg", 0, 0, 0, 300, 200, 774, 516, "full/^max/0/default.jpg"},
        {"full/^!2000,2000/0/default.jpg", 0, 0, 0, 300, 200, 774, 516, "full/^max/0/default.jpg"},
        {"full/^1000,400/0/default.jpg", 0, 0, 0, 300, 200, 1000, 400,
         "full/^1000,400/0/default.jpg"},
        {"full/301,/0/default.jpg", 400},  // larger than the region without ^
        {"full/,201/0/default.jpg", 400},
        {"full/pct:100.1/0/default.jpg", 400},
        {"full/301,200/0/default.jpg", 400},
        {"full/^1001,/0/default.jpg", 400},      // beyond maxWidth
        {"full/^1000,1000/0/default.jpg", 400},  // beyond maxArea
        {"full/^pct:1000/0/default.jpg", 400},
        {"full/0,/0/default.jpg", 400},
        {"full/,0/0/default.jpg", 400},
        {"full/0,0/0/default.jpg", 400},
        {"full/pct:0/0/default.jpg", 400},
        {"full/!0,10/0/default.jpg", 400},
        {"full/,/0/default.jpg", 400},
        {"full/150,,/0/default.jpg", 400},
        {"full/^^max/0/default.jpg", 400},
        {"full/!^10,10/0/default.jpg", 400},
        {"full/Max/0/default.jpg", 400},
        {"full/full/0/default.jpg", 400},  // 2.x's form, gone in 3.0
        {"full/pct:/0/default.jpg", 400},
        {"full/pct:-5/0/default.jpg", 400},
        {"full/!10/0/default.jpg", 400},
        // Rotation (4.3): multiples of 90 and mirroring; others refused with 400 as 4.3 says.
        {"full/max/90/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/90/default.jpg"},
        {"full/max/180/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/180/default.jpg"},
        {"full/max/270/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/270/default.jpg"},
        {"full/max/!0/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/!0/default.jpg"},
        {"full/max/!270/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/!270/default.jpg"},
        {"full/max/90.0/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/90/default.jpg"},
        {"full/max/360/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/0/default.jpg"},
        {"full/max/!360/default.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/!0/default.jpg"},
        {"full/max/45/default.jpg", 400},
        {"full/max/22.5/default.png", 400},
        {"full/max/!345/default.png", 400},
        {"full/max/361/default.jpg", 400},
        {"full/max/-90/default.jpg", 400},
        {"full/max/!/default.jpg", 400},
        {"full/max/!!90/default.jpg", 400},
        {"full/max/90deg/default.jpg", 400},
        {"full/max/1e2/default.jpg", 400},
        // Quality (4.4) and format (4.5).
        {"full/max/0/color.png", 0, 0, 0, 300, 200, 300, 200, "full/max/0/color.png"},
        {"full/max/0/gray.jpg", 0, 0, 0, 300, 200, 300, 200, "full/max/0/gray.jpg"},
        {"full/max/0/bitonal.png", 0, 0, 0, 300, 200, 300, 200, "full/max/0/bitonal.png"},
        {"full/max/0/default", 400},
        {"full/max/0/default.", 400},
        {"full/max/0/.jpg", 400},
        {"full/max/0/default.tif", 400},
        {"full/max/0/default.gif", 400},
        {"full/max/0/default.webp", 400},
        {"full/max/0/default.JPG", 400},
        {"full/max/0/default.jpeg", 400},
        {"full/max/0/grey.jpg", 400},
        {"full/max/0/native.jpg", 400},  // 1.x's name
        {"full/max/0/default.png.jpg", 400},
    };
    // The canonical text is expected to say full when the region is the whole image, max when the
    // size is the unscaled maximum, and to keep ^ only where the result is larger than the region:
    // ^150, comes back as 150,100.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        iiif::Request r;
        iiif::Refusal refusal;
        const bool ok = Parse(c.path, kImage, kLimits, &r, &refusal);
        EXPECT_EQ(ok, c.status == 0);
        // A served request must leave the status at 0, so the one comparison covers both outcomes.
        EXPECT_EQ(refusal.status, c.status) << refusal.message;
        if (!ok) {
            EXPECT_FALSE(refusal.message.empty());
            continue;
        }
        // Comparing whole vectors prints all six numbers at once when one is off.
        EXPECT_EQ(std::vector<uint32_t>({r.x, r.y, r.w, r.h, r.width, r.height}),
                  std::vector<uint32_t>({c.x, c.y, c.w, c.h, c.width, c.height}));
        EXPECT_EQ(iiif::CanonicalParameters(r, kImage, kLimits), c.canonical);
        // The canonical form asks for the same image.
        iiif::Request again;
        // This is an ASSERT because the comparison below means nothing if the canonical text is
        // refused. It also shows that rounding happens once: pct:41.6,7.5,40,70 turns into
        // 125,15,120,140, which must parse to those same numbers.
        ASSERT_TRUE(Parse(c.canonical, kImage, kLimits, &again, &refusal)) << refusal.message;
        EXPECT_EQ(
            std::vector<uint32_t>({again.x, again.y, again.w, again.h, again.width, again.height,
                                   again.rotation, again.mirror}),
            std::vector<uint32_t>({r.x, r.y, r.w, r.h, r.width, r.height, r.rotation, r.mirror}));
    }
}

TEST(IiifRequest, RotationSwapsTheReturnedSize) {
    iiif::Request r;
    iiif::Refusal refusal;
    // The region 30 x 20 is scaled to 15 x 10 first and then turned, so the picture sent is 10
    // wide and 15 high.
    ASSERT_TRUE(Parse("0,0,30,20/15,10/!90/gray.png", kImage, kLimits, &r, &refusal));
    EXPECT_TRUE(r.mirror);
    EXPECT_EQ(r.rotation, 90);
    EXPECT_EQ(r.quality, Quality::Gray);
    EXPECT_EQ(r.format, Format::Png);
    EXPECT_EQ(r.outWidth(), 10u);
    EXPECT_EQ(r.outHeight(), 15u);
}

// The region's shape is kept while the tightest limit decides the scale. For 300 x 200 under a
// height of 100 the scale is 0.5, giving 150 x 100; for 6000 x 4000 under 4,000,000 pixels the
// ideal is 2449.5 x 1633.0, and 2449 x 1632 is expected. A side that would shrink below one pixel
// is held at 1, and the other then has to fit: 1 x 1000000 under 1000 pixels gives 1 x 1000.
TEST(IiifRequest, MaxKeepsWithinEveryLimit) {
    struct Fit {
        uint32_t rw, rh;
        iiif::Limits limits;
        // Without this flag the region's own size is the ceiling; with it, 3 x 2 grows to 1000 x
        // 667.
        bool upscale;
        uint32_t w, h;
    } fits[] = {
        {300, 200, {1000, 1000, 400000}, false, 300, 200},
        {300, 200, {200, 200, 400000}, false, 200, 133},
        {300, 200, {1000, 100, 400000}, false, 150, 100},
        {6000, 4000, {3000, 2000, 4000000}, false, 2449, 1632},  // the area binds
        {1, 1000000, {65500, 65500, 1000}, false, 1, 1000},
        {1000000, 1, {65500, 65500, 1000000}, false, 65500, 1},
        {3, 2, {1000, 1000, 1000000}, true, 1000, 667},
        {3, 2, {1000, 1000, 6}, true, 3, 2},
        {1, 1, {1, 1, 1}, true, 1, 1},
    };
    for (const Fit& f : fits) {
        SCOPED_TRACE(std::to_string(f.rw) + " x " + std::to_string(f.rh));
        uint32_t w = 0, h = 0;
        iiif::MaxSize(f.rw, f.rh, f.upscale, f.limits, &w, &h);
        EXPECT_EQ(w, f.w);
        EXPECT_EQ(h, f.h);
        EXPECT_LE(w, f.limits.maxWidth);
        EXPECT_LE(h, f.limits.maxHeight);
        // The limits are checked apart from the table, so a wrong expected value cannot hide a
        // broken limit. The product is formed in 64 bits so that it cannot wrap and slip under the
        // limit.
        EXPECT_LE(uint64_t(w) * h, f.limits.maxArea);
    }
}

TEST(IiifRequest, LinkHeadersAndLimits) {
    iiif::Request r;
    iiif::Refusal refusal;
    ASSERT_TRUE(Parse("pct:0,0,50,50/,50/!180/color.png", kImage, kLimits, &r, &refusal));
    // The link carries the resolved numbers, not the request's own words: half of 300 x 200 is the
    // region 0,0,150,100, and a height of 50 makes its width 75. The rotation keeps its mirror
    // mark.
    EXPECT_EQ(iiif::LinkHeader("http://127.0.0.1:8080/iiif/3/4", r, kImage, kLimits,
                               iiif::Profile::Level2),
              "<http://127.0.0.1:8080/iiif/3/4/0,0,150,100/75,50/!180/color.png>;"
              "rel=\"canonical\", <http://iiif.io/api/image/3/level2.json>;rel=\"profile\"");
    // The same text as the second half of the full header, for responses that have no image
    // request to name.
    EXPECT_EQ(iiif::ProfileLinkHeader(iiif::Profile::Level2),
              "<http://iiif.io/api/image/3/level2.json>;rel=\"profile\"");
    // 64 MiB is 67,108,864 bytes, which at four bytes a pixel leaves 16,777,216 pixels. The sides
    // do not depend on that division.
    const iiif::Limits budget = iiif::LimitsForBudget(uint64_t(64) << 20);
    EXPECT_EQ(budget.maxWidth, 65500u);  // JPEG's largest side
    EXPECT_EQ(budget.maxHeight, 65500u);
    EXPECT_EQ(budget.maxArea, uint64_t(16) << 20);  // 4 bytes a pixel
}

// Parameters put together from the grammar's pieces and from stray characters, against
// images from 1 x 1 up: each is served inside the image and the limits, or refused with 400
// and a reason; never anything else.
TEST(IiifRequest, AnyParametersAreServedOrRefusedCleanly) {
    // The list mixes words and marks of the grammar with things it has no place for, and includes
    // the largest 32-bit number, one too long for 32 bits, and an empty piece.
    const char* pieces[] = {
        "full", "square", "max", "^",   "!",          "pct:",        ",",   ".",       "0",
        "1",    "90",     "100", "360", "4294967295", "99999999999", "0.5", "default", "gray",
        ".jpg", ".png",   "x",   "-",   " ",          "%2F",         ""};
    // The fixed seed makes a run of the same build try the same parameters again, so a failure can
    // be repeated.
    std::mt19937 rng(24);
    auto text = [&] {
        std::string t;
        // Between zero and five pieces, so an empty parameter turns up too.
        for (uint32_t n = rng() % 6; n > 0; --n) t += pieces[rng() % std::size(pieces)];
        return t;
    };
    // The extremes are the point: one pixel, where nearly everything must be clamped, and a width
    // of 2,147,483,647, where sums and percentages would overflow 32-bit arithmetic.
    const iiif::Image images[] = {
        {1, 1, false, false}, {300, 200, false, false}, {UINT32_MAX / 2, 3, true, true}};
    int served = 0;
    for (int i = 0; i < 50000; ++i) {
        const iiif::Image& image = images[i % std::size(images)];
        // Two times in three a parameter is put together as the grammar has it, from
        // numbers that may be out of range; otherwise it is pieces.
        auto number = [&] {
            // Four kinds in equal shares: 0 or 1, a whole number below 400, a decimal from 0.0 to
            // 99.9, or loose pieces that are often not a number at all.
            const uint32_t kind = rng() % 4;
            return kind == 0   ? std::to_string(rng() % 2)
                   : kind == 1 ? std::to_string(rng() % 400)
                   : kind == 2 ? std::to_string(rng() % 100) + "." + std::to_string(rng() % 10)
                               : text();
        };
        // Picks one form and puts a fresh number in place of each #, so #,#,#,# may become
        // 1,250,33.4,0. The shape is then right even where the values are not.
        auto formed = [&](const char* const* forms, size_t n) {
            std::string t = forms[rng() % n], out;
            for (char c : t) out += c == '#' ? number() : std::string(1, c);
            return out;
        };
        static const char* const kRegions[] = {"full", "square", "#,#,#,#", "pct:#,#,#,#"};
        static const char* const kSizes[] = {"max",  "^max", "#,",  ",#",     "pct:#", "#,#",
                                             "!#,#", "^#,",  "^,#", "^pct:#", "^#,#",  "^!#,#"};
        static const char* const kRotations[] = {"#", "!#"};
        static const char* const kQualities[] = {"default.jpg", "color.png", "gray.jpg",
                                                 "bitonal.png", "#.#"};
        auto pick = [&](const char* const* forms, size_t n) {
            return rng() % 3 ? formed(forms, n) : text();
        };
        const std::string region = pick(kRegions, std::size(kRegions));
        const std::string size = pick(kSizes, std::size(kSizes));
        // Half of the rotations are plain multiples of 90. Random numbers seldom are, and without
        // this nearly every request would be refused for its rotation, leaving the region and size
        // checks below with little to test.
        const std::string rotation =
            rng() % 2 ? std::to_string(rng() % 4 * 90) : pick(kRotations, std::size(kRotations));
        const std::string quality = pick(kQualities, std::size(kQualities));
        iiif::Request r;
        iiif::Refusal refusal;
        // ParseRequest is called directly because SplitPath gives no image path when a parameter
        // is empty, and empty parameters should reach the parser as well.
        const bool ok =
            iiif::ParseRequest(region, size, rotation, quality, image, kLimits, &r, &refusal);
        const std::string what = region + "/" + size + "/" + rotation + "/" + quality;
        if (!ok) {
            // ASSERT stops at the first bad combination instead of printing up to 50,000 of them.
            ASSERT_EQ(refusal.status, 400) << what;
            ASSERT_FALSE(refusal.message.empty()) << what;
            continue;
        }
        ++served;
        ASSERT_EQ(refusal.status, 0) << what;
        ASSERT_GE(r.w, 1u) << what;
        ASSERT_GE(r.h, 1u) << what;
        // The addition is done in 64 bits because an offset near the top of the range plus a width
        // could wrap and look as if it were inside.
        ASSERT_LE(uint64_t(r.x) + r.w, image.width) << what;
        ASSERT_LE(uint64_t(r.y) + r.h, image.height) << what;
        ASSERT_GE(r.width, 1u) << what;
        ASSERT_GE(r.height, 1u) << what;
        ASSERT_LE(r.width, kLimits.maxWidth) << what;
        ASSERT_LE(r.height, kLimits.maxHeight) << what;
        ASSERT_LE(uint64_t(r.width) * r.height, kLimits.maxArea) << what;
        ASSERT_EQ(r.rotation % 90, 0) << what;
    }
    // Guards the loop itself: if almost everything were refused, the checks on served requests
    // would pass without having tested much.
    EXPECT_GT(served, 1000);
}

TEST(IiifRequest, ImagesDescribedFromTheirChunks) {
    // Each row pairs a PNG colour type, a palette and the presence of transparency with the
    // expected description. Types 0 and 4 are grey; a palette image is grey only if every entry
    // has three equal bytes, so 7F7F80 is enough to make it coloured. Types 4 and 6 have alpha by
    // themselves, the others only through transparency.
    struct D {
        uint8_t colorType;
        std::vector<uint32_t> palette;
        bool trns, grey, alpha;
    } cases[] = {
        {0, {}, false, true, false},
        {0, {}, true, true, true},
        {2, {}, false, false, false},
        {2, {}, true, false, true},
        {3, {0x000000, 0x7F7F7F, 0xFFFFFF}, false, true, false},
        {3, {0x000000, 0x7F7F80}, true, false, true},
        {4, {}, false, true, true},
        {6, {}, false, false, true},
    };
    for (const D& d : cases) {
        const iiif::Image image = iiif::DescribeImage(5, 6, d.colorType, d.palette, d.trns);
        EXPECT_EQ(image.width, 5u);
        EXPECT_EQ(image.height, 6u);
        // The cast prints the colour type as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(image.grey, d.grey) << int(d.colorType);
        EXPECT_EQ(image.alpha, d.alpha) << int(d.colorType);
    }
}

TEST(IiifRequest, PathsSplitFromTheRight) {
    // The last four segments are the parameters and whatever stands before them is the identifier,
    // so an identifier may itself contain slashes, as a/b does. A path with a slash that ends in
    // neither info.json nor four non-empty parameters is not taken for a bare identifier:
    // 7/full/max is no request at all.
    struct P {
        const char* path;
        iiif::Path::Kind kind;
        const char* identifier;
    } paths[] = {
        {"7", iiif::Path::Kind::Base, "7"},
        {"7/info.json", iiif::Path::Kind::Info, "7"},
        {"7/full/max/0/default.jpg", iiif::Path::Kind::Image, "7"},
        {"a/b/full/max/0/default.jpg", iiif::Path::Kind::Image, "a/b"},
        {"7/", iiif::Path::Kind::None, ""},
        {"", iiif::Path::Kind::None, ""},
        {"/info.json", iiif::Path::Kind::None, ""},
        {"7/full/max/0", iiif::Path::Kind::None, ""},
        {"7/full/max", iiif::Path::Kind::None, ""},
        {"7//max/0/default.jpg", iiif::Path::Kind::None, ""},
        {"7/full/max/0/", iiif::Path::Kind::None, ""},
        {"7/info.json/x", iiif::Path::Kind::None, ""},
    };
    for (const P& p : paths) {
        SCOPED_TRACE(p.path);
        const iiif::Path got = iiif::SplitPath(p.path);
        EXPECT_EQ(got.kind, p.kind);
        // The identifier is compared only for recognised paths.
        if (p.kind != iiif::Path::Kind::None) {
            EXPECT_EQ(got.identifier, p.identifier);
        }
    }
    // The splitter hands each parameter on as it was written, with its pct:, ! and extension;
    // taking those apart is left to ParseRequest.
    const iiif::Path image = iiif::SplitPath("7/pct:1,2,3,4/!5,6/!90/gray.png");
    EXPECT_EQ(image.region, "pct:1,2,3,4");
    EXPECT_EQ(image.size, "!5,6");
    EXPECT_EQ(image.rotation, "!90");
    EXPECT_EQ(image.qualityFormat, "gray.png");
}

// Every request info.json invites, made as a client following the API's implementation notes
// (tiles by scale factor, partial tiles at the edges), is served at the size it expects.
void ExpectInvitedRequestsServed(const iiif::Image& image, const iiif::Limits& limits) {
    const nlohmann::json doc = nlohmann::json::parse(
        iiif::InfoJson("http://h/iiif/3/1", image, limits, iiif::Profile::Level2));
    // The sizes are asked for without ^, so a listed size larger than the image would be refused
    // and fail here.
    for (const auto& size : doc["sizes"]) {
        const uint32_t w = size["width"], h = size["height"];
        iiif::Request r;
        iiif::Refusal refusal;
        const std::string params =
            "full/" + std::to_string(w) + "," + std::to_string(h) + "/0/default.jpg";
        // An ASSERT in this helper returns from the helper alone, so the calling test still goes
        // on to its next image.
        ASSERT_TRUE(Parse(params, image, limits, &r, &refusal)) << params << refusal.message;
        EXPECT_EQ(r.width, w);
        EXPECT_EQ(r.height, h);
    }
    const uint32_t tw = doc["tiles"][0]["width"], th = doc["tiles"][0]["height"];
    // At scale factor s a tile of tw x th output pixels covers tw * s by th * s pixels of the
    // image.
    for (uint32_t s : doc["tiles"][0]["scaleFactors"]) {
        // Positions and steps are 64-bit so that the loop passes the image's edge without
        // wrapping.
        for (uint64_t yr = 0; yr < image.height; yr += uint64_t(th) * s) {
            for (uint64_t xr = 0; xr < image.width; xr += uint64_t(tw) * s) {
                // The last column and row are cut at the edge: a 300-wide image with 256-pixel
                // tiles at factor 1 has a second column only 44 wide.
                const uint64_t wr = std::min<uint64_t>(uint64_t(tw) * s, image.width - xr);
                const uint64_t hr = std::min<uint64_t>(uint64_t(th) * s, image.height - yr);
                // The client rounds up, so a partial tile never comes to nothing: 1001 pixels at
                // factor 4 are asked for as (1001 + 3) / 4 = 251.
                const uint64_t ws = (wr + s - 1) / s, hs = (hr + s - 1) / s;
                const std::string params = std::to_string(xr) + "," + std::to_string(yr) + "," +
                                           std::to_string(wr) + "," + std::to_string(hr) + "/" +
                                           std::to_string(ws) + "," + std::to_string(hs) +
                                           "/0/default.jpg";
                iiif::Request r;
                iiif::Refusal refusal;
                ASSERT_TRUE(Parse(params, image, limits, &r, &refusal))
                    << params << refusal.message;
                // The server must return the size the client worked out, to the pixel, or the
                // tiles would not line up when they are put together.
                EXPECT_EQ(r.width, ws);
                EXPECT_EQ(r.height, hs);
            }
        }
    }
}

TEST(IiifInfo, DescribesTheServiceExactly) {
    const std::string text =
        iiif::InfoJson("http://127.0.0.1:1/iiif/3/3", kImage, kLimits, iiif::Profile::Level2);
    // The order has to be checked on the text, because the parsed object sorts its keys and no
    // longer shows which came first.
    EXPECT_EQ(text.rfind("{\n  \"@context\": ", 0), 0u) << "@context comes first";
    const nlohmann::json doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["@context"], "http://iiif.io/api/image/3/context.json");
    EXPECT_EQ(doc["id"], "http://127.0.0.1:1/iiif/3/3");
    EXPECT_EQ(doc["type"], "ImageService3");
    EXPECT_EQ(doc["protocol"], "http://iiif.io/api/image");
    EXPECT_EQ(doc["profile"], "level2");
    EXPECT_EQ(doc["width"], 300);
    EXPECT_EQ(doc["height"], 200);
    EXPECT_EQ(doc["maxWidth"], 1000);
    EXPECT_EQ(doc["maxHeight"], 1000);
    EXPECT_EQ(doc["maxArea"], 400000);
    // At factor 2 the 300 x 200 image shrinks to 150 x 100, which fits into one 256-pixel tile, so
    // no larger factor is listed.
    EXPECT_EQ(doc["tiles"],
              nlohmann::json::parse(R"([{"width": 256, "height": 256, "scaleFactors": [1, 2]}])"));
    // Smallest first, one size for each scale factor that the limits allow.
    EXPECT_EQ(
        doc["sizes"],
        nlohmann::json::parse(R"([{"width": 150, "height": 100}, {"width": 300, "height": 200}])"));
    EXPECT_EQ(doc["extraQualities"], nlohmann::json::parse(R"(["color", "gray", "bitonal"])"));
    EXPECT_EQ(doc["extraFeatures"],
              nlohmann::json::parse(
                  R"(["canonicalLinkHeader", "mirroring", "profileLinkHeader", "sizeUpscaling"])"));
    // jpg and png are level 2's own: nothing extra to list.
    EXPECT_FALSE(doc.contains("extraFormats"));

    // Without CORS only level 0 holds: png and every other feature are then listed.
    const nlohmann::json level0 =
        nlohmann::json::parse(iiif::InfoJson("x", kImage, kLimits, iiif::Profile::Level0));
    EXPECT_EQ(level0["profile"], "level0");
    EXPECT_EQ(level0["extraFormats"], nlohmann::json::parse(R"(["png"])"));
    // The four features listed for level 2 are here as well, joined by those that level 2 implies
    // but level 0 does not. JSON arrays compare in order, so the alphabetical order is part of
    // what is checked.
    EXPECT_EQ(level0["extraFeatures"],
              nlohmann::json::parse(R"(["baseUriRedirect", "canonicalLinkHeader",
                  "jsonldMediaType", "mirroring", "profileLinkHeader", "regionByPct",
                  "regionByPx", "regionSquare", "rotationBy90s", "sizeByConfinedWh", "sizeByH",
                  "sizeByPct", "sizeByW", "sizeByWh", "sizeUpscaling"])"));
    // The profile changes what is claimed about the service, not which tiles, sizes and qualities
    // are offered.
    EXPECT_EQ(level0["tiles"], doc["tiles"]);
    EXPECT_EQ(level0["sizes"], doc["sizes"]);
    EXPECT_EQ(level0["extraQualities"], doc["extraQualities"]);
    EXPECT_EQ(iiif::ProfileLinkHeader(iiif::Profile::Level0),
              "<http://iiif.io/api/image/3/level0.json>;rel=\"profile\"");

    // For a grey image color is not advertised, since it would give the same picture as gray.
    const iiif::Image grey{300, 200, true, false};
    EXPECT_EQ(nlohmann::json::parse(
                  iiif::InfoJson("x", grey, kLimits, iiif::Profile::Level2))["extraQualities"],
              nlohmann::json::parse(R"(["gray", "bitonal"])"));
}

TEST(IiifInfo, SizesAndTilesStayWithinTheLimits) {
    const iiif::Image big{12000, 9000, false, false};
    const iiif::Limits limits = iiif::LimitsForBudget(uint64_t(64) << 20);
    const nlohmann::json doc =
        nlohmann::json::parse(iiif::InfoJson("x", big, limits, iiif::Profile::Level2));
    // The factors double until the longer side fits into one tile: 12000 / 32 = 375 is still too
    // wide, 12000 / 64 = 187.5 is not.
    EXPECT_EQ(doc["tiles"][0]["scaleFactors"],
              nlohmann::json::parse("[1, 2, 4, 8, 16, 32, 64]"));  // 12000 / 64 <= 256
    // 12000 x 9000 and 6000 x 4500 hold more than 16 Mi pixels: left out.
    EXPECT_EQ(doc["sizes"].size(), 5u);
    // This is factor 4, with 6.75 million pixels. Factor 2 would hold 27 million, above the
    // 16,777,216 that the budget allows.
    EXPECT_EQ(doc["sizes"].back(), nlohmann::json::parse(R"({"width": 3000, "height": 2250})"));
    // Factor 64 gives 187.5 x 140.6, and both sides round up, as the tile sizes do.
    EXPECT_EQ(doc["sizes"].front(), nlohmann::json::parse(R"({"width": 188, "height": 141})"));
    EXPECT_EQ(iiif::ScaleFactors(1, 1, 256), std::vector<uint32_t>{1});
    // One pixel more than the tile is enough to need a second factor.
    EXPECT_EQ(iiif::ScaleFactors(257, 1, 256), (std::vector<uint32_t>{1, 2}));
}

TEST(IiifInfo, EveryInvitedRequestIsServed) {
    ExpectInvitedRequestsServed(kImage, kLimits);
    // Odd sides make uneven tiles at every edge, and at 1001 pixels wide the image is itself
    // beyond maxWidth, so its full size cannot be among the sizes while its tiles must still be
    // served.
    ExpectInvitedRequestsServed({1001, 777, false, false}, kLimits);
    // A long strip with a budget of 262,144 pixels: its height of 5 soon shrinks to a single pixel
    // while the width still needs larger factors.
    ExpectInvitedRequestsServed({3000, 5, false, false}, iiif::LimitsForBudget(1 << 20));
    ExpectInvitedRequestsServed({1, 1, true, true}, kLimits);
}

TEST(IiifInfo, ContentNegotiation) {
    const std::string ld =
        "application/ld+json;profile=\"http://iiif.io/api/image/3/context.json\"";
    // An absent preference and a wildcard both get JSON-LD, and so does a client that lists both
    // types. Plain JSON is sent when it is the only one named.
    EXPECT_EQ(iiif::InfoContentType(""), ld);
    EXPECT_EQ(iiif::InfoContentType("*/*"), ld);
    EXPECT_EQ(iiif::InfoContentType("application/ld+json"), ld);
    EXPECT_EQ(iiif::InfoContentType("application/ld+json, application/json;q=0.9"), ld);
    EXPECT_EQ(iiif::InfoContentType("application/json"), "application/json");
}

// Deep Zoom.

TEST(DeepZoom, LevelsHalveRoundingUpToOnePixel) {
    // The top level is the full image and each level below halves it, rounding up: 5 x 3 becomes 3
    // x 2, then 2 x 1, then 1 x 1. The number of levels follows the longer side, so 3 x 9 needs
    // four halvings where 8 x 4 needs three.
    struct L {
        uint32_t w, h, maxLevel;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;  // level 0 up
    } levels[] = {
        {1, 1, 0, {{1, 1}}},
        {2, 1, 1, {{1, 1}, {2, 1}}},
        {8, 4, 3, {{1, 1}, {2, 1}, {4, 2}, {8, 4}}},
        {5, 3, 3, {{1, 1}, {2, 1}, {3, 2}, {5, 3}}},
        {3, 9, 4, {{1, 1}, {1, 2}, {1, 3}, {2, 5}, {3, 9}}},
    };
    for (const L& l : levels) {
        iiif::DeepZoom dz;
        dz.width = l.w;
        dz.height = l.h;
        EXPECT_EQ(dz.MaxLevel(), l.maxLevel);
        for (uint32_t level = 0; level <= dz.MaxLevel(); ++level) {
            uint32_t w, h;
            dz.LevelSize(level, &w, &h);
            EXPECT_EQ(std::make_pair(w, h), l.sizes[level]) << l.w << "x" << l.h << " " << level;
        }
    }
    iiif::DeepZoom photo;
    photo.width = 4224;
    photo.height = 3168;
    // 4096 is 2 to the 12th and less than 4224, so twelve halvings do not reach one pixel and a
    // thirteenth is needed.
    EXPECT_EQ(photo.MaxLevel(), 13u);
    uint32_t w, h;
    photo.LevelSize(12, &w, &h);
    EXPECT_EQ(w, 2112u);
    EXPECT_EQ(h, 1584u);
}

TEST(DeepZoom, TilesOverlapTheirNeighbours) {
    // 8 x 4 with 3-pixel tiles and an overlap of 1: six tiles at the top level.
    iiif::DeepZoom dz;
    dz.width = 8;
    dz.height = 4;
    dz.tileSize = 3;
    dz.overlap = 1;
    // Level 3 is the full 8 x 4: 8 / 3 and 4 / 3 round up to three columns and two rows. The
    // overlap does not enter the count.
    EXPECT_EQ(dz.Columns(3), 3u);
    EXPECT_EQ(dz.Rows(3), 2u);
    // The first four numbers after the position are the tile in its level's own pixels, the last
    // four are the region of the full image it is made from.
    struct T {
        uint32_t level, col, row, x, y, w, h, rx, ry, rw, rh;
    } tiles[] = {
        {3, 0, 0, 0, 0, 4, 4, 0, 0, 4, 4}, {3, 1, 0, 2, 0, 5, 4, 2, 0, 5, 4},
        {3, 2, 0, 5, 0, 3, 4, 5, 0, 3, 4}, {3, 2, 1, 5, 2, 3, 2, 5, 2, 3, 2},
        {2, 1, 0, 2, 0, 2, 2, 4, 0, 4, 4},  // a quarter of the pixels: region twice as large
        {0, 0, 0, 0, 0, 1, 1, 0, 0, 8, 4},
    };
    // Column 1 of level 3 owns pixels 3 to 5 and borrows one on each side, so it starts at 2 and
    // is 5 wide. Column 0 has no left neighbour and is 4 wide; column 2 owns 6 and 7 and borrows
    // only 5, giving 3. On level 2, which is 4 x 2, the tile at x = 2 and 2 wide maps to x = 4 and
    // 4 wide in the image.
    for (const T& t : tiles) {
        const iiif::DeepZoomTile tile = iiif::TileAt(dz, t.level, t.col, t.row, Format::Png);
        // The tile's width and height appear twice in the expected values because the request must
        // scale its region to exactly the tile's size.
        EXPECT_EQ(std::vector<uint32_t>({tile.x, tile.y, tile.w, tile.h, tile.request.x,
                                         tile.request.y, tile.request.w, tile.request.h,
                                         tile.request.width, tile.request.height}),
                  std::vector<uint32_t>({t.x, t.y, t.w, t.h, t.rx, t.ry, t.rw, t.rh, t.w, t.h}))
            << t.level << "/" << t.col << "_" << t.row;
    }
    // At every level of odd sizes, the tiles less their overlaps cover the level once.
    for (uint32_t side : {1u, 254u, 255u, 509u, 1000u}) {
        iiif::DeepZoom z;
        z.width = side;
        // Adding one keeps the height from being zero when the side is 1.
        z.height = side / 2 + 1;
        for (uint32_t level = 0; level <= z.MaxLevel(); ++level) {
            uint32_t lw, lh;
            z.LevelSize(level, &lw, &lh);
            uint64_t covered = 0;
            for (uint32_t c = 0; c < z.Columns(level); ++c) {
                // Only the first row is walked, so this checks the division into columns.
                const iiif::DeepZoomTile t = iiif::TileAt(z, level, c, 0, Format::Jpg);
                // Takes off the pixels borrowed from neighbours, which the first and last columns
                // lack on their outer side. In the 8-wide example above, widths 4, 5 and 3 leave
                // 3, 3 and 2, which add up to 8.
                const uint32_t inner =
                    t.w - (c > 0 ? z.overlap : 0) - (c + 1 < z.Columns(level) ? z.overlap : 0);
                EXPECT_LE(t.w, z.tileSize + 2 * z.overlap);
                // A tile's own part must begin where the previous one ended, which rules out both
                // gaps and columns counted twice.
                EXPECT_EQ(t.x + (c > 0 ? z.overlap : 0), covered);
                covered += inner;
            }
            EXPECT_EQ(covered, lw) << side << " level " << level;
        }
    }
}

TEST(DeepZoom, DescriptorAndTilePaths) {
    iiif::DeepZoom dz;
    dz.width = 8;
    dz.height = 4;
    // Overlap and format are left unset, so the descriptor below also fixes their defaults: one
    // pixel and jpg.
    dz.tileSize = 3;
    EXPECT_EQ(dz.Descriptor(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"jpg\" "
              "Overlap=\"1\" TileSize=\"3\">\n  <Size Width=\"8\" Height=\"4\"/>\n</Image>\n");
    // Paths read level/column_row.format. A path that is well formed but points outside the
    // pyramid is 404: level 3 has columns 0 to 2 and rows 0 to 1, and there is no level 4. A path
    // that does not follow the form, or asks for another format, is 400. A leading zero in the
    // level is accepted.
    struct P {
        const char* path;
        int status;
    } paths[] = {
        {"3/2_1.jpg", 0},     {"3/0_0.png", 0},   {"03/0_0.png", 0},  {"0/0_0.jpg", 0},
        {"3/3_0.jpg", 404},   {"3/0_2.jpg", 404}, {"4/0_0.jpg", 404}, {"3/0_0.gif", 400},
        {"3/0-0.jpg", 400},   {"x/0_0.jpg", 400}, {"3/0_0", 400},     {"3/0_0.jpg/x", 400},
        {"3/0_0_1.jpg", 400}, {"3/_0.jpg", 400},  {"/0_0.jpg", 400},  {"3/0_0.JPG", 400},
    };
    for (const P& p : paths) {
        iiif::DeepZoomTile tile;
        iiif::Refusal refusal;
        EXPECT_EQ(iiif::ParseTilePath(p.path, dz, &tile, &refusal), p.status == 0) << p.path;
        EXPECT_EQ(refusal.status, p.status) << p.path << ": " << refusal.message;
    }
    iiif::DeepZoomTile tile;
    iiif::Refusal refusal;
    // The extension in the path decides the format, even though the descriptor names jpg, and it
    // must reach both the tile and the request made from it.
    ASSERT_TRUE(iiif::ParseTilePath("3/2_1.png", dz, &tile, &refusal));
    EXPECT_EQ(tile.format, Format::Png);
    EXPECT_EQ(tile.request.format, Format::Png);
    EXPECT_EQ(tile.column, 2u);
    EXPECT_EQ(tile.row, 1u);
}

}  // namespace
