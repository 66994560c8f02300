// Position restore as a host does it (VwStreamTell + VwGetData, later VwSetData + VwStreamSeek)
// on images whose compressed data is far larger than the decompressing stream takes in at once.
// Row snapshots on small images are in rows_test.cpp; the IdatStream alone in idat_stream_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "streams/streams.h"
#include "support/decode_session.h"
#include "support/expected_rows.h"
#include "support/libpng_util.h"
#include "support/test_stream.h"

namespace {

using namespace testing_support;
using Bytes = std::vector<uint8_t>;

struct RestoreCase {
    const char* name;
    uint32_t width, height;
    int depth, colorType;
    bool interlace;
    size_t idatBytes;          // largest IDAT chunk; more than the data: one chunk
    uint32_t rowsPerRead;      // the host's schedule: a non-zero answer after this many rows
    uint32_t readsBeforeSave;  // 0: saved right after section start
    // After the save, reads go on until the decompressing stream has taken more of the file,
    // then this many more before the host goes back: the stream then still holds the
    // inflated bytes of the saved row and reads on from where it believes the file stands.
    uint32_t readsAfterRefill;
};

constexpr size_t kOneIdat = size_t(16) << 20;

// Noise does not compress, so every case carries megabytes of IDAT data: several times the
// largest block of input a decompressing stream reads at once.
const RestoreCase kCases[] = {
    {"grey, one IDAT, back to section start", 1024, 1024, 8, 0, false, kOneIdat, 1, 0, 3},
    {"grey, one IDAT, back to a middle read", 1024, 1024, 8, 0, false, kOneIdat, 1, 40, 2},
    {"RGB, 8 KiB IDATs, back to section start", 1100, 1200, 8, 2, false, 8192, 1, 0, 0},
    {"RGB, 8 KiB IDATs, back to a middle read", 1100, 1200, 8, 2, false, 8192, 7, 30, 1},
    {"grey 16, 1 KiB IDATs, several rows, middle", 1024, 1100, 16, 0, false, 1024, 5, 9, 3},
    {"palette, one IDAT, several rows, middle", 1500, 1100, 8, 3, false, kOneIdat, 3, 50, 1},
    {"Adam7 RGB, one IDAT, back to section start", 1024, 1024, 8, 2, true, kOneIdat, 1, 0, 3},
    {"Adam7 RGB, 8 KiB IDATs, back to a middle read", 1024, 1024, 8, 2, true, 8192, 1, 60, 2},
    {"Adam7 grey, one IDAT, several rows, start", 1800, 1400, 8, 0, true, kOneIdat, 6, 0, 1},
    {"Adam7 grey, 4 KiB IDATs, several rows, middle", 1800, 1400, 8, 0, true, 4096, 4, 20, 0},
};

size_t IdatChunks(const Bytes& file) {
    size_t n = 0;
    for (size_t at = 8; at + 8 <= file.size();) {
        uint32_t length = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 |
                          uint32_t(file[at + 2]) << 8 | file[at + 3];
        n += std::equal(file.begin() + long(at) + 4, file.begin() + long(at) + 8, "IDAT");
        at += 12 + size_t(length);
    }
    return n;
}

struct Fixture {
    Bytes file;
    std::vector<PixelRow> expected;  // libpng's rows after the module's documented conversions
};

const Fixture& FixtureFor(const RestoreCase& c) {
    static std::map<std::string, Fixture> built;
    auto found = built.find(c.name);
    if (found != built.end()) return found->second;

    std::mt19937 rng(c.width * 31 + c.height);
    size_t rowBytes = size_t(c.width) * ChannelsOf(c.colorType) * size_t(c.depth) / 8;
    std::vector<Bytes> rows(c.height, Bytes(rowBytes));
    for (Bytes& r : rows)
        for (uint8_t& v : r) v = uint8_t(rng());
    PngLayout layout;
    layout.width = c.width;
    layout.height = c.height;
    layout.depth = c.depth;
    layout.colorType = c.colorType;
    layout.interlace = c.interlace;
    layout.paletteCount = c.colorType == 3 ? 256 : 0;
    layout.idatBytes = c.idatBytes;
    layout.compressionLevel = 1;
    Fixture f;
    f.file = WritePng(layout, rows);
    LibpngImage decoded = ReadPng(f.file);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    ImageLayout expect{c.width, c.depth, c.colorType, c.interlace, layout.paletteCount, nullptr};
    for (const Bytes& r : decoded.rows) f.expected.push_back(ExpectedRow(r, expect));
    return built.emplace(c.name, std::move(f)).first->second;
}

std::vector<PixelRow> DeliveredRows(const RecordingHost& host, uint32_t width, size_t from) {
    std::vector<PixelRow> out;
    for (size_t i = from; i < host.rows.size(); ++i) {
        PixelRow r;
        r.colour = UnpackDelivered(host.rows[i], width, host.header.word[BitmapBitsPerPixel]);
        out.push_back(r);
    }
    return out;
}

// The index of the first row that differs, or -1.
long FirstDifference(const std::vector<PixelRow>& got, const std::vector<PixelRow>& want,
                     size_t wantFrom) {
    for (size_t i = 0; i < got.size(); ++i)
        if (wantFrom + i >= want.size() || !(got[i] == want[wantFrom + i])) return long(i);
    return -1;
}

// The platform's random-access stream on either back end, or the plain stream that keeps all
// it inflated (tests/support), whose seeks back never move the file.
struct Inflater {
    const char* name;
    platform::InflateBackend backend;
    bool plain;
};

class RestoreTest : public ::testing::TestWithParam<Inflater> {
protected:
    void SetUp() override {
        saved_ = platform::GetStreamConfig();
        platform::StreamConfig config = saved_;
        config.backend = GetParam().backend;
        platform::SetStreamConfig(config);
    }
    void TearDown() override { platform::SetStreamConfig(saved_); }
    platform::StreamConfig saved_;
};

TEST_P(RestoreTest, RowsAfterARestoreAreTheRowsThatFollowedTheSavedPosition) {
    for (const RestoreCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Fixture& f = FixtureFor(c);
        ASSERT_FALSE(f.file.empty());
        ASSERT_EQ(f.expected.size(), c.height);
        ASSERT_GT(f.file.size(), size_t(1) << 20) << "megabytes of image data";
        if (c.idatBytes == kOneIdat) {
            ASSERT_EQ(IdatChunks(f.file), 1u);
        } else {
            ASSERT_GT(IdatChunks(f.file), 100u);
        }
        TestStream file(f.file);
        file.plainInflate = GetParam().plain;
        HostStream* stream = file.stream();
        {
            DecodeSession s;
            s.host.recordRows = false;
            uint32_t sinceAnswer = 0;
            s.host.breakAnswer = [&](uint32_t type) -> uint32_t {
                if (type != BreakRow) return 1;
                return ++sinceAnswer % c.rowsPerRead == 0 ? 1 : 0;
            };
            ASSERT_TRUE(s.Start(stream));
            for (uint32_t i = 0; i < c.readsBeforeSave; ++i) s.Read();
            const size_t savedRow = s.host.rows.size();
            ASSERT_EQ(savedRow, size_t(c.readsBeforeSave) * c.rowsPerRead);
            ASSERT_EQ(VwStreamTell(stream, s.inst), 0);
            const DecodeSession::SavedBlock saved = s.Save();

            const int fileReads = file.readCalls;
            while (file.readCalls == fileReads && s.host.rows.size() < c.height) s.Read();
            ASSERT_GT(file.readCalls, fileReads) << "the file is read on after the save";
            for (uint32_t i = 0; i < c.readsAfterRefill; ++i) s.Read();
            ASSERT_LT(s.host.rows.size(), c.height);
            EXPECT_EQ(FirstDifference(DeliveredRows(s.host, c.width, 0), f.expected, 0), -1)
                << "before the restore";

            s.Restore(saved);
            VwStreamSeek(stream, s.inst);
            s.host.rows.resize(savedRow);
            sinceAnswer = 0;
            s.ReadToEnd(int(c.height) + 2);
            auto after = DeliveredRows(s.host, c.width, savedRow);
            EXPECT_EQ(after.size(), c.height - savedRow);
            EXPECT_EQ(FirstDifference(after, f.expected, savedRow), -1)
                << "rows from " << savedRow << " after the restore";
            EXPECT_EQ(s.Count("OutError(9)"), 0);
        }
    }
}

std::vector<Inflater> Inflaters() {
    std::vector<Inflater> all = {{"PlainZlib", platform::InflateBackend::Zlib, true},
                                 {"Zlib", platform::InflateBackend::Zlib, false}};
    if (platform::InflateBackendAvailable(platform::InflateBackend::Isal))
        all.push_back({"Isal", platform::InflateBackend::Isal, false});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Streams, RestoreTest, ::testing::ValuesIn(Inflaters()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
