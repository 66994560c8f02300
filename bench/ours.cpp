// The benchmark's host for our module: routines that only touch each row (or, when checking,
// keep it), one FilterInstance reused for every file, the platform's memory streams.
#include "ours.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "heap_count.h"

#ifndef PNGBENCH_MODULE_PATH
#define PNGBENCH_MODULE_PATH ""
#endif

namespace bench {

// ---- Loading ----------------------------------------------------------------------------------

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
    // Each early return below destroys m, and its destructor closes the library if dlopen had
    // succeeded.
    std::unique_ptr<Module> m(new Module());
    // RTLD_NOW makes unresolved functions fail here, not in the middle of a measurement;
    // RTLD_LOCAL keeps the module's symbols from satisfying those of libraries loaded later.
    m->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->handle_) {
        *error = dlerror();
        return nullptr;
    }
    auto getRtns = reinterpret_cast<decltype(&VwGetRtns)>(dlsym(m->handle_, "VwGetRtns"));
    if (!getRtns) {
        *error = path + " has no VwGetRtns";
        return nullptr;
    }
    getRtns(m->table_, 30);
    // These are the slots OursDecoder calls through without testing them again, so a newly used
    // slot belongs in this list too.
    for (int slot : {EntryStreamOpen, EntryStreamSection, EntryStreamRead, EntryGetData,
                     EntrySetData, EntryLocalUp, EntryAllocProc, EntryFreeProc, EntrySetUser,
                     EntrySetSoRtn, EntryStreamClose}) {
        if (m->table_[slot] == nullptr) {
            *error = "entry table slot " + std::to_string(slot) + " is empty";
            return nullptr;
        }
    }
    m->path_ = path;
    return m;
}

// Entries in the table must not be called once the library is unloaded. OursDecoder frees its
// instance through the table, so a decoder has to be destroyed before its module.
Module::~Module() {
    if (handle_) dlclose(handle_);
}

// Looks beside the executable, then one directory up, then at the path set at build time, and
// returns the first readable file. If there is none it still returns the first choice, so the
// caller has a path to name when loading fails.
std::string FindModule(const std::string& argv0) {
    char self[4096] = {};
    // readlink writes no terminator, so the string is built from the returned length; if the call
    // fails, argv0 stands in.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe = n > 0 ? std::string(self, size_t(n)) : argv0;
    // Keeps the trailing slash: "/opt/b/bench" gives "/opt/b/". With no slash, npos + 1 wraps to 0
    // and dir is empty, so the candidates are relative to the working directory.
    std::string dir = exe.substr(0, exe.find_last_of('/') + 1);
    for (const std::string& candidate :
         {dir + "libpngfilter.so", dir + "../libpngfilter.so", std::string(PNGBENCH_MODULE_PATH)}) {
        if (!candidate.empty() && access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    return dir + "libpngfilter.so";
}

// ---- The host ---------------------------------------------------------------------------------

namespace {

// Bytes of one delivered colour row: 16-bit samples reduced, 2-bit ones widened to 4 bits,
// alpha in its own plane.
uint32_t ColourRowBytes(const PngFacts& f) {
    uint64_t w = f.width;
    switch (f.colorType) {
        case 2:
        case 6:
            return uint32_t(3 * w);
        case 4:
            return uint32_t(w);
        default:
            if (f.bitDepth >= 8) return uint32_t(w);
            // Packed rows round up to whole bytes: 5 pixels of depth 2 are delivered as 4 bits
            // each, so (20 + 7) / 8 gives 3 bytes.
            return uint32_t((w * (f.bitDepth == 2 ? 4 : f.bitDepth) + 7) / 8);
    }
}

// Takes the running value as h, so that Row can carry the hash of the colour bytes on over the
// alpha plane and get one value for both.
uint64_t Fnv(const uint8_t* p, size_t n, uint64_t h) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

}  // namespace

// State of one pass over a file, which the module's callbacks reach through user1: OnBreak decides
// from it when a read ends, and Row records what was delivered. The caller sets facts and
// colourBytes before the first row and rowsThisRead to 0 before each read. With canon, hashes and
// hashLast left unset, a row is only touched and counted.
struct OursDecoder::Host {
    const PngFacts* facts = nullptr;
    uint32_t colourBytes = 0;
    bool reading = false;  // breaks outside reads (section start) are not rows
    bool ended = false;
    uint32_t rows = 0;  // delivered since open
    uint32_t rowsThisRead = 0;
    uint32_t maxRowsPerRead = 0;                   // 0: all
    // Must be ascending and free of duplicates: OnBreak tests only the entry at nextStop, and for
    // equality, so an entry that is passed over would block those after it.
    const std::vector<uint32_t>* stops = nullptr;  // stop a read once this many rows are out
    size_t nextStop = 0;
    bool stopped = false;
    Canon* canon = nullptr;
    std::vector<uint64_t>* hashes = nullptr;
    bool hashLast = false;
    uint64_t lastHash = 0;
    uint64_t touch = 0;

    // Rows beyond the image height are neither kept nor hashed into the table, which protects both
    // buffers, but they are still counted, so the comparison with the height in Cycle fails.
    void Row(const uint8_t* colour, const uint8_t* alpha) {
        touch += colour[0] + colour[colourBytes - 1] + (alpha ? alpha[0] : 0);
        if (canon && rows < facts->height) Keep(colour, alpha);
        if (hashes || hashLast) {
            uint64_t h = Fnv(colour, colourBytes, 0xCBF29CE484222325ull);
            if (alpha) h = Fnv(alpha, facts->width, h);
            lastHash = h;
            if (hashes && rows < hashes->size()) (*hashes)[rows] = h;
        }
        ++rows;
        ++rowsThisRead;
    }

    // The delivered row back in canonical form.
    void Keep(const uint8_t* colour, const uint8_t* alpha) {
        const PngFacts& f = *facts;
        uint32_t ch = f.Channels();
        uint8_t* o = &canon->samples[uint64_t(rows) * f.width * ch];
        uint32_t w = f.width;
        if (f.colorType == 4 || f.colorType == 6) {
            // The colour row has c bytes per pixel and the canonical one has c + 1. For type 6,
            // pixel 2 is copied from colour + 6 to o + 8 and its alpha goes to o[11]. Such rows
            // must come through OnScanLineAlpha, since OnScanLine passes a null alpha.
            uint32_t c = ch - 1;
            for (uint32_t x = 0; x < w; ++x) {
                std::memcpy(o + x * ch, colour + x * c, c);
                o[x * ch + c] = alpha[x];
            }
        } else if (f.colorType == 2 || f.bitDepth >= 8) {
            std::memcpy(o, colour, uint64_t(w) * ch);
        } else {
            uint32_t bits = f.bitDepth == 2 ? 4 : f.bitDepth;  // as delivered
            uint32_t mask = (1u << bits) - 1;
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t bit = x * bits;
                // The leftmost pixel sits in the highest bits. With 4 bits, x = 3 gives bit 12, so
                // byte 1 is shifted by 8 - 4 - 4 = 0 and the low half is taken.
                uint32_t v = (colour[bit / 8] >> (8 - bits - bit % 8)) & mask;
                // Widened grey levels are 5 v; widened palette indices stay v.
                if (f.bitDepth == 2 && f.colorType == 0) v /= 5;
                o[x] = uint8_t(v);
            }
        }
    }
};

namespace {

// H is OursDecoder::Host, private to the decoder; the routines reach it through user1.
template <typename H>
uint32_t OnBreak(uint32_t type, uint32_t, uintptr_t u1, uintptr_t) {
    // Returning 1 ends the current read and 0 lets it go on. BreakEnd is tested before the row
    // limits, so that the end of the image is recorded even when a limit is reached at the same
    // break.
    H* h = reinterpret_cast<H*>(u1);
    if (!h->reading) return 1;
    if (type == BreakEnd) {
        h->ended = true;
        return 1;
    }
    if (h->maxRowsPerRead != 0 && h->rowsThisRead >= h->maxRowsPerRead) return 1;
    // A stop value counts delivered rows, so stop 1 ends the read after row 0 with row 1 next.
    // Moving nextStop on here keeps the same count from stopping the following read as well.
    if (h->stops && h->nextStop < h->stops->size() && h->rows == (*h->stops)[h->nextStop]) {
        ++h->nextStop;
        h->stopped = true;
        return 1;
    }
    return 0;
}

template <typename H>
void OnScanLine(const uint8_t* row, uintptr_t u1, uintptr_t) {
    reinterpret_cast<H*>(u1)->Row(row, nullptr);
}

template <typename H>
void OnScanLineAlpha(const uint8_t* colour, const uint8_t* alpha, uint32_t, uintptr_t u1,
                     uintptr_t) {
    reinterpret_cast<H*>(u1)->Row(colour, alpha);
}

// The platform's calls, in one place: a build without the platform streams has no pipeline.
#if PNGBENCH_HAVE_OURS
// As pnghost runs it, the default pipeline (ISA-L) is told each image's data length, so short
// data is inflated whole by libdeflate; the zlib pipeline stays zlib's alone throughout.
void SetBackend(platform::InflateBackend backend, const PngFacts& facts) {
    const bool whole = backend != platform::InflateBackend::Zlib;
    // The lengths belong to one image, so they are set for each file, ahead of the early return
    // that skips an unchanged backend. For zlib they are set back to 0, or the values of an
    // earlier ISA-L run would remain.
    platform::StreamContext& streams = platform::DefaultStreamContext();
    streams.imageDataBytes = whole ? facts.InflatedBytes() : 0;
    streams.compressedImageDataBytes = whole ? facts.idat.size() : 0;
    platform::StreamConfig config = platform::GetStreamConfig();
    if (config.backend == backend) return;
    config.backend = backend;
    platform::SetStreamConfig(config);
}
bool BackendAvailable(platform::InflateBackend b) { return platform::InflateBackendAvailable(b); }
const char* BackendName(platform::InflateBackend b) { return platform::InflateBackendName(b); }
HostStream* OpenMemory(const Bytes& file) {
    return platform::OpenMemoryStream(file.data(), file.size());
}
void CloseMemory(HostStream* s) { platform::CloseStream(s); }
#else
void SetBackend(platform::InflateBackend, const PngFacts&) {}
bool BackendAvailable(platform::InflateBackend) { return false; }
const char* BackendName(platform::InflateBackend b) {
    return b == platform::InflateBackend::Zlib ? "zlib" : "isal";
}
HostStream* OpenMemory(const Bytes&) { return nullptr; }
void CloseMemory(HostStream*) {}
#endif

}  // namespace

OursDecoder::OursDecoder(const Module& module, platform::InflateBackend backend)
    : module_(module), backend_(backend) {
    name_ = std::string("ours-") + BackendName(backend);
}

OursDecoder::~OursDecoder() {
    if (instance_) module_.Entry<decltype(&VwFreeProc)>(EntryFreeProc)(instance_);
}

bool OursDecoder::Available() const { return BackendAvailable(backend_); }

// Creates the instance on first use and binds the routines once; later files only change the Host
// pointer through VwSetUser. After a failed allocation instance_ stays null, so the next call
// tries again.
FilterInstance* OursDecoder::Instance() {
    if (instance_) return instance_;
    instance_ = module_.Entry<decltype(&VwAllocProc)>(EntryAllocProc)();
    if (!instance_) return nullptr;
    uint32_t out = 0;
    module_.Entry<decltype(&VwLocalUp)>(EntryLocalUp)(0, &out, instance_);
    auto bind = module_.Entry<decltype(&VwSetSoRtn)>(EntrySetSoRtn);
    bind(RoutineOutBreak, reinterpret_cast<Routine>(&OnBreak<Host>), instance_);
    bind(RoutineOutScanLine, reinterpret_cast<Routine>(&OnScanLine<Host>), instance_);
    bind(RoutineOutScanLineAlpha, reinterpret_cast<Routine>(&OnScanLineAlpha<Host>), instance_);
    return instance_;
}

bool OursDecoder::Cycle(const Bytes& file, const PngFacts& facts, Host* h) {
    SetBackend(backend_, facts);
    FilterInstance* inst = Instance();
    if (!inst) {
        lastError_ = "VwAllocProc failed";
        return false;
    }
    h->facts = &facts;
    h->colourBytes = ColourRowBytes(facts);
    // The Host is a local of the caller, so the pointer is set anew for each file; the one from
    // the previous file no longer points to a live object.
    module_.Entry<decltype(&VwSetUser)>(EntrySetUser)(reinterpret_cast<uintptr_t>(h), 0, inst);
    HostStream* s = OpenMemory(file);
    if (!s) {
        lastError_ = "no memory stream";
        return false;
    }
    FileInfo info{};
    int16_t open =
        module_.Entry<decltype(&VwStreamOpen)>(EntryStreamOpen)(s, PngFileId, 0, &info, inst);
    int32_t section = open == FilterStatusOk
                          ? module_.Entry<decltype(&VwStreamSection)>(EntryStreamSection)(s, inst)
                          : -1;
    uint32_t calls = 0;
    if (section == 0) {
        auto read = module_.Entry<decltype(&VwStreamRead)>(EntryStreamRead);
        h->reading = true;
        // The cap on calls ends the loop even if BreakEnd never comes. What read returns is
        // ignored, as the row count decides the outcome.
        for (; !h->ended && calls < MaxReadCalls; ++calls) {
            h->rowsThisRead = 0;
            read(s, inst);
        }
        h->reading = false;
    }
    // Reached after a failed open or section too, and before CloseMemory, because the module is
    // still handed the stream here.
    module_.Entry<decltype(&VwStreamClose)>(EntryStreamClose)(s, inst);
    CloseMemory(s);
    bool ok = section == 0 && h->rows == facts.height;
    if (ok) {
        lastError_.clear();
    } else if (open != FilterStatusOk) {
        lastError_ = "open status " + std::to_string(open);
    } else if (section != 0) {
        lastError_ = "section status " + std::to_string(section);
    } else {
        lastError_ = std::to_string(h->rows) + " of " + std::to_string(facts.height) + " rows in " +
                     std::to_string(calls) + " reads";
    }
    return ok;
}

bool OursDecoder::Decode(const Bytes& file, const PngFacts& facts) {
    Host h;
    bool ok = Cycle(file, facts, &h);
    touched_ += h.touch;  // kept, so touching the rows cannot be optimised away
    return ok;
}

bool OursDecoder::Capture(const Bytes& file, const PngFacts& facts, Canon* out) {
    out->width = facts.width;
    out->height = facts.height;
    out->channels = facts.Channels();
    // Sized in full beforehand because Keep writes straight into it by row offset; rows that never
    // arrive stay zero.
    out->samples.assign(uint64_t(facts.width) * facts.height * facts.Channels(), 0);
    Host h;
    h.canon = out;
    return Cycle(file, facts, &h);
}

bool OursDecoder::PeakHeap(const Bytes& file, const PngFacts& facts, int64_t* bytes) {
    // Without a working heap counter, bytes is left untouched; after a failed decode it is still
    // set, so the result has to be checked.
    if (!HeapCountWorks()) return false;
    Instance();  // allocated once for every file, so not part of one file's cost
    Host h;
    HeapCountStart();
    bool ok = Cycle(file, facts, &h);
    HeapCountStop();
    *bytes = HeapCountPeak();
    return ok;
}

// Checks and times restarting in the middle of an image. A first pass hashes every row and takes a
// SaveBlock at each stop, then each block is restored and one row is read and compared with its
// hash. Returns false if the setup or the first pass fails; a row that differs shows only in its
// sample.
bool OursDecoder::Resume(const Bytes& file, const PngFacts& facts, uint32_t count, uint32_t seed,
                         std::vector<ResumeSample>* samples, std::string* error) {
    samples->clear();
    // With two rows both fixed stops would be 1; three is the smallest height that keeps them
    // apart.
    if (facts.height < 3) {
        *error = "too few rows";
        return false;
    }
    // Stops: the second row, the last row, and random rows between.
    std::mt19937 rng(seed);
    std::vector<uint32_t> stops = {1, facts.height - 1};
    while (stops.size() < count) stops.push_back(1 + rng() % (facts.height - 1));
    std::sort(stops.begin(), stops.end());
    // OnBreak needs the stops sorted and distinct. Random picks may coincide, so there can be
    // fewer samples than count.
    stops.erase(std::unique(stops.begin(), stops.end()), stops.end());

    SetBackend(backend_, facts);
    FilterInstance* inst = Instance();
    if (!inst) return false;
    Host h;
    h.facts = &facts;
    h.colourBytes = ColourRowBytes(facts);
    std::vector<uint64_t> hashes(facts.height);
    h.hashes = &hashes;
    h.stops = &stops;
    module_.Entry<decltype(&VwSetUser)>(EntrySetUser)(reinterpret_cast<uintptr_t>(&h), 0, inst);
    auto read = module_.Entry<decltype(&VwStreamRead)>(EntryStreamRead);
    auto getData = module_.Entry<decltype(&VwGetData)>(EntryGetData);
    auto setData = module_.Entry<decltype(&VwSetData)>(EntrySetData);
    HostStream* s = OpenMemory(file);
    if (!s) return false;
    FileInfo info{};
    bool ok = module_.Entry<decltype(&VwStreamOpen)>(EntryStreamOpen)(s, PngFileId, 0, &info,
                                                                      inst) == FilterStatusOk;
    ok = ok && module_.Entry<decltype(&VwStreamSection)>(EntryStreamSection)(s, inst) == 0;
    struct Saved {
        uint32_t row;
        uint32_t block[SaveBlockBytes / 4];
    };
    std::vector<Saved> saved;
    if (ok) {
        // One pass over the image, a SaveBlock after every read that stopped at a row.
        h.reading = true;
        for (uint32_t calls = 0; !h.ended && calls < MaxReadCalls; ++calls) {
            h.rowsThisRead = 0;
            h.stopped = false;
            read(s, inst);
            if (h.stopped) {
                // h.rows is the number of rows delivered so far, and therefore also the index of
                // the row that a resumed read should deliver first.
                Saved sv{h.rows, {}};
                getData(sv.block, inst);
                saved.push_back(sv);
            }
        }
        ok = h.rows == facts.height;
        if (!ok) *error = "the first pass delivered " + std::to_string(h.rows) + " rows";
        // Each resumed read overwrites the snapshot of the read after it, so the SaveBlocks
        // are taken back latest first, as a host going back through a document would.
        h.hashes = nullptr;
        // h.rows goes on counting from the first pass and no longer tells which row arrives, so
        // resumed rows are compared through lastHash instead.
        h.hashLast = true;
        h.stops = nullptr;
        h.maxRowsPerRead = 1;
        for (auto it = saved.rbegin(); ok && it != saved.rend(); ++it) {
            h.ended = false;
            h.rowsThisRead = 0;
            // The time covers restoring the block and reading one row, which together are the cost
            // of a resume.
            auto t0 = std::chrono::steady_clock::now();
            setData(it->block, inst);
            read(s, inst);
            auto t1 = std::chrono::steady_clock::now();
            ResumeSample sample;
            sample.row = it->row;
            sample.seconds = std::chrono::duration<double>(t1 - t0).count();
            // The read must deliver exactly one row, equal to the one from the first pass: a block
            // saved at stop 1 has to reproduce hashes[1], the second row.
            sample.rowMatches = h.rowsThisRead == 1 && h.lastHash == hashes[it->row];
            samples->push_back(sample);
        }
        h.reading = false;
    }
    module_.Entry<decltype(&VwStreamClose)>(EntryStreamClose)(s, inst);
    CloseMemory(s);
    return ok;
}

}  // namespace bench
