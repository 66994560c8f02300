// Batch runs: inputs gathered from folders, globs and lists, worked on by one thread per core,
// each thread with its own FilterInstance kept across its files (instances share nothing).
#include "pnghost/batch.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pnghost/cli.h"
#include "pnghost/convert.h"
#include "pnghost/identify.h"
#include "pnghost/info.h"
#include "pnghost/module.h"
#include "pnghost/session.h"
#include "pnghost/writers.h"
#include "streams/streams.h"

namespace pnghost {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Filled in while RunBatch gathers and plans; once the threads start, the list is no longer
// changed, so the workers read it without a lock.
struct Job {
    explicit Job(std::string p) : path(std::move(p)) {}
    std::string path;
    uint64_t bytes = 0;    // for progress; 0 when it cannot be told
    std::string output;    // converting: where the image goes
    std::string preError;  // found while gathering (a glob without matches, a name clash)
};

// Starts out as a failure, so a path that goes wrong need only set error; status changes only
// where an image was read, whole or in part.
struct JobResult {
    std::string status = "failed";  // ok, ended_early, failed
    std::string error;
    std::vector<std::string> warnings;
    uint32_t width = 0, height = 0;
    uint64_t rows = 0;
    uint32_t moduleErrors = 0;
    double ms = 0;
};

// The extension is lower-cased first, so a.PNG counts as well. The cast to unsigned char is needed
// because tolower is undefined for negative char values.
bool HasPngExtension(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = char(std::tolower((unsigned char)c));
    return ext == ".png";
}

bool IsGlob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// Adds a folder's PNG files in name order. Directory iterators yield entries in no defined order,
// so the paths are collected and sorted first; jobs added earlier keep their places. An error in
// ec ends the walk, and what was found by then is kept.
void AddFolder(const fs::path& dir, bool recursive, std::vector<Job>* jobs) {
    std::vector<std::string> found;
    std::error_code ec;
    auto add = [&](const fs::directory_entry& e) {
        // Kept apart from ec, so an entry whose type cannot be read is passed over without ending
        // the whole walk.
        std::error_code fec;
        if (e.is_regular_file(fec) && HasPngExtension(e.path())) found.push_back(e.path().string());
    };
    if (recursive) {
        for (auto it = fs::recursive_directory_iterator(
                 dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            add(*it);
        }
    } else {
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            add(*it);
        }
    }
    std::sort(found.begin(), found.end());
    for (std::string& f : found) jobs->emplace_back(f);
}

// Tries three readings in turn: a folder is searched for PNG files, a pattern is expanded, and the
// rest is taken as a path as it stands. A path that does not exist still becomes a job and is
// counted with the others.
void AddInput(const std::string& arg, bool recursive, std::vector<Job>* jobs) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
        AddFolder(arg, recursive, jobs);
        return;
    }
    // An existing file wins over the pattern: shot[1].png is taken literally if there is such a
    // file, and only otherwise matches shot1.png.
    if (IsGlob(arg) && !fs::exists(arg, ec)) {
        glob_t g{};
        int rc = glob(arg.c_str(), 0, nullptr, &g);
        if (rc == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                std::string p = g.gl_pathv[i];
                if (fs::is_directory(p, ec)) {
                    AddFolder(p, recursive, jobs);
                } else {
                    // Matches are not filtered by extension, unlike the contents of a folder.
                    jobs->emplace_back(p);
                }
            }
        } else {
            Job j(arg);
            // Kept as a job that is bound to fail, so the pattern shows up in the report and in
            // the exit code instead of vanishing.
            j.preError = "no file matches this pattern";
            jobs->push_back(j);
        }
        globfree(&g);
        return;
    }
    jobs->emplace_back(arg);
}

// Divides by 1024 until the value is below that or TiB is reached: 1536 becomes 1.5 KiB. Plain
// bytes get no decimal, so 512 gives 512 B.
std::string HumanBytes(double b) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (b >= 1024 && u < 4) {
        b /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", b, units[u]);
    return buf;
}

// Rounds to the nearest second, then writes m:ss, or h:mm:ss from an hour on: 75.4 gives 1:15 and
// 3725 gives 1:02:05. A negative value, progressLine's mark for an unknown time, gives dashes, and
// so does more than 100 hours.
std::string HumanTime(double seconds) {
    if (seconds < 0 || seconds > 360000) return "--:--";
    unsigned s = unsigned(seconds + 0.5);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%u:%02u", s / 60, s % 60);
    }
    return buf;
}

// Inspection: the whole cycle, rows counted and dropped.
void Inspect(const Module& module, const Input& input, const Options& options, uint32_t optionSet,
             FilterInstance* instance, JobResult* result) {
    std::vector<std::string> platformWarnings;
    // The sink refers to the local list above, so it has to be removed before this function
    // returns.
    platform::SetThreadWarningSink(
        [&platformWarnings](const std::string& w) { AddUnique(&platformWarnings, w); });
    SessionConfig config;
    config.openFlags = XmpOpenFlags(options.xmp, XmpMode::Import);
    config.optionSet = optionSet;
    config.instance = instance;
    config.maxXmpBytes = options.limits.maxXmpBytes;
    Session s(config);
    std::string error;
    bool ran = s.Run(module, input, &error);
    platform::SetThreadWarningSink(nullptr);
    result->warnings = platformWarnings;
    result->rows = s.rowsDelivered;
    result->moduleErrors = uint32_t(s.errors.size());
    result->width = s.header.word[BitmapImageWidth];
    result->height = s.header.word[BitmapImageHeight];
    // The first check that applies supplies the error. Limits are asked about before EndedEarly,
    // so a file to which both apply counts as failed and not as ended_early.
    if (!ran) {
        result->error = error;
    } else if (s.openStatus != FilterStatusOk) {
        result->error = "the module refused the file: open status " + std::to_string(s.openStatus) +
                        " (" + OpenStatusName(s.openStatus) + ")";
    } else if (s.sectionStatus != FilterStatusOk) {
        result->error = "section start failed: status " + std::to_string(s.sectionStatus);
    } else if (!s.hostFailures.empty()) {
        result->error = "host routine failed: " + s.hostFailures.front();
    } else if (!s.limits.empty()) {
        result->error = "limit reached: " + s.limits.front();
    } else if (std::any_of(platformWarnings.begin(), platformWarnings.end(), IsLimitMessage)) {
        result->error = "limit reached: " + *std::find_if(platformWarnings.begin(),
                                                          platformWarnings.end(), IsLimitMessage);
    } else if (s.EndedEarly()) {
        result->status = "ended_early";
        // Has to stay the last warning, since the worker prints warnings.back() as the reason for
        // a file that ended early.
        result->warnings.push_back("image data ended early: " + std::to_string(s.rowsDelivered) +
                                   " of " + std::to_string(result->height) + " rows");
    } else {
        result->status = "ok";
    }
}

}  // namespace

// Gathers and plans the jobs, sets up platform, module and report, then lets the threads work
// while the calling thread draws the progress. A problem before the threads start ends the batch
// at once; after that, a file that cannot be read or written fails its own job and the rest go on.
int RunBatch(const Options& options) {
    ImageFormat format = ImageFormat::Png;
    const bool converting = !options.format.empty();
    if (converting) ImageFormatFromName(options.format, &format);
    if (!options.outDir.empty() && !converting) {
        std::fprintf(stderr, "pnghost: batch: --out-dir needs --format (what to convert to)\n");
        return kExitUsage;
    }

    // ---- Gather the inputs ----------------------------------------------------------------
    std::vector<Job> jobs;
    std::vector<std::string> args = options.args;
    if (args.empty()) {
        // Without arguments the list comes from standard input, as if - had been given. On a
        // terminal that would sit waiting for typing, so there it is a usage error.
        if (isatty(STDIN_FILENO)) {
            std::fprintf(stderr,
                         "pnghost: batch: no inputs (give files, folders or patterns, "
                         "or a list on standard input)\n");
            return kExitUsage;
        }
        args.push_back("-");
    }
    for (const std::string& arg : args) {
        if (arg == "-") {
            // Each line is one path taken as it stands: folders and patterns in the list are not
            // expanded. A trailing carriage return is dropped so that lists with CRLF line ends
            // work.
            for (std::string line; std::getline(std::cin, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) jobs.emplace_back(line);
            }
        } else {
            AddInput(arg, options.recursive, &jobs);
        }
    }
    if (jobs.empty()) {
        std::fprintf(stderr, "pnghost: batch: no PNG files found\n");
        return kExitFailure;
    }
    uint64_t totalBytes = 0;
    std::map<std::string, size_t> outputs;
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& j = jobs[i];
        struct stat st;
        // What is not a regular file stays at 0. The workers add up these same numbers, so
        // bytesDone ends exactly at totalBytes.
        if (stat(j.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) j.bytes = uint64_t(st.st_size);
        totalBytes += j.bytes;
        if (converting && j.preError.empty()) {
            fs::path in(j.path);
            fs::path dir = options.outDir.empty() ? in.parent_path() : fs::path(options.outDir);
            // stem drops only the last extension: in/a.b.png becomes a.b, a dot and the format's
            // name, beside the input or in the output folder.
            j.output = (dir / in.stem()).string() + "." + ImageFormatName(format);
            std::error_code ec;
            // The canonical path is the key, so out/x and out/./x meet in the map; the weak
            // variant also accepts files that do not exist yet. The first job to claim a name
            // keeps it: with one output folder, a/x.png and b/x.png clash and the second is
            // refused.
            auto [it, fresh] = outputs.emplace(fs::weakly_canonical(j.output, ec).string(), i);
            // equivalent compares the files themselves and not their names, so an output that is a
            // link to the input is caught too.
            if (fs::exists(j.output, ec) && fs::equivalent(j.output, j.path, ec)) {
                j.preError = "the output " + j.output + " would replace the input";
            } else if (!fresh) {
                j.preError =
                    "the output " + j.output + " would clash with that of " + jobs[it->second].path;
            }
        }
    }
    if (!options.outDir.empty()) {
        std::error_code ec;
        fs::create_directories(options.outDir, ec);
        if (!fs::is_directory(options.outDir)) {
            return Fail(options.outDir, "cannot create the output folder");
        }
    }

    // ---- Set up -----------------------------------------------------------------------------
    std::string error;
    if (!ConfigurePlatform(options, &error)) return Fail("batch", error);
    std::unique_ptr<Module> module = LoadModule(options, &error);
    if (!module) return Fail("batch", error);
    FILE* report = nullptr;
    if (!options.report.empty()) {
        // Opened only after the module has loaded, because "w" empties an existing file: a run
        // that fails before this point leaves the previous report as it was.
        report = options.report == "-" ? stdout : std::fopen(options.report.c_str(), "w");
        if (report == nullptr) return Fail(options.report, "cannot write the report");
    }
    uint32_t optionSet = MakeOptionSet(options);
    // hardware_concurrency may return 0 when it cannot tell, hence the fallback to 1. Threads
    // beyond the number of jobs would have nothing to do: 16 cores and 3 files give 3 threads.
    unsigned threads = options.jobs ? options.jobs : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    if (threads > jobs.size()) threads = unsigned(jobs.size());

    // ---- Work -------------------------------------------------------------------------------
    std::atomic<size_t> next{0};
    std::mutex lock;  // guards the counters below, the report and stderr
    std::condition_variable finished;
    size_t done = 0, ok = 0, early = 0, failed = 0;
    uint64_t bytesDone = 0;
    const bool terminal = isatty(STDERR_FILENO);
    bool progressShown = false;
    const auto start = Clock::now();

    // Call with lock held, as it reads the counters. The time left assumes the average rate so
    // far: 25 of 100 MiB in 5 s is 5 MiB/s, which leaves 15 s. min keeps the unsigned difference
    // from wrapping.
    auto progressLine = [&]() {
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double rate = elapsed > 0 ? double(bytesDone) / elapsed : 0;
        double left = rate > 0 ? double(totalBytes - std::min(bytesDone, totalBytes)) / rate : -1;
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "pnghost: batch: %zu/%zu files, %s of %s, %s/s, %s left, %zu failed", done,
                      jobs.size(), HumanBytes(double(bytesDone)).c_str(),
                      HumanBytes(double(totalBytes)).c_str(), HumanBytes(rate).c_str(),
                      done == jobs.size() ? "0:00" : HumanTime(left).c_str(), failed);
        return std::string(buf);
    };

    // Runs on each thread. done has to rise once per job, failures included, because the progress
    // loop waits for it to reach jobs.size(); so a worker without an instance still takes jobs and
    // fails them with a message.
    auto worker = [&]() {
        FilterInstance* instance = module->AllocProc();
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            const Job& job = jobs[i];
            JobResult result;
            const auto t0 = Clock::now();
            std::unique_ptr<Input> input;
            std::string openError;
            if (!job.preError.empty()) {
                result.error = job.preError;
            } else if (instance == nullptr) {
                result.error = "the module could not allocate a filter instance (out of memory)";
            } else if (!(input = OpenInput(options, job.path, &openError))) {
                result.error = openError;
            } else if (converting) {
                DecodeOutcome outcome;
                DecodeImage(*module, *input, options, optionSet, {}, &outcome, instance);
                result.rows = outcome.rows;
                result.height = outcome.height;
                result.width = outcome.image.width;
                result.moduleErrors = outcome.moduleErrors;
                result.warnings = outcome.warnings;
                std::string writeError;
                if (!outcome.ok) {
                    result.error = outcome.error;
                } else if (!WriteImageFile(outcome.image, format, job.output, options.force,
                                           &writeError)) {
                    result.error = job.output + ": " + writeError;
                } else {
                    result.status = outcome.endedEarly ? "ended_early" : "ok";
                }
            } else {
                Inspect(*module, *input, options, optionSet, instance, &result);
            }
            input.reset();
            result.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

            // Built before the lock is taken, so the other workers need not wait for it. ms is cut
            // to three decimals: 12.34567 becomes 12345 and then 12.345.
            json line = {{"file", SanitizeUtf8(job.path)},
                         {"status", result.status},
                         {"width", result.width},
                         {"height", result.height},
                         {"rows", result.rows},
                         {"module_errors", result.moduleErrors},
                         {"ms", double(int64_t(result.ms * 1000)) / 1000}};
            if (!result.error.empty()) line["error"] = SanitizeUtf8(result.error);
            json warnings = json::array();
            for (const std::string& w : result.warnings) warnings.push_back(SanitizeUtf8(w));
            line["warnings"] = warnings;
            if (converting && result.status != "failed") line["output"] = SanitizeUtf8(job.output);

            std::lock_guard<std::mutex> guard(lock);
            ++done;
            bytesDone += job.bytes;
            if (result.status == "ok") ++ok;
            if (result.status == "ended_early") ++early;
            if (result.status == "failed") ++failed;
            if (report != nullptr) {
                // An indent of -1 keeps the object on a single line. The replace handler
                // substitutes invalid UTF-8, where the default would throw and the exception,
                // leaving a thread, would end the process.
                std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
                std::fprintf(report, "%s\n", text.c_str());
            }
            if (result.status != "ok") {
                // Erases the progress line so that the message does not run on from it.
                // progressShown is set only on a terminal, which keeps the escapes out of
                // redirected output.
                if (progressShown) std::fputs("\r\033[K", stderr);
                std::string reason = result.status == "failed" ? result.error
                                     : result.warnings.empty() ? "image data ended early"
                                                               : result.warnings.back();
                std::fprintf(stderr, "pnghost: %s: %s%s\n", job.path.c_str(),
                             result.status == "failed" ? "" : "warning: ", reason.c_str());
            }
            finished.notify_all();
        }
        if (instance != nullptr) module->FreeProc(instance);
    };

    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    {
        // Progress: redrawn on a terminal, a plain line now and then otherwise.
        std::unique_lock<std::mutex> guard(lock);
        auto lastPlain = Clock::now();
        while (done < jobs.size()) {
            // Releases the lock while waiting, so the workers can record. The time-out keeps the
            // figures moving while no file finishes, and the loop tests done after each wake-up,
            // whatever caused it.
            finished.wait_for(guard, std::chrono::milliseconds(200));
            if (terminal) {
                std::fprintf(stderr, "\r\033[K%s", progressLine().c_str());
                std::fflush(stderr);
                progressShown = true;
            } else if (Clock::now() - lastPlain >= std::chrono::seconds(5) && done < jobs.size()) {
                std::fprintf(stderr, "%s\n", progressLine().c_str());
                lastPlain = Clock::now();
            }
        }
    }
    // Comes before the clean-up, since the workers use the option set and the report up to their
    // last job. From here on the counters are read without the lock.
    for (std::thread& t : pool) t.join();
    if (progressShown) std::fputs("\r\033[K", stderr);
    DestroyOptionSet(optionSet);
    if (report != nullptr && report != stdout) std::fclose(report);
    if (report == stdout) std::fflush(stdout);

    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr,
                 "pnghost: batch: %zu files: %zu ok, %zu ended early, %zu failed; %s in %.2f s "
                 "(%s/s) on %u threads\n",
                 jobs.size(), ok, early, failed, HumanBytes(double(totalBytes)).c_str(), elapsed,
                 HumanBytes(elapsed > 0 ? double(totalBytes) / elapsed : 0).c_str(), threads);
    // Files that ended early do not count as failures here.
    return failed ? kExitFailure : kExitOk;
}

}  // namespace pnghost
