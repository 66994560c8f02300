// RGBA8 images encoded as PNG row by row, the bytes handed to a sink as they come, so that
// a tile or overview is never held both raw and encoded. Rows come from rgba_rows.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pnghost::view {

class PngStream {
public:
    // Sink: false stops the encoding (the client went away); Row and Finish then fail.
    using Sink = std::function<bool(const uint8_t* data, size_t size)>;
    // level: zlib 0..9; tiles are fetched often and locally, so they are written fast.
    PngStream(uint32_t width, uint32_t height, int level, Sink sink);
    ~PngStream();
    PngStream(const PngStream&) = delete;
    PngStream& operator=(const PngStream&) = delete;

    bool Row(const uint8_t* rgba);  // width * 4 bytes; height calls
    bool Finish();                  // after the last row
    const std::string& error() const { return error_; }

    struct State;  // libpng's, behind a pointer: its callbacks see it

private:
    std::unique_ptr<State> state_;
    std::string error_;
};

// A whole image held in memory (overviews, thumbnails) encoded into bytes.
bool EncodePng(const uint8_t* rgba, uint32_t width, uint32_t height, int level,
               std::vector<uint8_t>* out, std::string* error);

}  // namespace pnghost::view
