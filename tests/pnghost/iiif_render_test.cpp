// The pixels of IIIF requests over images made here, decoded back with libpng and libjpeg:
// full-resolution regions, rotations, mirroring and qualities exact, scaled sizes equal to a
// brute-force area average, JPEG within a stated tolerance, and failures reported.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "pnghost/output/sinks.h"
#include "pnghost/view/iiif/jpeg_encoder.h"
#include "pnghost/view/iiif/render.h"
#include "pnghost/view/iiif/request.h"
#include "support/area_average.h"

namespace {

namespace iiif = pnghost::iiif;
using Bytes = std::vector<uint8_t>;
using iiif::Format;
using iiif::Quality;

// The order is widest, tallest, largest area. The biggest picture rendered here is 200 x 120 =
// 24,000 pixels, so no limit changes a size in these tests.
const iiif::Limits kLimits{1000, 1000, 400000};

// An image request's four parameters, as a path splits them.
bool Parse(const std::string& params, const iiif::Image& image, const iiif::Limits& limits,
           iiif::Request* r, iiif::Refusal* refusal) {
    // SplitPath expects an identifier ahead of the four parameters, so a dummy one is put in front
    // of them.
    const std::string full = "id/" + params;
    const iiif::Path p = iiif::SplitPath(full);
    EXPECT_EQ(p.kind, iiif::Path::Kind::Image) << params;
    // The EXPECT above records a failure but lets the function go on, so this return keeps
    // ParseRequest from being handed the parts of a path that was not recognised as an image
    // request.
    if (p.kind != iiif::Path::Kind::Image) return false;
    return iiif::ParseRequest(p.region, p.size, p.rotation, p.qualityFormat, image, limits, r,
                              refusal);
}

// Pixels are four bytes each in R, G, B, A order, rows top down without padding, so rgba holds
// width * height * 4 bytes.
struct Picture {
    uint32_t width = 0, height = 0;
    Bytes rgba;
    // The cast makes the index arithmetic size_t from the first product on. In a picture 3 wide,
    // (2, 1) is byte (1 * 3 + 2) * 4 = 20. Coordinates are not checked, so the caller must stay
    // inside.
    const uint8_t* At(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// The seed alone decides the bytes, so a failing comparison can be repeated. Alpha bytes are drawn
// even when they are then overwritten with 255, which keeps the colours the same for a seed with
// or without alpha.
Picture Noise(uint32_t w, uint32_t h, uint32_t seed, bool alpha) {
    std::mt19937 rng(seed);
    Picture p{w, h, Bytes(size_t(w) * h * 4)};
    for (size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = uint8_t(rng());
    for (size_t i = 3; i < p.rgba.size(); i += 4) {
        if (!alpha) p.rgba[i] = 255;
    }
    return p;
}

// A reader over a picture that checks it is asked once, for rows inside the picture.
struct Reader {
    // Borrowed, not owned: the picture has to outlive the reader.
    const Picture* picture;
    int calls = 0;
    // The returned function captures this Reader by pointer, so the Reader must stay alive and in
    // place until Render has returned.
    iiif::RegionReader Get() {
        return [this](uint32_t x, uint32_t y, uint32_t w, uint32_t h, const iiif::RowSink& sink,
                      std::string*) {
            ++calls;
            // The sum is widened to 64 bits so that a wrapped 32-bit sum cannot pass as inside the
            // picture.
            EXPECT_LE(uint64_t(x) + w, picture->width);
            EXPECT_LE(uint64_t(y) + h, picture->height);
            Bytes row(size_t(w) * 4);
            for (uint32_t r = 0; r < h; ++r) {
                std::memcpy(row.data(), picture->At(x, y + r), row.size());
                // A sink that returns false wants no more rows. That is not a reading error, so
                // the reader still returns true and sets no message; Render has to report the
                // sink's own failure.
                if (!sink(row.data())) return true;
            }
            return true;
        };
    }
};

// The colour type and depth describe the file as written, while the picture is RGBA whatever the
// file holds. The flag stays false unless the whole decode succeeds.
struct DecodedPng {
    bool ok = false;
    int colourType = -1, depth = 0;
    Picture picture;
};

DecodedPng DecodePng(const Bytes& png) {
    DecodedPng d;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
    // The bytes come from the file because libpng's simplified API converts to the format asked
    // for and hides the stored layout. The signature takes 8 bytes, the IHDR length and type 8
    // more, width and height another 8, which puts the bit depth at 24 and the colour type at 25.
    d.depth = png[24];
    d.colourType = png[25];
    // The format must be set before PNG_IMAGE_SIZE is used below, since that macro works out the
    // buffer size from it.
    image.format = PNG_FORMAT_RGBA;
    d.picture.width = image.width;
    d.picture.height = image.height;
    d.picture.rgba.resize(PNG_IMAGE_SIZE(image));
    d.ok = png_image_finish_read(&image, nullptr, d.picture.rgba.data(), 0, nullptr) != 0;
    return d;
}

// The libjpeg manager must stay the first member: libjpeg hands back only a pointer to it, which
// the error handler casts to the whole struct to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg's decode, as RGB (grey replicated); components says what the file held.
bool DecodeJpeg(const Bytes& jpg, Picture* out, int* components) {
    jpeg_decompress_struct cinfo{};
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    // The default error_exit ends the process, and a replacement must not return to libjpeg, so it
    // jumps back to the setjmp below and the decode ends as a plain false.
    err.mgr.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
    };
    // The jump target has to be set before the first libjpeg call that may fail, creation
    // included.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpg.data(), jpg.size());
    jpeg_read_header(&cinfo, TRUE);
    *components = cinfo.num_components;
    // This goes between the two calls: jpeg_read_header fills in a default output colour space,
    // and jpeg_start_decompress fixes the one that is used.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out->width = cinfo.output_width;
    out->height = cinfo.output_height;
    // Filling with 255 sets the alpha bytes once; the copies below write three bytes of every four
    // and leave them alone.
    out->rgba.assign(size_t(out->width) * out->height * 4, 255);
    std::vector<uint8_t> row(size_t(out->width) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        const uint32_t y = cinfo.output_scanline;
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
        for (uint32_t x = 0; x < out->width; ++x) {
            std::memcpy(&out->rgba[(size_t(y) * out->width + x) * 4], &row[size_t(x) * 3], 3);
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// The grey and alpha flags are what the request is told about the image, not something derived
// from the pixels, so a test can describe the same noise in several ways. A failed EXPECT does not
// stop here: the caller gets whatever bytes reached the sink.
Bytes RenderBytes(const std::string& params, const Picture& picture, bool grey, bool alpha) {
    const iiif::Image image{picture.width, picture.height, grey, alpha};
    iiif::Request r;
    iiif::Refusal refusal;
    EXPECT_TRUE(Parse(params, image, kLimits, &r, &refusal)) << params << refusal.message;
    Reader reader{&picture};
    pnghost::MemorySink sink;
    std::string error;
    EXPECT_TRUE(iiif::Render(r, image, reader.Get(), &sink, &error)) << params << error;
    // Render has to get its whole region in one pass over the source.
    EXPECT_EQ(reader.calls, 1);
    return sink.bytes();
}

DecodedPng RenderPng(const std::string& params, const Picture& picture, bool grey = false,
                     bool alpha = true) {
    DecodedPng d = DecodePng(RenderBytes(params, picture, grey, alpha));
    EXPECT_TRUE(d.ok) << params;
    return d;
}

TEST(IiifRender, RotationsAndMirroringByHand) {
    // a b c       90: d a   180: f e d   270: c f    !0: c b a
    // d e f           e b        c b a        b e        f e d
    //                 f c                     a d
    Picture p{3, 2, {}};
    // Every channel of a letter differs: a is 10, 11, 12 with alpha 40, and f has alpha 240, the
    // largest, which still fits a byte. Swapped channels or a lost alpha therefore show up as well
    // as misplaced pixels.
    for (uint8_t v : {10, 20, 30, 40, 50, 60})
        p.rgba.insert(p.rgba.end(), {v, uint8_t(v + 1), uint8_t(v + 2), uint8_t(v * 4)});
    struct R {
        const char* rotation;
        uint32_t w, h;
        std::vector<uint8_t> letters;  // a = 10, b = 20, ...
    } rotations[] = {
        {"0", 3, 2, {10, 20, 30, 40, 50, 60}},    {"90", 2, 3, {40, 10, 50, 20, 60, 30}},
        {"180", 3, 2, {60, 50, 40, 30, 20, 10}},  {"270", 2, 3, {30, 60, 20, 50, 10, 40}},
        {"!0", 3, 2, {30, 20, 10, 60, 50, 40}},   {"!90", 2, 3, {60, 30, 50, 20, 40, 10}},
        {"!180", 3, 2, {40, 50, 60, 10, 20, 30}}, {"!270", 2, 3, {10, 40, 20, 50, 30, 60}},
    };
    // Mirroring comes before the clockwise turn. For !90 the rows become c b a and f e d, and
    // turning those gives f c, e b, d a, which is 60 30 50 20 60 30 with e, b, d, a as 50, 20, 40,
    // 10.
    for (const R& r : rotations) {
        const DecodedPng d = RenderPng(std::string("full/max/") + r.rotation + "/default.png", p);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.colourType, PNG_COLOR_TYPE_RGBA);
        EXPECT_EQ(d.picture.width, r.w) << r.rotation;
        EXPECT_EQ(d.picture.height, r.h) << r.rotation;
        Bytes want;
        for (uint8_t v : r.letters)
            want.insert(want.end(), {v, uint8_t(v + 1), uint8_t(v + 2), uint8_t(v * 4)});
        EXPECT_EQ(d.picture.rgba, want) << r.rotation;
    }
}

TEST(IiifRender, FullResolutionRegionsAreExact) {
    const Picture p = Noise(37, 23, 5, true);
    // The region ends at column 35 of 37 and row 20 of 23, so nothing is cropped and there is a
    // margin on each side that an offset error would pull in.
    const DecodedPng d = RenderPng("5,3,30,17/max/0/color.png", p);
    ASSERT_EQ(d.picture.width, 30u);
    ASSERT_EQ(d.picture.height, 17u);
    for (uint32_t y = 0; y < 17; ++y) {
        ASSERT_EQ(0, std::memcmp(d.picture.At(0, y), p.At(5, 3 + y), 30 * 4)) << y;
    }
    // Two quarter turns make a half turn, mirrored or not, on a region that is not square.
    for (const char* m : {"", "!"}) {
        const DecodedPng quarter = RenderPng(std::string("5,3,30,17/max/") + m + "90/color.png", p);
        const DecodedPng half = RenderPng(std::string("5,3,30,17/max/") + m + "180/color.png", p);
        // The 17 x 30 result of the first turn becomes the source of the second. The second
        // request is never mirrored, because a second flip would undo the first and no longer
        // match the half turn.
        const DecodedPng twice = RenderPng("full/max/90/color.png", quarter.picture);
        EXPECT_EQ(twice.picture.width, 30u);
        EXPECT_EQ(twice.picture.rgba, half.picture.rgba) << m;
    }
}

TEST(IiifRender, ScaledRegionsAreTheAreaAverage) {
    const Picture p = Noise(37, 23, 6, true);
    struct S {
        const char* params;
        uint32_t x, y, w, h, dw, dh;
    } scaled[] = {
        {"full/pct:50/0/default.png", 0, 0, 37, 23, 19, 12},
        {"5,3,30,17/7,4/0/default.png", 5, 3, 30, 17, 7, 4},
        {"5,3,30,17/^61,35/0/default.png", 5, 3, 30, 17, 61, 35},
        {"full/!10,10/0/default.png", 0, 0, 37, 23, 10, 6},
        {"square/1,1/0/default.png", 7, 0, 23, 23, 1, 1},
    };
    // Expected sizes follow the request rules: half of 37 x 23 is 18.5 x 11.5, rounded up to 19 x
    // 12; fitting into 10 x 10 gives 10 x 6.2, so 6 rows; the square starts at (37 - 23) / 2 = 7.
    for (const S& s : scaled) {
        Bytes region;
        for (uint32_t y = 0; y < s.h; ++y) {
            region.insert(region.end(), p.At(s.x, s.y + y), p.At(s.x, s.y + y) + s.w * 4);
        }
        const DecodedPng d = RenderPng(s.params, p);
        ASSERT_EQ(d.picture.width, s.dw) << s.params;
        ASSERT_EQ(d.picture.height, s.dh) << s.params;
        // Equality is exact, so the renderer's rounding must agree with the reference for
        // enlarging as well as reducing.
        EXPECT_EQ(d.picture.rgba, testing_support::AreaAverage(region, s.w, s.h, s.dw, s.dh))
            << s.params;
    }
}

TEST(IiifRender, QualitiesAndLayouts) {
    const Picture p = Noise(29, 13, 7, true);
    // gray: the luma 0.299 R + 0.587 G + 0.114 B of the stored values, halves up; alpha kept.
    auto luma = [](const uint8_t* px) {
        // Integer arithmetic in thousandths avoids floating-point ties. For 10, 11, 12 the sum is
        // 10815 and (21630 + 1000) / 2000 gives 11. The weights add up to 1000, so white stays
        // 255.
        const uint32_t y1000 = 299u * px[0] + 587u * px[1] + 114u * px[2];
        return uint8_t((2 * y1000 + 1000) / 2000);
    };
    const DecodedPng gray = RenderPng("full/max/0/gray.png", p);
    EXPECT_EQ(gray.colourType, PNG_COLOR_TYPE_GRAY_ALPHA);
    for (uint32_t y = 0; y < p.height; ++y) {
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t* g = gray.picture.At(x, y);
            const uint8_t l = luma(p.At(x, y));
            ASSERT_EQ(std::vector<uint8_t>(g, g + 4),
                      std::vector<uint8_t>({l, l, l, p.At(x, y)[3]}))
                << x << "," << y;
        }
    }
    // bitonal: over white, then white where the luma is 128 or more; 1 bit, no alpha.
    const DecodedPng bitonal = RenderPng("full/max/0/bitonal.png", p);
    EXPECT_EQ(bitonal.colourType, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(bitonal.depth, 1);
    for (uint32_t y = 0; y < p.height; ++y) {
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t* s = p.At(x, y);
            uint8_t over[3];
            for (int c = 0; c < 3; ++c) {
                // Each channel is blended and rounded to a byte before the luma is taken, and
                // pixels near the threshold depend on that order. Black at alpha 51 becomes 255 *
                // 204 / 255 = 204.
                over[c] = uint8_t(std::lround((s[c] * s[3] + 255.0 * (255 - s[3])) / 255.0));
            }
            ASSERT_EQ(bitonal.picture.At(x, y)[0], luma(over) >= 128 ? 255 : 0) << x << "," << y;
        }
    }
    // Without alpha: RGB; a grey image's default and color are its gray.
    EXPECT_EQ(RenderPng("full/max/0/default.png", p, false, false).colourType, PNG_COLOR_TYPE_RGB);
    // The last two arguments are grey and alpha. The pixels are still coloured noise, so the
    // layout must follow the image's description and the quality, not the pixel values.
    EXPECT_EQ(RenderPng("full/max/0/default.png", p, true, false).colourType, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(RenderPng("full/max/0/color.png", p, true, true).colourType,
              PNG_COLOR_TYPE_GRAY_ALPHA);
}

// A smooth picture, as JPEG is meant for: channels ramp across and down.
Picture Smooth(uint32_t w, uint32_t h) {
    Picture p{w, h, Bytes(size_t(w) * h * 4)};
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p.rgba[(size_t(y) * w + x) * 4];
            // The ramps run from 0 to exactly 255 at the far edge, and need a width and height of
            // at least 2 for the division.
            px[0] = uint8_t(x * 255 / (w - 1));
            px[1] = uint8_t(y * 255 / (h - 1));
            px[2] = uint8_t(128 + 100 * std::sin(double(x + y) / 9));
            px[3] = 255;
        }
    }
    return p;
}

// JPEG at quality 90, chroma at half resolution (4:2:0), against the exact pixels: colour
// within 2.5 on average and 24 at worst (measured 1.98 and 19 on a downscaled region), grey
// within 0.5 and 4 (0.26 and 2).
struct Tolerance {
    double mean;
    int worst;
};
constexpr Tolerance kJpegColour{2.5, 24}, kJpegGrey{0.5, 4};

// The ASSERTs on the size guard the indexing below, as both buffers are walked with one index.
// They leave only this helper; the calling test goes on.
void ExpectClose(const Picture& got, const Picture& want, Tolerance t, const char* what) {
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    double total = 0;
    int worst = 0;
    size_t n = 0;
    for (size_t i = 0; i < got.rgba.size(); ++i) {
        // Alpha is skipped: JPEG stores none, and counting the constant 255s would pull the
        // average error down.
        if (i % 4 == 3) continue;
        const int e = std::abs(int(got.rgba[i]) - int(want.rgba[i]));
        total += e;
        worst = std::max(worst, e);
        ++n;
    }
    EXPECT_LE(total / n, t.mean) << what;
    EXPECT_LE(worst, t.worst) << what;
}

TEST(IiifRender, JpegDecodesCloseToThePng) {
    const Picture p = Smooth(200, 120);
    for (const char* params :
         {"full/max/0/default", "10,20,150,90/75,45/!90/color", "full/max/270/gray"}) {
        const std::string base = params;
        // PNG is lossless, so the same request as PNG gives the exact scaled and turned pixels,
        // and the difference measured is the JPEG coding alone.
        const DecodedPng exact = RenderPng(base + ".png", p, false, false);
        Picture decoded;
        int components = 0;
        ASSERT_TRUE(DecodeJpeg(RenderBytes(base + ".jpg", p, false, false), &decoded, &components))
            << params;
        const bool grey = base.find("gray") != std::string::npos;
        EXPECT_EQ(components, grey ? 1 : 3) << params;
        ExpectClose(decoded, exact.picture, grey ? kJpegGrey : kJpegColour, params);
    }
    // No alpha in JPEG: transparent pixels come out white.
    Picture clear = Smooth(16, 16);
    // The colours stay in place under zero alpha, so an encoder path that merely dropped alpha
    // would show the ramps instead of white.
    for (size_t i = 3; i < clear.rgba.size(); i += 4) clear.rgba[i] = 0;
    Picture decoded;
    int components = 0;
    ASSERT_TRUE(DecodeJpeg(RenderBytes("full/max/0/default.jpg", clear, false, true), &decoded,
                           &components));
    for (size_t i = 0; i < decoded.rgba.size(); ++i) EXPECT_GE(decoded.rgba[i], 250) << i;
}

TEST(IiifRender, FailuresAreReported) {
    const Picture p = Noise(8, 8, 8, false);
    const iiif::Image image{8, 8, false, false};
    iiif::Request r;
    iiif::Refusal refusal;
    ASSERT_TRUE(Parse("full/4,4/0/default.png", image, kLimits, &r, &refusal));
    pnghost::MemorySink sink;
    std::string error;
    auto failing = [](uint32_t, uint32_t, uint32_t, uint32_t, const iiif::RowSink&,
                      std::string* e) {
        *e = "the file ended at row 3";
        return false;
    };
    EXPECT_FALSE(iiif::Render(r, image, failing, &sink, &error));
    EXPECT_EQ(error, "the file ended at row 3");
    // This reader reports success after a single row, so Render has to count the rows itself to
    // notice that the region is incomplete.
    auto shortRead = [&p](uint32_t, uint32_t, uint32_t w, uint32_t, const iiif::RowSink& s,
                          std::string*) {
        return s(p.At(0, 0)) && w > 0;  // one row of eight
    };
    EXPECT_FALSE(iiif::Render(r, image, shortRead, &sink, &error));
    EXPECT_NE(error.find("ended early"), std::string::npos);
    // ParseRequest crops regions to the image, so a request reaching past the edge has to be made
    // by hand.
    iiif::Request outside = r;
    outside.x = 6;  // 6 + 8 > 8
    EXPECT_FALSE(iiif::Render(outside, image, failing, &sink, &error));

    // A sink that fails: the encoder's error, for PNG and JPEG alike.
    struct Broken : pnghost::ByteSink {
        bool Write(const uint8_t*, size_t) override {
            error_ = "the client went away";
            return false;
        }
    };
    for (const char* params : {"full/max/0/default.png", "full/max/0/default.jpg"}) {
        ASSERT_TRUE(Parse(params, image, kLimits, &r, &refusal));
        Broken broken;
        Reader reader{&p};
        EXPECT_FALSE(iiif::Render(r, image, reader.Get(), &broken, &error)) << params;
        // The reader returned true here, so this message can only have come from the sink.
        EXPECT_EQ(error, "the client went away") << params;
    }
}

TEST(JpegEncoder, RefusesWhatItCannotMake) {
    pnghost::MemorySink sink;
    std::string error;
    // Each tuple is width, height, components and quality with one value out of range: no width,
    // no height, a side above 65500, two components, quality 0.
    for (auto [w, h, c, q] : std::vector<std::tuple<uint32_t, uint32_t, int, int>>{
             {0, 1, 3, 90}, {1, 0, 3, 90}, {65501, 1, 3, 90}, {1, 1, 2, 90}, {1, 1, 3, 0}}) {
        iiif::JpegEncoder encoder;
        EXPECT_FALSE(encoder.Start(w, h, c, q, &sink, &error));
        EXPECT_FALSE(error.empty());
    }
    iiif::JpegEncoder encoder;
    ASSERT_TRUE(encoder.Start(2, 2, 1, 90, &sink, &error)) << error;
    const uint8_t row[2] = {1, 2};
    EXPECT_TRUE(encoder.Row(row, &error));
    EXPECT_FALSE(encoder.Finish(&error));    // a row missing
    EXPECT_FALSE(encoder.Row(row, &error));  // failed stays failed
}

}  // namespace
