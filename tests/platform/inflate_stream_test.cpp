// Decompressing streams (kind 0x13) against zlib-compressed data, on both inflate backends:
// reads, seeks anywhere, access points, errors, truncation and the caps.
// File, memory and window streams: platform_streams_test.cpp.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "streams/streams.h"
#include "support/test_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Compressible data with long and short back references: words from a small vocabulary.
Bytes Words(size_t n, uint32_t seed) {
    static const char* kWords[] = {"alpha ", "beta ",        "gamma ", "delta\n", "PNG ",
                                   "row ",   "\x01\x02\x03", "zz",     "filter ", "0123456789"};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        const char* w = kWords[rng() % 10];
        out.insert(out.end(), w, w + std::strlen(w));
        if (rng() % 7 == 0) out.push_back(uint8_t(rng()));
    }
    out.resize(n);
    return out;
}

Bytes Noise(size_t n, uint32_t seed) {  // incompressible: stored blocks
    std::mt19937 rng(seed);
    Bytes out(n);
    for (uint8_t& b : out) b = uint8_t(rng());
    return out;
}

Bytes Compress(const Bytes& raw, int level = 6, int windowBits = 15,
               int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, raw.size()) + 16);
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = uInt(raw.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A stream, with the memory or test stream under it, closed at the end of the test.
struct Opened {
    HostStream* base = nullptr;  // platform memory stream (owned) unless testBase is set
    HostStream* stream = nullptr;
    Bytes bytes;
    ~Opened() {
        platform::CloseStream(stream);
        platform::CloseStream(base);
    }
};

// Opens a decompressing stream of `mode` over bytes through the base's slot 6.
void OpenInflate(Opened* o, HostStream* base, uint32_t mode) {
    InflateDescriptor d{base, 0, mode, {0, 0, 0, 0}};
    HostStream* handle = reinterpret_cast<HostStream*>(UINTPTR_MAX);
    ASSERT_EQ(
        reinterpret_cast<StreamOpen>(base->slot[StreamSlotOpen])(&handle, StreamKindInflate, &d, 1),
        0);
    o->stream = handle;
}

void OpenOverMemory(Opened* o, Bytes bytes, uint32_t mode) {
    o->bytes = std::move(bytes);
    o->base = platform::OpenMemoryStream(o->bytes.data(), o->bytes.size());
    ASSERT_NE(o->base, nullptr);
    OpenInflate(o, o->base, mode);
}

int32_t Read(HostStream* s, void* buf, int32_t n, uint32_t* got) {
    return reinterpret_cast<StreamRead>(s->slot[StreamSlotRead])(s, buf, n, got);
}
int32_t Seek(HostStream* s, uint32_t mode, int32_t offset) {
    return reinterpret_cast<StreamSeek>(s->slot[StreamSlotSeek])(s, mode, offset);
}
int32_t Tell(HostStream* s, uint32_t* pos) {
    return reinterpret_cast<StreamTell>(s->slot[StreamSlotTell])(s, pos);
}

// Reads everything in pieces of `piece`; *result is the first non-zero read result (or 0).
Bytes ReadAll(HostStream* s, int32_t piece, int32_t* result) {
    Bytes out, buf(static_cast<size_t>(piece));
    *result = 0;
    for (;;) {
        uint32_t got = 0;
        int32_t r = Read(s, buf.data(), piece, &got);
        EXPECT_LE(got, uint32_t(piece));
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        if (r != 0) {
            *result = r;
            return out;
        }
        if (got < uint32_t(piece)) return out;
    }
}

Bytes ReadAt(HostStream* s, uint32_t offset, int32_t n, int32_t* result) {
    Bytes buf(static_cast<size_t>(n));
    uint32_t got = 0;
    *result = Seek(s, StreamSeekSet, int32_t(offset));
    if (*result != 0) return {};
    *result = Read(s, buf.data(), n, &got);
    buf.resize(got);
    return buf;
}

platform::InflateStreamStats Stats(HostStream* s) {
    platform::InflateStreamStats st;
    EXPECT_TRUE(platform::GetInflateStreamStats(s, &st));
    return st;
}

class InflateStreamTest : public ::testing::TestWithParam<platform::InflateBackend> {
protected:
    void SetUp() override {
        saved_ = platform::GetStreamConfig();
        platform::StreamConfig config = saved_;
        config.backend = GetParam();
        platform::SetStreamConfig(config);
        platform::StreamContext& streams = platform::DefaultStreamContext();
        streams.warn = [this](const std::string& w) { warnings_.push_back(w); };
        streams.imageData = [this](const platform::ImageDataSummary& s) {
            summaries_.push_back(s);
        };
    }
    void TearDown() override {
        platform::SetStreamConfig(saved_);
        platform::DefaultStreamContext().warn = nullptr;
        platform::DefaultStreamContext().imageData = nullptr;
        platform::DefaultStreamContext().imageDataBytes = 0;
        platform::DefaultStreamContext().compressedImageDataBytes = 0;
    }
    void SetLimits(uint64_t maxText, uint64_t maxInflated) {
        platform::StreamConfig config = platform::GetStreamConfig();
        config.limits.maxTextBytes = maxText;
        config.limits.maxInflatedBytes = maxInflated;
        platform::SetStreamConfig(config);
    }
    platform::StreamConfig saved_;
    std::vector<std::string> warnings_;
    std::vector<platform::ImageDataSummary> summaries_;
};

struct SequentialCase {
    const char* name;
    Bytes raw;
    int level;
    int32_t piece;
};

TEST_P(InflateStreamTest, SequentialReadsDeliverTheDataThenAShortCount) {
    const SequentialCase cases[] = {
        {"empty", {}, 6, 100},
        {"one byte", {42}, 6, 1},
        {"words, bytewise", Words(70000, 1), 6, 1},
        {"words, 7", Words(300000, 2), 9, 7},
        {"words, 4096", Words(1 << 20, 3), 1, 4096},
        {"noise, 100000", Noise(700000, 4), 6, 100000},
        {"stored level 0", Words(200000, 5), 0, 65536},
        {"zeros, one huge read", Bytes(3 << 20, 0), 9, 100000},
    };
    for (const SequentialCase& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o;
        OpenOverMemory(&o, Compress(c.raw, c.level), InflateModeZlib);
        int32_t result = -100;
        Bytes got = ReadAll(o.stream, c.piece, &result);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(got == c.raw) << "got " << got.size() << " of " << c.raw.size();
        uint8_t byte;  // at the end: 0 with nothing
        uint32_t n = 99;
        EXPECT_EQ(Read(o.stream, &byte, 1, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(Stats(o.stream).checksum, platform::ChecksumState::Matched);
    }
    EXPECT_TRUE(warnings_.empty());
}

TEST_P(InflateStreamTest, Mode7InflatesFromTheSecondByteForEveryWindowSize) {
    Bytes raw = Words(200000, 7);
    for (int windowBits = 9; windowBits <= 15; ++windowBits) {
        SCOPED_TRACE(windowBits);
        Bytes z = Compress(raw, 6, windowBits);
        // The module's chain: a window from the second byte, and mode 7 through its slot 6.
        Bytes file = {'j', 'u', 'n', 'k'};
        file.insert(file.end(), z.begin(), z.end());
        file.insert(file.end(), {'C', 'R', 'C', '!'});
        HostStream* base = platform::OpenMemoryStream(file.data(), file.size());
        WindowDescriptor wd{base, 0xDEAD, 5, 0, uint32_t(file.size() - 4), 0};
        HostStream* window = nullptr;
        ASSERT_EQ(platform::OpenDerivedStream(&window, StreamKindWindow, &wd, 1), 0);
        Opened o;
        OpenInflate(&o, window, InflateModeZlibSecond);
        int32_t result = -100;
        Bytes got = ReadAll(o.stream, 256, &result);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(got == raw);
        platform::CloseStream(o.stream);
        o.stream = nullptr;
        platform::CloseStream(window);
        platform::CloseStream(base);
    }
}

TEST_P(InflateStreamTest, AbsoluteAndRelativeSeeksAnywhere) {
    Bytes raw = Words(12 << 20, 11);  // three access-point spacings
    Opened o;
    OpenOverMemory(&o, Compress(raw, 6), InflateModeZlib);
    std::mt19937 rng(99);
    for (int i = 0; i < 300; ++i) {
        uint32_t offset = rng() % uint32_t(raw.size() + 1000);
        int32_t n = int32_t(1 + rng() % (i % 10 == 0 ? 300000 : 5000));
        int32_t result = -100;
        Bytes got = ReadAt(o.stream, offset, n, &result);
        ASSERT_EQ(result, 0) << "offset " << offset;
        size_t expect = offset >= raw.size() ? 0 : std::min<size_t>(n, raw.size() - offset);
        ASSERT_EQ(got.size(), expect) << "offset " << offset;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), raw.begin() + offset)) << offset;
        uint32_t pos = 0;
        ASSERT_EQ(Tell(o.stream, &pos), 0);
        EXPECT_EQ(pos, offset + got.size());
        if (offset >= 10 && offset < raw.size()) {  // relative, backwards
            ASSERT_EQ(Seek(o.stream, StreamSeekCur, -int32_t(got.size()) - 10), 0);
            uint8_t b[10];
            uint32_t k = 0;
            ASSERT_EQ(Read(o.stream, b, 10, &k), 0);
            ASSERT_EQ(k, 10u);
            ASSERT_TRUE(std::equal(b, b + 10, raw.begin() + offset - 10));
        }
    }
    platform::InflateStreamStats st = Stats(o.stream);
    EXPECT_GE(st.accessPoints, 2u);
    // Jumps restart from access points or cursors, never from the start every time.
    EXPECT_LT(st.inflatedBytes, 300ull * (st.accessSpacing + (1 << 20)));
    EXPECT_EQ(st.checksum, platform::ChecksumState::Matched);  // the sum follows the furthest byte
    EXPECT_TRUE(warnings_.empty());
}

TEST_P(InflateStreamTest, TellSeek64AndBadSeeks) {
    Bytes raw = Words(100000, 12);
    Opened o;
    OpenOverMemory(&o, Compress(raw), InflateModeZlib);
    auto seek64 = reinterpret_cast<StreamSeek64>(o.stream->slot[StreamSlotSeek64]);
    auto tell64 = reinterpret_cast<StreamTell64>(o.stream->slot[StreamSlotTell64]);
    EXPECT_EQ(seek64(o.stream, StreamSeekSet, 5000, 0), 0);
    uint64_t pos64 = 0;
    EXPECT_EQ(tell64(o.stream, &pos64), 0);
    EXPECT_EQ(pos64, 5000u);
    uint8_t b = 0;
    uint32_t got = 0;
    EXPECT_EQ(Read(o.stream, &b, 1, &got), 0);
    EXPECT_EQ(b, raw[5000]);
    EXPECT_NE(Seek(o.stream, StreamSeekSet, -1), 0);  // nothing moves
    EXPECT_NE(Seek(o.stream, StreamSeekCur, -6000), 0);
    EXPECT_NE(Seek(o.stream, 2, 0), 0);
    uint32_t pos = 0;
    EXPECT_EQ(Tell(o.stream, &pos), 0);
    EXPECT_EQ(pos, 5001u);
    EXPECT_EQ(Seek(o.stream, StreamSeekSet, 1 << 30), 0);  // past the end: reads bring nothing
    EXPECT_EQ(Read(o.stream, &b, 1, &got), 0);
    EXPECT_EQ(got, 0u);
    auto control = reinterpret_cast<StreamControl>(o.stream->slot[StreamSlotControl]);
    EXPECT_EQ(control(o.stream, 1, 2, 3), 0);
    EXPECT_EQ(reinterpret_cast<void*>(o.stream->slot[StreamSlotOpen]),
              reinterpret_cast<void*>(&platform::OpenDerivedStream));
}

// Seven regions read in turn, one piece of each per "image row", as an Adam7 image does.
TEST_P(InflateStreamTest, InterleavedRegionsInflateInLinearTime) {
    Bytes raw = Words(14 << 20, 13);
    Opened o;
    OpenOverMemory(&o, Compress(raw, 1), InflateModeZlib);
    const uint32_t starts[8] = {0, 1 << 20, 2 << 20, 3 << 20, 5 << 20, 7 << 20, 10 << 20, 14 << 20};
    uint32_t next[7];
    std::copy(starts, starts + 7, next);
    const int32_t piece = 3001;
    bool more = true;
    while (more) {
        more = false;
        for (int p = 0; p < 7; ++p) {
            if (next[p] >= starts[p + 1]) continue;
            int32_t n = int32_t(std::min<uint32_t>(piece, starts[p + 1] - next[p]));
            int32_t result = -100;
            Bytes got = ReadAt(o.stream, next[p], n, &result);
            ASSERT_EQ(result, 0);
            ASSERT_EQ(got.size(), size_t(n));
            ASSERT_TRUE(std::equal(got.begin(), got.end(), raw.begin() + next[p]));
            next[p] += uint32_t(n);
            more = true;
        }
    }
    platform::InflateStreamStats st = Stats(o.stream);
    EXPECT_LE(st.cursors, 8u);
    EXPECT_LT(st.inflatedBytes, 3 * raw.size());   // each region reached about once
    EXPECT_LT(st.memoryBytes, uint64_t(8) << 20);  // the bound of the design
    EXPECT_EQ(st.checksum, platform::ChecksumState::Matched);
}

TEST_P(InflateStreamTest, SequentialReadingStaysWithinTwoMiB) {
    Bytes raw(96 << 20);  // beyond 16 access points: the spacing widens
    for (size_t i = 0; i < raw.size(); i += 4096) raw[i] = uint8_t(i >> 12);
    Opened o;
    OpenOverMemory(&o, Compress(raw, 1), InflateModeZlib);
    Bytes row(10001);
    uint64_t offset = 0;
    for (;;) {
        uint32_t got = 0;
        ASSERT_EQ(Seek(o.stream, StreamSeekSet, int32_t(offset)), 0);
        ASSERT_EQ(Read(o.stream, row.data(), int32_t(row.size()), &got), 0);
        ASSERT_TRUE(std::equal(row.begin(), row.begin() + got, raw.begin() + offset));
        offset += got;
        if (got < row.size()) break;
    }
    EXPECT_EQ(offset, raw.size());
    platform::InflateStreamStats st = Stats(o.stream);
    EXPECT_EQ(st.cursors, 1u);
    EXPECT_LE(st.accessPoints, 16u);
    EXPECT_GT(st.accessSpacing, uint64_t(4) << 20);
    EXPECT_LT(st.memoryBytes, uint64_t(2) << 20);
    EXPECT_EQ(st.cachedBytes, 0u);  // reads in order keep nothing for later
    EXPECT_LT(st.inflatedBytes, raw.size() + (1 << 20));
    // A jump back lands on an access point, not on the start.
    int32_t result = -100;
    Bytes back = ReadAt(o.stream, uint32_t(raw.size() - 100000), 5000, &result);
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), raw.end() - 100000));
    EXPECT_LT(Stats(o.stream).inflatedBytes - st.inflatedBytes, st.accessSpacing + (1 << 20));
}

// The access points a host asks for: more of them, closer together, make a jump back cheaper
// (the viewer's tiles); fewer still cover the whole stream. Every jump reads the right bytes.
TEST_P(InflateStreamTest, AccessPointsFollowTheSpacingAndCountAsked) {
    // Deflate blocks of some tens of KiB of output, as image data has: points can go anywhere.
    const Bytes raw = Words(96 << 20, 5);
    const Bytes compressed = Compress(raw, 1);
    struct Case {
        uint64_t firstSpacing;
        uint32_t maxPoints;
        uint64_t jumpAtMost;  // inflated bytes a jump back may cost, one deflate block aside
    };
    const Case cases[] = {
        {uint64_t(4) << 20, 40, uint64_t(8) << 20},   // the default: 16 at 4 MiB, then 8 MiB
        {uint64_t(1) << 20, 512, uint64_t(2) << 20},  // the viewer's: 16 at 1 MiB, then 2 MiB
        {uint64_t(64) << 10, 4, uint64_t(32) << 20},  // four points for 96 MiB: 32 MiB apart
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstSpacing) + " / " + std::to_string(c.maxPoints));
        platform::StreamConfig config = platform::GetStreamConfig();
        config.firstAccessSpacing = c.firstSpacing;
        config.maxAccessPoints = c.maxPoints;
        platform::SetStreamConfig(config);
        Opened o;
        OpenOverMemory(&o, compressed, InflateModeZlib);
        int32_t result = -100;
        Bytes all = ReadAll(o.stream, 1 << 20, &result);
        ASSERT_EQ(all.size(), raw.size());
        platform::InflateStreamStats st = Stats(o.stream);
        EXPECT_LE(st.accessPoints, c.maxPoints);
        // About one a spacing: a point waits for the next block boundary past its mark.
        EXPECT_GE(st.accessPoints,
                  std::min<uint64_t>(c.maxPoints / 2, raw.size() / c.jumpAtMost) * 3 / 4);
        EXPECT_LT(st.memoryBytes, uint64_t(c.maxPoints) * (33 << 10) + (4 << 20));
        for (uint64_t back :
             {uint64_t(raw.size() - 100000), uint64_t(raw.size() / 2 + 12345), uint64_t(3) << 20}) {
            uint64_t before = Stats(o.stream).inflatedBytes;
            Bytes got = ReadAt(o.stream, uint32_t(back), 5000, &result);
            ASSERT_EQ(result, 0);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin() + long(back)));
            EXPECT_LT(Stats(o.stream).inflatedBytes - before, c.jumpAtMost + (1 << 20)) << back;
        }
    }
}

// The rows of the seven Adam7 passes of a 768 x 512 RGB image, read in the order an
// interlaced image needs them (every pass with a row at image row y, for y = 0, 1, ...), under
// cache budgets from none to ample. Without a cache each pass is inflated once and the data
// before the last pass once more on the way to it (never again when a pass moves on past a
// shared block); with room for what the cursors run past, every byte is inflated once, and
// the cache is empty again at the end. A budget too small for that stays within itself and
// still gives exactly the data.
TEST_P(InflateStreamTest, Adam7PassesInflateEachByteOnceWithinTheCacheBudget) {
    const uint32_t width = 768, height = 512, pixelBytes = 3;
    const uint32_t rowStart[7] = {0, 0, 4, 0, 2, 0, 1}, rowStep[7] = {8, 8, 8, 4, 4, 2, 2};
    const uint32_t colStart[7] = {0, 4, 0, 2, 0, 1, 0}, colStep[7] = {8, 8, 4, 4, 2, 2, 1};
    uint32_t passStart[8] = {0}, passRow[7];
    for (int p = 0; p < 7; ++p) {
        uint32_t w = (width - colStart[p] + colStep[p] - 1) / colStep[p];
        uint32_t h = (height - rowStart[p] + rowStep[p] - 1) / rowStep[p];
        passRow[p] = w * pixelBytes + 1;
        passStart[p + 1] = passStart[p] + passRow[p] * h;
    }
    const Bytes raw = Words(passStart[7], 14);
    const Bytes packed = Compress(raw, 6);
    struct Case {
        uint64_t budget;
        uint64_t maxInflated;  // beyond raw.size()
    };
    const Case cases[] = {
        {0, passStart[6] + (64u << 10)},
        {256u << 10, passStart[6] + (64u << 10)},
        {64u << 20, 64u << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        platform::StreamConfig config = platform::GetStreamConfig();
        config.limits.maxInflateCacheBytes = c.budget;
        platform::SetStreamConfig(config);
        Opened o;
        OpenOverMemory(&o, packed, InflateModeZlib);
        uint64_t peakCache = 0;
        for (uint32_t y = 0; y < height; ++y) {
            for (int p = 0; p < 7; ++p) {
                if (y < rowStart[p] || (y - rowStart[p]) % rowStep[p] != 0) continue;
                uint32_t at = passStart[p] + (y - rowStart[p]) / rowStep[p] * passRow[p];
                int32_t result = -100;
                Bytes got = ReadAt(o.stream, at, int32_t(passRow[p]), &result);
                ASSERT_EQ(result, 0);
                ASSERT_EQ(got.size(), passRow[p]);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), raw.begin() + at)) << y << " " << p;
                peakCache = std::max(peakCache, Stats(o.stream).cachedBytes);
            }
        }
        platform::InflateStreamStats st = Stats(o.stream);
        EXPECT_LE(st.inflatedBytes, raw.size() + c.maxInflated);
        EXPECT_LE(peakCache, c.budget);
        if (c.budget > raw.size()) {
            EXPECT_GT(peakCache, uint64_t(passStart[6] - passStart[5]) / 2);
            EXPECT_LE(st.cachedBytes, 4u * (128u << 10));  // at most the spare buffers
        }
        EXPECT_EQ(st.checksum, platform::ChecksumState::Matched);
    }
    EXPECT_TRUE(warnings_.empty());
}

// Access points are block boundaries found while inflating in order; restarts from them at
// random offsets must give exactly the data, for every kind of deflate block.
struct PointCase {
    const char* name;
    Bytes raw;
    int level;
    int strategy;
    bool pointsEverywhere;  // ISA-L cannot see a header between blocks with equal tables
};

Bytes Mixed(size_t n, uint32_t seed) {  // words and noise in turn: coded and stored blocks
    Bytes out;
    for (uint32_t i = 0; out.size() < n; ++i) {
        Bytes part = i % 2 ? Noise(200 << 10, seed + i) : Words(900 << 10, seed + i);
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(n);
    return out;
}

// Many readers, each going forward from its own start, served in random turns, some jumping
// back now and then: whatever the cache takes, drops or has no room for, every read gives
// exactly the data, and the cache keeps within its budget.
TEST_P(InflateStreamTest, InterleavedReadersGetTheirBytesUnderEveryCacheBudget) {
    const Bytes raw = Mixed(size_t(6) << 20, 91);
    const Bytes packed = Compress(raw, 6);
    for (uint64_t budget :
         {uint64_t(0), uint64_t(200) << 10, uint64_t(2) << 20, uint64_t(64) << 20}) {
        SCOPED_TRACE(budget);
        platform::StreamConfig config = platform::GetStreamConfig();
        config.limits.maxInflateCacheBytes = budget;
        platform::SetStreamConfig(config);
        Opened o;
        OpenOverMemory(&o, packed, InflateModeZlib);
        std::mt19937 rng(uint32_t(budget) + 92);
        uint32_t next[10];
        for (uint32_t& n : next) n = rng() % uint32_t(raw.size());
        uint64_t peak = 0;
        for (int i = 0; i < 3000; ++i) {
            uint32_t& at = next[rng() % 10];
            if (rng() % 50 == 0) at = at > 3000000 ? at - 3000000 : at / 2;  // a jump back
            int32_t n = int32_t(1 + rng() % 9000);
            int32_t result = -100;
            Bytes part = ReadAt(o.stream, at, n, &result);
            ASSERT_EQ(result, 0);
            ASSERT_EQ(part.size(), std::min<size_t>(size_t(n), raw.size() - at));
            ASSERT_TRUE(std::equal(part.begin(), part.end(), raw.begin() + at)) << at;
            at = at + uint32_t(part.size()) < raw.size() ? at + uint32_t(part.size()) : 0;
            peak = std::max(peak, Stats(o.stream).cachedBytes);
        }
        EXPECT_LE(peak, budget);
        EXPECT_NE(Stats(o.stream).checksum, platform::ChecksumState::Mismatched);
    }
    EXPECT_TRUE(warnings_.empty());
}

TEST_P(InflateStreamTest, AccessPointsRestartExactlyAtBlockBoundaries) {
    const bool isal = GetParam() == platform::InflateBackend::Isal;
    const size_t kSize = size_t(13) << 20;  // over three spacings
    const PointCase cases[] = {
        {"dynamic blocks", Words(kSize, 71), 6, Z_DEFAULT_STRATEGY, true},
        {"stored blocks", Noise(kSize, 72), 6, Z_DEFAULT_STRATEGY, true},
        {"coded and stored in turn", Mixed(kSize, 73), 1, Z_DEFAULT_STRATEGY, true},
        {"fixed blocks", Words(kSize, 74), 6, Z_FIXED, !isal},
    };
    for (const PointCase& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o;
        OpenOverMemory(&o, Compress(c.raw, c.level, 15, c.strategy), InflateModeZlib);
        // In order, in pieces, noting the memory once the first point is taken.
        Bytes all, buf(1 << 20);
        platform::InflateStreamStats first{};
        for (;;) {
            uint32_t got = 0;
            ASSERT_EQ(Read(o.stream, buf.data(), int32_t(buf.size()), &got), 0);
            all.insert(all.end(), buf.begin(), buf.begin() + got);
            if (first.accessPoints == 0) first = Stats(o.stream);
            if (got < buf.size()) break;
        }
        ASSERT_TRUE(all == c.raw);
        platform::InflateStreamStats st = Stats(o.stream);
        if (c.pointsEverywhere) {
            EXPECT_GE(st.accessPoints, 3u);
        }
        // Compact points: a window and a position each, not whole engine states.
        if (first.accessPoints == 1) {
            EXPECT_LE(st.memoryBytes - first.memoryBytes,
                      (st.accessPoints - 1) * ((32u << 10) + 64));
        }
        int32_t result = -100;
        std::mt19937 rng(75);
        for (int i = 0; i < 12; ++i) {
            uint32_t offset = rng() % uint32_t(c.raw.size());
            int32_t n = int32_t(1 + rng() % 70000);
            uint64_t before = Stats(o.stream).inflatedBytes;
            Bytes part = ReadAt(o.stream, offset, n, &result);
            ASSERT_EQ(result, 0);
            ASSERT_EQ(part.size(), std::min<size_t>(size_t(n), c.raw.size() - offset));
            ASSERT_TRUE(std::equal(part.begin(), part.end(), c.raw.begin() + offset)) << offset;
            if (c.pointsEverywhere) {
                EXPECT_LT(Stats(o.stream).inflatedBytes - before, st.accessSpacing + (1 << 20));
            }
        }
    }
}

// Data ending while a cursor looks for a block boundary (blocks of 16, 32, 64 and then 128 KiB
// start at 112 KiB + n 128 KiB, the search at 15/16 of the 4 MiB spacing): the last input
// bytes taken with output still owed must all come out.
TEST_P(InflateStreamTest, DataEndingDuringABoundarySearchComesOutWhole) {
    const size_t searchStep = (size_t(112) << 10) + (size_t(30) << 17);
    for (size_t tail : {33000, 33500, 34000, 40000, 60000}) {
        SCOPED_TRACE(tail);
        Bytes raw(searchStep + tail, 0);  // runs of zeros: the last bytes make a lot
        for (size_t i = 0; i < raw.size(); i += 100003) raw[i] = uint8_t(i >> 8);
        Opened o;
        OpenOverMemory(&o, Compress(raw, 9), InflateModeZlib);
        int32_t result = -100;
        Bytes got = ReadAll(o.stream, 6001, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(got.size(), raw.size());
        EXPECT_TRUE(got == raw);
    }
}

// Jumps back after reading in order, under the default spacing: a short stream answers from the
// blocks it kept (nothing inflated again); a longer one from access points a small part of its
// length apart, inside deflate blocks of megabytes too (long matches: few symbols per block).
TEST_P(InflateStreamTest, JumpsBackCostASmallPartOfTheStream) {
    Bytes longBlocks(size_t(12) << 20);
    std::mt19937 rng(91);
    for (size_t i = 0; i < longBlocks.size(); ++i) longBlocks[i] = uint8_t(i % 1021);
    for (size_t i = 0; i < longBlocks.size(); i += 4096) longBlocks[i] = uint8_t(rng());
    struct Case {
        const char* name;
        Bytes raw;
        bool keptWhole;  // else a jump may cost an eighth of the stream and an output block or two
    };
    const Case cases[] = {
        {"kept whole", Words(size_t(1) << 20, 92), true},
        {"past the kept prefix", Words(size_t(3) << 20, 93), false},
        {"blocks of megabytes", longBlocks, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o;
        OpenOverMemory(&o, Compress(c.raw, 9), InflateModeZlib);
        int32_t result = -100;
        ASSERT_TRUE(ReadAll(o.stream, 7001, &result) == c.raw);
        for (int i = 0; i < 16; ++i) {
            uint32_t offset = rng() % uint32_t(c.raw.size() - 5000);
            uint64_t before = Stats(o.stream).inflatedBytes;
            Bytes got = ReadAt(o.stream, offset, 5000, &result);
            ASSERT_EQ(result, 0);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), c.raw.begin() + offset)) << offset;
            uint64_t atMost = c.keptWhole ? 0 : c.raw.size() / 8 + (256u << 10);
            EXPECT_LE(Stats(o.stream).inflatedBytes - before, atMost) << offset;
        }
        EXPECT_EQ(Stats(o.stream).checksum, platform::ChecksumState::Matched);
    }
}

// A stream over a few hundred bytes allocates nothing before its first read and little after.
TEST_P(InflateStreamTest, TinyStreamsAllocateLittle) {
    Bytes raw = Words(300, 81);
    Opened o;
    OpenOverMemory(&o, Compress(raw), InflateModeZlib);
    EXPECT_LT(Stats(o.stream).memoryBytes, 8u << 10);
    int32_t result = -100;
    EXPECT_TRUE(ReadAll(o.stream, 1000, &result) == raw);
    EXPECT_EQ(result, 0);
    platform::InflateStreamStats st = Stats(o.stream);
    EXPECT_EQ(st.cursors, 1u);
    EXPECT_LT(st.memoryBytes, 160u << 10);  // the ISA-L state is 85 KiB of it
}

struct BadCase {
    const char* name;
    Bytes bytes;
    uint32_t mode;
};

TEST_P(InflateStreamTest, CorruptDataIsAnErrorNeverACrash) {
    Bytes good = Compress(Words(50000, 21));
    Bytes badDistance = {0x78, 0x9C, 0x03,
                         0x02, 0x00, 0x00};  // fixed block: length 3, distance 1 at 0
    Bytes bitFlips = good;
    for (size_t i = 40; i < bitFlips.size() - 10; i += 97) bitFlips[i] ^= 0x5A;
    const BadCase cases[] = {
        {"CM is not 8", {0x79, 0x9C, 0x03, 0x00}, InflateModeZlib},
        {"header check fails", {0x78, 0x9D, 0x03, 0x00}, InflateModeZlib},
        {"preset dictionary", {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00}, InflateModeZlib},
        {"mode 7 preset dictionary", {0xBB, 0, 0, 0, 1, 0x03, 0x00}, InflateModeZlibSecond},
        {"mode 7 no CMF fits", {0x9D, 0x03, 0x00}, InflateModeZlibSecond},
        {"block type 3", {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF}, InflateModeZlib},
        {"stored length mismatch",
         {0x78, 0x9C, 0x01, 0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5},
         InflateModeZlib},
        {"distance too far back", badDistance, InflateModeZlib},
        {"bit flips", bitFlips, InflateModeZlib},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o;
        OpenOverMemory(&o, c.bytes, c.mode);
        int32_t result = 0;
        Bytes got = ReadAll(o.stream, 1000, &result);
        // bit flips may still decode: then the data differs or is cut short
        if (std::string(c.name) == "bit flips" && result == 0) continue;
        EXPECT_NE(result, 0);
        // The same read again gives the same answer.
        int32_t again = 0;
        ASSERT_EQ(Seek(o.stream, StreamSeekSet, 0), 0);
        ReadAll(o.stream, 1000, &again);
        EXPECT_EQ(again, result);
    }
}

// A corrupt stream may reach back before its own first byte. What it then delivers must be
// the same whatever an earlier stream on this thread inflated: never another document's bytes.
TEST_P(InflateStreamTest, CorruptDataNeverShowsAnEarlierStreamsBytes) {
    auto decode = [](const Bytes& z) {
        Opened o;
        OpenOverMemory(&o, z, InflateModeZlib);
        int32_t result = 0;
        return ReadAll(o.stream, 4096, &result);
    };
    const Bytes primers[] = {Compress(Bytes(200000, 0x11)), Compress(Words(200000, 5))};
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        Bytes bad = Compress(Words(20000, seed));
        for (size_t i = 2 + seed % 13; i < bad.size(); i += 97) bad[i] ^= 0x5A;
        Bytes first, second;
        decode(primers[0]);
        first = decode(bad);
        decode(primers[1]);
        second = decode(bad);
        EXPECT_EQ(first, second);
    }
}

TEST_P(InflateStreamTest, EveryPrefixEndsCleanly) {
    // Runs of zeros: a few input bytes inflate to whole output blocks, so the input can be
    // used up while output is still due (the end of a block lands near the data's end).
    std::vector<Bytes> fixtures = {Words(3000, 31)};
    for (size_t tail : {1, 40, 300, 2000}) {
        Bytes runs((size_t(128) << 10) * 3 + tail, 0);
        runs[0] = 1;
        fixtures.push_back(runs);
    }
    for (const Bytes& raw : fixtures) {
        Bytes z = Compress(raw, 9);
        size_t deflateEnd = z.size() - 4;  // the Adler-32 trailer is not needed
        for (size_t cut = 0; cut <= z.size(); ++cut) {
            SCOPED_TRACE(std::to_string(raw.size()) + " bytes, cut at " + std::to_string(cut));
            Opened o;
            OpenOverMemory(&o, Bytes(z.begin(), z.begin() + cut), InflateModeZlib);
            int32_t result = -100;
            Bytes got = ReadAll(o.stream, 100000, &result);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), raw.begin()));
            if (cut >= deflateEnd) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(got.size(), raw.size());
            } else {
                EXPECT_NE(result, 0);
            }
            // A cut trailer is named once; data cut before it is an error, no checksum news.
            platform::ChecksumState expect = cut == z.size() ? platform::ChecksumState::Matched
                                             : cut >= deflateEnd
                                                 ? platform::ChecksumState::Missing
                                                 : platform::ChecksumState::Unchecked;
            EXPECT_EQ(Stats(o.stream).checksum, expect);
            EXPECT_EQ(warnings_.size(), expect == platform::ChecksumState::Missing ? 1u : 0u);
            warnings_.clear();
        }
    }
}

// Damage the deflate data cannot see (a byte changed inside a stored block, a trailer changed
// or cut) comes out as the data it is, with one warning, however the data is read; a reader
// that takes exactly the inflated bytes and closes gets the warning at the close. Text
// (mode 7) is not checked.
TEST_P(InflateStreamTest, DamageTheChecksumCatchesIsOneWarning) {
    enum class Pattern { Whole, Exact, Regions };
    struct Case {
        const char* name;
        Bytes raw;
        std::function<void(Bytes*)> damage;  // of the zlib datastream
        Pattern pattern;
        uint32_t mode;
        const char* warning;  // nullptr: none
    };
    auto flipTrailer = [](Bytes* z) { z->back() ^= 0x01; };
    auto flipStored = [](Bytes* z) { (*z)[z->size() / 2] ^= 0x40; };  // noise: stored blocks
    auto cutTrailer = [](Bytes* z) { z->erase(z->end() - 4, z->end()); };
    auto shortTrailer = [](Bytes* z) { z->erase(z->end() - 2, z->end()); };
    auto extraAfter = [](Bytes* z) { z->insert(z->end(), {'C', 'R', 'C', '!'}); };
    auto none = [](Bytes*) {};
    const char* mismatch = "image data fails its zlib checksum (stored Adler-32 ";
    const char* missing = "image data ends without its zlib checksum (Adler-32)";
    const Bytes words = Words(700000, 101), noise = Noise(900000, 102);
    const Bytes blocks = Words(3 * (128 << 10), 103);  // ends where an output block ends
    const Case cases[] = {
        {"trailer changed", words, flipTrailer, Pattern::Whole, InflateModeZlib, mismatch},
        {"stored byte changed", noise, flipStored, Pattern::Whole, InflateModeZlib, mismatch},
        {"stored byte, regions", noise, flipStored, Pattern::Regions, InflateModeZlib, mismatch},
        {"trailer changed, regions", words, flipTrailer, Pattern::Regions, InflateModeZlib,
         mismatch},
        {"no trailer", words, cutTrailer, Pattern::Whole, InflateModeZlib, missing},
        {"half a trailer", noise, shortTrailer, Pattern::Regions, InflateModeZlib, missing},
        {"exact reads, changed", blocks, flipTrailer, Pattern::Exact, InflateModeZlib, mismatch},
        {"exact reads, clean", blocks, none, Pattern::Exact, InflateModeZlib, nullptr},
        {"bytes after the trailer", words, extraAfter, Pattern::Whole, InflateModeZlib, nullptr},
        {"clean, regions", noise, none, Pattern::Regions, InflateModeZlib, nullptr},
        {"text", words, flipTrailer, Pattern::Whole, InflateModeZlibSecond, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings_.clear();
        Bytes z = Compress(c.raw);
        c.damage(&z);
        if (c.mode == InflateModeZlibSecond) z.erase(z.begin());
        {
            Opened o;
            OpenOverMemory(&o, z, c.mode);
            Bytes got;
            int32_t result = 0;
            if (c.pattern == Pattern::Whole) {
                got = ReadAll(o.stream, 50000, &result);
            } else if (c.pattern == Pattern::Exact) {  // rows, never asking past the end
                const int32_t row = 4096;
                for (size_t at = 0; at < c.raw.size() && result == 0; at += row) {
                    Bytes part = ReadAt(o.stream, uint32_t(at), row, &result);
                    got.insert(got.end(), part.begin(), part.end());
                }
            } else {  // three regions in turn, as passes of an interlaced image
                const size_t third = c.raw.size() / 3;
                got.resize(c.raw.size());
                for (size_t at = 0; at < third && result == 0; at += 1000) {
                    for (size_t region = 0; region < 3 && result == 0; ++region) {
                        size_t from = region * third + at;
                        size_t to = std::min(from + 1000,
                                             region == 2 ? c.raw.size() : (region + 1) * third);
                        Bytes part = ReadAt(o.stream, uint32_t(from), int32_t(to - from), &result);
                        std::copy(part.begin(), part.end(), got.begin() + long(from));
                    }
                }
                for (size_t from = 3 * third; from < c.raw.size() && result == 0; from += 1000) {
                    Bytes part = ReadAt(o.stream, uint32_t(from), 1000, &result);
                    std::copy(part.begin(), part.end(), got.begin() + long(from));
                }
            }
            EXPECT_EQ(result, 0);
            EXPECT_EQ(got.size(), c.raw.size());
            if (c.pattern != Pattern::Exact) {
                ASSERT_EQ(warnings_.size(), c.warning ? 1u : 0u);
                if (c.warning) {
                    EXPECT_EQ(warnings_[0].find(c.warning), 0u) << warnings_[0];
                }
            }
        }
        ASSERT_EQ(warnings_.size(), c.warning ? 1u : 0u);  // the close adds none
        if (c.warning) {
            EXPECT_EQ(warnings_[0].find(c.warning), 0u) << warnings_[0];
            ASSERT_EQ(summaries_.size(), 1u);
            EXPECT_EQ(summaries_[0].checksumWarning, warnings_[0]);
            EXPECT_EQ(summaries_[0].end, platform::ImageDataSummary::End::Clean);
            EXPECT_EQ(summaries_[0].inflatedBytes, c.raw.size());
        }
        summaries_.clear();
    }
}

TEST_P(InflateStreamTest, AnyBaseThroughItsSlots) {
    Bytes raw = Words(400000, 41);
    Bytes z = Compress(raw);
    {  // short reads from the base
        testing_support::TestStream base(z);
        base.maxReadBytes = 13;
        Opened o;
        OpenInflate(&o, base.stream(), InflateModeZlib);
        int32_t result = -100;
        EXPECT_TRUE(ReadAll(o.stream, 4096, &result) == raw);
        EXPECT_EQ(result, 0);
    }
    {  // a base that moves under the stream: it is put back before each read
        testing_support::TestStream base(z);
        Opened o;
        OpenInflate(&o, base.stream(), InflateModeZlib);
        Bytes got, buf(1000);
        for (;;) {
            base.pos = 3;  // someone else moved it
            uint32_t n = 0;
            ASSERT_EQ(Read(o.stream, buf.data(), 1000, &n), 0);
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            if (n < 1000) break;
        }
        EXPECT_TRUE(got == raw);
    }
    {  // a failing base read passes its result through
        testing_support::TestStream base(z);
        base.maxReadBytes = 1000;
        base.failReadAfter = 20;  // well before the end of the compressed data
        Opened o;
        OpenInflate(&o, base.stream(), InflateModeZlib);
        int32_t result = 0;
        Bytes got = ReadAll(o.stream, 4096, &result);
        EXPECT_EQ(result, -5);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin()));
    }
}

TEST_P(InflateStreamTest, TextIsCappedWithOneWarning) {
    SetLimits(1000, 0);
    Bytes raw = Words(5000, 51);
    Bytes z = Compress(raw);
    Opened o;
    OpenOverMemory(&o, Bytes(z.begin() + 1, z.end()), InflateModeZlibSecond);
    int32_t result = -100;
    Bytes got = ReadAll(o.stream, 300, &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(got == Bytes(raw.begin(), raw.begin() + 1000));
    uint8_t b;
    uint32_t n = 9;
    EXPECT_EQ(Read(o.stream, &b, 1, &n), 0);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("truncated at 1000 bytes (--max-text)"), std::string::npos);

    warnings_.clear();  // text exactly at the cap is not truncated
    Bytes exact = Words(1000, 52);
    Bytes ze = Compress(exact);
    Opened e;
    OpenOverMemory(&e, Bytes(ze.begin() + 1, ze.end()), InflateModeZlibSecond);
    EXPECT_TRUE(ReadAll(e.stream, 300, &result) == exact);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(warnings_.empty());
}

TEST_P(InflateStreamTest, ImageDataPastItsCapFails) {
    SetLimits(0, 1 << 20);
    Bytes raw = Words(3 << 20, 61);
    Opened o;
    OpenOverMemory(&o, Compress(raw, 1), InflateModeZlib);
    int32_t result = 0;
    Bytes got = ReadAll(o.stream, 100000, &result);
    EXPECT_EQ(result, platform::StreamErrorLimit);
    EXPECT_EQ(got.size(), size_t(1) << 20);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("1 MiB (--max-inflated)"), std::string::npos);
}

// At its close a stream of image data tells how far its data goes and how it ends, for a host
// that knows how much the image needs: the whole length only once the end was seen.
TEST_P(InflateStreamTest, TheCloseTellsHowFarTheImageDataGoes) {
    using End = platform::ImageDataSummary::End;
    const Bytes raw = Words(400000, 111);
    const Bytes z = Compress(raw);
    Bytes badStored = Compress(Noise(300000, 112), 0);  // stored blocks: a length mismatch
    badStored[2 + 1] ^= 0xFF;                           // LEN of the first block
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t mode;
        size_t readBytes;  // in pieces of 1000; SIZE_MAX: until a short count
        End end;
        uint64_t inflated;  // SIZE_MAX: whatever was read, at least
        platform::ChecksumState checksum;
    };
    const size_t all = SIZE_MAX;
    const Case cases[] = {
        {"read to the end", z, InflateModeZlib, all, End::Clean, raw.size(),
         platform::ChecksumState::Matched},
        {"exactly the length", z, InflateModeZlib, raw.size(), End::Clean, raw.size(),
         platform::ChecksumState::Matched},
        {"half of it", z, InflateModeZlib, raw.size() / 2, End::NotReached, SIZE_MAX,
         platform::ChecksumState::Unchecked},
        {"cut inside the deflate data", Bytes(z.begin(), z.begin() + long(z.size() / 2)),
         InflateModeZlib, all, End::Truncated, SIZE_MAX, platform::ChecksumState::Unchecked},
        {"corrupt stored block", badStored, InflateModeZlib, all, End::Corrupt, 0,
         platform::ChecksumState::Unchecked},
        {"bad header",
         {0x78, 0x9D, 0x03, 0x00},
         InflateModeZlib,
         all,
         End::Corrupt,
         0,
         platform::ChecksumState::Unchecked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        summaries_.clear();
        uint64_t got = 0;
        {
            Opened o;
            OpenOverMemory(&o, c.bytes, c.mode);
            Bytes buf(1000);
            while (got < c.readBytes) {
                uint32_t n = 0;
                size_t want = std::min<size_t>(1000, c.readBytes - got);
                int32_t r = Read(o.stream, buf.data(), int32_t(want), &n);
                got += n;
                if (r != 0 || n < want) break;
            }
        }
        ASSERT_EQ(summaries_.size(), 1u);
        const platform::ImageDataSummary& s = summaries_[0];
        EXPECT_EQ(s.end, c.end);
        if (c.inflated != SIZE_MAX) {
            EXPECT_EQ(s.inflatedBytes, c.inflated);
        } else {
            EXPECT_GE(s.inflatedBytes, got);
        }
        EXPECT_EQ(s.checksum, c.checksum);
        EXPECT_TRUE(s.checksumWarning.empty());
    }
    summaries_.clear();  // text streams tell nothing
    {
        Opened o;
        OpenOverMemory(&o, Bytes(z.begin() + 1, z.end()), InflateModeZlibSecond);
        int32_t result = 0;
        ReadAll(o.stream, 5000, &result);
    }
    EXPECT_TRUE(summaries_.empty());
}

// Image data told its length (the host's IHDR) is inflated whole when short: the same bytes,
// end, checksum and warnings as the cursors give without being told, and no cursor at all.
// Anything else (told wrong, poorly compressed, damaged, too long) is left to the cursors.
TEST_P(InflateStreamTest, ShortDataToldItsLengthReadsAsUntold) {
    using End = platform::ImageDataSummary::End;
    const Bytes words = Words(300000, 121), noise = Noise(200000, 122);
    const Bytes small = Noise(60000, 123), big = Words(1400 << 10, 124);
    Bytes badStored = Compress(Noise(100000, 125), 0);
    badStored[2 + 1] ^= 0xFF;  // LEN of the first stored block
    struct Case {
        const char* name;
        Bytes raw;     // what the data holds
        Bytes z;       // empty: Compress(raw)
        int64_t told;  // added to raw.size()
        bool whole;    // no cursor ever starts
        bool shortReads;
        End end;
        bool toldCompressed = false;  // the zlib datastream's length told as well
    };
    auto cut = [](Bytes z, size_t n) {
        z.resize(z.size() - n);
        return z;
    };
    auto junkAfter = [](Bytes z) {
        z.insert(z.end(), {'C', 'R', 'C', '!', 0, 1});
        return z;
    };
    auto flipLast = [](Bytes z) {
        z.back() ^= 0x10;
        return z;
    };
    const Bytes wz = Compress(words);
    const Case cases[] = {
        {"told exactly", words, {}, 0, true, false, End::Clean},
        {"compressed length told", words, {}, 0, true, false, End::Clean, true},
        {"poorly compressed, length told", noise, {}, 0, false, false, End::Clean, true},
        {"damaged, length told", words, cut(wz, wz.size() / 2), 0, false, false, End::Truncated,
         true},
        {"data shorter than told", words, {}, 5000, true, false, End::Clean},
        {"short base reads", words, {}, 0, true, true, End::Clean},
        {"small and incompressible", small, {}, 0, true, false, End::Clean},
        {"trailer changed", words, flipLast(wz), 0, true, false, End::Clean},
        {"no trailer", words, cut(wz, 4), 0, true, false, End::Clean},
        {"half a trailer", words, cut(wz, 2), 0, true, false, End::Clean},
        {"bytes after the trailer", words, junkAfter(wz), 0, true, false, End::Clean, true},
        {"data longer than told", words, {}, -1, false, false, End::Clean},
        {"poorly compressed", noise, {}, 0, false, false, End::Clean},
        {"longer than is short", big, {}, 0, false, false, End::Clean},
        {"cut inside the deflate data", words, cut(wz, wz.size() / 2), 0, false, false,
         End::Truncated},
        {"corrupt stored block", Noise(100000, 125), badStored, 0, false, false, End::Corrupt},
        {"bad header", words, {0x78, 0x9D, 0x03, 0x00}, 0, false, false, End::Corrupt},
    };
    struct Outcome {
        Bytes got;
        int32_t result = 0;
        std::vector<std::string> warnings;
        platform::ImageDataSummary summary;
        uint32_t cursors = 0;
    };
    auto run = [&](const Case& c, const Bytes& z, uint64_t told) {
        Outcome out;
        warnings_.clear();
        summaries_.clear();
        platform::DefaultStreamContext().imageDataBytes = told;
        platform::DefaultStreamContext().compressedImageDataBytes =
            told != 0 && c.toldCompressed ? z.size() : 0;
        {
            testing_support::TestStream base(z);
            if (c.shortReads) base.maxReadBytes = 13;
            Opened o;
            OpenInflate(&o, base.stream(), InflateModeZlib);
            out.got = ReadAll(o.stream, 1000, &out.result);
            out.cursors = Stats(o.stream).cursors;
            platform::CloseStream(o.stream);
            o.stream = nullptr;
        }
        out.warnings = warnings_;
        EXPECT_EQ(summaries_.size(), 1u);
        if (!summaries_.empty()) out.summary = summaries_[0];
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes z = c.z.empty() ? Compress(c.raw) : c.z;
        const Outcome untold = run(c, z, 0);
        const Outcome told = run(c, z, uint64_t(int64_t(c.raw.size()) + c.told));
        // A stream that delivers bytes without a cursor took them whole.
        EXPECT_EQ(told.cursors == 0 && !told.got.empty(), c.whole) << told.cursors << " cursors";
        EXPECT_TRUE(untold.cursors > 0 || untold.got.empty());
        EXPECT_EQ(told.result, untold.result);
        EXPECT_TRUE(told.got == untold.got) << told.got.size() << " against " << untold.got.size();
        if (c.end == End::Clean) {
            EXPECT_TRUE(told.got == c.raw);
        }
        EXPECT_EQ(told.warnings, untold.warnings);
        EXPECT_EQ(told.summary.end, c.end);
        EXPECT_EQ(untold.summary.end, c.end);
        EXPECT_EQ(told.summary.inflatedBytes, untold.summary.inflatedBytes);
        EXPECT_EQ(told.summary.checksum, untold.summary.checksum);
        EXPECT_EQ(told.summary.checksumWarning, untold.summary.checksumWarning);
        EXPECT_EQ(told.summary.streamBytes, untold.summary.streamBytes);
    }
    {  // text (mode 7) is never taken whole, nor is anything under a host that turns it off
        platform::DefaultStreamContext().imageDataBytes = words.size();
        platform::DefaultStreamContext().compressedImageDataBytes = wz.size();
        Opened o;
        OpenOverMemory(&o, Bytes(wz.begin() + 1, wz.end()), InflateModeZlibSecond);
        int32_t result = 0;
        EXPECT_TRUE(ReadAll(o.stream, 1000, &result) == words);
        EXPECT_GT(Stats(o.stream).cursors, 0u);
    }
    platform::StreamConfig config = platform::GetStreamConfig();
    config.wholeInflateBytes = 0;
    platform::SetStreamConfig(config);
    Opened o;
    OpenOverMemory(&o, wz, InflateModeZlib);
    int32_t result = 0;
    EXPECT_TRUE(ReadAll(o.stream, 1000, &result) == words);
    EXPECT_GT(Stats(o.stream).cursors, 0u);
}

std::vector<platform::InflateBackend> Backends() {
    std::vector<platform::InflateBackend> all;
    for (auto b : {platform::InflateBackend::Zlib, platform::InflateBackend::Isal})
        if (platform::InflateBackendAvailable(b)) all.push_back(b);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Backends, InflateStreamTest, ::testing::ValuesIn(Backends()),
                         [](const auto& info) {
                             return std::string(platform::InflateBackendName(info.param)) == "zlib"
                                        ? "zlib"
                                        : "isal";
                         });

TEST(InflateBackends, IsalIsTheDefaultWhereBuilt) {
#if HOSTPLATFORM_HAVE_ISAL
    EXPECT_EQ(platform::StreamConfig::DefaultInflateBackend(), platform::InflateBackend::Isal);
#else
    EXPECT_EQ(platform::StreamConfig::DefaultInflateBackend(), platform::InflateBackend::Zlib);
#endif
    EXPECT_TRUE(platform::InflateBackendAvailable(platform::InflateBackend::Zlib));
}

}  // namespace
