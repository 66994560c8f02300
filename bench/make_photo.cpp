// Writes the large photographic PNG files the parallel-inflate benchmark reads: RGB8, a smooth
// image (a few low-frequency waves) with noise, every row filtered by the sum-of-absolute-values
// choice encoders make, compressed by zlib at level 6 as most encoders leave it.
//   make_photo WIDTH HEIGHT noisy|filtered OUT.png
// noisy: noise of +-24 per sample (a high-ISO photograph); filtered: +-3 (a clean one).
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Appends v with its most significant byte first, the order PNG uses for its integers: 258 goes
// out as 0, 0, 1, 2.
void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out->push_back(uint8_t(v >> s));
}

void Chunk(FILE* f, const char* kind, const uint8_t* data, size_t length) {
    std::vector<uint8_t> head;
    Put32(&head, uint32_t(length));
    head.insert(head.end(), kind, kind + 4);
    // The CRC covers the kind and the data but not the length, so it starts four bytes into head.
    uint32_t crc = uint32_t(crc32(0, head.data() + 4, 4));
    // Given a null buffer, crc32 returns its initial value, which would throw away the CRC of the
    // kind; IEND passes null with length 0.
    if (length) crc = uint32_t(crc32(crc, data, uInt(length)));
    std::vector<uint8_t> tail;
    Put32(&tail, crc);
    std::fwrite(head.data(), 1, head.size(), f);
    if (length) std::fwrite(data, 1, length, f);
    std::fwrite(tail.data(), 1, 4, f);
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For 10, 20, 12 the
// estimate is 18, the distances are 8, 2, 6, and the result is 20.
int Paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_photo WIDTH HEIGHT noisy|filtered OUT.png\n");
        return 2;
    }
    const uint32_t w = uint32_t(std::atoi(argv[1])), h = uint32_t(std::atoi(argv[2]));
    const int noise = std::string(argv[3]) == "noisy" ? 24 : 3;
    FILE* f = std::fopen(argv[4], "wb");
    if (!f || w == 0 || h == 0) return 1;
    std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, f);
    std::vector<uint8_t> ihdr;
    Put32(&ihdr, w);
    Put32(&ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    Chunk(f, "IHDR", ihdr.data(), ihdr.size());
    const size_t rowBytes = size_t(w) * 3;
    // prev starts as zeros because PNG filters treat the row above the first as zero; best and
    // trial hold one more byte for the filter type.
    std::vector<uint8_t> prev(rowBytes, 0), row(rowBytes), best(rowBytes + 1), trial(rowBytes + 1);
    std::vector<uint8_t> out(1 << 20);
    z_stream z{};
    deflateInit(&z, 6);
    std::mt19937 rng(1);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            double fx = double(x) / w, fy = double(y) / h;
            for (int c = 0; c < 3; ++c) {
                double v = 128 + 60 * std::sin(6.3 * fx * (c + 1) + 3 * fy) +
                           40 * std::cos(9.1 * fy + 2 * fx * c) + 20 * std::sin(40 * fx * fy);
                int n = int(rng() % uint32_t(2 * noise + 1)) - noise;
                int s = int(v) + n;
                // The waves span 8 to 248, so noise of 24 can reach -16 or 272 and has to be
                // clamped.
                row[size_t(x) * 3 + c] = uint8_t(s < 0 ? 0 : s > 255 ? 255 : s);
            }
        }
        uint64_t bestSum = UINT64_MAX;
        for (int type = 0; type < 5; ++type) {
            trial[0] = uint8_t(type);
            uint64_t sum = 0;
            for (size_t i = 0; i < rowBytes; ++i) {
                int a = i >= 3 ? row[i - 3] : 0, b = prev[i], c = i >= 3 ? prev[i - 3] : 0;
                int p = type == 0   ? 0
                        : type == 1 ? a
                        : type == 2 ? b
                        : type == 3 ? (a + b) / 2
                                    : Paeth(a, b, c);
                uint8_t v = uint8_t(row[i] - p);
                trial[i + 1] = v;
                // Residuals wrap modulo 256 and are weighed as signed distances: 5 - 10 is stored
                // as 251 and counts as 5.
                sum += v < 128 ? v : 256 - v;
            }
            // The strict comparison keeps the lower filter type on a tie.
            if (sum < bestSum) bestSum = sum, best.swap(trial);
        }
        z.next_in = best.data();
        z.avail_in = uInt(best.size());
        // A row before the last is done once zlib has taken its input; the last one loops with
        // Z_FINISH until the stream ends, even with no input left.
        while (z.avail_in > 0 || y + 1 == h) {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            int r = deflate(&z, y + 1 == h ? Z_FINISH : Z_NO_FLUSH);
            size_t made = out.size() - z.avail_out;
            for (size_t at = 0; at < made; at += 65536)
                Chunk(f, "IDAT", out.data() + at, made - at < 65536 ? made - at : 65536);
            if (r == Z_STREAM_END) break;
            if (z.avail_in == 0 && y + 1 != h) break;
        }
        // Filters predict from unfiltered bytes, so the raw row is kept, not best.
        prev.swap(row);
    }
    deflateEnd(&z);
    Chunk(f, "IEND", nullptr, 0);
    return std::fclose(f) == 0 ? 0 : 1;
}
