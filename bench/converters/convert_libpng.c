// convert-libpng IN.png OUT.pam: libpng's transforms make pnghost's PAM form, one
// png_read_image into a whole-image buffer. CRCs are not checked (nor by the module).
#include <png.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "pam_out.h"

// Decodes one PNG through libpng and writes it as PAM. FindPamForm first settles the output form
// from the file's own chunks, main turns that form into libpng transforms, and ReadBytes feeds the
// file from memory by way of this cursor. An error inside libpng reaches OnError, which jumps back
// to the setjmp in main, so the buffers are freed and the exit status is set there.
typedef struct {
    const unsigned char* data;
    size_t size;
    size_t pos;
} Reader;

static void ReadBytes(png_structp png, png_bytep out, png_size_t n) {
    Reader* r = (Reader*)png_get_io_ptr(png);
    // pos never passes size, so the subtraction cannot wrap; png_error does not return.
    if (n > r->size - r->pos) png_error(png, "file ends early");
    memcpy(out, r->data + r->pos, n);
    r->pos += n;
}

static void OnError(png_structp png, png_const_charp message) {
    Fail("libpng", message);
    // libpng requires that its error handler does not return.
    png_longjmp(png, 1);
}

static void OnWarning(png_structp png, png_const_charp message) {
    (void)png;
    (void)message;
}

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage", "convert-libpng IN.png OUT.pam");
    InputFile in;
    PamForm form;
    if (!ReadInput(argv[1], &in) || !FindPamForm(&in, &form)) return 1;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, OnError, OnWarning);
    png_infop info = png ? png_create_info_struct(png) : NULL;
    if (!info) return Fail("libpng", "out of memory");
    // volatile: set after setjmp and read after a longjmp.
    unsigned char* volatile pixels = NULL;
    png_bytep* volatile rows = NULL;
    if (setjmp(png_jmpbuf(png))) {
        free(pixels);
        free(rows);
        return 1;
    }
    Reader reader = {in.data, in.size, 0};
    png_set_read_fn(png, &reader, ReadBytes);
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    if (form.colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);  // expands tRNS too
        // A tRNS holding only 255s still makes libpng add an alpha channel, while the form has
        // three channels; stripping it keeps the rows at width * 3.
        if (form.hasTrns && !form.alpha) png_set_strip_alpha(png);
    } else if (form.hasTrns && form.alpha) {
        png_set_tRNS_to_alpha(png);
    }
    if (form.colorType == PNG_COLOR_TYPE_GRAY && form.bitDepth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if (form.bitDepth == 16) png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);
    // WritePam takes rows of exactly this size: 10 pixels of RGBA must give 40 bytes, or the rows
    // would be written out of step.
    if (rowBytes != (size_t)form.width * (size_t)PamChannels(&form)) {
        png_error(png, "unexpected row layout");
    }
    pixels = (unsigned char*)malloc(rowBytes * form.height);
    rows = (png_bytep*)malloc(sizeof(png_bytep) * form.height);
    if (!pixels || !rows) png_error(png, "out of memory");
    for (uint32_t y = 0; y < form.height; ++y) rows[y] = pixels + rowBytes * y;
    png_read_image(png, rows);
    png_read_end(png, NULL);
    png_destroy_read_struct(&png, &info, NULL);
    int ok = WritePam(argv[2], &form, pixels);
    free(pixels);
    free(rows);
    free(in.data);
    return ok ? 0 : 1;
}
