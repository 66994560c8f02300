// The entry points called on a stack aligned to 4 bytes only, as a 32-bit host built by another
// compiler may call them: every call of a whole decode (open, section, reads, save, restore,
// close) goes through CallMisaligned, and the rows must equal those of ordinary calls. The
// module must not assume more alignment than that where it keeps vectors on the stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pngfilter/pngfilter.h"
#include "streams/streams.h"
#include "support/png_builder.h"

namespace {

#if defined(__i386__)

using testing_support::Bytes;
using testing_support::FilterRows;
using testing_support::PngBuilder;

// The host's side is built like a foreign host too: its routines realign their own stack.
#define HOST_ROUTINE __attribute__((force_align_arg_pointer))

// Calls fn (cdecl) with count 32-bit arguments, the stack pointer at the call being
// misalign (4, 8 or 12) bytes past a 16-byte boundary; answers eax.
__attribute__((noinline)) uint32_t CallMisaligned(const void* fn, const uint32_t* args,
                                                  uint32_t count, uint32_t misalign) {
    uint32_t result, c = count, d = misalign;
    const uint32_t* a = args;
    asm volatile(
        "mov %%esp, %%esi\n\t"
        "lea (,%%ecx,4), %%eax\n\t"
        "sub %%eax, %%esp\n\t"  // room for the arguments,
        "and $-16, %%esp\n\t"
        "sub %%edx, %%esp\n\t"  // then misalign bytes below a 16-byte boundary
        "1:\n\t"
        "test %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "dec %%ecx\n\t"
        "mov (%%ebx,%%ecx,4), %%edx\n\t"
        "mov %%edx, (%%esp,%%ecx,4)\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%%edi\n\t"
        "mov %%esi, %%esp\n\t"
        : "=a"(result), "+c"(c), "+d"(d), "+b"(a)
        : "D"(fn)
        : "esi", "memory", "cc");
    return result;
}

// The stack pointer at the call instruction that reached it (above the return address).
__attribute__((naked)) uint32_t StackAtCall() {
    asm("lea 4(%esp), %eax\n\t"
        "ret");
}

template <typename F>
const void* Fn(F fn) {
    return reinterpret_cast<const void*>(fn);
}
uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

struct Recorder {
    std::vector<std::string> calls;
    uint32_t width = 0, bitsPerPixel = 0, rowsThisCall = 0;
    bool ended = false;
};
Recorder* gRec = nullptr;

HOST_ROUTINE void OnHeader(const BitmapHeader* h, uintptr_t, uintptr_t) {
    gRec->width = h->word[BitmapImageWidth];
    gRec->bitsPerPixel = h->word[BitmapBitsPerPixel];
    gRec->calls.push_back("header " + std::to_string(h->word[BitmapImageKind]));
}
HOST_ROUTINE void OnScanLine(const uint8_t* row, uintptr_t, uintptr_t) {
    size_t bytes = (size_t(gRec->width) * gRec->bitsPerPixel + 7) / 8;
    gRec->calls.push_back(std::string(reinterpret_cast<const char*>(row), bytes));
}
HOST_ROUTINE void OnScanLineAlpha(const uint8_t* colour, const uint8_t* alpha, uint32_t layout,
                                  uintptr_t, uintptr_t) {
    size_t colourBytes = size_t(gRec->width) * (layout == LayoutRgbAlpha ? 3 : 1);
    gRec->calls.push_back(std::string(reinterpret_cast<const char*>(colour), colourBytes) + "|" +
                          std::string(reinterpret_cast<const char*>(alpha), gRec->width));
}
HOST_ROUTINE uint32_t OnBreak(uint32_t type, uint32_t, uintptr_t, uintptr_t) {
    gRec->calls.push_back("break " + std::to_string(type));
    if (type == BreakEnd) gRec->ended = true;
    if (type == BreakRow && ++gRec->rowsThisCall < 5) return 0;
    gRec->rowsThisCall = 0;
    return 1;
}
HOST_ROUTINE void OnError(uint32_t code, uintptr_t, uintptr_t) {
    gRec->calls.push_back("error " + std::to_string(code));
}

// The calls of one decode, each through call(fn, args...): alloc, bind, open, section, reads to
// the end, then a restore of the position kept after the first read and reads again.
template <typename Call>
Recorder Decode(const Bytes& png, Call call) {
    Recorder rec;
    gRec = &rec;
    HostStream* stream = platform::OpenMemoryStream(png.data(), png.size());
    auto* inst = reinterpret_cast<FilterInstance*>(uintptr_t(call(Fn(VwAllocProc), {})));
    uint32_t local = 0;
    call(Fn(VwLocalUp), {0, Word(&local), Word(inst)});
    const std::pair<int16_t, const void*> routines[] = {
        {RoutineOutBitmapHeader, reinterpret_cast<const void*>(OnHeader)},
        {RoutineOutScanLine, reinterpret_cast<const void*>(OnScanLine)},
        {RoutineOutScanLineAlpha, reinterpret_cast<const void*>(OnScanLineAlpha)},
        {RoutineOutBreak, reinterpret_cast<const void*>(OnBreak)},
        {RoutineOutError, reinterpret_cast<const void*>(OnError)}};
    for (const auto& [id, fn] : routines)
        call(Fn(VwSetSoRtn), {uint32_t(id), Word(fn), Word(inst)});
    FileInfo info = {};
    uint32_t status = call(Fn(VwStreamOpen), {Word(stream), PngFileId, 0, Word(&info), Word(inst)});
    rec.calls.push_back("open " + std::to_string(int16_t(status)));
    rec.calls.push_back("section " +
                        std::to_string(call(Fn(VwStreamSection), {Word(stream), Word(inst)})));
    uint8_t kept[SaveBlockBytes] = {};
    for (int i = 0; i < 4096 && !rec.ended; ++i) {
        call(Fn(VwStreamRead), {Word(stream), Word(inst)});
        if (i == 0) {
            call(Fn(VwStreamTell), {Word(stream), Word(inst)});
            call(Fn(VwGetData), {Word(kept), Word(inst)});
        }
    }
    call(Fn(VwSetData), {Word(kept), Word(inst)});
    call(Fn(VwStreamSeek), {Word(stream), Word(inst)});
    rec.ended = false;
    for (int i = 0; i < 4096 && !rec.ended; ++i) call(Fn(VwStreamRead), {Word(stream), Word(inst)});
    call(Fn(VwStreamClose), {Word(stream), Word(inst)});
    call(Fn(VwFreeProc), {Word(inst)});
    platform::CloseStream(stream);
    gRec = nullptr;
    return rec;
}

uint32_t CallAligned(const void* fn, std::initializer_list<uint32_t> args) {
    return CallMisaligned(fn, args.begin(), uint32_t(args.size()), 0);
}

// Rows of every filter type over noise (the vector kernels' widest strides), 8 and 16 bits,
// with alpha, and Adam7.
Bytes Image(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour, uint32_t channels,
            bool adam7) {
    const uint32_t rowBytes = width * channels * depth / 8;
    std::vector<Bytes> rows;
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        Bytes row(rowBytes);
        for (auto& b : row) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
        rows.push_back(row);
    }
    PngBuilder png;
    png.Ihdr(width, height, depth, colour, adam7 ? 1 : 0);
    if (adam7) {
        // Adam7 filtered data differs per pass; unfiltered passes keep it simple and valid.
        Bytes raw;
        const uint32_t xs[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
        const uint32_t ys[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        const uint32_t bpp = channels * depth / 8;
        for (int p = 0; p < 7; ++p) {
            uint32_t pw = width > xs[p] ? (width - xs[p] + dx[p] - 1) / dx[p] : 0;
            for (uint32_t y = ys[p]; y < height && pw; y += dy[p]) {
                raw.push_back(uint8_t(p % 5 == 1 ? 1 : 0));
                for (uint32_t x = 0; x < pw; ++x)
                    for (uint32_t k = 0; k < bpp; ++k)
                        raw.push_back(rows[y][(xs[p] + x * dx[p]) * bpp + k]);
            }
        }
        png.ImageData(raw, 3);
    } else {
        Bytes filtered;
        const uint32_t stride = std::max<uint32_t>(1, channels * depth / 8);
        for (uint8_t f = 0; f < 5; ++f) {
            std::vector<Bytes> part(rows.begin() + f * height / 5,
                                    rows.begin() + (f + 1) * height / 5);
            Bytes some = FilterRows(part, f, stride);
            filtered.insert(filtered.end(), some.begin(), some.end());
        }
        png.ImageData(filtered, 4);
    }
    return png.Iend().Build();
}

TEST(StackAlignment, CallMisalignedMisalignsByWhatItIsAsked) {
    for (uint32_t misalign : {0u, 4u, 8u, 12u}) {
        const uint32_t args[3] = {1, 2, 3};
        for (uint32_t count : {0u, 1u, 3u})
            EXPECT_EQ((16 - CallMisaligned(Fn(StackAtCall), args, count, misalign) % 16) % 16,
                      misalign)
                << count;
    }
}

TEST(StackAlignment, EntryPointsOnAFourByteAlignedStackGiveTheSameRows) {
    const struct {
        const char* name;
        Bytes png;
    } files[] = {
        {"rgb8", Image(301, 40, 8, 2, 3, false)},       {"rgba8", Image(257, 40, 8, 6, 4, false)},
        {"rgba16", Image(130, 40, 16, 6, 4, false)},    {"grey8", Image(999, 40, 8, 0, 1, false)},
        {"greyalpha8", Image(200, 40, 8, 4, 2, false)}, {"rgb16", Image(100, 40, 16, 2, 3, false)},
        {"rgba8-adam7", Image(77, 45, 8, 6, 4, true)},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        Recorder aligned = Decode(f.png, CallAligned);
        ASSERT_GT(aligned.calls.size(), 80u);
        EXPECT_EQ(aligned.calls[0], "open 0");
        for (uint32_t misalign : {4u, 8u, 12u}) {
            SCOPED_TRACE(misalign);
            Recorder off =
                Decode(f.png, [misalign](const void* fn, std::initializer_list<uint32_t> args) {
                    return CallMisaligned(fn, args.begin(), uint32_t(args.size()), misalign);
                });
            EXPECT_EQ(off.calls, aligned.calls);
        }
    }
}

#else

TEST(StackAlignment, EntryPointsOnAFourByteAlignedStackGiveTheSameRows) {
    GTEST_SKIP() << "64-bit calling conventions keep the stack 16-byte aligned";
}

#endif

}  // namespace
