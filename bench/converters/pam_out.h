// What every peer converter shares: the input read whole, the PAM form `pnghost convert` writes
// for a file (from IHDR and tRNS), and that PAM written in one go. Decoding is each program's.
#ifndef PNGBENCH_PAM_OUT_H
#define PNGBENCH_PAM_OUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    unsigned char* data;
    size_t size;
} InputFile;

// The form pnghost gives a file: 8-bit samples, grey or RGB, alpha where the file has an alpha
// channel or a transparency that applies (a palette whose tRNS holds any alpha below 255; a grey
// key within the bit depth; an 8-bit RGB key; pnghost writes a 16-bit RGB key opaque).
typedef struct {
    uint32_t width;
    uint32_t height;
    int bitDepth;
    int colorType;
    int hasTrns;
    int colourChannels;  // 1 grey, 3 RGB
    int alpha;           // 0 or 1
} PamForm;

// 0 with a message on stderr when the file cannot be read or is no PNG.
int ReadInput(const char* path, InputFile* in);
int FindPamForm(const InputFile* in, PamForm* form);
static inline int PamChannels(const PamForm* f) { return f->colourChannels + f->alpha; }
// For libraries without a grey destination of every kind: RGBA pixels (grey in R, G and B)
// reduced in place to the form's channels.
void ReduceRgba(unsigned char* pixels, const PamForm* form);
// pixels: height rows of width * PamChannels bytes, no padding. 0 with a message on failure.
int WritePam(const char* path, const PamForm* form, const unsigned char* pixels);
// Prints "NAME: what: why" on stderr and returns the exit status 1.
int Fail(const char* what, const char* why);

#ifdef __cplusplus
}
#endif

#endif
