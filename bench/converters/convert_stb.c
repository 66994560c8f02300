// convert-stb IN.png OUT.pam: stb_image asked for pnghost's channel count (it applies tRNS
// and widens grey itself). stb_image never checks CRCs.
#include <stb_image.h>

#include "pam_out.h"

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage", "convert-stb IN.png OUT.pam");
    InputFile in;
    PamForm form;
    if (!ReadInput(argv[1], &in) || !FindPamForm(&in, &form)) return 1;
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(in.data, (int)in.size, &w, &h, &channels, PamChannels(&form));
    if (!pixels) return Fail("stb_image", stbi_failure_reason());
    int ok = WritePam(argv[2], &form, pixels);
    stbi_image_free(pixels);
    free(in.data);
    return ok ? 0 : 1;
}
