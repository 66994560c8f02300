// Batch runs: one thread per core, each with its own FilterInstance kept across its files
// (instances share nothing), a progress line, a summary and a JSON-lines report.
// Which files and where their outputs go is batch_inputs.cpp's.
#include "pnghost/commands/batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pnghost/commands/batch_inputs.h"
#include "pnghost/commands/cli.h"
#include "pnghost/commands/decode.h"
#include "pnghost/commands/info.h"
#include "pnghost/output/writers.h"
#include "pnghost/session/identify.h"
#include "pnghost/session/module.h"
#include "pnghost/session/outcome.h"
#include "pnghost/session/session.h"
#include "pnghost/session/text_units.h"
#include "pnghost/system/files.h"

namespace pnghost {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct JobResult {
    std::string status = "failed";  // ok, ended_early, failed
    std::string error;
    std::vector<std::string> warnings;  // the damage among them
    std::vector<std::string> damage;    // Session::damage
    uint32_t width = 0, height = 0;
    uint64_t rows = 0;
    uint32_t moduleErrors = 0;
    double ms = 0;
    bool damageIsReason = false;  // a --strict refusal: its one line names the damage
};

// 5242880 is divided twice and gives 5.0 MiB; 900 is left alone and gives 900 B. The loop stops
// after four divisions, which keeps u inside units.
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

// Rounding comes before the split, so 59.6 gives 1:00 and not 0:60; 7384 gives 2:03:04.
// ProgressLine passes -1 when it has no rate yet, which shows as dashes. The upper bound, 100
// hours, also keeps the conversion to unsigned in range.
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

// --resume: whether an earlier run finished writing this output. Outputs are renamed into
// place when done, but one copied or cut short by other means must not pass for whole:
// a PNG must end in IEND with its CRC, a netpbm file be exactly as long as its header says.
bool OutputIsWhole(const std::string& path, ImageFormat format) {
    sys::FileStatus st;
    if (!sys::Stat(path, &st) || st.type != sys::FileType::Regular || st.size == 0) return false;
    const uint64_t size = st.size;
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return false;
    if (format == ImageFormat::Png) {
        static const unsigned char kIend[12] = {0,   0,   0,    0,    'I',  'E',
                                                'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        unsigned char tail[12];
        return size >= 8 + 12 && std::fseek(f.get(), -12, SEEK_END) == 0 &&
               std::fread(tail, 1, 12, f.get()) == 12 && std::memcmp(tail, kIend, 12) == 0;
    }
    char head[1024];
    const size_t got = std::fread(head, 1, sizeof head - 1, f.get());
    head[got] = '\0';
    uint64_t width = 0, height = 0, depth = 0, maxval = 0, headerBytes = 0;
    if (format == ImageFormat::Pam) {
        const char* end = std::strstr(head, "\nENDHDR\n");
        if (std::strncmp(head, "P7\n", 3) != 0 || end == nullptr) return false;
        headerBytes = uint64_t(end - head) + 8;
        for (const char* line = head; line < end; line = std::strchr(line, '\n') + 1) {
            unsigned long long v = 0;
            if (std::sscanf(line, "WIDTH %llu", &v) == 1) width = v;
            if (std::sscanf(line, "HEIGHT %llu", &v) == 1) height = v;
            if (std::sscanf(line, "DEPTH %llu", &v) == 1) depth = v;
            if (std::sscanf(line, "MAXVAL %llu", &v) == 1) maxval = v;
        }
    } else {
        const char* magic = format == ImageFormat::Ppm ? "P6" : "P5";
        unsigned long long w = 0, h = 0, m = 0;
        int used = 0;
        if (std::strncmp(head, magic, 2) != 0 ||
            std::sscanf(head + 2, " %llu %llu %llu%n", &w, &h, &m, &used) != 3 ||
            size_t(2 + used) >= got) {
            return false;
        }
        width = w, height = h, maxval = m, depth = format == ImageFormat::Ppm ? 3 : 1;
        headerBytes = uint64_t(2 + used) + 1;  // one whitespace byte ends the header
    }
    if (width == 0 || height == 0 || depth == 0 || maxval == 0 || maxval > 65535 ||
        width > (uint64_t(1) << 31) || height > (uint64_t(1) << 31) || depth > 16) {
        return false;
    }
    return size == headerBytes + width * height * depth * (maxval > 255 ? 2 : 1);
}

// Inspection: the whole cycle, rows counted and dropped.
void Inspect(const RunContext& run, const Input& input, FilterInstance* instance,
             JobResult* result) {
    const Options& options = run.options();
    SessionConfig config;
    config.openFlags = run.XmpFlags(XmpMode::Import);
    config.optionSet = run.optionSet();
    config.instance = instance;
    config.maxXmpBytes = options.limits.maxXmpBytes;
    config.keepTexts = false;  // a report line holds no text
    Session s(config);
    std::string error;
    bool ran = s.Run(run.module(), input, &error);
    result->warnings = s.Warnings(false);
    result->damage = s.damage;
    result->rows = s.rowsDelivered;
    result->moduleErrors = uint32_t(s.errors.size());
    result->width = s.header.word[BitmapImageWidth];
    result->height = s.header.word[BitmapImageHeight];
    if (!ran) {
        result->error = error;
        return;
    }
    JudgeOptions judge;
    judge.need = CycleNeed::Report;
    judge.strict = options.strict;
    Verdict verdict = JudgeCycle(s, judge);
    if (verdict.failed) {
        result->error = verdict.message;
        result->damageIsReason = verdict.outcome == Outcome::StrictDamage;
    } else if (s.EndedEarly()) {
        result->status = "ended_early";
        result->warnings.push_back(EndedEarlyWarning(s));
    } else {
        result->status = "ok";
    }
}

// Conversion: the image streamed to the job's output.
void Convert(const RunContext& run, const Input& input, FilterInstance* instance,
             ImageFormat format, const Job& job, JobResult* result) {
    ConvertOutcome outcome;
    // --resume replaces what an interrupted run left; whole outputs never get here.
    ConvertTarget target{format, job.output, run.options().force || run.options().resume};
    ConvertImage(run, input, target, {}, &outcome, instance);
    result->rows = outcome.rows;
    result->height = outcome.height;
    result->width = outcome.width;
    result->moduleErrors = outcome.moduleErrors;
    result->warnings = outcome.warnings;
    result->damage = outcome.damage;
    if (!outcome.writeError.empty()) {
        result->error = job.output + ": " + outcome.writeError;
    } else if (outcome.strictRefused) {
        result->error = StrictFailure(outcome.damage);
        result->damageIsReason = true;
    } else if (!outcome.ok) {
        result->error = outcome.error;
    } else {
        result->status = outcome.endedEarly ? "ended_early" : "ok";
    }
}

json ReportLine(const Job& job, const JobResult& result, bool converting) {
    json line = {{"schema", kReportSchema},
                 {"file", EscapeName(job.path)},
                 {"status", result.status},
                 {"width", result.width},
                 {"height", result.height},
                 {"rows", result.rows},
                 {"module_errors", result.moduleErrors},
                 {"ms", double(int64_t(result.ms * 1000)) / 1000}};
    if (!result.error.empty()) line["error"] = EscapeName(result.error);
    json warnings = json::array();
    for (const std::string& w : result.warnings) warnings.push_back(EscapeName(w));
    line["warnings"] = warnings;
    if (converting && result.status != "failed") line["output"] = EscapeName(job.output);
    return line;
}

// What the workers share: the jobs, the next one to take, and the tally that the progress
// line, the report and the summary are made of.
class BatchRun {
public:
    BatchRun(const RunContext& run, const std::vector<Job>& jobs, uint64_t totalBytes,
             bool converting, ImageFormat format, FILE* report)
        : run_(run),
          options_(run.options()),
          module_(run.module()),
          jobs_(jobs),
          totalBytes_(totalBytes),
          converting_(converting),
          format_(format),
          report_(report),
          results_(jobs.size()) {}

    // Runs the jobs on threads; returns when all are done.
    void Run(unsigned threads);
    size_t failed() const { return failed_; }
    size_t ok() const { return ok_; }
    size_t early() const { return early_; }
    // Why the report could not be written (the run stopped taking files), empty when it was.
    const std::string& reportError() const { return reportError_; }
    Clock::time_point start() const { return start_; }

private:
    void Work();
    JobResult Do(const Job& job, FilterInstance* instance);
    void Record(size_t index, const JobResult& result);  // with lock_ held
    void WriteReportLines();                             // with lock_ held
    void ShowProgress();
    std::string ProgressLine() const;

    const RunContext& run_;
    const Options& options_;
    const Module& module_;
    const std::vector<Job>& jobs_;
    std::vector<size_t> order_;  // the jobs by size, largest first within each window
    const uint64_t totalBytes_;
    const bool converting_;
    const ImageFormat format_;
    FILE* const report_;

    std::atomic<size_t> next_{0};
    std::mutex lock_;  // guards the counters below, the report and stderr
    std::condition_variable finished_;
    size_t done_ = 0, ok_ = 0, early_ = 0, failed_ = 0;
    uint64_t bytesDone_ = 0;
    bool progressShown_ = false;
    // Report lines go out in input order as soon as every file before them is done: results
    // wait here, at most about a window's worth, and are dropped once written.
    std::vector<std::unique_ptr<JobResult>> results_;
    size_t reported_ = 0;
    std::string reportError_;
    const Clock::time_point start_ = Clock::now();
};

std::string BatchRun::ProgressLine() const {
    double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    double rate = elapsed > 0 ? double(bytesDone_) / elapsed : 0;
    double left = rate > 0 ? double(totalBytes_ - std::min(bytesDone_, totalBytes_)) / rate : -1;
    char buf[256];
    std::snprintf(buf, sizeof buf, "pnghost: batch: %zu/%s, %s of %s, %s/s, %s left, %zu failed",
                  done_, Counted(jobs_.size(), "file", "files").c_str(),
                  HumanBytes(double(bytesDone_)).c_str(), HumanBytes(double(totalBytes_)).c_str(),
                  HumanBytes(rate).c_str(),
                  done_ == jobs_.size() ? "0:00" : HumanTime(left).c_str(), failed_);
    return buf;
}

JobResult BatchRun::Do(const Job& job, FilterInstance* instance) {
    JobResult result;
    const auto t0 = Clock::now();
    std::unique_ptr<Input> input;
    std::string openError;
    if (!job.preError.empty()) {
        result.error = job.preError;
    } else if (instance == nullptr) {
        result.error = Describe(Outcome::NoInstance);
    } else if (!(input = OpenInput(options_, job.path, &openError))) {
        result.error = openError;
    } else if (converting_ && options_.resume && OutputIsWhole(job.output, format_)) {
        // Kept from the interrupted run: the input is read again, nothing is written, so it
        // is reported as a conversion of it would be.
        Inspect(run_, *input, instance, &result);
    } else if (converting_) {
        Convert(run_, *input, instance, format_, job, &result);
    } else {
        Inspect(run_, *input, instance, &result);
    }
    input.reset();
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return result;
}

void BatchRun::WriteReportLines() {
    while (reported_ < results_.size() && results_[reported_]) {
        if (report_ != nullptr && reportError_.empty()) {
            std::string text = ReportLine(jobs_[reported_], *results_[reported_], converting_)
                                   .dump(-1, ' ', false, json::error_handler_t::replace);
            errno = 0;
            if (std::fprintf(report_, "%s\n", text.c_str()) < 0 || std::fflush(report_) != 0 ||
                std::ferror(report_)) {
                reportError_ = std::string("cannot write the report") +
                               (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
                next_.store(jobs_.size());  // no more files: their lines would be lost
            }
        }
        results_[reported_].reset();
        ++reported_;
    }
}

void BatchRun::Record(size_t index, const JobResult& result) {
    const Job& job = jobs_[index];
    ++done_;
    bytesDone_ += job.bytes;
    if (result.status == "ok") ++ok_;
    if (result.status == "ended_early") ++early_;
    if (result.status == "failed") ++failed_;
    results_[index] = std::make_unique<JobResult>(result);
    WriteReportLines();
    // The damage first, then the line that says what became of the file.
    std::string reason;
    if (result.status != "ok") {
        if (progressShown_) std::fputs("\r\033[K", stderr);
        reason = result.status == "failed" ? result.error
                 : result.warnings.empty() ? "image data ended early"
                                           : result.warnings.back();
    } else if (!result.damage.empty() && progressShown_) {
        std::fputs("\r\033[K", stderr);
    }
    for (const std::string& d : result.damage) {  // even for a file read whole: it is not clean
        if (d == reason || result.damageIsReason) continue;
        Warn(job.path, d);
    }
    if (!reason.empty()) {
        std::fprintf(stderr, "pnghost: %s: %s%s\n", EscapeName(job.path).c_str(),
                     result.status == "failed" ? "" : "warning: ", EscapeName(reason).c_str());
    }
}

void BatchRun::Work() {
    FilterInstance* instance = module_.AllocProc();
    for (size_t n; (n = next_.fetch_add(1)) < jobs_.size();) {
        const Job& job = jobs_[order_[n]];
        JobResult result = Do(job, instance);
        std::lock_guard<std::mutex> guard(lock_);
        Record(order_[n], result);
        finished_.notify_all();
    }
    if (instance != nullptr) module_.FreeProc(instance);
}

// Progress: redrawn on a terminal, a plain line now and then otherwise.
void BatchRun::ShowProgress() {
    const bool terminal = sys::IsTerminal(2);
    std::unique_lock<std::mutex> guard(lock_);
    auto lastPlain = Clock::now();
    while (done_ < jobs_.size() && reportError_.empty()) {
        finished_.wait_for(guard, std::chrono::milliseconds(200));
        if (terminal) {
            std::fprintf(stderr, "\r\033[K%s", ProgressLine().c_str());
            std::fflush(stderr);
            progressShown_ = true;
        } else if (Clock::now() - lastPlain >= std::chrono::seconds(5) && done_ < jobs_.size()) {
            std::fprintf(stderr, "%s\n", ProgressLine().c_str());
            lastPlain = Clock::now();
        }
    }
}

void BatchRun::Run(unsigned threads) {
    // Largest first (a big file started last would finish alone on one core), within windows
    // of input order, so the report lines, written in input order, wait for a window at most.
    const size_t window = size_t(threads) * 4;
    order_.resize(jobs_.size());
    for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    for (size_t at = 0; at < order_.size(); at += window) {
        auto end = order_.begin() + std::min(order_.size(), at + window);
        std::stable_sort(order_.begin() + at, end,
                         [&](size_t a, size_t b) { return jobs_[a].bytes > jobs_[b].bytes; });
    }
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back([this] { Work(); });
    ShowProgress();
    for (std::thread& t : pool) t.join();
    if (progressShown_) std::fputs("\r\033[K", stderr);
}

}  // namespace

int RunBatch(const Options& options) {
    ImageFormat format = ImageFormat::Png;
    const bool converting = !options.format.empty();
    if (converting) ImageFormatFromName(options.format, &format);
    if (!options.outDir.empty() && !converting) {
        std::fprintf(stderr, "pnghost: batch: --out-dir needs --format (what to convert to)\n");
        return kExitUsage;
    }

    std::vector<std::string> args = options.args;
    if (args.empty()) {
        if (sys::IsTerminal(0)) {
            std::fprintf(stderr,
                         "pnghost: batch: no inputs (give files, folders or patterns, "
                         "or a list on standard input)\n");
            return kExitUsage;
        }
        args.push_back("-");
    }
    std::vector<Job> jobs = GatherJobs(args, options.recursive);
    if (jobs.empty()) {
        std::fprintf(stderr, "pnghost: batch: no PNG files found\n");
        return kExitFailure;
    }
    const uint64_t totalBytes =
        PlanJobs(&jobs, converting ? ImageFormatName(format) : nullptr, options.outDir);
    if (!options.outDir.empty()) {
        if (!MakeDirectories(options.outDir)) {
            return Fail(options.outDir, "cannot create the output folder");
        }
    }

    unsigned threads = options.jobs ? options.jobs : UsableCpus();
    if (threads == 0) threads = 1;
    if (threads > jobs.size()) threads = unsigned(jobs.size());
    // The inflate threads shared out among the files decoded at once (one file alone: all).
    Options perFile = options;
    perFile.threads = std::max(1u, (options.threads ? options.threads : UsableCpus()) / threads);
    std::string subject, error;
    std::unique_ptr<RunContext> context = RunContext::Build(perFile, nullptr, &subject, &error);
    if (!context) return Fail(subject, error);
    FILE* report = nullptr;
    if (!options.report.empty()) {
        report = options.report == "-" ? stdout : std::fopen(options.report.c_str(), "w");
        if (report == nullptr) return Fail(options.report, "cannot write the report");
    }

    BatchRun run(*context, jobs, totalBytes, converting, format, report);
    run.Run(threads);
    std::string reportError = run.reportError();
    if (report != nullptr && report != stdout && std::fclose(report) != 0 && reportError.empty())
        reportError = std::string("cannot write the report: ") + std::strerror(errno);
    if (!reportError.empty()) {
        return Fail(options.report == "-" ? "(standard output)" : options.report, reportError);
    }

    double elapsed = std::chrono::duration<double>(Clock::now() - run.start()).count();
    std::fprintf(stderr,
                 "pnghost: batch: %s: %zu ok, %zu ended early, %zu failed; %s in %.2f s "
                 "(%s/s) on %s\n",
                 Counted(jobs.size(), "file", "files").c_str(), run.ok(), run.early(), run.failed(),
                 HumanBytes(double(totalBytes)).c_str(), elapsed,
                 HumanBytes(elapsed > 0 ? double(totalBytes) / elapsed : 0).c_str(),
                 Counted(threads, "thread", "threads").c_str());
    return run.failed() ? kExitFailure : kExitOk;
}

}  // namespace pnghost
