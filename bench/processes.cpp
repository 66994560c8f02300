// Whole processes, timed from outside: spawn, wait4, medians of interleaved rounds, outputs
// checked byte for byte against pnghost's before anything is timed. Converters: converters/.
#include "processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "png_facts.h"
#include "report.h"

// Times pnghost against other PNG converters as whole child processes and prints the results as
// tables. ProcessMode fixes the order: CheckOutputs decides which program may be timed on which
// image and how many repetitions make a sample, TimeRounds gathers the samples, and Summarise
// turns them into the ratios the reports print. The verdict and samples maps in each Subject,
// keyed by program name, carry that state from step to step. The PAM that pnghost writes in the
// first step is the yardstick there and again in the batch, so it must stay on disk until the
// batch is done. Children start through Run, which waits for each one.
extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Programs and runs ----------------------------------------------------------------------

struct Program {
    std::string name;  // pnghost, libpng, spng, stb, lodepng, wuffs, c-host
    std::string path;
    bool ours = false;
    bool packaged = true;  // from a Debian package; Wuffs is built from source
    // The example C host: the module's cycle over every row and nothing written, the least
    // any host of the module does. Timed beside the others; not a peer, and not checked.
    bool floor = false;
    // Empty except for the floor program, whose command line takes it as the last argument.
    std::string module;  // the module it loads: the one beside pnghost
};

struct RunResult {
    bool ok = false;  // exit status 0
    // Stays NAN unless the child was started and waited for. A child that exits with an error
    // still has a time, so callers look at ok first.
    double seconds = NAN;
    int64_t maxRssBytes = 0;
    std::string error;  // the exit status and the first line of stderr
};

// Gives "" for a missing or empty file, which Run takes as nothing to add to its error. A line
// longer than 511 characters is cut there.
std::string FirstLine(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return "";
    char line[512] = "";
    if (!std::fgets(line, sizeof line, f)) line[0] = 0;
    std::fclose(f);
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Runs argv to its end: stdin from stdinPath (or /dev/null), stdout to /dev/null, stderr to
// stderrPath (or /dev/null). The time includes the spawn, as a shell's would.
RunResult Run(const std::vector<std::string>& argv, const std::string& stdinPath = "",
              const std::string& stderrPath = "") {
    RunResult r;
    std::vector<char*> args;
    // posix_spawn wants an array of char* that ends in a null pointer. The pointers borrow the
    // strings in argv, which outlive the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2,
                                     stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    auto t0 = Clock::now();
    // args[0] is used as a path with no search through PATH, so callers must pass a path and not a
    // bare command name. posix_spawn returns its error number instead of setting errno, hence
    // strerror(rc) below.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        r.error = std::string("cannot start: ") + std::strerror(rc);
        return r;
    }
    int status = 0;
    rusage usage{};
    // A signal can interrupt the wait, and then it has to be taken up again or the child would be
    // left unreaped. wait4 also hands back the resource usage of this one child.
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            r.error = std::string("wait4: ") + std::strerror(errno);
            return r;
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Linux gives ru_maxrss in KiB. The cast comes before the multiplication so that the product
    // is 64 bits wide.
    r.maxRssBytes = int64_t(usage.ru_maxrss) * 1024;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok) {
        // The exit status means something only after a normal exit, so a death by signal is told
        // apart first. A child that exits with 3 after writing "bad header" gives "exit status 3:
        // bad header".
        r.error = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                    : "killed by signal " + std::to_string(WTERMSIG(status));
        std::string line = stderrPath.empty() ? "" : FirstLine(stderrPath);
        if (!line.empty()) r.error += ": " + line;
    }
    return r;
}

// Run, for the peak resident memory: through peak-rss, so that the figure is the program's
// own and not the high-water mark of this process, which spawned it and holds large buffers.
RunResult RunMeasured(const std::string& peakRss, const std::vector<std::string>& argv,
                      const std::string& work) {
    const std::string result = work + "/peak-rss.txt";
    // peak-rss takes the file for its result first, then the command to run with all its
    // arguments.
    std::vector<std::string> wrapped = {peakRss, result};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    // Without this, a wrapper that died early would leave the previous program's figure to be read
    // as this one's.
    unlink(result.c_str());
    RunResult r = Run(wrapped, "", work + "/stderr.txt");
    long kib = 0;
    int status = 0;
    FILE* f = std::fopen(result.c_str(), "r");
    // Both numbers must parse before the result counts, so a half-written file is treated like a
    // missing one.
    bool read = f && std::fscanf(f, "%ld %d", &kib, &status) == 2;
    if (f) std::fclose(f);
    unlink(result.c_str());
    if (!read) {
        // A run without its memory figure is of no use here, so it fails even if the wrapper
        // exited with 0. An error that Run already set is kept, as it says more.
        r.ok = false;
        if (r.error.empty()) r.error = "peak-rss wrote no result";
    }
    // Replaces the figure Run took from wait4, which belongs to the wrapper process.
    r.maxRssBytes = int64_t(kib) * 1024;
    return r;
}

// The floor program gets its module where the others get an output path, so nothing appears at out
// after it has run.
std::vector<std::string> ConvertCommand(const Program& p, const std::string& in,
                                        const std::string& out) {
    if (p.ours) return {p.path, "convert", in, out, "--force"};
    if (p.floor) return {p.path, in, p.module};
    return {p.path, in, out};
}

// "" when the two files hold the same bytes, else where they first differ.
std::string CompareFiles(const std::string& got, const std::string& want) {
    // Maps a whole file for reading. mmap refuses a length of zero, so an empty file gives a null
    // pointer with size 0, and only a null pointer with a size above 0 stands for a failed
    // mapping.
    auto map = [](const std::string& path, size_t* size) -> const uint8_t* {
        int fd = open(path.c_str(), O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            return nullptr;
        }
        *size = size_t(st.st_size);
        void* p = *size ? mmap(nullptr, *size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
        // The mapping stays valid after its descriptor is closed.
        close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
    };
    size_t a = 0, b = 0;
    const uint8_t* pa = map(got, &a);
    const uint8_t* pb = map(want, &b);
    std::string verdict;
    if ((a && !pa) || (b && !pb)) {
        verdict = "cannot read the output";
    } else {
        // Only the part both files have is compared byte by byte. The search loop below needs no
        // bound, because memcmp has already shown that a difference lies before n.
        size_t n = std::min(a, b), i = 0;
        // memcmp first: the outputs run to hundreds of megabytes.
        if (n && std::memcmp(pa, pb, n) != 0) {
            while (pa[i] == pb[i]) ++i;
        } else {
            // The shared part is equal, so only the lengths can still differ: 100 bytes against a
            // reference of 120 that starts the same gives "differs at byte 100 (100 bytes, pnghost
            // wrote 120)".
            i = n;
        }
        if (i < n || a != b) {
            verdict = "differs at byte " + std::to_string(i) + " (" + std::to_string(a) +
                      " bytes, pnghost wrote " + std::to_string(b) + ")";
        }
    }
    if (pa) munmap(const_cast<uint8_t*>(pa), a);
    if (pb) munmap(const_cast<uint8_t*>(pb), b);
    return verdict;
}

bool CopyFile(const std::string& from, const std::string& to) {
    Bytes data;
    return ReadFile(from, &data) && WriteFile(to, data);
}

// Removes a folder's files, untimed, before a batch round.
void EmptyFolder(const std::string& dir) {
    // With the error code, a folder that cannot be opened is an empty range instead of an
    // exception, and a file that cannot be removed is passed over.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::filesystem::remove(e.path(), ec);
    }
}

// ---- Subjects -------------------------------------------------------------------------------

struct Subject {
    // The file name with its extension. StageBatch cuts the last four characters off to get the
    // stem.
    std::string name;
    std::string path;
    std::string reference;  // pnghost's PAM, kept for the batch check
    PngFacts facts;
    // One value for all programs on this image, so that their samples are built alike.
    // CheckOutputs sets it once the quickest run is known.
    int reps = 1;
    // Set by CheckOutputs. TimeRounds can turn an "ok" into a failure later, which takes the
    // program out of the remaining rounds and out of the sums for this image.
    std::map<std::string, std::string> verdict;          // ok, differs ..., failed: ...
    // One value for each round that succeeded, already divided by reps.
    std::map<std::string, std::vector<double>> samples;  // seconds per conversion

    // A program without a verdict counts as not ok, so nothing is timed before it has been
    // checked.
    bool Ok(const std::string& program) const {
        auto it = verdict.find(program);
        return it != verdict.end() && it->second == "ok";
    }
    // NAN stands for "never timed" and spreads through every ratio made from it, where a zero
    // would look like a very fast program.
    double Time(const std::string& program) const {
        auto it = samples.find(program);
        return it == samples.end() ? NAN : Median(it->second);
    }
};

std::vector<Program> FindPrograms(const ProcessOptions& o) {
    std::vector<Program> v;
    // pnghost has to be the first entry: CheckOutputs takes programs[0] as the maker of the
    // reference, and MeasureMemory needs its output before any other program is compared with it.
    v.push_back({"pnghost", o.pnghost, true, true, false, ""});
    for (const char* peer : {"libpng", "spng", "stb", "lodepng", "wuffs"}) {
        std::string path = o.converterDir + "/convert-" + peer;
        // A converter that is missing or not executable is left out without an error, and the
        // tables then have no column for it.
        if (access(path.c_str(), X_OK) != 0) continue;
        // Wuffs is marked as not packaged, which keeps it out of FastestPeer; it has columns and
        // targets of its own.
        v.push_back({peer, path, false, std::string(peer) != "wuffs", false, ""});
    }
    // "build/pnghost" gives "build/libpngfilter.so". If the path has no slash, rfind returns npos,
    // adding 1 wraps to 0, and the bare library name remains.
    std::string module = o.pnghost.substr(0, o.pnghost.rfind('/') + 1) + "libpngfilter.so";
    if (!o.fileHost.empty() && access(o.fileHost.c_str(), X_OK) == 0 &&
        access(module.c_str(), R_OK) == 0) {
        v.push_back({"c-host", o.fileHost, false, false, true, module});
    }
    return v;
}

// One sample: reps conversions, seconds per conversion (only the runs themselves are timed:
// the output is removed between them). NAN when a run fails.
double Sample(const Program& p, const Subject& s, const std::string& out) {
    // Only the durations that Run reports are added up, so the unlink calls cost nothing in the
    // result. One failed run voids the whole sample, since a mean over fewer runs would not match
    // the others.
    double total = 0;
    for (int r = 0; r < s.reps; ++r) {
        unlink(out.c_str());
        // No file is given for stderr, so the reason for a failure is not kept here; the caller
        // records only that the program failed while timed.
        RunResult run = Run(ConvertCommand(p, s.path, out));
        if (!run.ok) return NAN;
        total += run.seconds;
    }
    return total / s.reps;
}

// Takes each image in three steps: pnghost writes the reference, every other program is run once
// and judged against it, and then reps is chosen. If pnghost fails there is nothing to compare
// with, so every program gets a failure verdict and the image is neither timed nor summed.
void CheckOutputs(std::vector<Subject>& subjects, const std::vector<Program>& programs,
                  const std::string& work, const std::string& refDir, double minSampleMs) {
    const std::string errors = work + "/stderr.txt";
    for (Subject& s : subjects) {
        s.reference = refDir + "/" + s.name + ".pam";
        unlink(s.reference.c_str());
        RunResult ours = Run(ConvertCommand(programs[0], s.path, s.reference), "", errors);
        if (!ours.ok) {
            for (const Program& p : programs) s.verdict[p.name] = "pnghost failed: " + ours.error;
            continue;
        }
        s.verdict["pnghost"] = "ok";
        // Starts from pnghost's own run and is lowered only by programs whose bytes agreed. A
        // program that stops early with wrong output therefore cannot drive the number of
        // repetitions up.
        double fastest = ours.seconds;
        for (const Program& p : programs) {
            if (p.ours) continue;
            std::string out = work + "/" + p.name + ".pam";
            unlink(out.c_str());
            RunResult run = Run(ConvertCommand(p, s.path, out), "", errors);
            if (!run.ok) {
                s.verdict[p.name] = "failed: " + run.error;
                continue;
            }
            // Exit status 0 is all that is asked of this program, and its time does not count
            // towards the fastest.
            if (p.floor) {  // writes nothing to compare
                s.verdict[p.name] = "ok";
                continue;
            }
            std::string diff = CompareFiles(out, s.reference);
            s.verdict[p.name] = diff.empty() ? "ok" : diff;
            if (diff.empty()) fastest = std::min(fastest, run.seconds);
            // The outputs can be very large, so each goes as soon as it has been compared. The
            // reference stays for the batch check.
            unlink(out.c_str());
        }
        // Second runs as a warm-up; then enough repetitions for the quickest to fill a sample.
        for (const Program& p : programs) {
            // reps is still 1 at this point, so this is a single conversion, and its time is
            // thrown away.
            if (s.Ok(p.name)) Sample(p, s, work + "/" + p.name + ".pam");
        }
        double target = minSampleMs / 1e3;
        // With a target of 50 ms and a fastest run of 8 ms, 50 / 8 = 6.25 is rounded up to 7
        // repetitions. A run that already fills the target is done once.
        s.reps = fastest < target ? int(std::ceil(target / fastest)) : 1;
    }
}

// Adds one sample per round for each program and image. Going through all images and programs
// within a round spreads slow changes in the machine's speed over all of them.
void TimeRounds(std::vector<Subject>& subjects, const std::vector<Program>& programs,
                const std::string& work, int rounds) {
    size_t n = programs.size();
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "round %d/%d\n", round + 1, rounds);
        for (size_t si = 0; si < subjects.size(); ++si) {
            Subject& s = subjects[si];
            // A different program goes first each round, so drift hits all alike.
            for (size_t k = 0; k < n; ++k) {
                // With three programs, round 1 starts the first image at index 1 and runs 1, 2, 0.
                // Adding si moves the start on by one for each further image as well.
                const Program& p = programs[(k + size_t(round) + si) % n];
                // The verdict is read again every time, so a failure in one round ends this
                // program's runs on this image.
                if (!s.Ok(p.name)) continue;
                std::string out = work + "/" + p.name + ".pam";
                double t = Sample(p, s, out);
                unlink(out.c_str());
                if (std::isnan(t)) {
                    // Samples from earlier rounds stay in the map, but they no longer count,
                    // because the reports ask Ok before they use a time.
                    s.verdict[p.name] = "failed while timed";
                } else {
                    s.samples[p.name].push_back(t);
                }
            }
        }
    }
}

// ---- Reports --------------------------------------------------------------------------------

// The fastest of the packaged peers that converted the file to pnghost's bytes.
std::string FastestPeer(const std::map<std::string, double>& seconds,
                        const std::vector<Program>& programs, double* time) {
    // An empty name and a NAN time are returned when no peer qualifies. On a tie the earlier
    // program keeps its place, because only a strictly smaller time replaces it.
    std::string best;
    *time = NAN;
    for (const Program& p : programs) {
        if (p.ours || !p.packaged) continue;
        auto it = seconds.find(p.name);
        // NAN has to be sorted out before the comparison: if it came first it would become the
        // best, and no later time would ever compare as smaller.
        if (it == seconds.end() || std::isnan(it->second)) continue;
        if (best.empty() || it->second < *time) {
            best = p.name;
            *time = it->second;
        }
    }
    return best;
}

// Decides on the optional Wuffs cells. Headings and rows must both ask this, or the cells would
// slip under the wrong heading.
bool HaveWuffs(const std::vector<Program>& programs) {
    return std::any_of(programs.begin(), programs.end(),
                       [](const Program& p) { return p.name == "wuffs"; });
}

bool HaveFloor(const std::vector<Program>& programs) {
    return std::any_of(programs.begin(), programs.end(), [](const Program& p) { return p.floor; });
}

// Each ratio is the other program's time divided by pnghost's, so the worst one is the lowest. A
// ratio stays NAN when there was nothing to compare.
struct Summary {
    std::map<std::string, double> total;  // NAN for a program that failed any file
    std::string bestPeer;                 // on the total
    double totalVsPeer = NAN, totalVsWuffs = NAN;
    double geoVsPeer = NAN, geoVsWuffs = NAN;
    double worstVsPeer = NAN, worstVsWuffs = NAN;
    std::string worstPeerFile, worstWuffsFile;
    // files counts the images pnghost got through. The two others count those with a ratio of at
    // least 1.0 against the fastest packaged peer and at least 0.8 against Wuffs.
    int files = 0, filesPeerMet = 0, filesWuffsMet = 0;
};

// Goes through the images once for the per-file ratios and running totals, then works out the
// ratios of the totals and the geometric means. Images on which pnghost failed are left out, as
// every ratio needs its time.
Summary Summarise(const std::vector<Subject>& subjects, const std::vector<Program>& programs) {
    Summary m;
    double logPeer = 0, logWuffs = 0;
    int nPeer = 0, nWuffs = 0;
    for (const Subject& s : subjects) {
        if (!s.Ok("pnghost")) continue;
        ++m.files;
        std::map<std::string, double> sec;
        for (const Program& p : programs) {
            sec[p.name] = s.Ok(p.name) ? s.Time(p.name) : NAN;
            // Once a NAN has been added the total stays NAN, so a program that missed a file never
            // shows a total that is too low and looks fast.
            m.total[p.name] += sec[p.name];
        }
        double ours = sec["pnghost"], peer = NAN;
        FastestPeer(sec, programs, &peer);
        if (!std::isnan(peer)) {
            double x = peer / ours;
            // Logarithms are added up for a geometric mean, in which opposite ratios cancel: 2.0
            // and 0.5 give 1.0, where the plain mean would give 1.25.
            logPeer += std::log(x), ++nPeer;
            m.filesPeerMet += x >= 1.0;
            // The NAN test lets the first ratio in, since no number compares as less than NAN.
            if (std::isnan(m.worstVsPeer) || x < m.worstVsPeer) {
                m.worstVsPeer = x;
                m.worstPeerFile = s.name;
            }
        }
        auto w = sec.find("wuffs");
        // find is used because indexing the map would add a missing Wuffs with a time of 0.
        if (w != sec.end() && !std::isnan(w->second)) {
            double x = w->second / ours;
            logWuffs += std::log(x), ++nWuffs;
            m.filesWuffsMet += x >= 0.8;
            if (std::isnan(m.worstVsWuffs) || x < m.worstVsWuffs) {
                m.worstVsWuffs = x;
                m.worstWuffsFile = s.name;
            }
        }
    }
    double peer = NAN;
    // The same choice as for one file, now on the totals. A peer that failed any counted file has
    // a NAN total and cannot win here, even if it was the fastest on other files.
    m.bestPeer = FastestPeer(m.total, programs, &peer);
    m.totalVsPeer = peer / m.total["pnghost"];
    if (m.total.count("wuffs")) m.totalVsWuffs = m.total["wuffs"] / m.total["pnghost"];
    if (nPeer) m.geoVsPeer = std::exp(logPeer / nPeer);
    if (nWuffs) m.geoVsWuffs = std::exp(logWuffs / nWuffs);
    return m;
}

// Prints a row per image, then the totals and the geometric means. Cells are pushed in the order
// of the headings, so a new column has to be added in all four places.
void ReportConversions(const std::vector<Subject>& subjects, const std::vector<Program>& programs,
                       const Summary& m) {
    std::printf("\n### One file per process: median ms per conversion (PNG to PAM)\n\n");
    std::vector<std::string> cols = {"file", "image", "reps×rounds"};
    for (const Program& p : programs) cols.push_back(p.name);
    cols.push_back("fastest packaged peer");
    cols.push_back("pnghost × that peer");
    if (HaveWuffs(programs)) cols.push_back("pnghost × wuffs");
    if (HaveFloor(programs)) cols.push_back("pnghost × c-host");
    PrintHeaderRow(cols);
    for (const Subject& s : subjects) {
        size_t rounds = 0;
        // The highest count over all programs, because one that failed midway has fewer samples
        // than the rest.
        for (auto& kv : s.samples) rounds = std::max(rounds, kv.second.size());
        std::vector<std::string> row = {s.name, s.facts.Describe(),
                                        std::to_string(s.reps) + "×" + std::to_string(rounds)};
        std::map<std::string, double> sec;
        for (const Program& p : programs) {
            sec[p.name] = s.Ok(p.name) ? s.Time(p.name) : NAN;
            row.push_back(s.Ok(p.name) ? Ms(sec[p.name]) : "(see below)");
        }
        double peer = NAN;
        std::string best = FastestPeer(sec, programs, &peer);
        row.push_back(best.empty() ? "–" : best);
        row.push_back(Fmt("%.2f", peer / sec["pnghost"]));
        if (HaveWuffs(programs)) row.push_back(Fmt("%.2f", sec["wuffs"] / sec["pnghost"]));
        if (HaveFloor(programs)) row.push_back(Fmt("%.2f", sec["c-host"] / sec["pnghost"]));
        PrintRow(row);
    }
    // Counts only the images pnghost converted, which can be fewer than the rows above.
    std::vector<std::string> total = {"**total**", std::to_string(m.files) + " files", ""};
    for (const Program& p : programs) total.push_back(Ms(m.total.at(p.name)));
    total.push_back(m.bestPeer.empty() ? "–" : m.bestPeer);
    total.push_back(Fmt("%.2f", m.totalVsPeer));
    if (HaveWuffs(programs)) total.push_back(Fmt("%.2f", m.totalVsWuffs));
    if (HaveFloor(programs)) {
        total.push_back(Fmt("%.2f", m.total.at("c-host") / m.total.at("pnghost")));
    }
    PrintRow(total);
    std::vector<std::string> geo = {"**geometric mean of the files' ratios**", "", ""};
    // One blank cell for each program column and one for the peer's name keep the two means under
    // their ratio headings.
    for (size_t i = 0; i < programs.size(); ++i) geo.push_back("");
    geo.push_back("");
    geo.push_back(Fmt("%.2f", m.geoVsPeer));
    if (HaveWuffs(programs)) geo.push_back(Fmt("%.2f", m.geoVsWuffs));
    if (HaveFloor(programs)) geo.push_back("");
    PrintRow(geo);
    std::printf("\n(× = the other's time / pnghost's; above 1 pnghost is faster.)\n");
    if (HaveFloor(programs)) {
        std::printf(
            "\nc-host is examples/file_host, the module's smallest host, in C: it loads the "
            "module (which finds its two host libraries itself), reads every row through zlib "
            "streams of its own and writes nothing, about the least a host of the module can "
            "do. It is no peer and no target.\n");
    }
}

// Lists just the images on which some program is not ok. It runs after all timing, so programs
// that failed during the rounds appear as well.
void ReportVerdicts(const std::vector<Subject>& subjects, const std::vector<Program>& programs) {
    std::printf("\n### Output check (before timing): each converter's PAM against pnghost's\n\n");
    int problems = 0;
    for (const Subject& s : subjects) {
        std::string line;
        for (const Program& p : programs) {
            auto it = s.verdict.find(p.name);
            if (it == s.verdict.end() || it->second == "ok") continue;
            line += " " + p.name + ": " + it->second + ";";
        }
        if (line.empty()) continue;
        ++problems;
        std::printf("- %s:%s\n", s.name.c_str(), line.c_str());
    }
    if (problems == 0) {
        std::printf("Every converter wrote the same bytes as pnghost for every file.\n");
    } else {
        std::printf("\n(A program is timed only on the files where its bytes equal pnghost's.)\n");
    }
}

// ---- Start-up ---------------------------------------------------------------------------------

// Processes that start and end without converting anything: the fixed part of every time above.
void ReportStartup(const std::vector<Program>& programs, int rounds) {
    struct Probe {
        std::string title;
        std::vector<std::string> argv;
        std::vector<double> samples;
    };
    std::vector<Probe> probes;
    // The bare cost of starting and ending a process, against which the other probes can be read.
    probes.push_back({"`/bin/true`", {"/bin/true"}, {}});
    for (const Program& p : programs) {
        if (p.ours) {
            probes.push_back({"`pnghost --help`", {p.path, "--help"}, {}});
        } else if (p.floor) {
            // Started without arguments, so there is nothing to convert. The exit status is not
            // looked at in this report, only the time.
            probes.push_back({"`file_host` (its usage line)", {p.path}, {}});
        } else {
            probes.push_back({"`convert-" + p.name + "` (its usage line)", {p.path}, {}});
        }
    }
    const int runsPerSample = 20;
    // The bound is inclusive, so 5 rounds make 6 passes. Each command then runs 120 times, of
    // which 100 count.
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
        for (size_t k = 0; k < probes.size(); ++k) {
            Probe& probe = probes[(k + size_t(round)) % probes.size()];
            double total = 0;
            for (int r = 0; r < runsPerSample; ++r) total += Run(probe.argv).seconds;
            if (round > 0) probe.samples.push_back(total / runsPerSample);
        }
    }
    std::printf(
        "\n### Start-up: median ms of a process that converts nothing (%d runs per "
        "sample, %d rounds)\n\n",
        runsPerSample, rounds);
    PrintHeaderRow({"command", "median ms"});
    for (const Probe& probe : probes) PrintRow({probe.title, Ms(Median(probe.samples))});
}

// ---- Batch ----------------------------------------------------------------------------------

struct BatchOutcome {
    // Stays false when no image was usable or the copies could not be made, and then the targets
    // table has no batch row.
    bool ran = false;
    std::string peer;                    // the packaged peer it was run against
    double vsPeer = NAN, vsWuffs = NAN;  // the xargs time / pnghost's
};

struct Entrant {
    std::string title;  // "pnghost batch --jobs 15", "xargs -P15 convert-stb"
    std::string program;
    std::vector<std::string> argv;
    std::string stdinPath;
    std::vector<double> samples;
    // The first failure or differing file replaces this text, and from then on the entrant is no
    // longer run.
    std::string check = "ok";
};

using BatchItems = std::vector<std::pair<std::string, const Subject*>>;  // stem, subject

// Copies, not links, as a user's many files would be; pnghost writes NAME.pam for each.
bool StageBatch(const std::vector<const Subject*>& usable, int copies, const std::string& in,
                BatchItems* items) {
    for (int c = 0; c < copies; ++c) {
        for (const Subject* s : usable) {
            // "photo.png" becomes "c0-photo" in the first copy and "c1-photo" in the second, so
            // that the copies do not overwrite each other in one folder.
            std::string stem =
                "c" + std::to_string(c) + "-" + s->name.substr(0, s->name.size() - 4);
            if (!CopyFile(s->path, in + "/" + stem + ".png")) {
                std::fprintf(stderr, "cannot copy %s for the batch\n", s->name.c_str());
                return false;
            }
            // Points into the caller's vector of subjects, which must not grow or shrink while the
            // batch is running.
            items->push_back({stem, s});
        }
    }
    return true;
}

// pnghost batch first, then xargs running the best peer and Wuffs, one file a run.
std::vector<Entrant> BatchEntrants(const std::vector<Program>& programs, const Summary& m,
                                   const ProcessOptions& o, const std::string& work,
                                   const std::string& in, const std::string& out,
                                   const BatchItems& items, int jobs) {
    // pnghost sits at index 0, and RunBatch relies on that for its baseline.
    std::vector<Entrant> entrants(1);
    entrants[0].title = "pnghost batch --jobs " + std::to_string(jobs);
    entrants[0].program = "pnghost";
    entrants[0].argv = {o.pnghost,   "batch", in,        "--format", "pam",
                        "--out-dir", out,     "--force", "--jobs",   std::to_string(jobs)};
    for (const Program& p : programs) {
        // Keeps Wuffs and the packaged peer with the best total. If there is no such peer,
        // bestPeer is empty and matches no program.
        if (p.ours || (p.name != m.bestPeer && p.name != "wuffs")) continue;
        // NUL-separated IN OUT pairs, two arguments per converter run.
        std::string list = work + "/batch-" + p.name + ".list";
        std::string text;
        for (auto& [stem, s] : items) {
            // The NUL is added as a char, since a string literal would end at it. With NUL as the
            // separator, paths that contain spaces or quotes stay in one piece.
            text += in + "/" + stem + ".png" + '\0' + out + "/" + stem + ".pam" + '\0';
        }
        WriteFile(list, Bytes(text.begin(), text.end()));
        Entrant e;
        e.title = "xargs -0 -n 2 -P" + std::to_string(jobs) + " convert-" + p.name;
        e.program = p.name;
        // xargs is given by its full path because Run does not search PATH. It may run as many
        // converters at once as pnghost batch gets jobs.
        e.argv = {"/usr/bin/xargs", "-0", "-n", "2", "-P", std::to_string(jobs), p.path};
        e.stdinPath = list;
        entrants.push_back(e);
    }
    return entrants;
}

// Round 0 is the warm-up, and its outputs are checked; the entrants take turns going first.
void RunBatchRounds(std::vector<Entrant>* entrants, const BatchItems& items, int rounds,
                    const std::string& work, const std::string& out) {
    for (int round = 0; round <= rounds; ++round) {
        for (size_t k = 0; k < entrants->size(); ++k) {
            Entrant& e = (*entrants)[(k + size_t(round)) % entrants->size()];
            if (e.check != "ok") continue;
            // Every entrant starts with an empty folder, so it creates all its files anew and the
            // check cannot pass on files another entrant left behind.
            EmptyFolder(out);
            RunResult r = Run(e.argv, e.stdinPath, work + "/stderr.txt");
            // xargs exits with a non-zero status when any of its converters fails, so one bad file
            // is enough to end up here.
            if (!r.ok) {
                e.check = "failed: " + r.error;
                continue;
            }
            if (round > 0) {
                e.samples.push_back(r.seconds);
                continue;
            }
            // Reached only in round 0. The first differing file settles the matter, and the
            // entrant takes no part in the timed rounds.
            for (auto& [stem, s] : items) {
                std::string diff = CompareFiles(out + "/" + stem + ".pam", s->reference);
                if (!diff.empty()) {
                    e.check = stem + ".pam " + diff;
                    break;
                }
            }
        }
    }
}

BatchOutcome RunBatch(const std::vector<Subject>& subjects, const std::vector<Program>& programs,
                      const Summary& m, const ProcessOptions& o, const std::string& work,
                      int jobs) {
    BatchOutcome outcome;
    std::vector<const Subject*> usable;
    // An image is used only if every program, the example host included, was ok on it. All
    // entrants thus do the same work and none is stopped by a file already known to fail.
    for (const Subject& s : subjects) {
        bool all = true;
        for (const Program& p : programs) all = all && s.Ok(p.name);
        if (all) usable.push_back(&s);
    }
    if (usable.empty()) return outcome;
    const std::string in = work + "/batch-in", out = work + "/batch-out";
    mkdir(in.c_str(), 0755);
    mkdir(out.c_str(), 0755);
    BatchItems items;
    if (!StageBatch(usable, o.batchCopies, in, &items)) return outcome;
    std::vector<Entrant> entrants = BatchEntrants(programs, m, o, work, in, out, items, jobs);
    std::fprintf(stderr, "batch: %zu files, %d at once\n", items.size(), jobs);
    RunBatchRounds(&entrants, items, o.batchRounds, work, out);
    // rmdir removes only empty folders, so both are cleared first.
    EmptyFolder(out);
    EmptyFolder(in);
    rmdir(out.c_str());
    rmdir(in.c_str());

    std::printf(
        "\n### Batch: %zu files (%d copies of the %zu files above), %d at once; median of %d "
        "rounds after a warm-up whose outputs were checked\n\n",
        items.size(), o.batchCopies, usable.size(), jobs, o.batchRounds);
    PrintHeaderRow({"command", "median ms", "files/s", "its time / pnghost's", "outputs"});
    double ours = Median(entrants[0].samples);
    for (const Entrant& e : entrants) {
        double t = Median(e.samples);
        // Compares addresses, which works because e is a reference into the vector; with a copy
        // the baseline would never be recognised.
        bool first = &e == &entrants[0];
        // Times are in seconds, so 40 files in 0.5 s give 80 files a second.
        PrintRow({"`" + e.title + "`", Ms(t), Fmt("%.0f", double(items.size()) / t),
                  first ? "" : Fmt("%.2f", t / ours),
                  e.check == "ok" ? "same as pnghost convert" : e.check});
        if (first) continue;
        // Besides pnghost there are only two kinds of entrant. Wuffs can never be the best
        // packaged peer, so the two results cannot be mixed up.
        if (e.program == "wuffs") {
            outcome.vsWuffs = t / ours;
        } else {
            outcome.vsPeer = t / ours;
            outcome.peer = e.program;
        }
    }
    outcome.ran = true;
    return outcome;
}

// ---- Peak memory ----------------------------------------------------------------------------

struct MemoryRow {
    std::string program, output;
    RunResult run;
    // Stays empty for pnghost's own rows when they succeed, as there is nothing to compare them
    // with.
    std::string check;
};

struct MemoryOutcome {
    bool ran = false;
    int64_t oursPam = 0, oursPng = 0;  // peak resident bytes
};

// Makes one large image, converts it once with each program under peak-rss and compares the
// others' output with pnghost's. pnghost is also run a second time, to PNG.
MemoryOutcome MeasureMemory(const std::vector<Program>& programs, const ProcessOptions& o,
                            const std::string& work) {
    MemoryOutcome outcome;
    std::string name = "big-" + std::to_string(o.bigWidth) + "x" + std::to_string(o.bigHeight);
    std::string png = work + "/" + name + ".png";
    Bytes file;
    std::string error;
    std::fprintf(stderr, "encoding %s.png ...\n", name.c_str());
    PngFacts facts;
    if (!EncodeSyntheticScreenshot(o.bigWidth, o.bigHeight, &file, &error) ||
        !ParsePng(file, &facts, &error) || !WriteFile(png, file)) {
        std::fprintf(stderr, "no big image: %s\n", error.c_str());
        return outcome;
    }
    // Swapping with an empty temporary gives the memory back at once; clear() would keep the
    // buffer allocated during the runs.
    Bytes().swap(file);
    const std::string peakRss = o.converterDir + "/peak-rss";
    const std::string reference = work + "/" + name + "-pnghost.pam";
    std::vector<MemoryRow> rows;
    for (const Program& p : programs) {
        if (p.floor) continue;  // converts nothing
        std::fprintf(stderr, "peak memory: %s\n", p.name.c_str());
        std::string out = p.ours ? reference : work + "/" + name + "-" + p.name + ".pam";
        MemoryRow row{p.name, "PAM", RunMeasured(peakRss, ConvertCommand(p, png, out), work), ""};
        if (!row.run.ok) {
            row.check = row.run.error;
        } else if (!p.ours) {
            std::string diff = CompareFiles(out, reference);
            row.check = diff.empty() ? "same bytes as pnghost" : diff;
        } else {
            outcome.oursPam = row.run.maxRssBytes;
        }
        // pnghost's PAM has to last until every other program has been compared with it, and it is
        // removed after the loop.
        if (!p.ours) unlink(out.c_str());
        rows.push_back(row);
        if (p.ours) {
            std::string pngOut = work + "/" + name + "-pnghost.png";
            // The command differs from the PAM run only in the output name, which now ends in
            // .png.
            MemoryRow pngRow{p.name, "PNG",
                             RunMeasured(peakRss, ConvertCommand(p, png, pngOut), work), ""};
            if (!pngRow.run.ok) pngRow.check = pngRow.run.error;
            outcome.oursPng = pngRow.run.maxRssBytes;
            unlink(pngOut.c_str());
            rows.push_back(pngRow);
        }
    }
    unlink(reference.c_str());
    unlink(png.c_str());

    // Three bytes per pixel. Widening first matters for large sizes: 40000 × 40000 × 3 is 4.8
    // billion, more than 32 bits can hold.
    uint64_t imageBytes = uint64_t(o.bigWidth) * o.bigHeight * 3;
    std::printf(
        "\n### Peak resident memory converting a %u × %u RGB image (%s of pixels; one "
        "run each, ru_maxrss of the program alone, through peak-rss)\n\n",
        o.bigWidth, o.bigHeight, (MiB(int64_t(imageBytes)) + " MiB").c_str());
    PrintHeaderRow({"program", "output", "peak MiB", "ms", "check"});
    for (const MemoryRow& r : rows) {
        PrintRow({r.program, r.output, r.run.ok ? MiB(r.run.maxRssBytes) : "–", Ms(r.run.seconds),
                  r.check});
    }
    // pnghost comes first and adds both its rows before any other program, so these two are its
    // PAM and PNG runs. A failure of another program does not matter here.
    outcome.ran = rows.size() >= 2 && rows[0].run.ok && rows[1].run.ok;
    return outcome;
}

// ---- Targets --------------------------------------------------------------------------------

void ReportTargets(const Summary& m, const BatchOutcome& batch, const MemoryOutcome& memory,
                   bool wuffs) {
    std::printf("\n### Targets\n\n");
    PrintHeaderRow({"target", "measured", "met?"});
    // x serves only to tell whether there is a figure at all. Every comparison with NAN is false,
    // so without this test a missing measurement would read as "not met".
    auto row = [](const std::string& target, double x, const std::string& shown, bool met) {
        PrintRow({target, shown, std::isnan(x) ? "not measured" : met ? "met" : "not met"});
    };
    row("corpus total ≥ 2.0 × the fastest packaged peer (" + m.bestPeer + ")", m.totalVsPeer,
        Fmt("%.2f ×", m.totalVsPeer), m.totalVsPeer >= 2.0);
    row("every file ≥ 1.0 × its fastest packaged peer", m.worstVsPeer,
        std::to_string(m.filesPeerMet) + " of " + std::to_string(m.files) + "; lowest " +
            Fmt("%.2f ×", m.worstVsPeer) + " (" + m.worstPeerFile + ")",
        m.filesPeerMet == m.files);
    if (wuffs) {
        row("corpus total ≥ 1.25 × wuffs", m.totalVsWuffs, Fmt("%.2f ×", m.totalVsWuffs),
            m.totalVsWuffs >= 1.25);
        row("every file ≥ 0.8 × wuffs", m.worstVsWuffs,
            std::to_string(m.filesWuffsMet) + " of " + std::to_string(m.files) + "; lowest " +
                Fmt("%.2f ×", m.worstVsWuffs) + " (" + m.worstWuffsFile + ")",
            m.filesWuffsMet == m.files);
    }
    if (batch.ran && wuffs) {
        row("batch on every core ≥ 1.25 × xargs -P of wuffs", batch.vsWuffs,
            Fmt("%.2f ×", batch.vsWuffs), batch.vsWuffs >= 1.25);
    }
    if (memory.ran) {
        // 64 shifted left by 20 bits is 67,108,864 bytes; a peak of exactly that much still meets
        // the target.
        const int64_t limit = int64_t(64) << 20;
        row("peak resident memory, 12000 × 12000 RGB to PAM ≤ 64 MiB", double(memory.oursPam),
            MiB(memory.oursPam) + " MiB", memory.oursPam <= limit);
        row("peak resident memory, 12000 × 12000 RGB to PNG ≤ 64 MiB", double(memory.oursPng),
            MiB(memory.oursPng) + " MiB", memory.oursPng <= limit);
    }
}

// The one-minute load average: other work on a shared machine shows in every figure.
std::string LoadAverage() {
    // The first number in /proc/loadavg is the one-minute average. If it cannot be read, NAN goes
    // to Fmt in its place.
    double load = NAN;
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f) {
        if (std::fscanf(f, "%lf", &load) != 1) load = NAN;
        std::fclose(f);
    }
    return Fmt("%.1f", load);
}

}  // namespace

// Returns 1 when the set-up fails: no pnghost, no work folder or no usable image. Once the report
// is printed it returns 0, even if converters failed or targets were missed; those results are in
// the text only.
int ProcessMode(const ProcessOptions& o) {
    std::vector<Program> programs = FindPrograms(o);
    if (access(o.pnghost.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no pnghost at %s\n", o.pnghost.c_str());
        return 1;
    }
    std::string pattern = o.outDir + "/pngbench-processes.XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer that ends
    // in NUL.
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = dir.data();
    const std::string refDir = work + "/reference";
    mkdir(refDir.c_str(), 0755);

    std::vector<Subject> subjects;
    for (const std::string& name : ListPngs(o.corpus, o.files, false)) {
        Subject s;
        s.name = name;
        s.path = o.corpus + "/" + name;
        Bytes file;
        std::string error;
        // A file that cannot be read or parsed is named on stderr and left out, and the run goes
        // on with the rest.
        if (!ReadFile(s.path, &file) || !ParsePng(file, &s.facts, &error)) {
            std::fprintf(stderr, "skipping %s: %s\n", name.c_str(), error.c_str());
            continue;
        }
        subjects.push_back(std::move(s));
    }
    if (subjects.empty()) {
        std::fprintf(stderr, "no PNG files in %s match %s\n", o.corpus.c_str(), o.files.c_str());
        return 1;
    }
    // Zero or a negative number of jobs means one for each processor that is online.
    int jobs = o.jobs > 0 ? o.jobs : int(sysconf(_SC_NPROCESSORS_ONLN));
    // Read before the first conversion, so that it shows other work on the machine and not the
    // benchmark's own.
    const std::string loadAtStart = LoadAverage();
    std::fprintf(stderr, "checking outputs, warming up ...\n");
    // These three calls depend on each other in this order: timing needs the verdicts and reps
    // from the check, and the summary needs the samples. The batch then needs the summary's best
    // peer.
    CheckOutputs(subjects, programs, work, refDir, o.minSampleMs);
    TimeRounds(subjects, programs, work, o.rounds);
    Summary m = Summarise(subjects, programs);

    std::printf("## pngbench --processes: corpus %s\n\n", Shown(o.corpus).c_str());
    ReportMachine();
    std::printf(
        "pnghost: %s. Converters: %s/convert-*. Outputs in %s (tmpfs). Rounds: %d, "
        "interleaved, after a checked run and a warm-up; small files repeat within a "
        "sample up to %.0f ms.\n",
        Shown(o.pnghost).c_str(), Shown(o.converterDir).c_str(), o.outDir.c_str(), o.rounds,
        o.minSampleMs);
    ReportConversions(subjects, programs, m);
    ReportStartup(programs, o.rounds);
    // If the batch is switched off, this keeps ran as false and ReportTargets leaves its row out.
    // The memory outcome below works the same way.
    BatchOutcome batch;
    if (o.batch) batch = RunBatch(subjects, programs, m, o, work, jobs);
    MemoryOutcome memory;
    if (o.memory) memory = MeasureMemory(programs, o, work);
    ReportTargets(m, batch, memory, HaveWuffs(programs));
    std::printf("\nLoad average (1 minute) at the start: %s; at the end: %s.\n",
                loadAtStart.c_str(), LoadAverage().c_str());
    ReportVerdicts(subjects, programs);

    if (!o.keepTemp) {
        for (const Subject& s : subjects) unlink(s.reference.c_str());
        unlink((work + "/stderr.txt").c_str());
        // A list exists only for programs that took part in the batch; for the others unlink fails
        // and nothing happens.
        for (const Program& p : programs) unlink((work + "/batch-" + p.name + ".list").c_str());
        // The inner folder goes first, because rmdir refuses a folder that still holds anything.
        rmdir(refDir.c_str());
        rmdir(work.c_str());
    }
    return 0;
}

}  // namespace bench
