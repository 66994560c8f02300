// convert-wuffs IN.png OUT.pam: Wuffs' PNG decoder (built from source, not part of this project)
// into pnghost's PAM form. Wuffs has no grey+alpha destination: that form goes through RGBA.
#include <stdlib.h>

#include "pam_out.h"
#include "wuffs-v0.4.c"

// Decodes one PNG with Wuffs into the 8-bit form that FindPamForm settled, and writes it as PAM.
// main reads the image config, overrides its pixel format, sizes the pixel and work buffers, then
// decodes the frame; src carries the read position from the config call to the frame call. A
// failing Wuffs status goes out through this helper, whose 1 becomes the exit status.
static int WuffsFail(const char* step, wuffs_base__status status) {
    return Fail(step, wuffs_base__status__message(&status));
}

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage", "convert-wuffs IN.png OUT.pam");
    InputFile in;
    PamForm form;
    if (!ReadInput(argv[1], &in) || !FindPamForm(&in, &form)) return 1;
    wuffs_png__decoder* dec = wuffs_png__decoder__alloc();
    if (!dec) return Fail("wuffs", "out of memory");
    // As the other peers skip CRCs; Wuffs' quirk covers the zlib checksum as well.
    wuffs_png__decoder__set_quirk(dec, WUFFS_BASE__QUIRK_IGNORE_CHECKSUM, 1);
    // true marks the buffer as closed: the whole file is in memory and no more input will follow.
    wuffs_base__io_buffer src = wuffs_base__ptr_u8__reader(in.data, in.size, true);
    wuffs_base__image_config config;
    wuffs_base__status status = wuffs_png__decoder__decode_image_config(dec, &config, &src);
    if (!wuffs_base__status__is_ok(&status)) return WuffsFail("image config", status);

    const int greyAlpha = form.colourChannels == 1 && form.alpha;
    uint32_t format = form.colourChannels == 1 && !form.alpha ? WUFFS_BASE__PIXEL_FORMAT__Y
                      : form.alpha ? WUFFS_BASE__PIXEL_FORMAT__RGBA_NONPREMUL
                                   : WUFFS_BASE__PIXEL_FORMAT__RGB;
    // Grey+alpha is decoded at four bytes a pixel and shrunk afterwards, so a 10 by 10 image needs
    // 400 bytes here though its PAM holds 200.
    const size_t bytesPerPixel = greyAlpha ? 4 : (size_t)PamChannels(&form);
    wuffs_base__pixel_config__set(&config.pixcfg, format, WUFFS_BASE__PIXEL_SUBSAMPLING__NONE,
                                  form.width, form.height);
    size_t pixelBytes = (size_t)form.width * form.height * bytesPerPixel;
    uint64_t workBytes = wuffs_png__decoder__workbuf_len(dec).max_incl;
    // malloc(0) may return NULL, which the check below would take for lack of memory.
    unsigned char* pixels = (unsigned char*)malloc(pixelBytes ? pixelBytes : 1);
    unsigned char* work = (unsigned char*)malloc(workBytes ? (size_t)workBytes : 1);
    if (!pixels || !work) return Fail("wuffs", "out of memory");
    wuffs_base__pixel_buffer buffer;
    status = wuffs_base__pixel_buffer__set_from_slice(
        &buffer, &config.pixcfg, wuffs_base__make_slice_u8(pixels, pixelBytes));
    if (!wuffs_base__status__is_ok(&status)) return WuffsFail("pixel buffer", status);
    status =
        wuffs_png__decoder__decode_frame(dec, &buffer, &src, WUFFS_BASE__PIXEL_BLEND__SRC,
                                         wuffs_base__make_slice_u8(work, (size_t)workBytes), NULL);
    if (!wuffs_base__status__is_ok(&status)) return WuffsFail("decode", status);
    free(work);
    if (greyAlpha) ReduceRgba(pixels, &form);
    int ok = WritePam(argv[2], &form, pixels);
    free(pixels);
    free(dec);
    free(in.data);
    return ok ? 0 : 1;
}
