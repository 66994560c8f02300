// Images whose inflated data passes 2 GiB (and 4 GiB): row offsets past 31 bits reach the
// InflateStream through its 64-bit seek, smaller ones through the 32-bit seek as always.
// First over a stand-in InflateStream that makes up its bytes from their offset (any size,
// no inflation), then a real file of just over 2^31 inflated bytes, read through the
// platform's streams by the module, by libpng and by pnghost.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interface/instance.h"
#include "streams/streams.h"
#include "support/decode_session.h"

namespace {

using testing_support::DecodeSession;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kTwoGiB = uint64_t(1) << 31;

// ---- A stand-in InflateStream -------------------------------------------------------------

// Byte i (1..n) of row r of pass p; byte 0 of every row is filter type 0.
uint8_t MadeUp(uint32_t p, uint64_t r, uint64_t i) {
    return uint8_t(p * 131 + r * 29 + (r >> 8) * 7 + (r >> 16) + i * 17 + (i >> 8) * 3);
}

struct FakeInflate {
    HostStream ops;
    const FilterInstance* inst = nullptr;
    uint64_t pos = 0;
    std::vector<std::string> seeks;  // "seek(offset)" for slot 3, "seek64(low,high)" for slot 7

    // The made-up inflated byte at offset o, laid out by the geometry of section start.
    uint8_t At(uint64_t o) const {
        const iface::DecoderState& st = inst->state;
        uint32_t pass = 0;
        if (st.geometry.interlaceMethod != 0)
            for (uint32_t p = 1; p < iface::kPassCount; ++p)
                if (st.geometry.passRowBytes[p] != 0 && o >= st.geometry.passStart[p]) pass = p;
        uint64_t rowSize = uint64_t(st.geometry.passRowBytes[pass]) + 1;
        uint64_t rel = o - st.geometry.passStart[pass];
        uint64_t i = rel % rowSize;
        return i == 0 ? 0 : MadeUp(pass, rel / rowSize, i);
    }
};

FakeInflate* gFake = nullptr;
bool gFakeSeek64Fails = false;

FakeInflate* AsFake(HostStream* s) { return reinterpret_cast<FakeInflate*>(s); }

int32_t FakeClose(HostStream*) { return 0; }
int32_t FakeRead(HostStream* s, void* buffer, int32_t count, uint32_t* got) {
    FakeInflate* f = AsFake(s);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (int32_t k = 0; k < count; ++k) out[k] = f->At(f->pos + uint64_t(k));
    f->pos += uint64_t(count);
    *got = uint32_t(count);
    return 0;
}
int32_t FakeSeek(HostStream* s, uint32_t mode, int32_t offset) {
    FakeInflate* f = AsFake(s);
    f->seeks.push_back("seek(" + std::to_string(offset) + ")");
    if (mode != StreamSeekSet || offset < 0) return -6;
    f->pos = uint64_t(offset);
    return 0;
}
int32_t FakeSeek64(HostStream* s, uint32_t mode, int32_t low, int32_t high) {
    FakeInflate* f = AsFake(s);
    f->seeks.push_back("seek64(" + std::to_string(uint32_t(low)) + "," +
                       std::to_string(uint32_t(high)) + ")");
    if (mode != StreamSeekSet || gFakeSeek64Fails) return -6;
    f->pos = uint64_t(uint32_t(high)) << 32 | uint32_t(low);
    return 0;
}
int32_t FakeTell(HostStream*, uint32_t*) { return -6; }
int32_t FakeOpen(HostStream** handle, uint32_t kind, const void*, uint32_t) {
    if (kind != StreamKindInflate || gFake == nullptr) return -7;
    *handle = &gFake->ops;
    return 0;
}

// A PNG of the given header whose IDAT holds a few bytes: the stand-in makes up the rest.
Bytes HeaderOnlyPng(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType,
                    uint8_t interlace) {
    auto be32 = [](Bytes& b, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    };
    auto chunk = [&](Bytes& out, const char* type, const Bytes& data) {
        be32(out, uint32_t(data.size()));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        out.insert(out.end(), typed.begin(), typed.end());
        be32(out, uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
    };
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    ihdr.insert(ihdr.end(), {depth, colorType, 0, 0, interlace});
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", Bytes{0x78, 0x01, 0x03, 0x00});
    chunk(png, "IEND", {});
    return png;
}

// Adam7 passes: first row, row step, first column, column step.
struct PassPlace {
    uint32_t row0, rowStep, col0, colStep;
};
constexpr PassPlace kPasses[7] = {{0, 8, 0, 8}, {0, 8, 4, 8}, {4, 8, 0, 4}, {0, 4, 2, 4},
                                  {2, 4, 0, 2}, {0, 2, 1, 2}, {1, 2, 0, 1}};

// Rows of pass p above image row y.
uint32_t PassRowsBefore(uint32_t p, uint32_t y) {
    const PassPlace& q = kPasses[p];
    return y <= q.row0 ? 0 : (y - q.row0 + q.rowStep - 1) / q.rowStep;
}

// The image row y as the module must deliver it (8-bit samples, bpp bytes a pixel).
Bytes ExpectedRow(const FilterInstance* inst, uint32_t y, uint32_t bpp) {
    const iface::DecoderState& st = inst->state;
    Bytes row(size_t(st.geometry.width) * bpp);
    for (uint32_t x = 0; x < st.geometry.width; ++x) {
        uint32_t p = 0;
        uint64_t r = y, k = x;
        if (st.geometry.interlaceMethod != 0) {
            for (p = 0; p < 7; ++p) {
                const PassPlace& q = kPasses[p];
                if (y % q.rowStep == q.row0 % q.rowStep && y >= q.row0 &&
                    x % q.colStep == q.col0 % q.colStep && x >= q.col0)
                    break;
            }
            r = (y - kPasses[p].row0) / kPasses[p].rowStep;
            k = (x - kPasses[p].col0) / kPasses[p].colStep;
        }
        for (uint32_t c = 0; c < bpp; ++c) row[size_t(x) * bpp + c] = MadeUp(p, r, 1 + k * bpp + c);
    }
    return row;
}

struct FakeCase {
    const char* name;
    uint32_t width, height;
    uint8_t colorType;  // 0 grey or 2 RGB, 8-bit
    uint8_t interlace;
    bool seek64Fails;
};

const FakeCase kFakeCases[] = {
    // 30000 x 30000 RGB: 2,700,030,000 bytes, row 23861 the first past 2^31.
    {"RGB 30000 x 30000", 30000, 30000, 2, 0, false},
    // 30000 x 60000 RGB: past 4 GiB, so the high word is 1 at the end.
    {"RGB 30000 x 60000", 30000, 60000, 2, 0, false},
    // Adam7 grey 60000 x 40000: pass 6 starts at about 1.2 GB and its rows pass 2^31.
    {"Adam7 grey 60000 x 40000", 60000, 40000, 0, 1, false},
    // A stream whose 64-bit seek fails: the image ends there, no row is read from elsewhere.
    {"RGB 30000 x 30000, 64-bit seek fails", 30000, 30000, 2, 0, true},
};

class LargeOffsetTest : public ::testing::TestWithParam<FakeCase> {};

// Reads `count` rows from image row `from` on, as a host that restored a SaveBlock of a read
// that ended just before `from` would; returns the rows delivered.
std::vector<Bytes> ReadRowsFrom(DecodeSession& s, uint32_t from, uint32_t count) {
    FilterInstance* inst = s.inst;
    DecodeSession::SavedBlock block = s.Save();
    iface::SaveBlock save;
    std::memcpy(&save, block.data(), sizeof save);
    save.currentRow = from;
    for (uint32_t p = 0; p < 7; ++p)
        save.passRow[p] =
            inst->state.geometry.interlaceMethod != 0 ? PassRowsBefore(p, from) : from;
    save.readIndex = 0;  // no snapshot to restore: every row read here is filter type 0
    std::memcpy(block.data(), &save, sizeof save);
    s.Restore(block);
    s.host.rows.clear();
    uint32_t rows = 0;
    s.host.breakAnswer = [&rows, count](uint32_t type) -> uint32_t {
        return type == BreakEnd || ++rows >= count ? 1 : 0;
    };
    s.Read();
    return s.host.rows;
}

TEST_P(LargeOffsetTest, RowsPastTwoGiBComeThroughTheSixtyFourBitSeek) {
    const FakeCase& c = GetParam();
    const uint32_t bpp = c.colorType == 2 ? 3 : 1;
    Bytes png = HeaderOnlyPng(c.width, c.height, 8, c.colorType, c.interlace);
    HostStream* mem = platform::OpenMemoryStream(png.data(), png.size());
    ASSERT_NE(mem, nullptr);
    mem->slot[StreamSlotOpen] = reinterpret_cast<StreamSlot>(&FakeOpen);

    FakeInflate fake;
    fake.ops.slot[StreamSlotClose] = reinterpret_cast<StreamSlot>(&FakeClose);
    fake.ops.slot[StreamSlotRead] = reinterpret_cast<StreamSlot>(&FakeRead);
    fake.ops.slot[StreamSlotSeek] = reinterpret_cast<StreamSlot>(&FakeSeek);
    fake.ops.slot[StreamSlotTell] = reinterpret_cast<StreamSlot>(&FakeTell);
    fake.ops.slot[StreamSlotSeek64] = reinterpret_cast<StreamSlot>(&FakeSeek64);
    gFake = &fake;
    gFakeSeek64Fails = c.seek64Fails;
    {
        DecodeSession s;
        s.host.recordRows = false;
        fake.inst = s.inst;
        ASSERT_TRUE(s.Start(mem));
        ASSERT_EQ(s.inst->state.inflate.inflateOpen, 1u);
        const iface::DecoderState& st = s.inst->state;

        // The first rows of the image, then the rows around the first offset past 2^31 (and
        // past 2^32 where there is one), then the last rows.
        std::vector<uint32_t> starts = {0};
        uint32_t firstFar = 0;  // the first image row with a row offset past 31 bits
        for (uint32_t y = 0; y < c.height && firstFar == 0; ++y) {
            for (uint32_t p = 0; p < 7; ++p) {
                uint64_t rowSize = uint64_t(st.geometry.passRowBytes[p]) + 1;
                bool reads = c.interlace ? PassRowsBefore(p, y + 1) > PassRowsBefore(p, y) : p == 0;
                if (!reads || st.geometry.passRowBytes[p] == 0) continue;
                uint64_t rowIndex = c.interlace ? PassRowsBefore(p, y) : y;
                if (st.geometry.passStart[p] + rowSize * rowIndex > uint64_t(INT32_MAX))
                    firstFar = y;
            }
        }
        ASSERT_GT(firstFar, 8u);
        starts.push_back(firstFar - 2);
        uint64_t rowSize = uint64_t(st.geometry.rowBytes) + 1;
        if (!c.interlace && rowSize * c.height > 2 * kTwoGiB)
            starts.push_back(uint32_t(2 * kTwoGiB / rowSize) - 2);
        starts.push_back(c.height - 4);

        for (uint32_t from : starts) {
            fake.seeks.clear();
            std::vector<Bytes> rows = ReadRowsFrom(s, from, 4);
            const bool far = from + 4 > firstFar;
            if (c.seek64Fails && far) {
                // Rows before the first far one come; that one ends the image (no OutError).
                EXPECT_EQ(rows.size(), size_t(firstFar > from ? firstFar - from : 0)) << from;
                continue;
            }
            ASSERT_EQ(rows.size(), 4u) << c.name << ", from row " << from;
            for (uint32_t k = 0; k < 4; ++k)
                EXPECT_EQ(rows[k], ExpectedRow(s.inst, from + k, bpp))
                    << c.name << ", row " << from + k;
            if (c.interlace) continue;
            // Non-interlaced: one seek a row, by the 32-bit slot exactly while it can.
            std::vector<std::string> want;
            for (uint32_t k = 0; k < 4; ++k) {
                uint64_t offset = rowSize * (from + k);
                want.push_back(offset <= uint64_t(INT32_MAX)
                                   ? "seek(" + std::to_string(offset) + ")"
                                   : "seek64(" + std::to_string(uint32_t(offset)) + "," +
                                         std::to_string(uint32_t(offset >> 32)) + ")");
            }
            EXPECT_EQ(fake.seeks, want) << c.name << ", from row " << from;
        }
        if (c.interlace) {
            // Every pass row offset that fits 31 bits went through slot 3; the far ones
            // through slot 7 (pass 6, the only one reaching that far).
            bool saw64 = false;
            for (const std::string& line : fake.seeks) saw64 |= line.rfind("seek64(", 0) == 0;
            EXPECT_TRUE(saw64);
        }
        EXPECT_EQ(s.Count("OutError(9)"), 0);
        VwStreamClose(mem, s.inst);
    }
    gFake = nullptr;
    gFakeSeek64Fails = false;
    platform::CloseStream(mem);
}

INSTANTIATE_TEST_SUITE_P(Cases, LargeOffsetTest, ::testing::ValuesIn(kFakeCases),
                         [](const ::testing::TestParamInfo<FakeCase>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p)
                                 n += std::isalnum(uint8_t(*p)) ? *p : '_';
                             return n;
                         });

// ---- A real image just past 2^31 inflated bytes ---------------------------------------------

// 30000 x 23870 RGB: 2,148,323,870 bytes inflated. Row 23860 straddles 2^31, row 23861 is the
// first to start past it.
constexpr uint32_t kWidth = 30000;
constexpr uint32_t kHeight = 23870;
constexpr uint32_t kRowBytes = 3 * kWidth;
constexpr uint32_t kStraddling = 23860;

// Row y: six bytes naming it, then one colour of 16, repeated.
void FillRow(uint32_t y, uint8_t* row) {
    const uint8_t head[6] = {
        uint8_t(y >> 24), uint8_t(y >> 16), uint8_t(y >> 8), uint8_t(y), 0x5A, 0xC3};
    std::memcpy(row, head, 6);
    const uint8_t colour[3] = {uint8_t(0x10 + (y % 16) * 9), uint8_t(0xF0 - (y % 16) * 7),
                               uint8_t(0x33 ^ (y % 16))};
    for (uint32_t i = 6; i < kRowBytes; ++i) row[i] = colour[(i - 6) % 3];
}

// Deflate by hand with the fixed codes: per row a block of the filter byte and nine literals,
// then matches at distance 3 for the rest. A block a row gives the stream's access points
// boundaries to stand on. Writing 2 GiB through zlib would take far longer.
class FixedDeflate {
public:
    void Bits(uint32_t value, int count) {
        acc_ |= uint64_t(value) << n_;
        n_ += count;
        while (n_ >= 8) {
            out_.push_back(uint8_t(acc_));
            acc_ >>= 8;
            n_ -= 8;
        }
    }
    // A Huffman code goes in from its most significant bit.
    void Code(uint32_t code, int length) {
        uint32_t reversed = 0;
        for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1) << (length - 1 - i);
        Bits(reversed, length);
    }
    void Symbol(uint32_t v) {
        if (v < 144)
            Code(0x30 + v, 8);
        else if (v < 256)
            Code(0x190 + v - 144, 9);
        else if (v < 280)
            Code(v - 256, 7);
        else
            Code(0xC0 + v - 280, 8);
    }
    void Match(uint32_t length) {  // distance 3
        static const uint16_t base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                          15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                          67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint8_t extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        int code = 28;
        while (base[code] > length) --code;
        Symbol(257 + uint32_t(code));
        Bits(length - base[code], extra[code]);
        Code(2, 5);  // distance code 2: distance 3
    }
    void Row(const uint8_t* filtered, uint32_t size, bool last) {
        Bits(last ? 3 : 2, 3);  // BFINAL, BTYPE 01
        for (uint32_t i = 0; i < 10; ++i) Symbol(filtered[i]);
        uint32_t rest = size - 10;
        while (rest > 0) {
            uint32_t n = rest >= 261 || rest == 258 ? 258 : rest > 258 ? rest - 3 : rest;
            Match(n);
            rest -= n;
        }
        Symbol(256);
    }
    Bytes Finish() {
        if (n_ > 0) Bits(0, 8 - n_);
        return std::move(out_);
    }

private:
    Bytes out_;
    uint64_t acc_ = 0;
    int n_ = 0;
};

const Bytes& LargePng() {
    static const Bytes png = [] {
        FixedDeflate d;
        Bytes row(kRowBytes + 1);
        uint32_t adler = uint32_t(adler32(0, nullptr, 0));
        for (uint32_t y = 0; y < kHeight; ++y) {
            row[0] = 0;
            FillRow(y, row.data() + 1);
            d.Row(row.data(), kRowBytes + 1, y + 1 == kHeight);
            // Rows of one colour share their tail's sum: only the head is summed per row.
            static uint32_t tailSum[16] = {};
            uint32_t tail = kRowBytes + 1 - 10;
            if (y < 16) tailSum[y] = uint32_t(adler32(1, row.data() + 10, tail));
            uint32_t rowSum = uint32_t(adler32(1, row.data(), 10));
            rowSum = uint32_t(adler32_combine(rowSum, tailSum[y % 16], z_off_t(tail)));
            adler = uint32_t(adler32_combine(adler, rowSum, z_off_t(kRowBytes + 1)));
        }
        Bytes deflate = d.Finish();
        Bytes zlib = {0x78, 0x01};
        zlib.insert(zlib.end(), deflate.begin(), deflate.end());
        for (int s = 24; s >= 0; s -= 8) zlib.push_back(uint8_t(adler >> s));

        auto be32 = [](Bytes& b, uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
        };
        Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        auto chunk = [&](const char* type, const uint8_t* data, size_t n) {
            be32(out, uint32_t(n));
            size_t at = out.size();
            out.insert(out.end(), type, type + 4);
            out.insert(out.end(), data, data + n);
            be32(out, uint32_t(crc32(0, out.data() + at, uInt(n + 4))));
        };
        Bytes ihdr;
        be32(ihdr, kWidth);
        be32(ihdr, kHeight);
        ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
        chunk("IHDR", ihdr.data(), ihdr.size());
        constexpr size_t kIdatBytes = size_t(1) << 20;
        for (size_t at = 0; at < zlib.size(); at += kIdatBytes)
            chunk("IDAT", zlib.data() + at, std::min(kIdatBytes, zlib.size() - at));
        chunk("IEND", nullptr, 0);
        return out;
    }();
    return png;
}

Bytes Expected(uint32_t y) {
    Bytes row(kRowBytes);
    FillRow(y, row.data());
    return row;
}

// A host that keeps only the rows it is asked for and counts the rest.
struct KeptRows {
    std::vector<uint32_t> wanted;
    std::vector<std::pair<uint32_t, Bytes>> kept;
    uint32_t delivered = 0;  // rows since the counter was last set
    uint32_t firstRow = 0;   // the image row of the next row delivered
};
KeptRows* gKept = nullptr;

void KeepScanLine(const uint8_t* row, uintptr_t, uintptr_t) {
    uint32_t y = gKept->firstRow + gKept->delivered++;
    for (uint32_t w : gKept->wanted)
        if (w == y) gKept->kept.emplace_back(y, Bytes(row, row + kRowBytes));
}

class LargeImageRestoreTest : public ::testing::TestWithParam<platform::InflateBackend> {
protected:
    void SetUp() override {
        if (!platform::InflateBackendAvailable(GetParam())) GTEST_SKIP() << "not built in";
        saved_ = platform::GetStreamConfig();
        platform::StreamConfig config = saved_;
        config.backend = GetParam();
        platform::SetStreamConfig(config);
    }
    void TearDown() override { platform::SetStreamConfig(saved_); }
    platform::StreamConfig saved_;
};

TEST_P(LargeImageRestoreTest, RowsPastTwoGiBAreReadRightAndAfterARestore) {
    const Bytes& png = LargePng();
    ASSERT_LT(png.size(), size_t(32) << 20);
    HostStream* mem = platform::OpenMemoryStream(png.data(), png.size());
    ASSERT_NE(mem, nullptr);
    {
        DecodeSession s;
        s.host.recordRows = false;
        ASSERT_TRUE(s.Start(mem));
        KeptRows kept;
        gKept = &kept;
        VwSetSoRtn(RoutineOutScanLine, reinterpret_cast<Routine>(&KeepScanLine), s.inst);
        constexpr uint32_t saveAt = kStraddling + 4;
        kept.wanted = {0, 1, kStraddling - 1, kStraddling, kStraddling + 1, saveAt, kHeight - 1};
        // One read up to the row after the save point, the host saving there, then the rest.
        s.host.breakAnswer = [&kept](uint32_t type) -> uint32_t {
            return type == BreakEnd || kept.delivered == saveAt ? 1 : 0;
        };
        s.Read();
        ASSERT_EQ(kept.delivered, saveAt);
        ASSERT_EQ(VwStreamTell(mem, s.inst), 0);
        DecodeSession::SavedBlock saved = s.Save();
        s.host.breakAnswer = [](uint32_t type) -> uint32_t { return type == BreakEnd ? 1 : 0; };
        s.Read();
        EXPECT_EQ(kept.delivered, kHeight);
        EXPECT_EQ(s.Count("OutError(9)"), 0);
        ASSERT_EQ(kept.kept.size(), kept.wanted.size());
        for (const auto& [y, row] : kept.kept) EXPECT_EQ(row, Expected(y)) << "row " << y;

        // Back to the saved read, past the boundary: the same rows again, inflated from an
        // access point near the saved row, not from the start of the data.
        platform::InflateStreamStats before;
        ASSERT_TRUE(platform::GetInflateStreamStats(s.inst->state.inflate.inflateStream, &before));
        s.Restore(saved);
        VwStreamSeek(mem, s.inst);
        kept.kept.clear();
        kept.firstRow = saveAt;
        kept.delivered = 0;
        kept.wanted = {saveAt, saveAt + 1, kHeight - 1};
        s.Read();
        EXPECT_EQ(kept.delivered, kHeight - saveAt);
        ASSERT_EQ(kept.kept.size(), kept.wanted.size());
        for (const auto& [y, row] : kept.kept) EXPECT_EQ(row, Expected(y)) << "again, row " << y;
        platform::InflateStreamStats after;
        ASSERT_TRUE(platform::GetInflateStreamStats(s.inst->state.inflate.inflateStream, &after));
        // zlib stops at every block end, so the points reach past 2^31 and the jump back
        // re-inflates at most one spacing. (ISA-L finds no boundary between blocks of the
        // same fixed codes, as this hand-made stream has them: it starts further back.)
        const uint64_t again = after.inflatedBytes - before.inflatedBytes;
        const uint64_t rowsAgain = uint64_t(kHeight - saveAt) * (kRowBytes + 1);
        if (GetParam() == platform::InflateBackend::Zlib) {
            EXPECT_GT(after.accessPoints, 16u);
            EXPECT_LT(again, rowsAgain + (uint64_t(128) << 20))
                << "re-inflated " << again << " bytes for " << rowsAgain << " bytes of rows";
        }
        EXPECT_EQ(s.Count("OutError(9)"), 0);
        VwStreamClose(mem, s.inst);
        gKept = nullptr;
    }
    platform::CloseStream(mem);
}

INSTANTIATE_TEST_SUITE_P(Backends, LargeImageRestoreTest,
                         ::testing::Values(platform::InflateBackend::Isal,
                                           platform::InflateBackend::Zlib),
                         [](const ::testing::TestParamInfo<platform::InflateBackend>& info) {
                             return std::string(platform::InflateBackendName(info.param)) == "zlib"
                                        ? "zlib"
                                        : "isal";
                         });

// libpng's row reader over memory; each call keeps its own setjmp, so no local of the
// caller lives across a longjmp.
class LibpngRows {
public:
    explicit LibpngRows(const Bytes& png) : source_{&png, 0} {
        rp_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        info_ = png_create_info_struct(rp_);
        png_set_read_fn(rp_, &source_, &ReadFn);
        png_set_user_limits(rp_, 0x7FFFFFFF, 0x7FFFFFFF);
    }
    ~LibpngRows() { png_destroy_read_struct(&rp_, &info_, nullptr); }
    bool Start(uint32_t* width, uint32_t* height) {
        if (setjmp(png_jmpbuf(rp_))) return false;
        png_read_info(rp_, info_);
        *width = png_get_image_width(rp_, info_);
        *height = png_get_image_height(rp_, info_);
        return true;
    }
    bool Row(uint8_t* out) {
        if (setjmp(png_jmpbuf(rp_))) return false;
        png_read_row(rp_, out, nullptr);
        return true;
    }

private:
    struct Source {
        const Bytes* data;
        size_t pos;
    };
    static void ReadFn(png_structp p, png_bytep out, size_t n) {
        auto* s = static_cast<Source*>(png_get_io_ptr(p));
        if (s->data->size() - s->pos < n) png_error(p, "read past end");
        std::memcpy(out, s->data->data() + s->pos, n);
        s->pos += n;
    }
    Source source_;
    png_structp rp_ = nullptr;
    png_infop info_ = nullptr;
};

// libpng reads the generated file as the rows it was made of (the file is right), and
// pnghost converts it to libpng's pixels, streamed to standard output as PPM.
TEST(LargeImageTest, PnghostConvertsItToLibpngsPixels) {
    const Bytes& png = LargePng();
    // Named for this process: test trees of several checkouts may run at once.
    std::string path =
        ::testing::TempDir() + "/large_image_test_" + std::to_string(getpid()) + ".png";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(png.data(), 1, png.size(), f), png.size());
    ASSERT_EQ(std::fclose(f), 0);

    LibpngRows libpng(png);
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(libpng.Start(&width, &height));
    ASSERT_EQ(width, kWidth);
    ASSERT_EQ(height, kHeight);

    std::string command = std::string(PNGHOST_PATH) + " convert '" + path + "' - --format ppm";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    EXPECT_STREQ(line, "P6\n");
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    EXPECT_EQ(std::string(line), std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n");
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    EXPECT_STREQ(line, "255\n");

    Bytes reference(kRowBytes), converted(kRowBytes);
    uint32_t differing = 0, firstDiffering = kHeight, rows = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        ASSERT_TRUE(libpng.Row(reference.data())) << "libpng, row " << y;
        if (std::fread(converted.data(), 1, kRowBytes, pipe) != kRowBytes) break;
        ++rows;
        if (converted != reference && differing++ == 0) firstDiffering = y;
        if (y == 0 || y == kStraddling || y == kStraddling + 1 || y == kHeight - 1) {
            EXPECT_EQ(reference, Expected(y)) << "libpng, row " << y;
        }
    }
    int status = pclose(pipe);
    EXPECT_EQ(rows, kHeight);
    EXPECT_EQ(differing, 0u) << "first at row " << firstDiffering;
    EXPECT_EQ(status, 0);
    std::remove(path.c_str());
}

}  // namespace
