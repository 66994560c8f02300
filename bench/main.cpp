// pngbench: our pipeline against libpng, libspng, stb_image, lodepng and Wuffs, and against the
// floors (inflate alone, memcpy), on a corpus, its interlaced copies and a tall screenshot.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decoders.h"
#include "heap_count.h"
#include "kernels.h"
#include "ours.h"
#include "png_facts.h"
#include "processes.h"
#include "report.h"

#ifndef PNGBENCH_CORPUS_DIR
// Used when the build sets no path of its own. It is relative, so it is resolved against the
// directory pngbench is started from, not against the binary.
#define PNGBENCH_CORPUS_DIR "../shared/corpus/bench"
#endif
#ifndef PNGBENCH_PNGSUITE_DIR
#define PNGBENCH_PNGSUITE_DIR "../shared/corpus/pngsuite"
#endif

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Everything the command line can set, with the defaults that hold when an option is absent.
// ParseOptions overwrites fields in place, and main then picks the mode from the three mode flags
// and copies the shared settings into process for the whole-process mode.
struct Options {
    std::string corpus = PNGBENCH_CORPUS_DIR;
    std::string suite = PNGBENCH_PNGSUITE_DIR;
    bool suiteMode = false;
    bool kernelMode = false;
    bool processMode = false;
    ProcessOptions process;
    std::string module;
    std::string files = "*";
    std::vector<std::string> only;  // decoder names; empty: all
    int rounds = 11;
    int tallRounds = 5;
    uint32_t tallWidth = 2000, tallHeight = 50000;
    uint32_t resumeRows = 12;
    // main replaces a negative value with 5 for the corpus and PngSuite modes. The whole-process
    // mode keeps the default in ProcessOptions unless a value of 0 or more was given.
    double minSampleMs = -1;  // -1: the mode's own default
    bool interlaced = true, tall = true, resume = true, verify = true, keepTemp = false;
};

// The defaults in this text are typed by hand, so a change to Options, or to what --quick sets in
// ParseOptions, needs the same change here.
void Usage() {
    std::fprintf(stderr,
                 "usage: pngbench [options] [corpus-dir]\n"
                 "  --rounds N         timed rounds after the warm-up (default 11)\n"
                 "  --files GLOB       only corpus files whose name matches (default *)\n"
                 "  --quick            3 rounds, a 2000x5000 tall image, 4 resume rows\n"
                 "  --pngsuite [DIR]   the PngSuite mode instead (tiny files, one instance)\n"
                 "  --kernels          the filter reversals alone: scalar against SIMD\n"
                 "  --processes        whole processes: pnghost convert and batch against one\n"
                 "                     converter program per peer, outputs on a tmpfs\n"
                 "  --module PATH      libpngfilter.so to load (default: beside the binary)\n"
                 "  --decoders A,B     only these decoders (ours-zlib, libpng, inflate-isal ...)\n"
                 "  --tall WxH         size of the synthetic image (default 2000x50000)\n"
                 "  --tall-rounds N    rounds that include the tall image (default 5)\n"
                 "  --min-sample-ms X  repeat small files within one sample up to X ms\n"
                 "  --no-interlaced, --no-tall, --no-resume, --no-verify, --keep-temp\n"
                 "whole-process mode:\n"
                 "  --pnghost PATH     pnghost to run (default: the one built beside)\n"
                 "  --out-dir DIR      where outputs go (default /dev/shm)\n"
                 "  --jobs N           batch processes or threads at once (default: CPUs)\n"
                 "  --batch-copies N   copies of the corpus in the batch (default 8)\n"
                 "  --batch-rounds N   timed batch rounds (default 5)\n"
                 "  --big WxH          the image for peak memory (default 12000x12000)\n"
                 "  --no-batch, --no-memory\n");
}

// Walks the arguments once, left to right, so a later option overrides an earlier one: "--quick
// --rounds 7" runs 7 rounds, while "--rounds 7 --quick" runs 3. Returning false makes main print
// the usage and exit with status 2. An option whose value is missing exits with 2 at once, from
// inside next.
bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the value that follows an option and moves i on to it, so the loop does not read
        // the value as an option too. It captures by reference because it has to change the loop's
        // own i.
        auto next = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs %s\n", a.c_str(), what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--rounds") {
            // atoi gives 0 for text that is no number, and the lower bound of 1 turns that into a
            // single round, so there is a sample to take a median of. The other counts below are
            // bounded in the same way.
            o->rounds = std::max(1, std::atoi(next("a count")));
        } else if (a == "--files") {
            o->files = next("a pattern");
        } else if (a == "--quick") {
            // Sets the tall image's height but not its width, so a width given earlier by --tall
            // survives.
            o->rounds = 3;
            o->tallRounds = 2;
            o->tallHeight = 5000;
            o->resumeRows = 4;
        } else if (a == "--pngsuite") {
            o->suiteMode = true;
            // The folder is optional: the next argument is taken as the folder unless it starts
            // with '-'. In "--pngsuite --rounds 3" the default folder therefore stays and --rounds
            // is read as an option.
            if (i + 1 < argc && argv[i + 1][0] != '-') o->suite = argv[++i];
        } else if (a == "--kernels") {
            o->kernelMode = true;
        } else if (a == "--processes") {
            o->processMode = true;
        } else if (a == "--pnghost") {
            o->process.pnghost = next("a path");
        } else if (a == "--out-dir") {
            o->process.outDir = next("a folder");
        } else if (a == "--jobs") {
            o->process.jobs = std::max(1, std::atoi(next("a count")));
        } else if (a == "--batch-copies") {
            o->process.batchCopies = std::max(1, std::atoi(next("a count")));
        } else if (a == "--batch-rounds") {
            o->process.batchRounds = std::max(1, std::atoi(next("a count")));
        } else if (a == "--big") {
            // Both numbers must be converted: "800x600" gives 2 and passes, "800" gives 1 and
            // leads to the usage text.
            if (std::sscanf(next("WxH"), "%ux%u", &o->process.bigWidth, &o->process.bigHeight) != 2)
                return false;
        } else if (a == "--no-batch") {
            o->process.batch = false;
        } else if (a == "--no-memory") {
            o->process.memory = false;
        } else if (a == "--module") {
            o->module = next("a path");
        } else if (a == "--decoders") {
            std::string list = next("a list");
            // Splits at commas and skips empty items. For "libpng,,wuffs" the first pass adds
            // libpng and sets p to 7, the second finds q equal to p and adds nothing, and the
            // third adds wuffs and sets p to 14, past the length of 13, which ends the loop.
            for (size_t p = 0; p <= list.size();) {
                size_t q = list.find(',', p);
                if (q == std::string::npos) q = list.size();
                if (q > p) o->only.push_back(list.substr(p, q - p));
                p = q + 1;
            }
        } else if (a == "--tall") {
            if (std::sscanf(next("WxH"), "%ux%u", &o->tallWidth, &o->tallHeight) != 2) return false;
        } else if (a == "--tall-rounds") {
            o->tallRounds = std::max(1, std::atoi(next("a count")));
        } else if (a == "--min-sample-ms") {
            o->minSampleMs = std::atof(next("milliseconds"));
        } else if (a == "--no-interlaced") {
            o->interlaced = false;
        } else if (a == "--no-tall") {
            o->tall = false;
        } else if (a == "--no-resume") {
            o->resume = false;
        } else if (a == "--no-verify") {
            o->verify = false;
        } else if (a == "--keep-temp") {
            o->keepTemp = true;
        } else if (a == "-h" || a == "--help") {
            return false;
        } else if (a[0] != '-') {
            // A bare argument is the corpus folder; when several are given, the last one wins.
            o->corpus = a;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

// ---- Subjects and decoders --------------------------------------------------------------------

struct Subject {
    std::string name;
    std::string group;  // corpus, interlaced, tall, pngsuite
    // An index and not a pointer, because the vector of subjects grows while the copies are added,
    // and growing may move its elements.
    int original = -1;  // for an interlaced copy: the subject it was made from
    Bytes file;
    PngFacts facts;
    // Decodes per timed sample. It stays 1 for the first pass in WarmUp, which then sets it from
    // the quickest decoder, and the same value serves each decoder on this file.
    int reps = 1;
    // Keyed by decoder name. An entry is created only when a sample is stored, so a decoder that
    // was skipped or failed has no entry rather than an empty list.
    std::map<std::string, std::vector<double>> samples;  // seconds per decode
    // Runs compares this text with exactly "failed" to leave a decoder out of the timings, so that
    // word must stay the same wherever it is written or read.
    std::map<std::string, std::string> verdict;          // ok, differs ..., failed, -
    std::map<std::string, std::string> failure;          // why, when the decoder says
    std::map<std::string, int64_t> peakHeap;
    // SuiteMode clears this when a decoder of the line-up fails on the file, so that the decoders
    // are timed over the same set. Sum skips a subject that has it cleared.
    bool usable = true;  // every peer decodes it (PngSuite mode)

    // The median sample, or NAN when there is none. NAN carries on through the sums and ratios of
    // the reports, so a missing measurement cannot pass for a quick one.
    double Time(const std::string& decoder) const {
        auto it = samples.find(decoder);
        return it == samples.end() ? NAN : Median(it->second);
    }
    double MegaBytes() const { return double(facts.RawBytes()) / 1e6; }
};

// The decoders of one run. owned holds them, while all and ours are plain pointers to the same
// objects, valid as long as owned lives. Moving a Lineup keeps them valid, since the decoders
// themselves stay where they are on the heap.
struct Lineup {
    std::vector<Decoder*> all;  // ours first, then peers, then floors
    std::vector<std::unique_ptr<Decoder>> owned;
    std::vector<OursDecoder*> ours;

    // Keeps the order of all, so table headings and cells built from separate calls line up.
    std::vector<std::string> Names(DecoderKind kind) const {
        std::vector<std::string> v;
        for (Decoder* d : all)
            if (d->Kind() == kind) v.push_back(d->Name());
        return v;
    }
};

// Names must match in full: "inflate" does not select "inflate-zlib". An empty list selects
// everything.
bool Wanted(const Options& o, const std::string& name) {
    return o.only.empty() || std::find(o.only.begin(), o.only.end(), name) != o.only.end();
}

// Builds the line-up in a fixed order: our pipeline once per inflate backend, then the peers, then
// the floors. With a null module our part is left out and the rest still runs. Decoders that are
// unavailable or not asked for are dropped here, so later code need not test for them.
Lineup MakeLineup(const Options& o, Module* module) {
    Lineup l;
    if (module) {
        for (auto backend : {platform::InflateBackend::Zlib, platform::InflateBackend::Isal}) {
            auto d = std::make_unique<OursDecoder>(*module, backend);
            if (!d->Available() || !Wanted(o, d->Name())) continue;
            // The plain pointer has to be taken before the move on the next line, which leaves d
            // empty.
            l.ours.push_back(d.get());
            l.owned.push_back(std::move(d));
        }
    }
    std::vector<std::unique_ptr<Decoder>> others = MakePeers();
    for (auto& d : MakeFloors()) others.push_back(std::move(d));
    for (auto& d : others)
        if (d->Available() && Wanted(o, d->Name())) l.owned.push_back(std::move(d));
    // Filled last, from owned, so both lists have the same order and the tables show our decoders
    // first.
    for (auto& d : l.owned) l.all.push_back(d.get());
    return l;
}

// Interlaced 4-bit grey with gAMA: the module corrects those samples, the others do not.
bool GammaCorrectedByUs(const PngFacts& f) {
    // Verify uses this to label a pixel difference as expected. It does not excuse a decode that
    // fails.
    return f.interlace == 1 && f.colorType == 0 && f.bitDepth == 4 && f.hasGama;
}

// Decodes the file once with each decoder that yields pixels and stores a verdict by name. The
// reference is libpng's canonical form, or that form converted to stb's for decoders that answer
// StbForm(). Only the verdict "failed" keeps a decoder from being timed; one whose pixels differ
// is still timed and is listed by ReportVerdicts.
void Verify(Subject* s, const Lineup& l) {
    Canon reference;
    std::string error;
    if (!LibpngCanon(s->file, &reference, &error)) {
        // Without a reference nothing can be compared, but this text is not "failed", so the
        // decoders are still tried in the timings.
        for (Decoder* d : l.all) s->verdict[d->Name()] = "no reference: " + error;
        return;
    }
    Canon stbForm;
    // False when this file has no stb form that can be compared; the loop below then gives such
    // decoders "-" instead of a difference.
    bool stbComparable = CanonToStbForm(reference, s->facts, &stbForm);
    for (Decoder* d : l.all) {
        // Floors do not produce the image's pixels, so there is nothing to compare.
        if (d->Kind() == DecoderKind::Floor) {
            s->verdict[d->Name()] = "-";
            continue;
        }
        d->Prepare(s->file, s->facts);
        Canon got;
        // Capture runs before the test for a comparable form, so a decoder that cannot read the
        // file is marked as failed even where its pixels could not have been checked.
        if (!d->Capture(s->file, s->facts, &got)) {
            std::string why = d->LastError();
            s->verdict[d->Name()] = "failed";
            if (!why.empty()) s->failure[d->Name()] = why;
            continue;
        }
        if (d->StbForm() && !stbComparable) {
            s->verdict[d->Name()] = "-";
            continue;
        }
        // CompareCanon describes the first mismatch in words, and an empty string means equal.
        std::string diff = CompareCanon(got, d->StbForm() ? stbForm : reference);
        if (diff.empty()) {
            s->verdict[d->Name()] = "ok";
        } else if (d->Kind() == DecoderKind::Ours && GammaCorrectedByUs(s->facts)) {
            // Reached only when the pixels do differ; if our output equals the reference on such a
            // file, the verdict is a plain "ok".
            s->verdict[d->Name()] = "gamma (expected)";
        } else {
            s->verdict[d->Name()] = "differs: " + diff;
        }
    }
}

// A decoder without a verdict counts as able to run, which is the case for all of them under
// --no-verify until the warm-up has tried them.
bool Runs(const Subject& s, const Decoder* d) {
    auto it = s.verdict.find(d->Name());
    return it == s.verdict.end() || it->second != "failed";
}

// One sample: reps decodes, seconds per decode; NAN when a decode fails.
double TimeOnce(Decoder* d, const Subject& s) {
    // Buffers are set up before the clock starts, so allocating them is not charged to the decode.
    d->Prepare(s.file, s.facts);
    auto t0 = Clock::now();
    for (int r = 0; r < s.reps; ++r) {
        if (!d->Decode(s.file, s.facts)) return NAN;
    }
    // The mean over the repetitions: 7 decodes in 5.6 ms give a sample of 0.8 ms. Dividing here
    // keeps samples comparable between files with different reps.
    return std::chrono::duration<double>(Clock::now() - t0).count() / s.reps;
}

// Runs each usable decoder once per file, which finds those that fail and the time of the
// quickest. From that it sets the repetitions for TimeRounds, so this must come first. The times
// measured here are not kept as samples.
void WarmUp(std::vector<Subject>& subjects, const Lineup& l, const Options& o) {
    for (Subject& s : subjects) {
        double fastest = INFINITY;
        for (Decoder* d : l.all) {
            if (!Runs(s, d)) continue;
            double t = TimeOnce(d, s);
            if (std::isnan(t)) {
                // Makes Runs return false from now on, so TimeRounds does not spend its rounds on
                // a decoder that cannot read this file.
                s.verdict[d->Name()] = "failed";
                if (!d->LastError().empty()) s.failure[d->Name()] = d->LastError();
                continue;
            }
            // The floors are far quicker than any decoder on tiny files: they would set
            // thousands of repetitions for everyone.
            if (d->Kind() != DecoderKind::Floor) fastest = std::min(fastest, t);
        }
        double target = o.minSampleMs / 1e3;
        // Enough repetitions for the quickest decoder to fill the target: with 5 ms and a fastest
        // decode of 0.8 ms, 5 / 0.8 = 6.25 rounds up to 7. If no decoder but the floors ran,
        // fastest is still infinite and one decode is used.
        s.reps = fastest < target ? int(std::ceil(target / fastest)) : 1;
    }
}

// Collects the samples the reports are built from. The rounds go over the whole set of files again
// and again, rather than finishing one file first, so a slow spell of the machine is spread over
// files and decoders.
void TimeRounds(std::vector<Subject>& subjects, const Lineup& l, const Options& o) {
    size_t n = l.all.size();
    for (int round = 0; round < o.rounds; ++round) {
        std::fprintf(stderr, "round %d/%d\n", round + 1, o.rounds);
        for (size_t si = 0; si < subjects.size(); ++si) {
            Subject& s = subjects[si];
            // The tall image takes long to decode, so it sits out the later rounds and has fewer
            // samples than the other files.
            if (s.group == "tall" && round >= o.tallRounds) continue;
            // A different decoder goes first each round, so drift hits all alike.
            for (size_t k = 0; k < n; ++k) {
                // The start moves by one with each round and each file. With 4 decoders, round 1
                // and file 2, the order is 3, 0, 1, 2.
                Decoder* d = l.all[(k + round + si) % n];
                if (!Runs(s, d)) continue;
                double t = TimeOnce(d, s);
                // A failed decode is dropped rather than stored, so a NAN does not get into the
                // list that Median reads.
                if (!std::isnan(t)) s.samples[d->Name()].push_back(t);
            }
        }
    }
}

// ---- Reports --------------------------------------------------------------------------------

struct Totals {
    std::map<std::string, double> seconds;
    double megabytes = 0;
    int files = 0;
};

// Adds up the medians of one group by decoder. A decoder that lacks a time for even one file ends
// with a NAN total, so it cannot look faster for having done less work.
Totals Sum(const std::vector<Subject>& subjects, const std::string& group, const Lineup& l) {
    Totals t;
    for (const Subject& s : subjects) {
        if (s.group != group || !s.usable) continue;
        ++t.files;
        t.megabytes += s.MegaBytes();
        for (Decoder* d : l.all) t.seconds[d->Name()] += s.Time(d->Name());  // NAN sticks
    }
    return t;
}

std::string FastestPeer(const std::map<std::string, double>& seconds, const Lineup& l,
                        double* time) {
    // Stays empty, with *time NAN, when no packaged peer has a time; ratios built on it then come
    // out as NAN.
    std::string best;
    *time = NAN;
    for (const Decoder* d : l.all) {
        if (d->Kind() != DecoderKind::Peer || !d->Packaged()) continue;
        const std::string p = d->Name();
        auto it = seconds.find(p);
        if (it == seconds.end() || std::isnan(it->second)) continue;
        // The first candidate is accepted because best is empty; comparing it with the initial NAN
        // would be false. On a tie the decoder that comes first in the line-up is kept.
        if (best.empty() || it->second < *time) {
            best = p;
            *time = it->second;
        }
    }
    return best;
}

// Decides whether the Wuffs columns and targets appear. It is false when Wuffs was not built or
// was left out by --decoders, and the lookups of "wuffs" in the reports depend on this test.
bool HasWuffs(const Lineup& l) {
    return std::any_of(l.all.begin(), l.all.end(),
                       [](const Decoder* d) { return std::string(d->Name()) == "wuffs"; });
}

// Pairs each backend with the floor that uses the same inflater, so the ratio shows what our
// pipeline adds to the inflating. The strings must equal the floors' own names, as they are used
// as keys into the times.
const char* FloorFor(const OursDecoder* d) {
    return d->backend() == platform::InflateBackend::Zlib ? "inflate-zlib" : "inflate-isal";
}

void ReportTimes(const std::vector<Subject>& subjects, const std::string& group, const Lineup& l,
                 const char* title) {
    std::vector<std::string> cols = {"file", "image", "MB", "reps×rounds"};
    for (Decoder* d : l.all) cols.push_back(d->Name());
    std::printf("\n### %s: median ms per decode\n\n", title);
    PrintHeaderRow(cols);
    for (const Subject& s : subjects) {
        if (s.group != group) continue;
        // The highest count among the decoders, since one that failed in some round has fewer
        // samples. For the tall image it shows the smaller number of rounds.
        size_t rounds = 0;
        for (auto& kv : s.samples) rounds = std::max(rounds, kv.second.size());
        std::vector<std::string> row = {s.name, s.facts.Describe(), Fmt("%.2f", s.MegaBytes()),
                                        std::to_string(s.reps) + "×" + std::to_string(rounds)};
        for (Decoder* d : l.all) row.push_back(Ms(s.Time(d->Name())));
        PrintRow(row);
    }
    Totals t = Sum(subjects, group, l);
    std::vector<std::string> total = {"**total**", std::to_string(t.files) + " files",
                                      Fmt("%.2f", t.megabytes), ""};
    for (Decoder* d : l.all) total.push_back(Ms(t.seconds[d->Name()]));
    PrintRow(total);
    std::vector<std::string> rate = {"**MB/s**", "", "", ""};
    // Total bytes over total time, so large files weigh more than small ones. Files of 10 MB in
    // 100 ms and 1 MB in 50 ms give 11 / 0.15 = 73 MB/s, not the mean of 100 and 20.
    for (Decoder* d : l.all) rate.push_back(Fmt("%.0f", t.megabytes / t.seconds[d->Name()]));
    PrintRow(rate);
}

// The group must hold at least one usable subject: the totals of an empty group have no entries,
// and the at() lookups below would throw. CorpusMode calls this for the corpus, which it has
// checked is not empty, and for the tall image only when it was made.
void ReportRatios(const std::vector<Subject>& subjects, const std::string& group, const Lineup& l,
                  const char* title) {
    std::vector<std::string> cols = {"file", "fastest peer", "peer MB/s"};
    const bool wuffs = HasWuffs(l);
    for (OursDecoder* d : l.ours) {
        cols.push_back(std::string(d->Name()) + " MB/s");
        cols.push_back(std::string(d->Name()) + " × peer");
        if (wuffs) cols.push_back(std::string(d->Name()) + " × wuffs");
        cols.push_back(std::string(d->Name()) + " / " + FloorFor(d));
    }
    for (const std::string& p : l.Names(DecoderKind::Peer)) cols.push_back(p + " × peer");
    std::printf(
        "\n### %s: speed against the fastest packaged peer and Wuffs (× = their time / time; "
        "higher is faster) and against the inflate floor (time / floor time)\n\n",
        title);
    PrintHeaderRow(cols);
    // Writes one table row from a set of times, shared by the single files and the total, so its
    // cells must follow the order of the headings above. With a peer at 20 ms, ours at 8 ms and
    // the floor at 5 ms, it prints 20 / 8 = 2.50 against the peer and 8 / 5 = 1.60 against the
    // floor.
    auto line = [&](const std::string& name, const std::map<std::string, double>& sec, double mb) {
        double peer = NAN;
        std::string best = FastestPeer(sec, l, &peer);
        std::vector<std::string> row = {name, best, Fmt("%.0f", mb / peer)};
        for (OursDecoder* d : l.ours) {
            double t = sec.at(d->Name());
            row.push_back(Fmt("%.0f", mb / t));
            row.push_back(Fmt("%.2f", peer / t));
            if (wuffs) row.push_back(Fmt("%.2f", sec.at("wuffs") / t));
            // The floor may have been left out by --decoders; the cell then holds a dash, which
            // keeps the columns aligned.
            auto f = sec.find(FloorFor(d));
            row.push_back(f == sec.end() ? "–" : Fmt("%.2f", t / f->second));
        }
        for (const std::string& p : l.Names(DecoderKind::Peer)) {
            auto it = sec.find(p);
            // The fastest packaged peer shows 1.00 in its own column and slower ones show less.
            row.push_back(it == sec.end() ? "–" : Fmt("%.2f", peer / it->second));
        }
        PrintRow(row);
    };
    for (const Subject& s : subjects) {
        if (s.group != group) continue;
        std::map<std::string, double> sec;
        for (Decoder* d : l.all) sec[d->Name()] = s.Time(d->Name());
        line(s.name, sec, s.MegaBytes());
    }
    Totals t = Sum(subjects, group, l);
    // The fastest peer is chosen again here by total time, so it may not be the one named in the
    // rows above.
    line("**corpus**", t.seconds, t.megabytes);
}

void ReportInterlaced(const std::vector<Subject>& subjects, const Lineup& l) {
    std::vector<std::string> cols = {"file"};
    std::vector<Decoder*> ds;
    // The comma joins both calls into one statement under the if, so the list of decoders and the
    // headings leave out the same floors.
    for (Decoder* d : l.all)
        if (d->Kind() != DecoderKind::Floor) ds.push_back(d), cols.push_back(d->Name());
    std::printf("\n### Interlaced copies: time of the Adam7 copy / time of the original\n\n");
    PrintHeaderRow(cols);
    std::map<std::string, double> sumI, sumO;
    for (const Subject& s : subjects) {
        if (s.group != "interlaced" || s.original < 0) continue;
        const Subject& o = subjects[size_t(s.original)];
        std::vector<std::string> row = {s.name};
        for (Decoder* d : ds) {
            double ti = s.Time(d->Name()), to = o.Time(d->Name());
            sumI[d->Name()] += ti;
            sumO[d->Name()] += to;
            row.push_back(Fmt("%.2f", ti / to));
        }
        PrintRow(row);
    }
    std::vector<std::string> row = {"**corpus**"};
    // The ratio of the sums, not the mean of the ratios. Originals of 10 and 40 ms with copies of
    // 20 and 50 ms give 70 / 50 = 1.40, while the mean of 2.00 and 1.25 would be 1.63.
    for (Decoder* d : ds) row.push_back(Fmt("%.2f", sumI[d->Name()] / sumO[d->Name()]));
    PrintRow(row);
}

void ReportMemory(const std::vector<Subject>& subjects, const Lineup& l) {
    std::vector<std::string> cols = {"file", "image", "row KiB", "budget MiB (4 rows + 2)"};
    for (OursDecoder* d : l.ours) cols.push_back(std::string(d->Name()) + " peak MiB");
    std::printf("\n### Peak heap of our pipeline during one decode (module and platform)\n\n");
    PrintHeaderRow(cols);
    for (const Subject& s : subjects) {
        // No figures were taken for this file, for instance because the malloc hook is not in use
        // or our pipeline is not loaded.
        if (s.peakHeap.empty()) continue;
        // The added byte is the filter type that PNG stores in front of each row. With RowBytes()
        // of 8000 a row counts as 8001, and the budget is 4 × 8001 + 2097152 = 2129156 bytes,
        // about 2.03 MiB. ReportTargets works out the same budget on its own, so change both
        // together.
        int64_t row = int64_t(s.facts.RowBytes() + 1);
        std::vector<std::string> cells = {
            s.name, s.facts.Describe(), KiB(row),
            s.facts.interlace ? "(interlaced)" : MiB(4 * row + (int64_t(2) << 20))};
        for (OursDecoder* d : l.ours) {
            auto it = s.peakHeap.find(d->Name());
            cells.push_back(it == s.peakHeap.end() ? "–" : MiB(it->second));
        }
        PrintRow(cells);
    }
}

// Lists the files where some verdict is neither "ok" nor "-". Expected gamma differences and files
// without a reference are listed as well.
void ReportVerdicts(const std::vector<Subject>& subjects, const Lineup& l) {
    std::printf("\n### Pixel check against libpng (before timing)\n\n");
    int problems = 0;
    for (const Subject& s : subjects) {
        std::string line;
        for (Decoder* d : l.all) {
            auto it = s.verdict.find(d->Name());
            if (it == s.verdict.end() || it->second == "ok" || it->second == "-") continue;
            auto why = s.failure.find(d->Name());
            line += " " + std::string(d->Name()) + ": " + it->second +
                    (why == s.failure.end() ? "" : " (" + why->second + ")") + ";";
        }
        if (line.empty()) continue;
        // Counts files, not decoders: two decoders that differ on one file make one line and one
        // problem.
        ++problems;
        std::printf("- %s:%s\n", s.name.c_str(), line.c_str());
    }
    if (problems == 0)
        std::printf(
            "Every decoder's pixels equal libpng's wherever the forms "
            "coincide.\n");
    std::printf("\n(ok: equal; '-': no comparable form, e.g. stb with tRNS on grey or RGB.)\n");
}

// ---- Resume ---------------------------------------------------------------------------------

// Every corpus file and the tall image: the worst restore against a full decode of that file.
// The ms by row are listed for the tall image only.
void ReportResume(const std::vector<Subject>& subjects, const Lineup& l, const Options& o) {
    std::printf("\n### Resume: restore a SaveBlock taken at a row, read that row\n\n");
    PrintHeaderRow({"file", "decoder", "rows tried", "rows correct", "full decode ms", "median ms",
                    "worst ms (row)", "worst / full", "target ≤ 0.05"});
    std::string details;
    double worstRatio = 0;
    std::string worstWhere;
    for (const Subject& s : subjects) {
        // Interlaced copies are left out of the resume test.
        if (s.group != "corpus" && s.group != "tall") continue;
        for (OursDecoder* d : l.ours) {
            std::vector<ResumeSample> samples;
            std::string error;
            if (!d->Resume(s.file, s.facts, o.resumeRows, 20240611, &samples, &error)) {
                PrintRow({s.name, d->Name(), "failed: " + error});
                continue;
            }
            // The median from the timed rounds, so the samples must already have been taken.
            // Without one it is NAN, and so is the ratio below.
            double full = s.Time(d->Name());
            std::vector<double> secs;
            int correct = 0;
            const ResumeSample* worst = nullptr;
            std::string rows;
            for (const ResumeSample& r : samples) {
                secs.push_back(r.seconds);
                correct += r.rowMatches;
                // Points into samples, which is not changed while worst is in use.
                if (!worst || r.seconds > worst->seconds) worst = &r;
                rows += " " + std::to_string(r.row) + ": " + Ms(r.seconds) +
                        (r.rowMatches ? "" : " (row differs!)") + ";";
            }
            if (s.group == "tall")
                details +=
                    "- " + s.name + ", " + d->Name() + ", ms by row (latest first):" + rows + "\n";
            double ratio = worst ? worst->seconds / full : NAN;
            // The worst restore over the full decode: 2 ms against 50 ms is 0.040 and meets the
            // target of 0.05. A NAN ratio fails this comparison and leaves the overall worst as it
            // was; in the row below it reads "not met".
            if (ratio > worstRatio) {
                worstRatio = ratio;
                worstWhere = s.name + ", " + d->Name();
            }
            PrintRow({s.name, d->Name(), std::to_string(samples.size()), std::to_string(correct),
                      Ms(full), Ms(Median(secs)),
                      worst ? Ms(worst->seconds) + " (" + std::to_string(worst->row) + ")" : "–",
                      Fmt("%.3f", ratio), ratio <= 0.05 ? "met" : "not met"});
        }
    }
    std::printf("\nWorst: %.3f (%s).\n\n%s", worstRatio, worstWhere.c_str(), details.c_str());
}

// ---- Targets --------------------------------------------------------------------------------

void ReportTargets(const std::vector<Subject>& subjects, const Lineup& l) {
    std::printf("\n### Targets\n\n");
    PrintHeaderRow({"target", "decoder", "measured", "met?"});
    Totals c = Sum(subjects, "corpus", l), in = Sum(subjects, "interlaced", l);
    Totals original;  // the originals of the interlaced copies
    // Adds up only the originals that have a copy, once per copy, so both sides of the interlaced
    // ratio cover the same images. The corpus total would not do, as it also holds files that were
    // interlaced from the start.
    for (const Subject& s : subjects) {
        if (s.group != "interlaced" || s.original < 0) continue;
        for (Decoder* d : l.all)
            original.seconds[d->Name()] += subjects[size_t(s.original)].Time(d->Name());
    }
    double peer = NAN;
    std::string best = FastestPeer(c.seconds, l, &peer);
    for (OursDecoder* d : l.ours) {
        double t = c.seconds[d->Name()];
        // Both handle the same bytes, so the ratio of throughputs is the inverse ratio of times: a
        // peer at 60 ms and ours at 20 ms give 3.00, above the 2.5 asked for. A NAN on either side
        // compares as false and prints "not met".
        double x = peer / t;
        PrintRow({"corpus throughput ≥ 2.5 × fastest peer (" + best + ")", d->Name(),
                  Fmt("%.2f ×", x), x >= 2.5 ? "met" : "not met"});
        if (HasWuffs(l)) {
            double w = c.seconds["wuffs"] / t;
            PrintRow({"corpus throughput ≥ 1.25 × wuffs", d->Name(), Fmt("%.2f ×", w),
                      w >= 1.25 ? "met" : "not met"});
        }
        // Here lower is better, as it is our time over the floor's: 40 ms against 25 ms is 1.60,
        // within 1.75.
        double f = t / c.seconds[FloorFor(d)];
        PrintRow({std::string("corpus time ≤ 1.75 × ") + FloorFor(d), d->Name(), Fmt("%.2f ×", f),
                  f <= 1.75 ? "met" : "not met"});
        if (in.files > 0) {
            double r = in.seconds[d->Name()] / original.seconds[d->Name()];
            PrintRow({"interlaced copies ≤ 1.5 × originals", d->Name(), Fmt("%.2f ×", r),
                      r <= 1.5 ? "met" : "not met"});
        }
    }
    for (OursDecoder* d : l.ours) {
        int over = 0, measured = 0;
        for (const Subject& s : subjects) {
            auto it = s.peakHeap.find(d->Name());
            // Files without a heap figure and interlaced files are left out of the count, as the
            // budget of four rows is meant for images decoded row by row.
            if (it == s.peakHeap.end() || s.facts.interlace) continue;
            ++measured;
            int64_t budget = 4 * int64_t(s.facts.RowBytes() + 1) + (int64_t(2) << 20);
            // The comparison adds 1 for each file above its budget; a peak exactly on the budget
            // is within it.
            over += it->second > budget;
        }
        PrintRow(
            {"peak heap ≤ 4 rows + 2 MiB (non-interlaced)", d->Name(),
             std::to_string(measured - over) + " of " + std::to_string(measured) + " files within",
             over == 0 ? "met" : "not met"});
    }
}

// ---- Modes ----------------------------------------------------------------------------------

std::unique_ptr<Module> LoadModule(const Options& o, const char* argv0) {
#if !PNGBENCH_HAVE_OURS
    // A null module is no error: MakeLineup then leaves our decoders out, and the peers and floors
    // are still measured.
    std::fprintf(stderr, "our pipeline is left out: built without the platform streams\n");
    (void)o, (void)argv0;
    return nullptr;
#else
    std::string path = o.module.empty() ? FindModule(argv0) : o.module;
    std::string error;
    auto m = Module::Load(path, &error);
    if (!m) std::fprintf(stderr, "our pipeline is left out: %s\n", error.c_str());
    return m;
#endif
}

// Runs apart from the timings, because the counting in the malloc hooks would slow a timed decode.
// A decoder that failed the pixel check is skipped, and a failed measurement leaves no entry,
// which the tables show as a dash rather than as 0.
void MeasureHeap(std::vector<Subject>& subjects, const Lineup& l) {
    // Without this test the counters would stay at 0 and look like a decode that allocates
    // nothing, for instance in an AddressSanitizer build, where the hooks are compiled out.
    if (!HeapCountWorks()) {
        std::fprintf(stderr, "the malloc hook is not in use: no heap figures\n");
        return;
    }
    for (Subject& s : subjects) {
        if (s.group == "pngsuite") continue;
        for (OursDecoder* d : l.ours) {
            int64_t peak = 0;
            if (Runs(s, d) && d->PeakHeap(s.file, s.facts, &peak)) s.peakHeap[d->Name()] = peak;
        }
    }
}

// An Adam7 copy (libpng, default settings) of every corpus file that is not interlaced, written
// into tempDir too.
void AddInterlacedCopies(std::vector<Subject>* subjects, const char* tempDir,
                         std::vector<std::string>* tempFiles) {
    // The count is fixed before the loop, as the loop appends to the same vector; the copies added
    // at the end are not visited.
    size_t originals = subjects->size();
    for (size_t i = 0; i < originals; ++i) {
        // Valid only until the push_back at the end of this pass, which may move the vector's
        // elements. Do not use it after that line.
        const Subject& original = (*subjects)[i];
        if (original.facts.interlace) continue;
        Subject s;
        // Drops the last four characters, the extension: "photo.png" becomes "photo-adam7.png".
        s.name = original.name.substr(0, original.name.size() - 4) + "-adam7.png";
        s.group = "interlaced";
        s.original = int(i);
        std::string error;
        // The copy is parsed again rather than given the original's facts, because its interlace
        // field differs and the decoders and reports depend on it.
        if (!EncodeInterlacedCopy(original.file, &s.file, &error) ||
            !ParsePng(s.file, &s.facts, &error)) {
            std::fprintf(stderr, "no interlaced copy of %s: %s\n", original.name.c_str(),
                         error.c_str());
            continue;
        }
        tempFiles->push_back(std::string(tempDir) + "/" + s.name);
        // The decoders work from s.file in memory; the copy on disk outlives the run only with
        // --keep-temp.
        WriteFile(tempFiles->back(), s.file);
        subjects->push_back(std::move(s));
    }
}

// The tall synthetic screenshot, written into tempDir too; false when it could not be made.
bool AddTallImage(const Options& o, std::vector<Subject>* subjects, const char* tempDir,
                  std::vector<std::string>* tempFiles) {
    Subject s;
    s.name = "tall-" + std::to_string(o.tallWidth) + "x" + std::to_string(o.tallHeight) + ".png";
    s.group = "tall";
    std::fprintf(stderr, "encoding %s ...\n", s.name.c_str());
    std::string error;
    auto t0 = Clock::now();
    if (!EncodeSyntheticScreenshot(o.tallWidth, o.tallHeight, &s.file, &error) ||
        !ParsePng(s.file, &s.facts, &error)) {
        std::fprintf(stderr, "no tall image: %s\n", error.c_str());
        return false;
    }
    std::fprintf(stderr, "  %.1f MB in %.1f s\n", s.file.size() / 1e6,
                 std::chrono::duration<double>(Clock::now() - t0).count());
    tempFiles->push_back(std::string(tempDir) + "/" + s.name);
    WriteFile(tempFiles->back(), s.file);
    // s is emptied by the move, so its name and bytes are used for the file on disk before this
    // line.
    subjects->push_back(std::move(s));
    return true;
}

// Runs the phases in an order that matters: make the test images, check pixels, measure the heap,
// warm up, time, and only then report. Checking and warming up mark the decoders that fail, and
// the warm-up sets the repetitions the timed rounds use. Progress goes to stderr and the report to
// stdout, so the report can be redirected alone.
int CorpusMode(const Options& o, const char* argv0) {
    // Declared before the line-up so that it is destroyed after it; our decoders are built on this
    // module.
    auto module = LoadModule(o, argv0);
    Lineup l = MakeLineup(o, module.get());
    std::vector<Subject> subjects;
    for (const std::string& name : ListPngs(o.corpus, o.files, false)) {
        Subject s;
        s.name = name;
        s.group = "corpus";
        std::string error;
        // A file that cannot be read or parsed is skipped with a note, and the run goes on with
        // the others.
        if (!ReadFile(o.corpus + "/" + name, &s.file) || !ParsePng(s.file, &s.facts, &error)) {
            std::fprintf(stderr, "skipping %s: %s\n", name.c_str(), error.c_str());
            continue;
        }
        subjects.push_back(std::move(s));
    }
    if (subjects.empty()) {
        std::fprintf(stderr, "no PNG files in %s match %s\n", o.corpus.c_str(), o.files.c_str());
        return 1;
    }
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place with the name it chose.
    char tempDir[] = "/tmp/pngbench.XXXXXX";
    if (!mkdtemp(tempDir)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::vector<std::string> tempFiles;
    if (o.interlaced) AddInterlacedCopies(&subjects, tempDir, &tempFiles);
    // Remembers whether the image was really made, not just asked for, as the tall tables below
    // need a subject in that group.
    const bool tall = o.tall && AddTallImage(o, &subjects, tempDir, &tempFiles);
    std::fprintf(stderr, "test images in %s\n", tempDir);

    if (o.verify) {
        std::fprintf(stderr, "checking pixels ...\n");
        for (Subject& s : subjects) Verify(&s, l);
    }
    MeasureHeap(subjects, l);
    std::fprintf(stderr, "warming up ...\n");
    WarmUp(subjects, l, o);
    TimeRounds(subjects, l, o);

    std::printf("## pngbench: corpus %s\n\n", Shown(o.corpus).c_str());
    ReportMachine();
    std::printf(
        "Module: %s. Rounds: %d (tall image: %d), interleaved, after one warm-up; small "
        "files repeat within a sample up to %.0f ms.\n",
        module ? Shown(module->path()).c_str() : "not loaded", o.rounds,
        std::min(o.rounds, o.tallRounds), o.minSampleMs);
    std::printf("MB = decoded image data (height × row bytes, as stored), 10^6 bytes.\n");
    ReportTimes(subjects, "corpus", l, "Corpus");
    ReportRatios(subjects, "corpus", l, "Corpus");
    if (o.interlaced) {
        ReportTimes(subjects, "interlaced", l, "Interlaced copies (libpng, default settings)");
        ReportInterlaced(subjects, l);
    }
    if (tall) {
        ReportTimes(subjects, "tall", l, "Tall synthetic screenshot");
        ReportRatios(subjects, "tall", l, "Tall synthetic screenshot");
    }
    if (o.resume && !l.ours.empty()) ReportResume(subjects, l, o);
    ReportMemory(subjects, l);
    if (!l.ours.empty()) ReportTargets(subjects, l);
    if (o.verify) ReportVerdicts(subjects, l);
    if (!o.keepTemp) {
        // The files have to go first, since rmdir removes only an empty folder.
        for (const std::string& f : tempFiles) unlink(f.c_str());
        rmdir(tempDir);
    }
    return 0;
}

// Seconds per pass over the set, by decoder: after a warm-up, interleaved rounds of *reps
// passes, enough for the quickest decoder to take minSampleMs.
std::map<std::string, std::vector<double>> TimeSuite(const std::vector<const Subject*>& set,
                                                     const Lineup& l, const Options& o, int* reps) {
    // Decodes without calling Prepare, so the caller must have prepared each decoder for every
    // file of the set. SuiteMode does so, and the buffers only grow, so one round of preparation
    // covers the whole set. It stops at the first file that fails.
    auto suiteOnce = [&](Decoder* d) {
        for (const Subject* s : set)
            if (!d->Decode(s->file, s->facts)) return false;
        return true;
    };
    double fastest = INFINITY;
    for (Decoder* d : l.all) {
        auto t0 = Clock::now();
        suiteOnce(d);
        double t = std::chrono::duration<double>(Clock::now() - t0).count();
        // The aim is four times minSampleMs per sample: at 5 ms that is 20 ms, and a quickest pass
        // of 3 ms gives 20 / 3 = 6.67, rounded up to 7 passes. Floors do not count, as in WarmUp.
        // With no other decoder fastest stays infinite, the quotient is 0, and the lower bound
        // makes it one pass.
        if (d->Kind() != DecoderKind::Floor) fastest = std::min(fastest, t);
    }
    *reps = std::max(1, int(std::ceil(o.minSampleMs * 4 / 1e3 / fastest)));
    std::map<std::string, std::vector<double>> samples;
    for (int round = 0; round < o.rounds; ++round) {
        for (size_t k = 0; k < l.all.size(); ++k) {
            // A different decoder goes first each round. With 3 decoders, round 1 runs 1, 2, 0.
            Decoder* d = l.all[(k + size_t(round)) % l.all.size()];
            auto t0 = Clock::now();
            for (int r = 0; r < *reps; ++r) suiteOnce(d);
            samples[d->Name()].push_back(std::chrono::duration<double>(Clock::now() - t0).count() /
                                         *reps);
        }
    }
    return samples;
}

// PngSuite: every file decoded in turn per sample, one FilterInstance for all of them.
int SuiteMode(const Options& o, const char* argv0) {
    auto module = LoadModule(o, argv0);
    Lineup l = MakeLineup(o, module.get());
    std::vector<Subject> subjects;
    for (const std::string& name : ListPngs(o.suite, o.files, true)) {
        Subject s;
        s.name = name;
        s.group = "pngsuite";
        std::string error;
        if (!ReadFile(o.suite + "/" + name, &s.file) || !ParsePng(s.file, &s.facts, &error)) {
            std::fprintf(stderr, "skipping %s: %s\n", name.c_str(), error.c_str());
            continue;
        }
        subjects.push_back(std::move(s));
    }
    if (subjects.empty()) {
        std::fprintf(stderr, "no PNG files in %s\n", o.suite.c_str());
        return 1;
    }
    for (Subject& s : subjects) {
        if (o.verify) Verify(&s, l);
        for (Decoder* d : l.all) {
            // Run for each file even when a decoder is known to fail on it, as TimeSuite relies on
            // the buffers having grown to the largest file.
            d->Prepare(s.file, s.facts);
            // One decode outside the timings shows whether the file can be used. A failure of any
            // decoder in the line-up, ours and the floors included, takes the file out for all of
            // them, so their times cover the same work.
            if (!Runs(s, d) || !d->Decode(s.file, s.facts)) {
                s.verdict[d->Name()] = "failed";
                s.usable = false;
            }
        }
    }
    // Holds pointers into subjects, which must not grow or be reordered from here on.
    std::vector<const Subject*> set;
    for (const Subject& s : subjects)
        if (s.usable) set.push_back(&s);
    int reps = 0;
    std::map<std::string, std::vector<double>> samples = TimeSuite(set, l, o, &reps);
    double mb = 0;
    for (const Subject* s : set) mb += s->MegaBytes();
    std::printf("## pngbench: PngSuite %s\n\n", Shown(o.suite).c_str());
    ReportMachine();
    std::printf(
        "%zu of %zu files (those every peer decodes), %.3f MB decoded per pass; %d "
        "rounds of %d passes; one FilterInstance for all files.\n\n",
        set.size(), subjects.size(), mb, o.rounds, reps);
    std::map<std::string, double> sec;
    for (Decoder* d : l.all) sec[d->Name()] = Median(samples[d->Name()]);
    double peer = NAN;
    std::string best = FastestPeer(sec, l, &peer);
    PrintHeaderRow(
        {"decoder", "ms per pass", "µs per file", "MB/s", "× fastest peer (" + best + ")"});
    for (Decoder* d : l.all) {
        double t = sec[d->Name()];
        // Seconds per pass become microseconds per file: 16 ms over 160 files is 0.016 × 1e6 / 160
        // = 100.
        PrintRow({d->Name(), Ms(t), Fmt("%.1f", t * 1e6 / double(set.size())), Fmt("%.0f", mb / t),
                  d->Kind() == DecoderKind::Floor ? "" : Fmt("%.2f", peer / t)});
    }
    for (OursDecoder* d : l.ours) {
        double x = peer / sec[d->Name()];
        std::printf("\nTarget PngSuite ≥ 1.0 × fastest peer, %s: %.2f × (%s)\n", d->Name(), x,
                    x >= 1.0 ? "met" : "not met");
    }
    if (o.verify) ReportVerdicts(subjects, l);
    return 0;
}

}  // namespace
}  // namespace bench

// Reads the options and runs a single mode. When several mode options are given, --kernels wins
// over --processes, and both win over --pngsuite; the corpus mode is what remains. The exit status
// is 2 for a usage error and otherwise the mode's own result.
int main(int argc, char** argv) {
    bench::Options o;
    if (!bench::ParseOptions(argc, argv, &o)) {
        bench::Usage();
        return 2;
    }
    if (o.kernelMode) return bench::KernelMode(o.rounds);
    if (o.processMode) {
        bench::ProcessOptions& p = o.process;
        p.corpus = o.corpus;
        p.files = o.files;
        p.rounds = o.rounds;
        p.keepTemp = o.keepTemp;
        // Passed on only when it was set, so the -1 does not replace the whole-process mode's own
        // default.
        if (o.minSampleMs >= 0) p.minSampleMs = o.minSampleMs;
#ifdef PNGBENCH_PNGHOST_PATH
        // A path given with --pnghost takes precedence over the one set by the build.
        if (p.pnghost.empty()) p.pnghost = PNGBENCH_PNGHOST_PATH;
#endif
#ifdef PNGBENCH_CONVERTER_DIR
        p.converterDir = PNGBENCH_CONVERTER_DIR;
#endif
#ifdef PNGBENCH_FILE_HOST_PATH
        p.fileHost = PNGBENCH_FILE_HOST_PATH;
#endif
        return bench::ProcessMode(p);
    }
    // Done after the whole-process branch, which has to see whether the value was given. Both
    // modes below work out their repetitions from it.
    if (o.minSampleMs < 0) o.minSampleMs = 5;
    return o.suiteMode ? bench::SuiteMode(o, argv[0]) : bench::CorpusMode(o, argv[0]);
}
