// Image writers. PPM and PGM have no alpha and drop it; PAM and PNG keep it.
// Grey written as PPM is replicated; colour written as PGM is reduced to its luma.
#include "pnghost/output/writers.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pnghost {

namespace {

struct PngErrorState {
    char message[256];
};

void PngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Kept free of C++ objects with destructors: libpng reports errors with longjmp.
bool WritePng(const Image& image, FILE* out, PngErrorState* state) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, PngError, PngWarning);
    if (png == nullptr) {
        std::snprintf(state->message, sizeof state->message, "cannot start libpng");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(state->message, sizeof state->message, "cannot start libpng");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    static const int kColourTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                       PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
    const uint32_t channels = image.channels();
    png_init_io(png, out);
    png_set_IHDR(png, info, image.width, image.height, 8, kColourTypes[channels],
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t stride = size_t(image.width) * channels;
    for (uint32_t y = 0; y < image.height; ++y) {
        png_write_row(png, image.pixels.data() + y * stride);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool WritePnm(const Image& image, ImageFormat format, FILE* out) {
    const uint32_t in = image.channels();
    const uint32_t colour = image.colourChannels;
    uint32_t outChannels;
    if (format == ImageFormat::Pam) {
        const char* tuple = colour == 3 ? (image.alpha ? "RGB_ALPHA" : "RGB")
                                        : (image.alpha ? "GRAYSCALE_ALPHA" : "GRAYSCALE");
        outChannels = in;
        std::fprintf(out, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                     image.width, image.height, outChannels, tuple);
    } else if (format == ImageFormat::Ppm) {
        outChannels = 3;
        std::fprintf(out, "P6\n%u %u\n255\n", image.width, image.height);
    } else {
        outChannels = 1;
        std::fprintf(out, "P5\n%u %u\n255\n", image.width, image.height);
    }
    std::vector<uint8_t> row(size_t(image.width) * outChannels);
    const size_t stride = size_t(image.width) * in;
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint8_t* p = image.pixels.data() + y * stride;
        if (format == ImageFormat::Pam) {
            std::memcpy(row.data(), p, stride);
        } else {
            for (uint32_t x = 0; x < image.width; ++x, p += in) {
                if (outChannels == 3) {
                    row[x * 3] = p[0];
                    row[x * 3 + 1] = colour == 3 ? p[1] : p[0];
                    row[x * 3 + 2] = colour == 3 ? p[2] : p[0];
                } else {
                    row[x] = colour == 3
                                 ? uint8_t((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u)
                                 : p[0];
                }
            }
        }
        if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) return false;
    }
    return true;
}

mode_t FileMode() {
    // umask can only be read by setting it; done once, before any thread writes files.
    static const mode_t mode = [] {
        mode_t mask = umask(0);
        umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

}  // namespace

bool ImageFormatFromName(const std::string& name, ImageFormat* format) {
    if (name == "png") {
        *format = ImageFormat::Png;
    } else if (name == "pam") {
        *format = ImageFormat::Pam;
    } else if (name == "ppm") {
        *format = ImageFormat::Ppm;
    } else if (name == "pgm") {
        *format = ImageFormat::Pgm;
    } else {
        return false;
    }
    return true;
}

bool ImageFormatFromPath(const std::string& path, ImageFormat* format) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower((unsigned char)c));
    return ImageFormatFromName(ext, format);
}

const char* ImageFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "png";
        case ImageFormat::Pam:
            return "pam";
        case ImageFormat::Ppm:
            return "ppm";
        default:
            return "pgm";
    }
}

bool WriteImage(const Image& image, ImageFormat format, FILE* out, std::string* error) {
    if (image.channels() == 0 ||
        image.pixels.size() != size_t(image.width) * image.height * image.channels()) {
        *error = "no image to write";
        return false;
    }
    if (format == ImageFormat::Png) {
        PngErrorState state{};
        if (!WritePng(image, out, &state)) {
            *error = std::string("libpng: ") + state.message;
            return false;
        }
    } else if (!WritePnm(image, format, out)) {
        *error = std::string("write failed: ") + std::strerror(errno);
        return false;
    }
    if (std::fflush(out) != 0 || std::ferror(out)) {
        *error = std::string("write failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool WriteImageFile(const Image& image, ImageFormat format, const std::string& path, bool overwrite,
                    std::string* error) {
    if (path == "-") {
        if (isatty(STDOUT_FILENO)) {
            *error = "refusing to write image data to a terminal (redirect standard output)";
            return false;
        }
        return WriteImage(image, format, stdout, error);
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = "is a directory";
            return false;
        }
        if (!overwrite) {
            *error = "already exists (use --force to overwrite it)";
            return false;
        }
    }
    // A temporary file beside the target, renamed over it once complete.
    std::string temp = path + ".pnghost-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = std::string("cannot create the output file: ") + std::strerror(errno);
        return false;
    }
    fchmod(fd, FileMode());
    FILE* out = fdopen(fd, "wb");
    if (out == nullptr) {
        *error = std::string("cannot open the output file: ") + std::strerror(errno);
        close(fd);
        unlink(name.data());
        return false;
    }
    bool ok = WriteImage(image, format, out, error);
    if (std::fclose(out) != 0 && ok) {
        *error = std::string("write failed: ") + std::strerror(errno);
        ok = false;
    }
    if (ok && rename(name.data(), path.c_str()) != 0) {
        *error = std::string("cannot put the output file in place: ") + std::strerror(errno);
        ok = false;
    }
    if (!ok) unlink(name.data());
    return ok;
}

}  // namespace pnghost
