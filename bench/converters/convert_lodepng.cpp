// convert-lodepng IN.png OUT.pam: lodepng's own colour conversion to pnghost's PAM form. C++
// because Debian builds lodepng as C++ (its C API has C++ linkage). CRCs are not checked.
#include <lodepng.h>

#include <cstdlib>

#include "pam_out.h"

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage", "convert-lodepng IN.png OUT.pam");
    InputFile in;
    PamForm form;
    if (!ReadInput(argv[1], &in) || !FindPamForm(&in, &form)) return 1;
    LodePNGState state;
    lodepng_state_init(&state);
    state.decoder.ignore_crc = 1;
    state.info_raw.colortype = form.colourChannels == 3 ? (form.alpha ? LCT_RGBA : LCT_RGB)
                                                        : (form.alpha ? LCT_GREY_ALPHA : LCT_GREY);
    state.info_raw.bitdepth = 8;
    unsigned char* pixels = nullptr;
    unsigned w = 0, h = 0;
    unsigned error = lodepng_decode(&pixels, &w, &h, &state, in.data, in.size);
    lodepng_state_cleanup(&state);
    if (error) return Fail("lodepng", lodepng_error_text(error));
    int ok = WritePam(argv[2], &form, pixels);
    std::free(pixels);
    std::free(in.data);
    return ok ? 0 : 1;
}
