// The parallel pass of decompressing streams (StreamConfig.inflateThreads): small chunks, so
// small streams cross many chunk boundaries, against the raw data and against one thread, for
// every kind of deflate block, back-references across chunks, streams where the speculation
// must fail, and damaged or cut streams (the same bytes, the same end, as one thread gives).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "streams/streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Words from a small vocabulary: matches of every length, many reaching back across chunks.
Bytes Words(size_t n, uint32_t seed) {
    static const char* kWords[] = {"alpha ", "beta ", "gamma ",  "delta\n",    "PNG ",
                                   "row ",   "zz",    "filter ", "0123456789", "\x01\x02\x03"};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const char* w = kWords[rng() % 10];
        out.insert(out.end(), w, w + std::strlen(w));
        if (rng() % 7 == 0) out.push_back(uint8_t(rng()));
    }
    out.resize(n);
    return out;
}

// Rows of a noisy photograph after the Sub filter: small values, mostly literals.
Bytes FilteredPhoto(size_t width, size_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    for (size_t y = 0; y < height; ++y) {
        out.push_back(1);
        int prev = 0;
        for (size_t x = 0; x < width * 3; ++x) {
            int v = int((x * 5 + y * 3) / 7 % 256) + int(rng() % 9);
            out.push_back(uint8_t(v - prev));
            prev = v;
        }
    }
    return out;
}

Bytes Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (uint8_t& b : out) b = uint8_t(rng());
    return out;
}

// Pieces compressed into one zlib stream, each with its own strategy and level and the flush
// that ends it (a full flush adds an empty stored block and byte alignment).
struct Piece {
    Bytes raw;
    int level;
    int strategy;
    int flush;
    int memLevel = 2;  // blocks of 256 symbols, many to a chunk; 8: zlib's default, 16 K symbols
};

Bytes Compress(const std::vector<Piece>& pieces) {
    z_stream z{};
    EXPECT_EQ(
        deflateInit2(&z, pieces[0].level, Z_DEFLATED, 15, pieces[0].memLevel, pieces[0].strategy),
        Z_OK);
    size_t total = 0;
    for (const Piece& p : pieces) total += p.raw.size();
    Bytes out(deflateBound(&z, total) + 1024 * pieces.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(deflateParams(&z, pieces[i].level, pieces[i].strategy), Z_OK);
        }
        z.next_in = const_cast<Bytef*>(pieces[i].raw.data());
        z.avail_in = uInt(pieces[i].raw.size());
        int flush = i + 1 == pieces.size() ? Z_FINISH : pieces[i].flush;
        EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
        EXPECT_EQ(z.avail_in, 0u);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes Compress(const Bytes& raw, int level, int strategy = Z_DEFAULT_STRATEGY, int memLevel = 2) {
    return Compress({Piece{raw, level, strategy, Z_NO_FLUSH, memLevel}});
}

Bytes Concat(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

int32_t Read(HostStream* s, void* buf, int32_t n, uint32_t* got) {
    return reinterpret_cast<StreamRead>(s->slot[StreamSlotRead])(s, buf, n, got);
}
int32_t Seek(HostStream* s, uint32_t mode, int32_t offset) {
    return reinterpret_cast<StreamSeek>(s->slot[StreamSlotSeek])(s, mode, offset);
}

struct Outcome {
    Bytes bytes;
    int32_t result = 0;
    platform::InflateStreamStats stats;
    platform::ImageDataSummary summary;
    bool seeksGood = true;
};

// Inflates z through a memory stream with `threads` threads in reads of `piece` bytes, then
// reads a few places again (behind the pass: from its access points).
// The back end every Inflate() uses: with ISA-L a chunk ends at the next chunk's header as
// ISA-L's run found it; with zlib, at the first boundary the marker decoder meets past the next
// chunk's start (where a stored or fixed block first makes the next chunk's guess wrong).
platform::InflateBackend g_backend = platform::StreamConfig::DefaultInflateBackend();

Outcome Inflate(const Bytes& z, uint32_t threads, uint64_t from, uint32_t chunk, int32_t piece,
                const Bytes* raw = nullptr, size_t stopAfter = SIZE_MAX) {
    platform::StreamContext context;
    context.config.backend = g_backend;
    context.config.inflateThreads = threads;
    context.config.parallelFromBytes = from;
    context.config.parallelChunkBytes = chunk;
    Outcome o;
    context.imageData = [&o](const platform::ImageDataSummary& s) { o.summary = s; };
    context.warn = [](const std::string&) {};
    HostStream* base = platform::OpenMemoryStream(z.data(), z.size(), &context);
    InflateDescriptor d{base, 0, InflateModeZlib, {0, 0, 0, 0}};
    HostStream* s = nullptr;
    EXPECT_EQ(
        reinterpret_cast<StreamOpen>(base->slot[StreamSlotOpen])(&s, StreamKindInflate, &d, 1), 0);
    Bytes buf(static_cast<size_t>(piece));
    for (;;) {
        uint32_t got = 0;
        int32_t r = Read(s, buf.data(), piece, &got);
        o.bytes.insert(o.bytes.end(), buf.begin(), buf.begin() + got);
        if (r != 0 || got < uint32_t(piece) || o.bytes.size() >= stopAfter) {
            o.result = r;
            break;
        }
    }
    EXPECT_TRUE(platform::GetInflateStreamStats(s, &o.stats));
    if (raw && raw->size() > 1000) {
        std::mt19937 rng(7);
        for (int i = 0; i < 12 && o.seeksGood; ++i) {
            uint32_t at = uint32_t(rng() % (raw->size() - 1000));
            Bytes back(1000);
            uint32_t got = 0;
            EXPECT_EQ(Seek(s, StreamSeekSet, int32_t(at)), 0);
            EXPECT_EQ(Read(s, back.data(), 1000, &got), 0);
            o.seeksGood = got == 1000 && std::memcmp(back.data(), raw->data() + at, 1000) == 0;
        }
    }
    platform::CloseStream(s);
    platform::CloseStream(base);
    return o;
}

struct Case {
    const char* name;
    Bytes raw;
    Bytes z;
    uint32_t chunk;
    uint64_t from;
    bool speculates;  // the pass should deliver most of it (dynamic blocks to find)
};

std::vector<Case> Cases() {
    Bytes photo = FilteredPhoto(700, 300, 1);
    Bytes words = Words(700000, 2);
    Bytes mixed = Concat({Words(200000, 3), Noise(150000, 4), FilteredPhoto(400, 150, 5)});
    Bytes big = Concat({FilteredPhoto(1000, 450, 6), Words(400000, 7)});
    std::vector<Case> cases;
    cases.push_back({"photo, level 6", photo, Compress(photo, 6), 4096, 0, true});
    cases.push_back({"photo, level 1", photo, Compress(photo, 1), 3000, 0, true});
    cases.push_back({"photo, level 9", photo, Compress(photo, 9), 8192, 0, true});
    cases.push_back({"words, level 6", words, Compress(words, 6), 4096, 0, true});
    cases.push_back({"words, level 9, chunks of 1 KiB", words, Compress(words, 9), 1024, 0, true});
    // Blocks longer than chunks: no header in most chunks' first bytes.
    cases.push_back(
        {"photo, zlib's blocks", photo, Compress(photo, 6, Z_DEFAULT_STRATEGY, 8), 4096, 0, false});
    cases.push_back(
        {"words, zlib's blocks", words, Compress(words, 6, Z_DEFAULT_STRATEGY, 8), 65536, 0, true});
    cases.push_back(
        {"words, huffman only", words, Compress(words, 6, Z_HUFFMAN_ONLY), 4096, 0, true});
    cases.push_back({"words, RLE", words, Compress(words, 6, Z_RLE), 4096, 0, true});
    // Fixed blocks only: no header to find, every chunk is redone and the cursors take over.
    cases.push_back({"words, fixed blocks", words, Compress(words, 6, Z_FIXED), 4096, 0, false});
    cases.push_back(
        {"noise, stored blocks", Noise(600000, 8), Compress(Noise(600000, 8), 6), 4096, 0, false});
    cases.push_back({"level 0", photo, Compress(photo, 0), 4096, 0, false});
    // Dynamic, stored and fixed blocks in turn, full flushes (empty stored blocks) between.
    cases.push_back({"mixed blocks and flushes", Concat({mixed, Words(1, 0), mixed}),
                     Compress({Piece{mixed, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH},
                               Piece{Words(1, 0), 6, Z_FIXED, Z_SYNC_FLUSH},
                               Piece{mixed, 6, Z_DEFAULT_STRATEGY, Z_FINISH}}),
                     16384, 0, false});
    // Started from an access point inside the kept prefix and past it.
    cases.push_back({"from 300 KiB", big, Compress(big, 6), 4096, 300 << 10, true});
    cases.push_back({"from 1.5 MiB", big, Compress(big, 6), 8192, 1536 << 10, true});
    cases.push_back({"sized from the data", big, Compress(big, 6), 0, 0, true});
    return cases;
}

TEST(ParallelInflate, DeliversTheDataOfEveryKindOfStream) {
    std::vector<Case> cases = Cases();
    for (platform::InflateBackend backend :
         {platform::InflateBackend::Isal, platform::InflateBackend::Zlib}) {
        if (!platform::InflateBackendAvailable(backend)) continue;
        g_backend = backend;
        SCOPED_TRACE(platform::InflateBackendName(backend));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            for (int32_t piece : {4096, 777}) {
                if (backend == platform::InflateBackend::Zlib && piece == 777) continue;
                SCOPED_TRACE(piece);
                Outcome o = Inflate(c.z, 4, c.from, c.chunk, piece, &c.raw);
                EXPECT_EQ(o.result, 0);
                ASSERT_EQ(o.bytes.size(), c.raw.size());
                EXPECT_TRUE(o.bytes == c.raw);
                EXPECT_TRUE(o.seeksGood);
                EXPECT_EQ(o.stats.checksum, platform::ChecksumState::Matched);
                EXPECT_EQ(o.summary.end, platform::ImageDataSummary::End::Clean);
                EXPECT_EQ(o.summary.inflatedBytes, c.raw.size());
                if (c.speculates) {
                    EXPECT_GT(o.stats.parallelBytes, (c.raw.size() - c.from) / 2);
                }
            }
        }
    }
    g_backend = platform::StreamConfig::DefaultInflateBackend();
}

// Damage anywhere: the bytes before it, the result and the summary are one thread's.
TEST(ParallelInflate, DamagedAndCutStreamsEndAsOnOneThread) {
    Bytes raw = Concat({FilteredPhoto(1000, 300, 11), Words(400000, 12)});
    Bytes z = Compress(raw, 6);
    struct Damage {
        const char* name;
        Bytes z;
    };
    std::vector<Damage> damages;
    for (double at : {0.2, 0.5, 0.8, 0.97}) {
        Bytes flipped = z;
        flipped[size_t(double(z.size()) * at)] ^= 0x5A;
        damages.push_back({"flipped", flipped});
        Bytes cut(z.begin(), z.begin() + long(double(z.size()) * at));
        damages.push_back({"cut", cut});
    }
    Bytes badSum = z;
    badSum.back() ^= 1;
    damages.push_back({"checksum", badSum});
    Bytes noSum(z.begin(), z.end() - 4);
    damages.push_back({"no checksum", noSum});
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        Outcome one = Inflate(d.z, 1, 0, 0, 4096);
        Outcome many = Inflate(d.z, 4, 0, 2048, 4096);
        EXPECT_EQ(many.result, one.result);
        EXPECT_TRUE(many.bytes == one.bytes) << many.bytes.size() << " vs " << one.bytes.size();
        EXPECT_EQ(many.summary.end, one.summary.end);
        EXPECT_EQ(many.summary.inflatedBytes, one.summary.inflatedBytes);
        EXPECT_EQ(many.stats.checksum, one.stats.checksum);
    }
}

// A reader that stops early: the summary and checksum state one thread leaves (the data goes
// on, unchecked); one that reads it all in one call: matched.
TEST(ParallelInflate, ReadersThatStopEarlyCloseAsOnOneThread) {
    Bytes raw = FilteredPhoto(800, 300, 21);
    Bytes z = Compress(raw, 6);
    for (size_t stop : {size_t(100000), raw.size() / 2, raw.size() - 1, raw.size()}) {
        SCOPED_TRACE(stop);
        Outcome one = Inflate(z, 1, 0, 0, 4096, nullptr, stop);
        Outcome many = Inflate(z, 3, 0, 4096, 4096, nullptr, stop);
        EXPECT_GT(many.stats.parallelBytes, 0u);
        EXPECT_TRUE(Bytes(many.bytes.begin(), many.bytes.begin() + long(stop)) ==
                    Bytes(raw.begin(), raw.begin() + long(stop)));
        EXPECT_EQ(many.summary.end, one.summary.end);
        EXPECT_EQ(many.summary.goesOn, one.summary.goesOn);
        EXPECT_EQ(many.stats.checksum, one.stats.checksum);
    }
    Outcome whole = Inflate(z, 3, 0, 4096, int32_t(raw.size() + 10));
    EXPECT_TRUE(whole.bytes == raw);
    EXPECT_EQ(whole.stats.checksum, platform::ChecksumState::Matched);
    EXPECT_EQ(whole.summary.end, platform::ImageDataSummary::End::Clean);
}

}  // namespace
