// Rows as the module hands them over, turned one at a time into the form a writer wants:
// 8-bit samples that keep every pixel, RGBA8, or a PNG's own kind (palette, low-depth grey).
// Encoding and files are png_encoder's and writers'; nothing here knows the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pngfilter/pngfilter.h"
#include "pnghost/output/png_encoder.h"
#include "pnghost/output/row_kernels.h"

namespace pnghost {

enum class RowTarget {
    Kept,  // 8-bit grey, grey+alpha, RGB or RGBA: the least that holds every pixel
    Rgba,  // 8-bit RGBA whatever the image
    Png,   // the image's own kind where a PNG can hold it (palette and tRNS, 1/4-bit grey)
};

class RowConverter {
public:
    RowConverter() = default;
    ~RowConverter() { std::free(scratch_); }
    RowConverter(const RowConverter&) = delete;
    RowConverter& operator=(const RowConverter&) = delete;

    // At OutBitmapHeader (the palette lists come before it). fileDepth is the IHDR's: it tells
    // how a transparent grey or colour compares with the rows, which the header describes.
    // False with error() set for rows this host cannot interpret.
    bool Begin(const BitmapHeader& header, const std::vector<uint32_t>& palette,
               const std::vector<uint32_t>& transPalette, uint8_t fileDepth, RowTarget target);

    bool ok() const { return started_ && error_.empty(); }
    const std::string& error() const { return error_; }
    // Each said once, in the order first met.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // What the rows come out as (width, height, colour type, depth, palette), in PNG terms.
    const PngForm& form() const { return form_; }
    size_t rowBytes() const { return rowBytes_; }
    // The image has transparency (so rows that never arrive are transparent).
    bool alpha() const { return alpha_; }

    // One delivered row (alpha and layout as OutScanLineAlpha gives them; null and 0 for
    // OutScanLine) into out, rowBytes() bytes.
    void Convert(const uint8_t* colour, const uint8_t* alpha, uint32_t layout, uint8_t* out);
    // A row that never arrived: black, and transparent where the image has alpha.
    void Fill(uint8_t* out) const;

private:
    enum class Mode { Copy, Table, RgbKey, Widen };
    // Begin's steps by the image's kind: the table, the form written and the mode (false with
    // error_ for rows this converter cannot take); then the scratch row and the table's planes.
    bool PlanGrey(const BitmapHeader& header, uint8_t fileDepth);
    bool PlanPaletteRows(const std::vector<uint32_t>& palette,
                         const std::vector<uint32_t>& transPalette);
    bool PlanRgb(const BitmapHeader& header, uint8_t fileDepth);
    bool AllocateRows();
    bool PlanPalette(const std::vector<uint32_t>& palette);
    void SetKeptForm(uint32_t colourChannels, bool alpha);
    void WarnOnce(const std::string& warning);
    const uint8_t* Unpacked(const uint8_t* colour);
    void CheckIndices(const uint8_t* indices);
    void AlphaRow(const uint8_t* colour, const uint8_t* alpha, uint32_t layout, uint8_t* out);

    bool started_ = false;
    std::string error_;
    std::vector<std::string> warnings_;
    RowTarget target_ = RowTarget::Kept;
    PngForm form_;
    size_t rowBytes_ = 0;
    uint32_t kind_ = 0;
    uint32_t bits_ = 0;          // per pixel as delivered
    uint32_t headerColour_ = 0;  // colour channels the header announces (1 grey, 3 otherwise)
    bool alpha_ = false;         // the output carries alpha
    Mode mode_ = Mode::Copy;
    uint32_t outChannels_ = 0;   // Table mode: bytes per output pixel
    PixelTable table_{};         // Table mode: value -> output pixel, little-endian
    bool checkIndices_ = false;  // palette shorter than the depth allows: look for strays
    uint32_t paletteSize_ = 0;
    bool colourKey_ = false;
    uint32_t colourKeyValue_ = 0;        // r | g << 8 | b << 16
    int remapFrom_ = -1, remapTo_ = -1;  // Png palette: an index moved aside for the fill
    uint8_t fillIndex_ = 0;
    uint8_t* scratch_ = nullptr;  // unpacked indices or levels, width + 8 bytes
};

}  // namespace pnghost
