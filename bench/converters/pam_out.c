// The peer converters' shared input, form and PAM output; the header says what it holds.
// The PAM header is byte for byte the one pnghost writes.
#include "pam_out.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Reads a PNG whole, works out from its header and tRNS which channels the PAM gets, and writes
// the pixels under a matching header. A converter calls ReadInput, then FindPamForm, and hands
// WritePam pixels already in that form, after ReduceRgba where its library could give only RGBA.
// Failures print through Fail, which returns 1 as an exit status, while the functions that read,
// inspect and write return 1 for success and 0 for failure.
int Fail(const char* what, const char* why) {
    fprintf(stderr, "converter: %s: %s\n", what, why);
    return 1;
}

int ReadInput(const char* path, InputFile* in) {
    in->data = NULL;
    in->size = 0;
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        Fail(path, strerror(errno));
        if (fd >= 0) close(fd);
        return 0;
    }
    in->size = (size_t)st.st_size;
    in->data = (unsigned char*)malloc(in->size ? in->size : 1);
    size_t got = 0;
    while (in->data && got < in->size) {
        ssize_t n = read(fd, in->data + got, in->size - got);
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    // A file that shrank after fstat ends the loop early and lands here too.
    if (!in->data || got != in->size) {
        Fail(path, "cannot read the file");
        return 0;
    }
    return 1;
}

// The casts come before the shifts, since a byte of 128 or more shifted left by 24 would overflow
// a signed int.
static uint32_t Be32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int FindPamForm(const InputFile* in, PamForm* f) {
    static const unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    memset(f, 0, sizeof *f);
    // 33 is the 8-byte signature plus the IHDR chunk: length 4, type 4, data 13, CRC 4. The fixed
    // offsets read below all lie within it.
    if (in->size < 33 || memcmp(in->data, kSignature, 8) != 0 ||
        memcmp(in->data + 12, "IHDR", 4) != 0) {
        // The comma drops Fail's 1, which the caller would take for success.
        return Fail("input", "not a PNG file"), 0;
    }
    f->width = Be32(in->data + 16);
    f->height = Be32(in->data + 20);
    f->bitDepth = in->data[24];
    f->colorType = in->data[25];
    const unsigned char* trns = NULL;
    uint32_t trnsLength = 0;
    // Chunks up to the first IDAT: tRNS comes before it.
    for (size_t pos = 8; pos + 12 <= in->size;) {
        uint32_t length = Be32(in->data + pos);
        // pos + 12 <= size holds here, so the subtraction cannot wrap; a chunk that runs past the
        // end stops the scan.
        if (length > in->size - pos - 12) break;
        const unsigned char* type = in->data + pos + 4;
        if (memcmp(type, "IDAT", 4) == 0) break;
        if (memcmp(type, "tRNS", 4) == 0) {
            trns = in->data + pos + 8;
            trnsLength = length;
        }
        pos += 12 + (size_t)length;
    }
    f->hasTrns = trns != NULL;
    switch (f->colorType) {
        case 0:
            f->colourChannels = 1;
            if (trns && trnsLength >= 2) {
                uint32_t key = (uint32_t)trns[0] << 8 | trns[1];
                f->alpha = f->bitDepth == 16 || key < (1u << f->bitDepth);
            }
            break;
        case 2:
            f->colourChannels = 3;
            f->alpha = trns != NULL && trnsLength >= 6 && f->bitDepth == 8;
            break;
        case 3:
            f->colourChannels = 3;
            // Entries 255, 255, 128 give alpha 1; entries of 255 alone give 0, though hasTrns
            // stays 1.
            for (uint32_t i = 0; trns && i < trnsLength; ++i) f->alpha |= trns[i] != 255;
            break;
        case 4:
            f->colourChannels = 1;
            f->alpha = 1;
            break;
        case 6:
            f->colourChannels = 3;
            f->alpha = 1;
            break;
        default:
            return Fail("input", "unknown colour type"), 0;
    }
    return 1;
}

// Runs forwards in place: with two channels, pixel 1 is read at bytes 4 to 7 and written at 2 and
// 3, so a write never reaches a pixel still to be read.
void ReduceRgba(unsigned char* pixels, const PamForm* f) {
    const size_t count = (size_t)f->width * f->height;
    const int channels = PamChannels(f);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* from = pixels + 4 * i;
        unsigned char* to = pixels + (size_t)channels * i;
        to[0] = from[0];
        if (f->colourChannels == 3) {
            to[1] = from[1];
            to[2] = from[2];
        }
        if (f->alpha) to[f->colourChannels] = from[3];
    }
}

int WritePam(const char* path, const PamForm* f, const unsigned char* pixels) {
    const char* tuple = f->colourChannels == 3 ? (f->alpha ? "RGB_ALPHA" : "RGB")
                                               : (f->alpha ? "GRAYSCALE_ALPHA" : "GRAYSCALE");
    char header[160];
    int headerBytes =
        snprintf(header, sizeof header,
                 "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", f->width,
                 f->height, PamChannels(f), tuple);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return Fail(path, strerror(errno)), 0;
    size_t pixelBytes = (size_t)f->width * f->height * (size_t)PamChannels(f);
    struct iovec parts[2] = {{header, (size_t)headerBytes}, {(void*)pixels, pixelBytes}};
    int at = 0;
    while (at < 2) {
        ssize_t n = writev(fd, parts + at, 2 - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Fail(path, n < 0 ? strerror(errno) : "nothing written");
            close(fd);
            return 0;
        }
        // Large writes come back short: step over what went out.
        size_t left = (size_t)n;
        while (at < 2 && left >= parts[at].iov_len) left -= parts[at++].iov_len;
        // After a 70-byte header and a write of 100 bytes, left is 30 and at is 1, so the pixel
        // part now starts 30 bytes further on.
        if (at < 2) {
            parts[at].iov_base = (char*)parts[at].iov_base + left;
            parts[at].iov_len -= left;
        }
    }
    // Some file systems report a failed write only at close.
    return close(fd) == 0 ? 1 : (Fail(path, strerror(errno)), 0);
}
