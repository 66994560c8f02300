// libpng as the reference writer and reader for the row tests: images written in memory with
// chosen filters, interlacing and IDAT sizes, and read back without any transformation.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

struct PngLayout {
    uint32_t width = 1;
    uint32_t height = 1;
    int depth = 8;
    int colorType = PNG_COLOR_TYPE_GRAY;
    bool interlace = false;
    int filters = PNG_ALL_FILTERS;  // PNG_FILTER_NONE ... PNG_FILTER_PAETH or a mix
    int paletteCount = 0;           // palette images: PLTE entries (>= 1)
    int64_t gama = -1;              // gAMA value to write, -1 for none
    size_t idatBytes = 8192;        // largest IDAT chunk the writer emits
    int compressionLevel = -1;      // zlib level 0..9, -1 for libpng's default
    int memLevel = 8;               // zlib's: 8 its default; 1 or 2, short deflate blocks
};

namespace libpng_detail {

struct Sink {
    std::vector<uint8_t>* out;
};
inline void Write(png_structp p, png_bytep data, size_t n) {
    auto* s = static_cast<Sink*>(png_get_io_ptr(p));
    s->out->insert(s->out->end(), data, data + n);
}
inline void Flush(png_structp) {}
inline void Quiet(png_structp, png_const_charp) {}
inline void Fail(png_structp p, png_const_charp msg) {
    auto* text = static_cast<std::string*>(png_get_error_ptr(p));
    if (text) *text = msg;
    png_longjmp(p, 1);
}

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
};
inline void Read(png_structp p, png_bytep out, size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    if (s->size - s->pos < n) png_error(p, "read past end");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

}  // namespace libpng_detail

// Everything that changes after setjmp lives behind a pointer, so a longjmp leaves it defined.
inline void WritePngInto(const PngLayout& layout, const std::vector<std::vector<uint8_t>>& rows,
                         std::vector<uint8_t>* out, std::string* error) {
    std::vector<png_bytep> pointers(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) pointers[i] = const_cast<png_bytep>(rows[i].data());
    std::vector<png_color> palette(size_t(layout.paletteCount));
    for (int i = 0; i < layout.paletteCount; ++i)
        palette[size_t(i)] = {png_byte(i * 3), png_byte(255 - i), png_byte(i * 7)};
    libpng_detail::Sink sink{out};

    png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, libpng_detail::Fail,
                                            libpng_detail::Quiet);
    png_infop info = png_create_info_struct(w);
    if (setjmp(png_jmpbuf(w))) {
        png_destroy_write_struct(&w, &info);
        out->clear();
        return;
    }
    png_set_write_fn(w, &sink, libpng_detail::Write, libpng_detail::Flush);
    png_set_IHDR(w, info, layout.width, layout.height, layout.depth, layout.colorType,
                 layout.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (layout.colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(w, info, palette.data(), layout.paletteCount);
    if (layout.gama >= 0) png_set_gAMA_fixed(w, info, png_fixed_point(layout.gama));
    png_set_filter(w, PNG_FILTER_TYPE_BASE, layout.filters);
    png_set_compression_buffer_size(w, layout.idatBytes);
    if (layout.compressionLevel >= 0) png_set_compression_level(w, layout.compressionLevel);
    if (layout.memLevel != 8) png_set_compression_mem_level(w, layout.memLevel);
    png_set_check_for_invalid_index(w, 0);  // indices beyond a short palette on purpose
    png_set_benign_errors(w, 1);
    png_write_info(w, info);
    png_write_image(w, pointers.data());
    png_write_end(w, info);
    png_destroy_write_struct(&w, &info);
}

// Rows are packed as stored (rowBytes each). Empty on a libpng error.
inline std::vector<uint8_t> WritePng(const PngLayout& layout,
                                     const std::vector<std::vector<uint8_t>>& rows,
                                     std::string* error = nullptr) {
    std::vector<uint8_t> out;
    WritePngInto(layout, rows, &out, error);
    return out;
}

struct LibpngImage {
    bool ok = false;
    std::string error;
    uint32_t width = 0, height = 0;
    int depth = 0, colorType = 0, interlace = 0;
    int paletteCount = 0;
    std::vector<std::vector<uint8_t>> rows;  // packed as stored, de-interlaced
    std::vector<png_bytep> rowPointers;      // scratch for the reader
};

inline void ReadPngInto(const std::vector<uint8_t>& file, LibpngImage* img) {
    libpng_detail::Source src{file.data(), file.size(), 0};
    png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, &img->error, libpng_detail::Fail,
                                           libpng_detail::Quiet);
    png_infop info = png_create_info_struct(r);
    if (setjmp(png_jmpbuf(r))) {
        png_destroy_read_struct(&r, &info, nullptr);
        img->ok = false;
        img->rows.clear();
        return;
    }
    png_set_read_fn(r, &src, libpng_detail::Read);
    png_set_check_for_invalid_index(r, 0);
    png_set_benign_errors(r, 1);
    png_set_user_limits(r, 1u << 16, 1u << 16);
    png_read_info(r, info);
    img->width = png_get_image_width(r, info);
    img->height = png_get_image_height(r, info);
    img->depth = png_get_bit_depth(r, info);
    img->colorType = png_get_color_type(r, info);
    img->interlace = png_get_interlace_type(r, info);
    png_colorp plte = nullptr;
    if (png_get_PLTE(r, info, &plte, &img->paletteCount) == 0) img->paletteCount = 0;
    png_set_interlace_handling(r);
    png_read_update_info(r, info);
    size_t rowBytes = png_get_rowbytes(r, info);
    img->rows.assign(img->height, std::vector<uint8_t>(rowBytes, 0));
    img->rowPointers.resize(img->height);
    for (uint32_t y = 0; y < img->height; ++y) img->rowPointers[y] = img->rows[y].data();
    png_read_image(r, img->rowPointers.data());
    png_destroy_read_struct(&r, &info, nullptr);
    img->ok = true;
}

// 8-bit RGBA by libpng: palette, tRNS and low depths expanded, 16 bits cut to the high byte
// (as the module delivers them), grey made RGB. The reference for what pnghost writes.
struct Rgba {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> px;
    const uint8_t* At(uint32_t x, uint32_t y) const { return &px[(size_t(y) * width + x) * 4]; }
};

// Everything changed after setjmp lives behind pointers, so a longjmp leaves it defined.
inline bool DecodeRgba(const uint8_t* data, size_t size, Rgba* image) {
    libpng_detail::Source source{data, size, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, libpng_detail::Read);
    png_set_user_limits(png, 1u << 20, 1u << 20);
    png_read_info(png, info);
    image->width = png_get_image_width(png, info);
    image->height = png_get_image_height(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    image->px.assign(size_t(image->width) * image->height * 4, 0);
    for (int p = 0; p < passes; ++p) {
        for (uint32_t y = 0; y < image->height; ++y) {
            png_read_row(png, image->px.data() + size_t(y) * image->width * 4, nullptr);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

inline LibpngImage ReadPng(const std::vector<uint8_t>& file) {
    LibpngImage img;
    ReadPngInto(file, &img);
    return img;
}

}  // namespace testing_support
