// IIIF Image API 3.0 requests: the path split into identifier and parameters, each parameter
// parsed and resolved against one image (pixels, size limits), the canonical form, and the
// HTTP status of every refusal. Making the pixels is render.h's; serving them, the server's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pnghost::iiif {

constexpr const char* kContext = "http://iiif.io/api/image/3/context.json";
constexpr const char* kProtocol = "http://iiif.io/api/image";
constexpr const char* kInfoContentType =
    "application/ld+json;profile=\"http://iiif.io/api/image/3/context.json\"";

// The compliance level declared. Level 2 (and 1) ask for CORS on every answer; a server that
// keeps other origins out declares level 0 and lists each feature it still has.
enum class Profile : uint8_t { Level0, Level2 };
const char* ProfileName(Profile p);  // "level0", "level2"

// What the server allows for one request's output. maxHeight is given and equal to
// maxWidth; maxArea bounds the pixels an output (and a rotation's buffer) may hold.
struct Limits {
    uint32_t maxWidth = 0, maxHeight = 0;
    uint64_t maxArea = 0;
};
// JPEG cannot be wider or higher than 65500; an output pixel costs 4 bytes while it is held.
constexpr uint32_t kMaxOutputSide = 65500;
Limits LimitsForBudget(uint64_t bytesPerRequest);

// The image a request is resolved against.
struct Image {
    uint32_t width = 0, height = 0;
    bool grey = false;   // no colour to give: `color` is the same as `gray`
    bool alpha = false;  // some pixels may be transparent
};

// A PNG's image from its IHDR and what its chunks add: grey for colour types 0 and 4 and
// for a palette of greys only (palette: 0xRRGGBB); alpha for types 4 and 6 and for any tRNS.
Image DescribeImage(uint32_t width, uint32_t height, uint8_t colorType,
                    const std::vector<uint32_t>& palette, bool hasTrns);

enum class Quality : uint8_t { Default, Color, Gray, Bitonal };
enum class Format : uint8_t { Png, Jpg };
const char* QualityName(Quality q);
// What a quality gives for an image: default is color, and color of a grey image is gray.
Quality Rendered(Quality q, const Image& image);
const char* FormatName(Format f);
const char* ContentType(Format f);

// A request resolved: everything in full-image pixels.
struct Request {
    uint32_t x = 0, y = 0, w = 0, h = 0;  // the region, cropped to the image
    uint32_t width = 0, height = 0;       // the region scaled to, before rotation
    bool mirror = false;                  // reflected on the vertical axis, before rotating
    uint16_t rotation = 0;                // clockwise degrees: 0, 90, 180 or 270
    Quality quality = Quality::Default;
    Format format = Format::Jpg;
    // The returned image's size, after rotation.
    uint32_t outWidth() const { return rotation % 180 ? height : width; }
    uint32_t outHeight() const { return rotation % 180 ? width : height; }
};

// A refusal: the HTTP status and one line that says why. Requests are 400 for what cannot be
// parsed, is out of range or is not served (the API's words for rotation, quality and format);
// Deep Zoom tiles beyond the tree are 404. Upscaling, the API's one 501, is served.
struct Refusal {
    int status = 0;  // 0: none
    std::string message;
};

// A pixel value or a Deep Zoom tile's number: decimal digits only (no sign, no space), at most
// 32 bits.
bool ParseUint(std::string_view text, uint32_t* value);

// The four parameters after the identifier; qualityFormat is "{quality}.{format}".
bool ParseRequest(std::string_view region, std::string_view size, std::string_view rotation,
                  std::string_view qualityFormat, const Image& image, const Limits& limits,
                  Request* request, Refusal* refusal);

// The canonical parameters of a resolved request, "{region}/{size}/{rotation}/{quality}.{format}".
std::string CanonicalParameters(const Request& request, const Image& image, const Limits& limits);
// The Link header of an image response: the canonical URI and the profile.
std::string LinkHeader(const std::string& baseUri, const Request& request, const Image& image,
                       const Limits& limits, Profile profile);
// The profile alone, for the information response.
std::string ProfileLinkHeader(Profile profile);

// The largest size within the limits for a region, its aspect kept: `max` (never larger than
// the region) or `^max`.
void MaxSize(uint32_t regionWidth, uint32_t regionHeight, bool upscale, const Limits& limits,
             uint32_t* width, uint32_t* height);

// A path below the service's prefix, split from the right as the API's identifiers may hold
// encoded slashes: "{id}" (the base URI), "{id}/info.json" or "{id}/{region}/{size}/
// {rotation}/{quality}.{format}". Any other shape is Kind::None.
struct Path {
    enum class Kind : uint8_t { None, Base, Info, Image } kind = Kind::None;
    std::string_view identifier, region, size, rotation, qualityFormat;
};
Path SplitPath(std::string_view path);

}  // namespace pnghost::iiif
