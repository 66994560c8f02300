// The platform's CRC-32 and Adler-32 against zlib's, over pieces of every size class.
// Adler32 moves from zlib to libdeflate within a process, so pieces crossing that point are
// what is checked here; the stream tests check the callers.
#include "streams/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> Noise(size_t n) {
    std::mt19937 rng(1234);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = uint8_t(rng());
    return v;
}

// Piece sizes from one byte to past every threshold, small ones first as a decoder's are.
const size_t kPieces[] = {1,    3,     15,    16,    17,    255, 1040,   4096, 5552,
                          5553, 12000, 16383, 16384, 65536, 1,   200000, 7};

TEST(Checksum, Adler32InPiecesEqualsZlibOverTheWhole) {
    size_t total = 0;
    for (size_t n : kPieces) total += n;
    std::vector<uint8_t> data = Noise(total);
    // Bytes of 0xFF make the sums reach their modulus soonest.
    std::fill(data.begin() + 20000, data.begin() + 90000, uint8_t(0xFF));
    uint32_t adler = 1;
    size_t at = 0;
    for (size_t n : kPieces) {
        adler = platform::Adler32(adler, data.data() + at, n);
        at += n;
        uint32_t want = uint32_t(adler32(1, data.data(), uInt(at)));
        ASSERT_EQ(adler, want) << "after " << at << " bytes, last piece " << n;
    }
    EXPECT_EQ(platform::Adler32(adler, data.data(), 0), adler);
}

TEST(Checksum, Crc32InPiecesEqualsZlibOverTheWhole) {
    size_t total = 0;
    for (size_t n : kPieces) total += n;
    std::vector<uint8_t> data = Noise(total);
    uint32_t crc = 0;
    size_t at = 0;
    for (size_t n : kPieces) {
        crc = platform::Crc32(crc, data.data() + at, n);
        at += n;
        ASSERT_EQ(crc, uint32_t(crc32(0, data.data(), uInt(at)))) << "after " << at << " bytes";
    }
}

}  // namespace
