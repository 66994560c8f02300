// pngbench-parallel: one PNG's image data inflated in process by the platform's decompressing
// stream on 1, 2, 4, 8 threads (read in order, a row at a time, as the module reads it),
// against the single-thread floors of zlib, ISA-L and libdeflate (the whole buffer in one
// call). Prints medians and ratios (floor time / our time: higher is faster).
//   pngbench-parallel [--reps N] [--threads 1,2,4,8] [--from BYTES] FILE.png...
// --from: the inflated bytes read on one thread before the pass starts (default 32 MiB).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "streams/streams.h"
#if PNGBENCH_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#if PNGBENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Each byte is widened to uint32_t before its shift, since a top byte of 0x80 or more would
// overflow a plain int. Bytes 00 00 01 2C give 300.
uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The joined IDAT data and the inflated size the header asks for (non-interlaced only).
bool Load(const char* path, Bytes* z, uint64_t* rawSize, uint32_t* rowBytes) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    Bytes file;
    uint8_t buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        file.insert(file.end(), buf, buf + n);
    std::fclose(f);
    // 33 bytes are the 8-byte signature plus a whole IHDR chunk: length, type, 13 data bytes and
    // CRC. The fixed offsets below (width at 16, interlace at 28) rely on this check.
    if (file.size() < 33) return false;
    uint32_t w = Be32(&file[16]), h = Be32(&file[20]);
    uint32_t depth = file[24], colour = file[25];
    // Grey and palette images both fall to the last case, with one sample per pixel.
    uint32_t channels = colour == 2 ? 3 : colour == 6 ? 4 : colour == 4 ? 2 : 1;
    // The sizes below assume full-width rows, which an interlaced file does not have. A row is its
    // packed bytes rounded up, plus one filter byte: 100 pixels of 8-bit RGB give 300 + 1 = 301.
    if (file[28] != 0) return false;
    *rowBytes = uint32_t((uint64_t(w) * channels * depth + 7) / 8) + 1;
    *rawSize = uint64_t(*rowBytes) * h;
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t len = Be32(&file[at]);
        // The zlib stream may be cut between IDAT chunks at any byte, so the pieces are joined
        // before anything inflates them.
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
            z->insert(z->end(), file.begin() + long(at + 8), file.begin() + long(at + 8 + len));
        at += 12 + size_t(len);
    }
    return !z->empty();
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: four samples return v[2]. The list must not be empty, which main ensures by keeping reps
// at 1 or more.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Takes the time of each run on its own, in milliseconds of a steady clock, so one slow run hardly
// moves the result.
template <typename Fn>
double Time(int reps, Fn fn) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        auto a = Clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    return Median(t);
}

// Our stream over memory, read in order a row at a time; the Adler-32 of what came out when
// asked (a run that checks is not timed).
uint64_t g_from = uint64_t(32) << 20;  // --from

// Inflates z once with the given thread count. The total of bytes read goes to got and the highest
// memory sample to memory, both reset on each call. Without check the return value is just the
// starting 1.
uint32_t Ours(const Bytes& z, uint32_t rowBytes, uint32_t threads, uint64_t* got, uint64_t* memory,
              bool check) {
    // Starting from the current config keeps the backend that main chose; only the thread count
    // and the threshold change here.
    platform::StreamConfig config = platform::GetStreamConfig();
    config.inflateThreads = threads;
    config.parallelFromBytes = g_from;
    platform::SetStreamConfig(config);
    HostStream* base = platform::OpenMemoryStream(z.data(), z.size());
    InflateDescriptor d{base, 0, InflateModeZlib, {0, 0, 0, 0}};
    HostStream* s = nullptr;
    reinterpret_cast<StreamOpen>(base->slot[StreamSlotOpen])(&s, StreamKindInflate, &d, 1);
    Bytes row(rowBytes);
    // Adler-32 starts from 1, the same start main uses for the expected value.
    uint32_t adler = 1;
    *got = 0;
    *memory = 0;
    auto read = reinterpret_cast<StreamRead>(s->slot[StreamSlotRead]);
    for (uint64_t n = 0;; ++n) {
        uint32_t count = 0;
        int32_t r = read(s, row.data(), int32_t(rowBytes), &count);
        // Only count bytes are summed, because the last read may fill just part of the row.
        if (check) adler = uint32_t(adler32(adler, row.data(), count));
        *got += count;
        // Statistics are sampled on the first read and then on every 256th, which keeps their cost
        // out of most reads. The result is the highest sample, so a short peak between two samples
        // is not seen.
        if (n % 256 == 0) {
            platform::InflateStreamStats st;
            platform::GetInflateStreamStats(s, &st);
            *memory = std::max<uint64_t>(*memory, st.memoryBytes);
        }
        // A failing status or a short row ends the loop. Data that ends exactly on a row boundary
        // needs one more read to show that nothing is left, unless the status already said so.
        if (r != 0 || count < rowBytes) break;
    }
    // The inflating stream was opened over base, so it is closed first.
    platform::CloseStream(s);
    platform::CloseStream(base);
    return adler;
}

// The column order here must match the order in which main prints its values: the times for all
// thread counts first, then the ratios in pairs.
void PrintHeader(int reps, const std::vector<uint32_t>& threads) {
    std::printf("median ms of %d runs; x = floor time / our time (higher is faster)\n\n", reps);
    std::printf("| file | MB out | zlib | ISA-L | libdeflate |");
    for (uint32_t t : threads) std::printf(" ours %u |", t);
    for (uint32_t t : threads) std::printf(" %u vs ISA-L | %u vs libdeflate |", t, t);
    std::printf(" memory MiB (most threads) |\n|---|---:|---:|---:|---:|");
    // One time and two ratios per thread count, plus the memory column. Four counts give 13, after
    // the five fixed columns above.
    for (size_t i = 0; i < threads.size() * 3 + 1; ++i) std::printf("---:|");
    std::printf("\n");
}

// One-thread inflate floors of the same stream: ISA-L's and libdeflate's, where built in.
void FloorTimes(const Bytes& z, Bytes* out, int reps, double* ti, double* td) {
#if PNGBENCH_HAVE_ISAL
    *ti = Time(reps, [&] {
        // The state is used up by a run, so each timed run sets up a fresh one.
        inflate_state st;
        isal_inflate_init(&st);
        st.crc_flag = ISAL_ZLIB;
        st.next_in = const_cast<uint8_t*>(z.data());
        st.avail_in = uint32_t(z.size());
        st.next_out = out->data();
        st.avail_out = uint32_t(out->size());
        isal_inflate(&st);
    });
#endif
#if PNGBENCH_HAVE_LIBDEFLATE
    // Allocated once outside the timed part, so the floor holds decompression alone.
    libdeflate_decompressor* dec = libdeflate_alloc_decompressor();
    *td = Time(reps, [&] {
        libdeflate_zlib_decompress(dec, z.data(), z.size(), out->data(), out->size(), nullptr);
    });
    libdeflate_free_decompressor(dec);
#endif
    (void)z, (void)out, (void)reps, (void)ti, (void)td;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    std::vector<uint32_t> threads = {1, 2, 4, 8};
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--from" && i + 1 < argc) {
            g_from = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--reps" && i + 1 < argc) {
            // At least one run, or Median would have nothing to pick from.
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--threads" && i + 1 < argc) {
            threads.clear();
            // strtoul moves p to the first character it did not use, and the comma is then
            // skipped: "1,4" gives 1, then 4.
            for (char* p = argv[++i]; *p;) {
                threads.push_back(uint32_t(std::strtoul(p, &p, 10)));
                if (*p == ',') ++p;
            }
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr,
                     "usage: pngbench-parallel [--reps N] [--threads 1,2,4,8] [--from BYTES] "
                     "FILE.png...\n");
        return 2;
    }
    platform::StreamConfig config = platform::GetStreamConfig();
    config.backend = platform::InflateBackendAvailable(platform::InflateBackend::Isal)
                         ? platform::InflateBackend::Isal
                         : platform::InflateBackend::Zlib;
    platform::SetStreamConfig(config);
    PrintHeader(reps, threads);
    for (const char* path : files) {
        Bytes z;
        uint64_t rawSize = 0;
        uint32_t rowBytes = 0;
        if (!Load(path, &z, &rawSize, &rowBytes)) {
            std::fprintf(stderr, "%s: not a non-interlaced PNG\n", path);
            return 1;
        }
        // Allocated and zeroed before any timing, then shared by all the floor runs.
        Bytes out(rawSize);
        double tz = Time(reps, [&] {
            // uncompress takes the buffer size in n and writes the real length back, so n is set
            // anew for each run.
            uLongf n = uLongf(out.size());
            uncompress(out.data(), &n, z.data(), uLong(z.size()));
        });
        // The expected checksum comes from zlib's output, and is taken before FloorTimes writes
        // over the same buffer.
        uint32_t want = uint32_t(adler32(1, out.data(), uInt(out.size())));
        // These stay 0 when a library is not built in, so its time and its ratios print as 0.
        double ti = 0, td = 0;
        FloorTimes(z, &out, reps, &ti, &td);
        std::vector<double> ours;
        uint64_t memory = 0;
        for (uint32_t t : threads) {
            uint64_t got = 0;
            uint32_t adler = 0;
            // One untimed run checks the bytes first; a mismatch in checksum or length stops the
            // program before any time is reported for that thread count.
            adler = Ours(z, rowBytes, t, &got, &memory, true);
            if (adler != want || got != rawSize) {
                std::fprintf(stderr, "%s: %u threads: wrong bytes\n", path, t);
                return 1;
            }
            ours.push_back(Time(reps, [&] { Ours(z, rowBytes, t, &got, &memory, false); }));
        }
        const char* name = std::strrchr(path, '/');
        std::printf("| %s | %.0f | %.0f | %.0f | %.0f |", name ? name + 1 : path,
                    double(rawSize) / 1e6, tz, ti, td);
        for (double t : ours) std::printf(" %.0f |", t);
        // Floor over ours: a floor of 50 ms against our 20 ms prints 2.50.
        for (double t : ours) std::printf(" %.2f | %.2f |", ti / t, td / t);
        // Since each run resets memory, this is the value from the last run of the last thread
        // count listed.
        std::printf(" %.1f |\n", double(memory) / (1 << 20));
        // Flushed per file, so finished rows show during a long run even when the output goes to a
        // pipe.
        std::fflush(stdout);
    }
    return 0;
}
