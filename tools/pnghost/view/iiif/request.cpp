// The request grammar of the Image API 3.0 (sections 4.1-4.8), resolved against an image.
// The API leaves rounding to the server; here: pct: region edges and every derived size are
// rounded to the nearest pixel, and a derived size is at least 1.
#include "pnghost/view/iiif/request.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace pnghost::iiif {

bool ParseUint(std::string_view text, uint32_t* value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > UINT32_MAX) return false;
    *value = uint32_t(v);
    return true;
}

namespace {

constexpr size_t kMaxNumberChars = 32;  // longer numbers are refused, not parsed

bool Refuse(Refusal* refusal, int status, std::string message) {
    refusal->status = status;
    refusal->message = std::move(message);
    return false;
}

// A percentage or a rotation: decimal digits and at most one '.', nothing else (no sign, no
// exponent), at least one digit.
bool ParseNumber(std::string_view text, double* value) {
    if (text.empty() || text.size() > kMaxNumberChars) return false;
    size_t digits = 0, dots = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++dots;
        } else {
            return false;
        }
    }
    if (digits == 0 || dots > 1) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(*value);
}

// Splits "a,b,c,d" into exactly n parts.
bool SplitCommas(std::string_view text, std::string_view* parts, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        size_t comma = text.find(',');
        if ((comma == std::string_view::npos) != (i == n - 1)) return false;
        parts[i] = text.substr(0, comma);
        if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
    }
    return true;
}

uint64_t RoundDiv(uint64_t a, uint64_t b) { return (a + b / 2) / b; }

// The largest size with the region's aspect inside bw x bh and area pixels, at least 1 x 1.
void Fit(uint32_t rw, uint32_t rh, uint32_t bw, uint32_t bh, uint64_t area, uint32_t* width,
         uint32_t* height) {
    uint64_t w, h;
    if (uint64_t(bw) * rh <= uint64_t(bh) * rw) {  // the width binds: h <= bh follows
        w = bw;
        h = RoundDiv(uint64_t(rh) * bw, rw);
    } else {
        h = bh;
        w = RoundDiv(uint64_t(rw) * bh, rh);
    }
    w = std::max<uint64_t>(w, 1);
    h = std::max<uint64_t>(h, 1);
    if (w * h > area) {
        const double s = std::sqrt(double(area) / (double(rw) * double(rh)));
        w = std::max<uint64_t>(uint64_t(std::floor(rw * s)), 1);
        h = std::max<uint64_t>(uint64_t(std::floor(rh * s)), 1);
        h = std::min(h, area / w);  // floor and the 1-pixel floor may leave a pixel too many
        w = std::min(w, area / h);
    }
    *width = uint32_t(w);
    *height = uint32_t(h);
}

bool ParseRegion(std::string_view text, const Image& image, Request* r, Refusal* refusal) {
    const uint32_t W = image.width, H = image.height;
    if (text == "full") {
        r->x = r->y = 0;
        r->w = W;
        r->h = H;
        return true;
    }
    if (text == "square") {  // centred in the longer dimension
        const uint32_t side = std::min(W, H);
        r->x = (W - side) / 2;
        r->y = (H - side) / 2;
        r->w = r->h = side;
        return true;
    }
    std::string_view parts[4];
    uint64_t x0, y0, x1, y1;  // edges; x1 > x0 and y1 > y0 once checked
    if (text.substr(0, 4) == "pct:") {
        double v[4];
        if (!SplitCommas(text.substr(4), parts, 4) || !ParseNumber(parts[0], &v[0]) ||
            !ParseNumber(parts[1], &v[1]) || !ParseNumber(parts[2], &v[2]) ||
            !ParseNumber(parts[3], &v[3])) {
            return Refuse(
                refusal, 400,
                "region 'pct:x,y,w,h' wants four numbers, not '" + std::string(text) + "'");
        }
        if (v[2] == 0 || v[3] == 0) return Refuse(refusal, 400, "the region has no area");
        if (v[0] >= 100 || v[1] >= 100) {
            return Refuse(refusal, 400, "the region is entirely outside the image");
        }
        // Edges to the nearest pixel, so that neighbouring regions meet; beyond the image
        // is cut off; a region of less than a pixel is one pixel.
        auto edge = [](double pct, uint32_t side) {
            return uint64_t(std::llround(std::min(pct, 100.0) * side / 100.0));
        };
        x0 = std::min<uint64_t>(edge(v[0], W), W - 1);  // below 100 %: inside
        y0 = std::min<uint64_t>(edge(v[1], H), H - 1);
        x1 = std::max(edge(v[0] + v[2], W), x0 + 1);
        y1 = std::max(edge(v[1] + v[3], H), y0 + 1);
    } else {
        uint32_t v[4];
        if (!SplitCommas(text, parts, 4) || !ParseUint(parts[0], &v[0]) ||
            !ParseUint(parts[1], &v[1]) || !ParseUint(parts[2], &v[2]) ||
            !ParseUint(parts[3], &v[3])) {
            return Refuse(refusal, 400,
                          "region wants full, square, x,y,w,h or pct:x,y,w,h (whole pixels "
                          "of at most 32 bits), not '" +
                              std::string(text) + "'");
        }
        if (v[2] == 0 || v[3] == 0) return Refuse(refusal, 400, "the region has no area");
        x0 = v[0];
        y0 = v[1];
        x1 = x0 + v[2];
        y1 = y0 + v[3];
    }
    if (x0 >= W || y0 >= H) {
        return Refuse(refusal, 400, "the region is entirely outside the image");
    }
    r->x = uint32_t(x0);
    r->y = uint32_t(y0);
    r->w = uint32_t(std::min<uint64_t>(x1, W) - x0);
    r->h = uint32_t(std::min<uint64_t>(y1, H) - y0);
    return true;
}

bool BadSize(Refusal* refusal, const std::string& original) {
    return Refuse(refusal, 400,
                  "size wants max, w,, ,h, pct:n, w,h or !w,h (each perhaps after ^), not '" +
                      original + "'");
}

// "!w,h" (text after the '!'): as large as possible within w x h and the limits, and without ^
// the region.
bool ParseBestFit(std::string_view text, bool upscale, const Limits& limits, Request* r,
                  Refusal* refusal, const std::string& original) {
    std::string_view parts[2];
    uint32_t bw, bh;
    if (!SplitCommas(text, parts, 2) || !ParseUint(parts[0], &bw) || !ParseUint(parts[1], &bh)) {
        return BadSize(refusal, original);
    }
    if (bw == 0 || bh == 0) return Refuse(refusal, 400, "a size of 0 has no pixels");
    bw = std::min(bw, limits.maxWidth);
    bh = std::min(bh, limits.maxHeight);
    if (!upscale) {
        bw = std::min(bw, r->w);
        bh = std::min(bh, r->h);
    }
    uint32_t fw, fh;
    Fit(r->w, r->h, bw, bh, limits.maxArea, &fw, &fh);
    r->width = fw;
    r->height = fh;
    return true;
}

// "w,h", "w," or ",h": a missing side follows the region's aspect.
bool ParseWidthHeight(std::string_view text, uint32_t rw, uint32_t rh, uint64_t* w, uint64_t* h,
                      Refusal* refusal, const std::string& original) {
    std::string_view parts[2];
    if (!SplitCommas(text, parts, 2) || (parts[0].empty() && parts[1].empty())) {
        return BadSize(refusal, original);
    }
    uint32_t pw = 0, ph = 0;
    if ((!parts[0].empty() && !ParseUint(parts[0], &pw)) ||
        (!parts[1].empty() && !ParseUint(parts[1], &ph))) {
        return BadSize(refusal, original);
    }
    if ((!parts[0].empty() && pw == 0) || (!parts[1].empty() && ph == 0)) {
        return Refuse(refusal, 400, "a size of 0 has no pixels");
    }
    *w = pw;
    *h = ph;
    if (parts[1].empty()) *h = std::max<uint64_t>(RoundDiv(uint64_t(rh) * pw, rw), 1);
    if (parts[0].empty()) *w = std::max<uint64_t>(RoundDiv(uint64_t(rw) * ph, rh), 1);
    return true;
}

// A size asked for outright: no larger than the region without ^, within the limits.
bool SizeAllowed(uint64_t w, uint64_t h, bool upscale, uint32_t rw, uint32_t rh,
                 const Limits& limits, Refusal* refusal) {
    if (!upscale && (w > rw || h > rh)) {
        return Refuse(refusal, 400,
                      "the size " + std::to_string(w) + " x " + std::to_string(h) +
                          " is larger than the region (" + std::to_string(rw) + " x " +
                          std::to_string(rh) + "): upscaling needs ^");
    }
    if (w > limits.maxWidth || h > limits.maxHeight || w * h > limits.maxArea) {
        return Refuse(refusal, 400,
                      "the size " + std::to_string(w) + " x " + std::to_string(h) +
                          " is beyond this server's limits (maxWidth " +
                          std::to_string(limits.maxWidth) + ", maxHeight " +
                          std::to_string(limits.maxHeight) + ", maxArea " +
                          std::to_string(limits.maxArea) + ")");
    }
    return true;
}

bool ParseSize(std::string_view text, const Limits& limits, Request* r, Refusal* refusal) {
    const std::string original(text);
    const bool upscale = !text.empty() && text[0] == '^';
    if (upscale) text.remove_prefix(1);
    const uint32_t rw = r->w, rh = r->h;
    uint64_t w = 0, h = 0;
    if (text == "max") {
        uint32_t fw, fh;
        MaxSize(rw, rh, upscale, limits, &fw, &fh);
        r->width = fw;
        r->height = fh;
        return true;
    }
    if (!text.empty() && text[0] == '!') {
        return ParseBestFit(text.substr(1), upscale, limits, r, refusal, original);
    }
    if (text.substr(0, 4) == "pct:") {
        double n;
        if (!ParseNumber(text.substr(4), &n)) return BadSize(refusal, original);
        if (n == 0) return Refuse(refusal, 400, "a size of 0 % has no pixels");
        if (n > 100 && !upscale) {
            return Refuse(refusal, 400, "a size above 100 % needs ^ (upscaling)");
        }
        const double fw = std::max(std::round(rw * n / 100.0), 1.0);
        const double fh = std::max(std::round(rh * n / 100.0), 1.0);
        if (fw > limits.maxWidth || fh > limits.maxHeight) {
            return Refuse(refusal, 400,
                          "the size is beyond this server's limits (maxWidth " +
                              std::to_string(limits.maxWidth) + ")");
        }
        w = uint64_t(fw);
        h = uint64_t(fh);
    } else if (!ParseWidthHeight(text, rw, rh, &w, &h, refusal, original)) {
        return false;
    }
    if (!SizeAllowed(w, h, upscale, rw, rh, limits, refusal)) return false;
    r->width = uint32_t(w);
    r->height = uint32_t(h);
    return true;
}

bool ParseRotation(std::string_view text, Request* r, Refusal* refusal) {
    const std::string original(text);
    r->mirror = !text.empty() && text[0] == '!';
    if (r->mirror) text.remove_prefix(1);
    double degrees;
    if (!ParseNumber(text, &degrees)) {
        return Refuse(refusal, 400,
                      "rotation wants degrees from 0 to 360, perhaps after ! (mirroring), not '" +
                          original + "'");
    }
    if (degrees > 360) {
        return Refuse(refusal, 400, "rotation " + original + " is beyond 360 degrees");
    }
    // A rotation the server does not make is refused with 400, as the API says for rotation
    // (4.3), not 501.
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270 && degrees != 360) {
        return Refuse(refusal, 400,
                      "rotation " + original + " is not served: only 0, 90, 180 and 270 degrees");
    }
    r->rotation = uint16_t(uint32_t(degrees) % 360);
    return true;
}

bool ParseQualityFormat(std::string_view text, Request* r, Refusal* refusal) {
    const size_t dot = text.rfind('.');
    if (dot == std::string_view::npos) {
        return Refuse(
            refusal, 400,
            "the last parameter wants {quality}.{format}, not '" + std::string(text) + "'");
    }
    const std::string_view quality = text.substr(0, dot), format = text.substr(dot + 1);
    static constexpr Quality kQualities[] = {Quality::Default, Quality::Color, Quality::Gray,
                                             Quality::Bitonal};
    bool known = false;
    for (Quality q : kQualities) {
        if (quality == QualityName(q)) {
            r->quality = q;
            known = true;
        }
    }
    if (!known) {
        return Refuse(
            refusal, 400,
            "quality wants default, color, gray or bitonal, not '" + std::string(quality) + "'");
    }
    if (format == "jpg") {
        r->format = Format::Jpg;
    } else if (format == "png") {
        r->format = Format::Png;
    } else {
        // The API's other formats (tif, gif, jp2, pdf, webp) are not made here: 400, as
        // the API says for an unsupported format (4.5).
        return Refuse(refusal, 400,
                      "format '" + std::string(format) + "' is not served: jpg or png");
    }
    return true;
}

std::string Number(uint64_t v) { return std::to_string(v); }

}  // namespace

Image DescribeImage(uint32_t width, uint32_t height, uint8_t colorType,
                    const std::vector<uint32_t>& palette, bool hasTrns) {
    Image image;
    image.width = width;
    image.height = height;
    image.alpha = colorType == 4 || colorType == 6 || hasTrns;
    image.grey = colorType == 0 || colorType == 4;
    if (colorType == 3) {
        image.grey = std::all_of(palette.begin(), palette.end(), [](uint32_t rgb) {
            return (rgb >> 16 & 0xFF) == (rgb >> 8 & 0xFF) && (rgb >> 8 & 0xFF) == (rgb & 0xFF);
        });
    }
    return image;
}

Limits LimitsForBudget(uint64_t bytesPerRequest) {
    Limits limits;
    limits.maxWidth = limits.maxHeight = kMaxOutputSide;
    limits.maxArea = std::max<uint64_t>(bytesPerRequest / 4, 1);
    return limits;
}

const char* QualityName(Quality q) {
    switch (q) {
        case Quality::Color:
            return "color";
        case Quality::Gray:
            return "gray";
        case Quality::Bitonal:
            return "bitonal";
        case Quality::Default:
            break;
    }
    return "default";
}

Quality Rendered(Quality q, const Image& image) {
    if (q == Quality::Default || q == Quality::Color) {
        return image.grey ? Quality::Gray : Quality::Color;
    }
    return q;
}

const char* FormatName(Format f) { return f == Format::Png ? "png" : "jpg"; }
const char* ContentType(Format f) { return f == Format::Png ? "image/png" : "image/jpeg"; }

void MaxSize(uint32_t regionWidth, uint32_t regionHeight, bool upscale, const Limits& limits,
             uint32_t* width, uint32_t* height) {
    uint32_t bw = limits.maxWidth, bh = limits.maxHeight;
    if (!upscale) {
        bw = std::min(bw, regionWidth);
        bh = std::min(bh, regionHeight);
    }
    Fit(regionWidth, regionHeight, bw, bh, limits.maxArea, width, height);
}

bool ParseRequest(std::string_view region, std::string_view size, std::string_view rotation,
                  std::string_view qualityFormat, const Image& image, const Limits& limits,
                  Request* request, Refusal* refusal) {
    *request = Request{};
    *refusal = Refusal{};
    // In the order the API applies them: region, size, rotation, quality, format.
    return ParseRegion(region, image, request, refusal) &&
           ParseSize(size, limits, request, refusal) && ParseRotation(rotation, request, refusal) &&
           ParseQualityFormat(qualityFormat, request, refusal);
}

std::string CanonicalParameters(const Request& r, const Image& image, const Limits& limits) {
    std::string out;
    if (r.x == 0 && r.y == 0 && r.w == image.width && r.h == image.height) {
        out = "full";
    } else {
        out = Number(r.x) + "," + Number(r.y) + "," + Number(r.w) + "," + Number(r.h);
    }
    out += "/";
    uint32_t mw, mh;
    MaxSize(r.w, r.h, false, limits, &mw, &mh);
    const bool upscaled = r.width > r.w || r.height > r.h;
    uint32_t uw = 0, uh = 0;
    if (upscaled) MaxSize(r.w, r.h, true, limits, &uw, &uh);
    if (r.width == mw && r.height == mh) {
        out += "max";
    } else if (upscaled && r.width == uw && r.height == uh) {
        out += "^max";
    } else {
        if (upscaled) out += "^";
        out += Number(r.width) + "," + Number(r.height);
    }
    out += "/";
    if (r.mirror) out += "!";
    out += Number(r.rotation);
    out += "/";
    out += QualityName(r.quality);
    out += ".";
    out += FormatName(r.format);
    return out;
}

const char* ProfileName(Profile p) { return p == Profile::Level2 ? "level2" : "level0"; }

std::string ProfileLinkHeader(Profile profile) {
    return std::string("<http://iiif.io/api/image/3/") + ProfileName(profile) +
           ".json>;rel=\"profile\"";
}

std::string LinkHeader(const std::string& baseUri, const Request& request, const Image& image,
                       const Limits& limits, Profile profile) {
    return "<" + baseUri + "/" + CanonicalParameters(request, image, limits) +
           ">;rel=\"canonical\", " + ProfileLinkHeader(profile);
}

Path SplitPath(std::string_view path) {
    Path p;
    std::string_view segments[4];
    // From the right: the four image parameters, or info.json, then the identifier.
    std::string_view rest = path;
    size_t taken = 0;
    while (taken < 4) {
        const size_t slash = rest.rfind('/');
        if (slash == std::string_view::npos) break;
        segments[3 - taken] = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
        ++taken;
        if (taken == 1 && segments[3] == "info.json") break;
    }
    auto anyEmpty = [&](size_t from) {
        for (size_t i = from; i < 4; ++i) {
            if (segments[i].empty()) return true;
        }
        return false;
    };
    if (rest.empty()) return p;
    p.identifier = rest;
    if (taken == 0) {
        p.kind = Path::Kind::Base;
    } else if (taken == 1 && segments[3] == "info.json") {
        p.kind = Path::Kind::Info;
    } else if (taken == 4 && !anyEmpty(0)) {
        p.kind = Path::Kind::Image;
        p.region = segments[0];
        p.size = segments[1];
        p.rotation = segments[2];
        p.qualityFormat = segments[3];
    }
    return p;
}

}  // namespace pnghost::iiif
