// convert-spng IN.png OUT.pam: libspng decodes straight into pnghost's PAM form (RGB8, RGBA8,
// G8 or GA8, tRNS applied where the form has alpha); grey that libspng cannot give as G8 or GA8
// (16-bit, grey+alpha) goes through RGBA8. CRCs are not checked (nor by the module).
#include <spng.h>
#include <stdlib.h>

#include "pam_out.h"

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage", "convert-spng IN.png OUT.pam");
    InputFile in;
    PamForm form;
    if (!ReadInput(argv[1], &in) || !FindPamForm(&in, &form)) return 1;
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx) return Fail("spng", "out of memory");
    spng_set_crc_action(ctx, SPNG_CRC_USE, SPNG_CRC_USE);
    spng_set_image_limits(ctx, 1u << 30, 1u << 30);
    spng_set_chunk_limits(ctx, 1u << 30, 1u << 30);
    int format = form.colourChannels == 3 ? (form.alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8)
                                          : (form.alpha ? SPNG_FMT_GA8 : SPNG_FMT_G8);
    int flags = form.alpha ? SPNG_DECODE_TRNS : 0;
    size_t size = 0;
    int rc = spng_set_png_buffer(ctx, in.data, in.size);
    if (rc == 0) rc = spng_decoded_image_size(ctx, format, &size);
    int throughRgba = rc == SPNG_EFMT && form.colourChannels == 1;
    if (throughRgba) {
        format = SPNG_FMT_RGBA8;
        flags = SPNG_DECODE_TRNS;
        rc = spng_decoded_image_size(ctx, format, &size);
    }
    unsigned char* pixels = rc == 0 ? (unsigned char*)malloc(size) : NULL;
    if (rc == 0 && !pixels) return Fail("spng", "out of memory");
    if (rc == 0) rc = spng_decode_image(ctx, pixels, size, format, flags);
    spng_ctx_free(ctx);
    if (rc != 0) return Fail("spng", spng_strerror(rc));
    if (throughRgba) ReduceRgba(pixels, &form);
    int ok = WritePam(argv[2], &form, pixels);
    free(pixels);
    free(in.data);
    return ok ? 0 : 1;
}
