// Image files: PNG (libpng), PAM, PPM and PGM, chosen by extension or --format, and writing
// through a temporary file so that a failure never leaves half a file behind.
#pragma once

#include <cstdio>
#include <string>

#include "pnghost/output/image.h"

namespace pnghost {

enum class ImageFormat { Png, Pam, Ppm, Pgm };

bool ImageFormatFromName(const std::string& name, ImageFormat* format);  // "png", "pam", ...
bool ImageFormatFromPath(const std::string& path, ImageFormat* format);  // by extension
const char* ImageFormatName(ImageFormat format);

// Writes to an open stream; false with *error (one line) on failure.
bool WriteImage(const Image& image, ImageFormat format, FILE* out, std::string* error);

// Writes to path: "-" is standard output; an existing file is kept unless overwrite.
bool WriteImageFile(const Image& image, ImageFormat format, const std::string& path, bool overwrite,
                    std::string* error);

}  // namespace pnghost
