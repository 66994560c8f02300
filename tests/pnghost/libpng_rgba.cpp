// The browser test's reference decoder: a PNG file's pixels as libpng reads them, expanded to
// 8-bit RGBA as convert writes them (palette and tRNS applied, grey as RGB, no gamma), on
// standard output as "WIDTH HEIGHT\n" and then the rows. Exit 1 with libpng's message on error.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

namespace {

void Fail(png_structp png, png_const_charp message) {
    std::fprintf(stderr, "libpng_rgba: %s\n", message);
    png_longjmp(png, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: libpng_rgba FILE.png\n");
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Changed after setjmp, so behind a pointer that stays put.
    auto* pixels = new std::vector<png_byte>();
    int status = 1;
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, in);
        png_read_info(png, info);
        png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        const png_uint_32 width = png_get_image_width(png, info);
        const png_uint_32 height = png_get_image_height(png, info);
        pixels->resize(size_t(width) * height * 4);
        std::vector<png_bytep> rows(height);
        for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels->data() + size_t(y) * width * 4;
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);
        std::printf("%u %u\n", unsigned(width), unsigned(height));
        status = std::fwrite(pixels->data(), 1, pixels->size(), stdout) == pixels->size() ? 0 : 1;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    delete pixels;
    std::fclose(in);
    return status;
}
