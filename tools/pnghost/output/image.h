// Turning rows as the module hands them over into an 8-bit image: grey levels scaled,
// palette and transparency palette applied, transparent grey / colour and alpha planes.
// Writing files is writers.cpp's job; nothing here knows the session.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "pngfilter/pngfilter.h"
#include "pnghost/session/identify.h"

namespace pnghost {

// Zeroed pixel memory from calloc: large blocks come as untouched zero pages, so an image
// whose data ends early costs memory only for the rows that arrived.
class PixelBuffer {
public:
    PixelBuffer() = default;
    ~PixelBuffer() { std::free(data_); }
    PixelBuffer(PixelBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    PixelBuffer& operator=(PixelBuffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    // False (and empty) when there is no memory.
    bool Allocate(size_t bytes) {
        std::free(data_);
        data_ = static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1));
        size_ = data_ ? bytes : 0;
        return data_ != nullptr;
    }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t colourChannels = 0;  // 1 grey, 3 RGB
    bool alpha = false;
    PixelBuffer pixels;  // rows of width * channels() bytes, top to bottom
    uint32_t channels() const { return colourChannels + (alpha ? 1 : 0); }
};

class ImageBuilder {
public:
    // The file's own bit depth tells how a transparent grey or colour compares with the rows
    // (the BitmapHeader describes the rows, not the file).
    explicit ImageBuilder(const Identification& id) : id_(id) {}

    // At OutBitmapHeader: the palette lists have arrived by then (they come first in the
    // section). Rows never delivered stay 0: black, and transparent where there is alpha.
    void Begin(const BitmapHeader& header, const std::vector<uint32_t>& palette,
               const std::vector<uint32_t>& transPalette);
    void Row(uint32_t y, const uint8_t* colour, const uint8_t* alpha, uint32_t layout);

    bool ok() const { return started_ && error_.empty(); }
    const std::string& error() const { return error_; }
    const std::vector<std::string>& warnings() const { return warnings_; }
    Image& image() { return image_; }

private:
    void WarnOnce(const std::string& warning);

    Identification id_;
    BitmapHeader header_{};
    std::vector<uint32_t> palette_;
    std::vector<uint8_t> paletteAlpha_;
    bool started_ = false;
    bool greyKey_ = false;  // transparent grey applies
    uint32_t greyKeyLevel_ = 0;
    bool colourKey_ = false;  // transparent colour applies
    uint32_t colourKeyValue_ = 0;
    Image image_;
    std::string error_;
    std::vector<std::string> warnings_;
};

}  // namespace pnghost
