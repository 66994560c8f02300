// Adam7 assembly: the full-width image row built in rowBuffer from the pass rows that hold
// its pixels, with the 4-bit grey gamma rule. Reading the pass rows is in rows.cpp.
#include "decode/adam7.h"

#include <cstring>

#include "decode/row_buffers.h"
#include "decode/rows.h"
#include "interface/api.h"

namespace decode {
namespace {

// 4-bit samples of interlaced non-palette images pass through the gAMA-selected table.
const uint8_t* ActiveGamma(const FilterInstance* inst) {
    const iface::DecoderState& st = inst->state;
    if (st.gamaOffset == 0 || (st.colorType & 1) != 0) return nullptr;
    return st.gammaTable16;
}

// ORs the pixels of pass p into dst (byte 1 of a zeroed row), one table-driven walk.
void PlacePass(uint32_t pass, const uint8_t* src, uint8_t* dst, uint32_t bpp, uint32_t width,
               const uint8_t* gamma) {
    const PassGeometry& g = kAdam7Passes[pass];
    uint32_t k = 0;
    for (uint32_t x = g.firstColumn; x < width; x += g.columnStep, ++k) {
        switch (bpp) {
            case 1: {
                uint32_t bit = (src[k / 8] >> (7 - k % 8)) & 1u;
                dst[x / 8] |= uint8_t(bit << (7 - x % 8));
                break;
            }
            case 2: {
                uint32_t v = (src[k / 4] >> (2 * (3 - k % 4))) & 3u;
                dst[x / 4] |= uint8_t(v << (2 * (3 - x % 4)));
                break;
            }
            case 4: {
                uint32_t v = (src[k / 2] >> (4 * (1 - k % 2))) & 15u;
                if (gamma != nullptr) v = gamma[v] & 15u;
                dst[x / 2] |= uint8_t(v << (4 * (1 - x % 2)));
                break;
            }
            default: {
                size_t bytes = bpp / 8;
                std::memcpy(dst + bytes * x, src + bytes * k, bytes);
                break;
            }
        }
    }
}

// In the plain layout the pass row now is the pass's previous row; the next read needs a
// buffer of its own. A failed allocation leaves it missing, to be tried again before the
// next read of the pass.
void GiveFreshPassBuffer(FilterInstance* inst, uint32_t pass) {
    iface::DecoderState& st = inst->state;
    if (!IsPlainLayout(inst) || st.passRowBytes[pass] == 0) return;
    if (st.passRowBuffer[pass] == nullptr || st.passRowBuffer[pass] != st.passPrevRow[pass]) return;
    st.passRowBuffer[pass] =
        static_cast<uint8_t*>(iface::HeapAlloc(uint64_t(st.passRowBytes[pass]) + 1));
}

}  // namespace

void AssembleInterlacedRow(FilterInstance* inst) {
    iface::DecoderState& st = inst->state;
    uint8_t* row = st.rowBuffer;
    if (row == nullptr) return;
    uint32_t y = inst->save.currentRow;
    uint32_t bpp = PixelBits(inst);
    const uint8_t* gamma = bpp == 4 ? ActiveGamma(inst) : nullptr;
    // The gamma rule applies to every non-palette image with gAMA, whatever its depth, in
    // choosing between the block copy and the placement of odd rows.
    bool gammaSelected = ActiveGamma(inst) != nullptr;

    if (y % 2 == 1) {
        constexpr uint32_t kOddPass = 6;
        const uint8_t* src = st.passRowBuffer[kOddPass];
        if (src == nullptr) return;
        uint32_t n =
            st.passRowBytes[kOddPass] < st.rowBytes ? st.passRowBytes[kOddPass] : st.rowBytes;
        if (!gammaSelected) {
            // Pass 6 holds complete image rows.
            std::memcpy(row + 1, src + 1, n);
        } else {
            std::memset(row + 1, 0, n);
            if (n != 0) PlacePass(kOddPass, src + 1, row + 1, bpp, st.width, gamma);
        }
        GiveFreshPassBuffer(inst, kOddPass);
        return;
    }

    std::memset(row + 1, 0, st.rowBytes);
    for (uint32_t p = 0; p < iface::kPassCount; ++p) {
        if (!PassReadsRow(p, y)) continue;
        const uint8_t* src = st.passRowBuffer[p];
        if (src == nullptr) continue;
        if (st.passRowBytes[p] != 0) PlacePass(p, src + 1, row + 1, bpp, st.width, gamma);
        GiveFreshPassBuffer(inst, p);
    }
}

}  // namespace decode
