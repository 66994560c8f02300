// PNG encoding with libpng, driven one row at a time. libpng reports errors by longjmp, so
// every call into it sits in a function holding no C++ object with a destructor.
#include "pnghost/view/png_stream.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace pnghost::view {

// Turns RGBA8 rows into PNG bytes, passing each piece of libpng's output on to the caller's sink.
// The constructor already writes the header, so the sink can be called before the first Row; Row
// then runs once per image row and Finish writes the trailer. State links the methods to the
// libpng callbacks, which get it back through libpng's error and io pointers. Once failed (a
// libpng error) or sinkFailed (the sink refused or threw) is set, Row and Finish return false.
struct PngStream::State {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Sink sink;
    bool sinkFailed = false;
    bool failed = false;
    uint32_t height = 0;
    uint32_t rows = 0;
    char message[200] = {};
};

namespace {

// libpng requires that this never returns. The text is copied first, cut to 199 characters, then
// the jump lands in whichever of StartPng, WriteRow or EndPng is running.
void OnError(png_structp png, png_const_charp message) {
    auto* s = static_cast<PngStream::State*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", message);
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnWrite(png_structp png, png_bytep data, size_t size) {
    auto* s = static_cast<PngStream::State*>(png_get_io_ptr(png));
    if (s->sinkFailed) return;
    // No exception may cross libpng's C frames.
    try {
        if (!s->sink(data, size)) s->sinkFailed = true;
    } catch (...) {
        s->sinkFailed = true;
    }
}

void OnFlush(png_structp) {}

bool StartPng(PngStream::State* s, uint32_t width, uint32_t height, int level) {
    // Each wrapper sets its own jump point, because one left by a function that has returned is
    // invalid.
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_set_write_fn(s->png, s, OnWrite, OnFlush);
    png_set_IHDR(s->png, s->info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(s->png, level);
    // Sub alone: most of adaptive filtering's gain on photographs at a fraction of its cost.
    png_set_filter(s->png, PNG_FILTER_TYPE_BASE, level <= 1 ? PNG_FILTER_SUB : PNG_ALL_FILTERS);
    png_write_info(s->png, s->info);
    return true;
}

bool WriteRow(PngStream::State* s, const uint8_t* rgba) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_write_row(s->png, rgba);
    return true;
}

bool EndPng(PngStream::State* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_write_end(s->png, nullptr);
    return true;
}

}  // namespace

PngStream::PngStream(uint32_t width, uint32_t height, int level, Sink sink) : state_(new State) {
    State* s = state_.get();
    s->sink = std::move(sink);
    s->height = height;
    s->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s, OnError, OnWarning);
    if (s->png != nullptr) s->info = png_create_info_struct(s->png);
    // Also catches a failed png struct, since info then stays null.
    if (s->info == nullptr) {
        s->failed = true;
        error_ = "cannot start libpng (out of memory)";
        return;
    }
    if (!StartPng(s, width, height, level)) {
        s->failed = true;
        error_ = std::string("PNG encoding failed: ") + s->message;
    }
}

PngStream::~PngStream() {
    if (state_->png != nullptr) png_destroy_write_struct(&state_->png, &state_->info);
}

bool PngStream::Row(const uint8_t* rgba) {
    State* s = state_.get();
    if (s->failed || s->sinkFailed) return false;
    // Refused without setting failed: with height 2, a third call returns false, yet Finish can
    // still succeed.
    if (s->rows >= s->height) {
        error_ = "more rows than the image has";
        return false;
    }
    if (!WriteRow(s, rgba)) {
        s->failed = true;
        error_ = std::string("PNG encoding failed: ") + s->message;
        return false;
    }
    ++s->rows;
    // libpng doesn't see a sink refusal, so WriteRow succeeds and the flag reports it here.
    return !s->sinkFailed;
}

bool PngStream::Finish() {
    State* s = state_.get();
    if (s->failed || s->sinkFailed) return false;
    if (s->rows != s->height) {
        error_ = "the image ended before its last row";
        return false;
    }
    if (!EndPng(s)) {
        s->failed = true;
        error_ = std::string("PNG encoding failed: ") + s->message;
        return false;
    }
    return !s->sinkFailed;
}

bool EncodePng(const uint8_t* rgba, uint32_t width, uint32_t height, int level,
               std::vector<uint8_t>* out, std::string* error) {
    out->clear();
    PngStream png(width, height, level, [out](const uint8_t* data, size_t size) {
        out->insert(out->end(), data, data + size);
        return true;
    });
    for (uint32_t y = 0; y < height; ++y) {
        // Widening y first avoids 32-bit overflow: 40000 * 40000 * 4 is 6.4 billion. After a
        // break, Finish fails too, by flag or row count.
        if (!png.Row(rgba + size_t(y) * width * 4)) break;
    }
    if (!png.Finish()) {
        *error = png.error();
        return false;
    }
    return true;
}

}  // namespace pnghost::view
