// The pieces every fuzz driver shares: input-derived choices, a host whose routines check the
// module's calls as they arrive, and a HostStream whose reads and seeks misbehave on a script.
// The drivers themselves are in fuzz_drivers.h; the libFuzzer entry points in *_fuzz.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pngfilter/pngfilter.h"
#include "streams/streams.h"

namespace fuzzing {

using Bytes = std::vector<uint8_t>;

inline uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void PutBe32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// Choices a host makes (break answers, where to save and restore), drawn from a small PRNG
// seeded by the last 16 bytes of the input: a PNG never reads them (they are the IEND chunk),
// so the fuzzer steers the host by mutating or appending trailing bytes.
class Control {
public:
    Control(const uint8_t* data, size_t size) {
        uint64_t h = 0xCBF29CE484222325ull ^ size;
        for (size_t i = size > 16 ? size - 16 : 0; i < size; ++i)
            h = (h ^ data[i]) * 0x100000001B3ull;
        state_ = h;
    }
    uint32_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);  // splitmix64
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return uint32_t((z ^ (z >> 31)) >> 16);
    }
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }
    bool OneIn(uint32_t n) { return Below(n) == 0; }

private:
    uint64_t state_;
};

// Bytes taken one by one from a part of the input; 0 once it is used up (the calm default).
class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t U16() { return uint32_t(Byte()) << 8 | Byte(); }
    uint32_t U32() { return U16() << 16 | U16(); }
    bool Done() const { return pos_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A host whose routines check what the module hands over and read every byte it points to
// (so ASan sees a row or character batch that runs past its buffer). The first broken rule is
// kept in `fault`; the driver returns it and the fuzz entry point aborts on it.
class CheckingHost {
public:
    CheckingHost(FilterInstance* inst, Control* control);

    void Fail(const std::string& what) {
        if (fault.empty()) fault = what;
    }
    // Called after each exported call: no tag may stay open between calls.
    void CheckTagsClosed(const char* after);
    void BeginRead(uint32_t breakMode);
    void EndRead() { inRead = false; }

    FilterInstance* inst;
    Control* control;
    std::string fault;

    BitmapHeader header{};
    bool haveHeader = false;
    bool inRead = false;
    bool rowPending = false;  // a row was handed over and its BreakRow has not come yet
    bool sawEnd = false;      // a read sent BreakEnd
    uint32_t breakMode = 0;   // 0: answer 0 to BreakRow, 1: non-zero, 2: either
    uint32_t endZerosLeft = 0;
    uint64_t rowsThisRead = 0;
    uint64_t rows = 0;
    uint64_t charUnits = 0;
    uint64_t errors = 0;
    uint32_t storedHandle = 0;
    std::vector<std::pair<uint32_t, uint32_t>> embedRanges;  // offset, length
    std::map<uint32_t, int64_t> openTags;                    // by tag kind
    uint64_t sink = 0;                                       // keeps the touched bytes live
    uint64_t rowDigest = 0xCBF29CE484222325ull;  // FNV-1a over every row byte handed over
};

// A HostStream over memory whose reads may come back short (mode ShortReads) or fail and whose
// seeks and tells may fail (mode Faults), one script byte per call deciding.
struct ScriptStream {
    HostStream ops;  // first: a HostStream* to it is the whole record
    const uint8_t* data = nullptr;
    size_t size = 0;
    int64_t pos = 0;
    Script* script = nullptr;
    bool shortReads = false;
    bool faults = false;
    bool allowInflate = false;  // slot 6 opens platform streams; otherwise it refuses

    ScriptStream(const uint8_t* bytes, size_t length, Script* s);
    ~ScriptStream();
    ScriptStream(const ScriptStream&) = delete;
    ScriptStream& operator=(const ScriptStream&) = delete;
    HostStream* stream() { return &ops; }
};

// ---- Implementation -------------------------------------------------------------------------

namespace detail {

inline CheckingHost* Self(uintptr_t u1) { return reinterpret_cast<CheckingHost*>(u1); }

inline void Digest(uint64_t* digest, const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) *digest = (*digest ^ p[i]) * 0x100000001B3ull;
}

inline uint64_t ColourRowBytes(const BitmapHeader& h) {
    return (uint64_t(h.word[BitmapBitsPerPixel]) * h.word[BitmapImageWidth] + 7) / 8;
}

inline void OnControlChar(uint32_t, uintptr_t, uintptr_t) {}

inline uint32_t OnBreak(uint32_t type, uint32_t zero, uintptr_t u1, uintptr_t) {
    CheckingHost* h = Self(u1);
    if (zero != 0) h->Fail("OutBreak with a non-zero second argument");
    static constexpr uint32_t kZero[] = {0, 0x10000, 0xFFFF0000u};  // low 16 bits count
    static constexpr uint32_t kStop[] = {1, 0xFFFF, 0x10001};
    if (type == BreakRow) {
        if (!h->inRead) h->Fail("BreakRow outside VwStreamRead");
        if (!h->rowPending) h->Fail("BreakRow without a row before it");
        h->rowPending = false;
        // A read delivers at most the image's rows; past that, stop it rather than spin.
        if (h->haveHeader && h->rowsThisRead > h->header.word[BitmapImageHeight]) {
            h->Fail("one VwStreamRead delivered more rows than the image has");
            return 1;
        }
        bool goOn = h->breakMode == 0 || (h->breakMode == 2 && h->control->OneIn(2));
        return goOn ? kZero[h->control->Below(3)] : kStop[h->control->Below(3)];
    }
    if (type == BreakEnd) {
        if (h->rowPending) h->Fail("BreakEnd right after a row, without its BreakRow");
        if (!h->inRead) return 1;  // the end-after-header break; its answer is ignored
        h->sawEnd = true;
        // A host must answer BreakEnd non-zero for the read to return; a few zeros first.
        if (h->endZerosLeft > 0 && h->control->OneIn(2)) {
            --h->endZerosLeft;
            return kZero[h->control->Below(3)];
        }
        return kStop[h->control->Below(3)];
    }
    h->Fail("OutBreak with type " + std::to_string(type));
    return 1;
}

inline void OnSectionKind(uint32_t, uint32_t, uint32_t, uintptr_t, uintptr_t) {}

inline void OnError(uint32_t code, uintptr_t u1, uintptr_t) {
    CheckingHost* h = Self(u1);
    ++h->errors;
    if (code != 9) h->Fail("OutError(" + std::to_string(code) + ")");
}

inline void OnBitmapHeader(const BitmapHeader* header, uintptr_t u1, uintptr_t) {
    CheckingHost* h = Self(u1);
    if (header == nullptr) return h->Fail("OutBitmapHeader(null)");
    h->header = *header;
    h->haveHeader = true;
    if (header->word[BitmapHeaderSize] != 56) h->Fail("BitmapHeader without its size 56");
}

inline void OnPaletteMark(uintptr_t, uintptr_t) {}

inline void OnPaletteEntry(uint32_t r, uint32_t g, uint32_t b, uintptr_t u1, uintptr_t) {
    if (r > 255 || g > 255 || b > 255) Self(u1)->Fail("palette entry above 255");
}

inline void CheckRowAllowed(CheckingHost* h) {
    if (!h->inRead) h->Fail("a row outside VwStreamRead");
    if (!h->haveHeader) h->Fail("a row before OutBitmapHeader");
    if (h->rowPending) h->Fail("two rows without a BreakRow between them");
    h->rowPending = true;
    ++h->rowsThisRead;
    ++h->rows;
}

inline void OnScanLine(const uint8_t* row, uintptr_t u1, uintptr_t) {
    CheckingHost* h = Self(u1);
    CheckRowAllowed(h);
    if (row == nullptr) return h->Fail("OutScanLine(null)");
    if (h->haveHeader) Digest(&h->rowDigest, row, ColourRowBytes(h->header));
}

inline void OnScanLineAlpha(const uint8_t* colour, const uint8_t* alpha, uint32_t layout,
                            uintptr_t u1, uintptr_t) {
    CheckingHost* h = Self(u1);
    CheckRowAllowed(h);
    if (colour == nullptr || alpha == nullptr) return h->Fail("OutScanLineAlpha with a null row");
    if (layout != LayoutRgbAlpha && layout != LayoutGreyAlpha) h->Fail("unknown alpha layout");
    if (h->haveHeader) {
        Digest(&h->rowDigest, colour, ColourRowBytes(h->header));
        Digest(&h->rowDigest, alpha, h->header.word[BitmapImageWidth]);
    }
}

inline void OnTagStart(uint32_t kind, uint32_t, void* data, uintptr_t u1, uintptr_t) {
    CheckingHost* h = Self(u1);
    ++h->openTags[kind];
    if (data != nullptr) h->sink += *static_cast<const uint32_t*>(data);
}

inline void OnTagEnd(uint32_t kind, uint32_t, uintptr_t u1, uintptr_t) {
    CheckingHost* h = Self(u1);
    if (--h->openTags[kind] < 0) {
        char b[64];
        std::snprintf(b, sizeof b, "OutTagEnd(0x%X) without its OutTagStart", kind);
        h->Fail(b);
    }
}

inline void OnFieldKind(uint32_t, uint32_t, uint32_t, uintptr_t, uintptr_t) {}

inline void OnFieldValue(uint32_t, uint32_t, const uint32_t* value, uintptr_t u1, uintptr_t) {
    if (value == nullptr) return Self(u1)->Fail("OutFieldValue(null)");
    Self(u1)->sink += *value;
}

inline void OnEmbedStart(uint32_t* handle, uintptr_t u1, uintptr_t) {
    CheckingHost* h = Self(u1);
    if (handle == nullptr) return h->Fail("OutEmbedStart(null)");
    if (*handle != 0) h->Fail("OutEmbedStart handle not preset to 0");
    h->storedHandle = 0xC0DE0000u | (h->control->Next() & 0xFFFF);
    *handle = h->storedHandle;
}

inline void OnEmbedFinish(uint32_t handle, uint32_t zero, uintptr_t u1, uintptr_t) {
    CheckingHost* h = Self(u1);
    if (handle != h->storedHandle || zero != 0) h->Fail("OutEmbedFinish without the stored handle");
}

inline void OnEmbedRange(uint32_t eight, uint32_t offset, uint32_t length, uintptr_t u1,
                         uintptr_t) {
    CheckingHost* h = Self(u1);
    if (eight != 8) h->Fail("OutEmbedRange without the constant 8");
    if (length == 0) h->Fail("OutEmbedRange of an empty packet");
    h->embedRanges.emplace_back(offset, length);
}

inline void OnEmbedEnd(uintptr_t, uintptr_t) {}

inline void OnChars(const uint16_t* units, uint32_t count, uint32_t charSet, uintptr_t u1,
                    uintptr_t) {
    CheckingHost* h = Self(u1);
    if (units == nullptr) return h->Fail("OutChars(null)");
    if (count == 0 || count > 256) h->Fail("OutChars with " + std::to_string(count) + " units");
    if (charSet != CharSetLatin1 && charSet != CharSetUtf8) h->Fail("unknown character set");
    uint32_t n = count > 256 ? 256 : count;
    for (uint32_t i = 0; i < n; ++i) h->sink += units[i];
    h->charUnits += count;
}

inline void OnSectionFlags(uint32_t, uintptr_t, uintptr_t) {}

template <typename Fn>
void Bind(FilterInstance* inst, int id, Fn fn) {
    VwSetSoRtn(int16_t(id), reinterpret_cast<Routine>(fn), inst);
}

}  // namespace detail

inline CheckingHost::CheckingHost(FilterInstance* instance, Control* c)
    : inst(instance), control(c) {
    using namespace detail;
    uint32_t ignored = 0;
    VwLocalUp(0, &ignored, inst);
    VwSetUser(reinterpret_cast<uintptr_t>(this), 0x5EC0D, inst);
    Bind(inst, RoutineOutControlChar, OnControlChar);
    Bind(inst, RoutineOutBreak, OnBreak);
    Bind(inst, RoutineOutSectionKind, OnSectionKind);
    Bind(inst, RoutineOutError, OnError);
    Bind(inst, RoutineOutBitmapHeader, OnBitmapHeader);
    Bind(inst, RoutineOutPaletteStart, OnPaletteMark);
    Bind(inst, RoutineOutPaletteEntry, OnPaletteEntry);
    Bind(inst, RoutineOutPaletteDone, OnPaletteMark);
    Bind(inst, RoutineOutScanLine, OnScanLine);
    Bind(inst, RoutineOutTagStart, OnTagStart);
    Bind(inst, RoutineOutTagEnd, OnTagEnd);
    Bind(inst, RoutineOutFieldKind, OnFieldKind);
    Bind(inst, RoutineOutFieldValue, OnFieldValue);
    Bind(inst, RoutineOutEmbedStart, OnEmbedStart);
    Bind(inst, RoutineOutScanLineAlpha, OnScanLineAlpha);
    Bind(inst, RoutineOutTransPaletteStart, OnPaletteMark);
    Bind(inst, RoutineOutTransPaletteEntry, OnPaletteEntry);
    Bind(inst, RoutineOutTransPaletteDone, OnPaletteMark);
    Bind(inst, RoutineOutEmbedFinish, OnEmbedFinish);
    Bind(inst, RoutineOutChars, OnChars);
    Bind(inst, RoutineOutSectionFlags, OnSectionFlags);
    Bind(inst, RoutineOutEmbedRange, OnEmbedRange);
    Bind(inst, RoutineOutEmbedEnd, OnEmbedEnd);
}

inline void CheckingHost::CheckTagsClosed(const char* after) {
    for (auto& [kind, open] : openTags) {
        if (open != 0) {
            char b[96];
            std::snprintf(b, sizeof b, "tag kind 0x%X left open (%lld) after %s", kind,
                          static_cast<long long>(open), after);
            Fail(b);
            open = 0;
        }
    }
}

inline void CheckingHost::BeginRead(uint32_t mode) {
    inRead = true;
    breakMode = mode;
    endZerosLeft = control->Below(3);
    rowsThisRead = 0;
}

namespace detail {

inline ScriptStream* Self(HostStream* s) { return reinterpret_cast<ScriptStream*>(s); }

inline int32_t ScriptClose(HostStream*) { return 0; }

inline int32_t ScriptRead(HostStream* s, void* buf, int32_t count, uint32_t* got) {
    ScriptStream* t = Self(s);
    *got = 0;
    if (count <= 0) return 0;
    int64_t left = t->pos < int64_t(t->size) ? int64_t(t->size) - t->pos : 0;
    int64_t n = count < left ? count : left;
    int32_t result = 0;
    if (t->faults) {
        uint8_t b = t->script->Byte();
        if (b % 16 == 1) return -5;            // fails, nothing delivered
        if (b % 16 == 2) n /= 2, result = -5;  // fails after part of the data
    }
    if (t->shortReads) {
        uint8_t b = t->script->Byte();
        if ((b & 3) == 1 && n > 1) n = 1 + (b >> 2) % n;  // short, though more data follows
    }
    if (n > 0) std::memcpy(buf, t->data + t->pos, size_t(n));
    t->pos += n;
    *got = uint32_t(n);
    return result;
}

inline int32_t ScriptSeek(HostStream* s, uint32_t mode, int32_t offset) {
    ScriptStream* t = Self(s);
    if (t->faults && t->script->Byte() % 16 == 3) return -4;
    int64_t target;
    if (mode == StreamSeekSet)
        target = offset;
    else if (mode == StreamSeekCur)
        target = t->pos + offset;
    else
        return -4;
    if (target < 0 || target > INT32_MAX) return -4;
    t->pos = target;  // past the end is allowed: reads there deliver nothing
    return 0;
}

inline int32_t ScriptTell(HostStream* s, uint32_t* pos) {
    ScriptStream* t = Self(s);
    if (t->faults && t->script->Byte() % 16 == 4) return -3;
    *pos = uint32_t(t->pos);
    return 0;
}

inline int32_t ScriptControl(HostStream*, uintptr_t, uintptr_t, uintptr_t) { return 0; }

inline thread_local ScriptStream* gOpenVia = nullptr;

inline int32_t ScriptOpen(HostStream** handle, uint32_t kind, const void* descriptor,
                          uint32_t flag) {
    if (gOpenVia == nullptr || !gOpenVia->allowInflate) return -7;
    return platform::OpenDerivedStream(handle, kind, descriptor, flag);
}

inline int32_t ScriptSeek64(HostStream* s, uint32_t mode, int32_t low, int32_t high) {
    if (high != 0 && !(high == -1 && low < 0)) return -4;
    return ScriptSeek(s, mode, low);
}

inline int32_t ScriptTell64(HostStream* s, uint64_t* pos) {
    *pos = uint64_t(Self(s)->pos);
    return 0;
}

template <typename Fn>
StreamSlot AsSlot(Fn fn) {
    return reinterpret_cast<StreamSlot>(fn);
}

}  // namespace detail

inline ScriptStream::ScriptStream(const uint8_t* bytes, size_t length, Script* s)
    : data(bytes), size(length), script(s) {
    using namespace detail;
    for (StreamSlot& slot : ops.slot) slot = nullptr;
    ops.slot[StreamSlotClose] = AsSlot(ScriptClose);
    ops.slot[StreamSlotRead] = AsSlot(ScriptRead);
    ops.slot[StreamSlotSeek] = AsSlot(ScriptSeek);
    ops.slot[StreamSlotTell] = AsSlot(ScriptTell);
    ops.slot[StreamSlotControl] = AsSlot(ScriptControl);
    ops.slot[StreamSlotOpen] = AsSlot(ScriptOpen);
    ops.slot[StreamSlotSeek64] = AsSlot(ScriptSeek64);
    ops.slot[StreamSlotTell64] = AsSlot(ScriptTell64);
    gOpenVia = this;
}

inline ScriptStream::~ScriptStream() {
    if (detail::gOpenVia == this) detail::gOpenVia = nullptr;
}

}  // namespace fuzzing
