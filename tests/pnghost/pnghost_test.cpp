// pnghost end to end: runs the built binary on the bundled samples and PngBuilder-made
// files in a temporary folder, and checks exit codes, key output lines and written images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pnghost/output/sinks.h"
#include "support/libpng_util.h"
#include "support/png_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Bytes;
using testing_support::DecodeRgba;
using testing_support::PngBuilder;
using testing_support::Rgba;

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
}

bool Contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

std::string Upper(std::string s) {
    for (char& c : s) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
}

bool DecodeWithLibpng(const fs::path& path, Rgba* image) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return DecodeRgba(bytes.data(), bytes.size(), image);
}

// PAM / PPM / PGM: header fields and the raster.
struct Pnm {
    std::string magic, tupleType;
    uint32_t width = 0, height = 0, depth = 0, maxval = 0;
    std::string data;
};

bool ParsePnm(const std::string& file, Pnm* pnm) {
    std::istringstream in(file);
    in >> pnm->magic;
    if (pnm->magic == "P7") {
        std::string key;
        while (in >> key && key != "ENDHDR") {
            if (key == "WIDTH") in >> pnm->width;
            if (key == "HEIGHT") in >> pnm->height;
            if (key == "DEPTH") in >> pnm->depth;
            if (key == "MAXVAL") in >> pnm->maxval;
            if (key == "TUPLTYPE") in >> pnm->tupleType;
        }
    } else if (pnm->magic == "P6" || pnm->magic == "P5") {
        in >> pnm->width >> pnm->height >> pnm->maxval;
        pnm->depth = pnm->magic == "P6" ? 3 : 1;
    } else {
        return false;
    }
    in.get();  // the single whitespace byte before the raster
    pnm->data.assign(std::istreambuf_iterator<char>(in), {});
    return pnm->data.size() == size_t(pnm->width) * pnm->height * pnm->depth;
}

class PnghostTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pnghost_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs pnghost with the arguments (a shell fragment) in the temp folder.
    RunResult Run(const std::string& args, const std::string& stdinFrom = "") {
        std::string cmd =
            "cd '" + dir_.string() + "' && '" PNGHOST_PATH "' " + args + " >out.txt 2>err.txt";
        if (!stdinFrom.empty()) cmd += " <'" + stdinFrom + "'";
        int status = std::system(cmd.c_str());
        RunResult r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = ReadFile(dir_ / "out.txt");
        r.err = ReadFile(dir_ / "err.txt");
        return r;
    }
    std::string Put(const std::string& name, const Bytes& bytes) {
        WriteFile(dir_ / name, bytes);
        return (dir_ / name).string();
    }
    std::string Sample(const std::string& name) { return std::string(SAMPLES_DIR) + "/" + name; }
    json InfoJson(const std::string& file, const std::string& extra = "") {
        RunResult r = Run("info --json '" + file + "' " + extra);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        json j = json::parse(r.out, nullptr, false);  // invalid UTF-8 fails the parse too
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }

    fs::path dir_;
};

// A small image: rows of raw bytes (unfiltered), compressed into one IDAT.
Bytes SimplePng(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType,
                const std::vector<Bytes>& rows,
                const std::vector<std::pair<std::string, Bytes>>& before = {}) {
    PngBuilder b;
    b.Ihdr(w, h, depth, colorType);
    for (const auto& [type, data] : before) b.Chunk(type, data);
    b.ImageData(testing_support::FilterRows(rows, 0, 1));
    b.Iend();
    return b.Build();
}

Bytes TinyRgb() { return SimplePng(2, 1, 8, 2, {{1, 2, 3, 4, 5, 6}}); }

// ---- Refusals: one line on stderr, non-zero exit, never a crash ---------------------------

TEST_F(PnghostTest, BadInputsGiveOneLineErrors) {
    Put("notpng.txt", testing_support::ToBytes("just some text, certainly not an image\n"));
    Put("empty.png", {});
    Bytes full = TinyRgb();
    Put("short.png", Bytes(full.begin(), full.begin() + 20));
    Put("noihdr.png", PngBuilder().Text("Title", "x").Iend().Build());
    Put("tiny.png", full);
    fs::create_directory(dir_ / "folder.png");

    struct Case {
        std::string args;
        int exitCode;
        std::string stderrHas;
    } cases[] = {
        {"info missing.png", 1, "pnghost: missing.png: no such file"},
        {"info folder.png", 1, "pnghost: folder.png: is a directory"},
        {"info notpng.txt", 1, "pnghost: notpng.txt: not a PNG file"},
        {"info empty.png", 1, "pnghost: empty.png: empty file"},
        {"info short.png", 1, "pnghost: short.png: truncated PNG file"},
        {"info noihdr.png", 1, "not followed by an IHDR chunk"},
        {"convert missing.png out.png", 1, "pnghost: missing.png: no such file"},
        {"convert tiny.png out.bmp", 1, "cannot tell the output format"},
        {"trace folder.png", 1, "is a directory"},
        // Identification comes before the module is loaded: a bad module is not even tried.
        {"info notpng.txt --module /nonexistent/libpngfilter.so", 1, "not a PNG file"},
        {"info tiny.png --module /nonexistent/libpngfilter.so", 1, "cannot load the module"},
        {"info tiny.png --max-pixels 1", 1, "raise it with --max-pixels"},
        {"info", 2, "info wants one FILE"},
        {"frobnicate tiny.png", 2, "unknown command"},
        {"info tiny.png --bogus", 2, "unknown option --bogus"},
        {"info tiny.png --xmp=sideways", 2, "--xmp wants range, import or off"},
        {"info tiny.png --option 12", 2, "--option wants ID=VALUE"},
    };
    for (const Case& c : cases) {
        RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.err;
        EXPECT_TRUE(Contains(r.err, c.stderrHas)) << c.args << "\nstderr: " << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << c.args << "\nstderr: " << r.err;
    }
}

TEST_F(PnghostTest, ModuleRefusalIsReportedWithItsStatus) {
    // Colour type 5 passes the host's identification but not the module's open.
    std::string file = Put("ct5.png", PngBuilder().Ihdr(4, 4, 8, 5).Iend().Build());
    RunResult r = Run("info '" + file + "'");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.out, "open: status 9 (bad file)")) << r.out;
    EXPECT_TRUE(Contains(r.err, "open status 9 (bad file)")) << r.err;
    r = Run("convert '" + file + "' out.png");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));
}

// Deflates `size` zero bytes (a text bomb: about a thousandth of its size compressed).
Bytes DeflatedZeros(uint64_t size) {
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
    std::vector<uint8_t> zeros(1 << 20, 0), out(1 << 16);
    Bytes z;
    for (uint64_t left = size;;) {
        uInt n = uInt(std::min<uint64_t>(left, zeros.size()));
        left -= n;
        zs.next_in = zeros.data();
        zs.avail_in = n;
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        do {
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            rc = deflate(&zs, flush);
            z.insert(z.end(), out.data(), out.data() + (out.size() - zs.avail_out));
        } while (zs.avail_out == 0);
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&zs);
    return z;
}

// Starts pnghost directly (no shell) in `dir`, its output in NAME.out and NAME.err there.
pid_t Spawn(const fs::path& dir, const std::string& name, const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int out = open((name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        std::vector<char*> argv{const_cast<char*>(PNGHOST_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PNGHOST_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for one spawned pnghost: its exit code and its own peak RSS in KiB.
std::pair<int, long> WaitMeasured(pid_t pid) {
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {-1, 0};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
}

// A small file whose zTXt or iTXt inflates to 64 MiB: every command reads only the first
// --max-text bytes of it, says the text was cut there, and stays within 64 MiB while doing so
// (pnghost keeps each text several times over as it decodes and escapes it). The runs go
// side by side; wait4 gives each one's own peak.
TEST_F(PnghostTest, TextBombsStayWithinTheCap) {
    const Bytes z = DeflatedZeros(uint64_t(64) << 20);
    auto text = [&](const std::string& head) {
        Bytes b(head.begin(), head.end());
        b.insert(b.end(), z.begin(), z.end());
        return b;
    };
    Bytes row = {0};
    const std::string files[] = {
        Put("z.png", SimplePng(1, 1, 8, 0, {row}, {{"zTXt", text(std::string("Comment\0\0", 9))}})),
        Put("i.png", SimplePng(1, 1, 8, 0, {row},
                               {{"iTXt", text(std::string("Comment\0\1\0en\0\0", 14))}}))};
    struct Case {
        std::vector<std::string> args;  // FILE follows
        int exitCode;                   // info fails the file on a limit; the rest only warn
    } cases[] = {{{"info"}, 1}, {{"info", "--json"}, 1}, {{"trace"}, 0}, {{"convert"}, 0}};
    std::vector<std::pair<std::string, pid_t>> runs;
    for (size_t f = 0; f < 2; ++f) {
        for (size_t c = 0; c < std::size(cases); ++c) {
            std::vector<std::string> args = cases[c].args;
            args.push_back(files[f]);
            const std::string name = "run" + std::to_string(f) + std::to_string(c);
            if (args[0] == "convert") args.push_back(name + ".png");
            runs.push_back({name, Spawn(dir_, name, args)});
        }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i % std::size(cases)];
        auto [code, peakKiB] = WaitMeasured(runs[i].second);
        const std::string err = ReadFile(dir_ / (runs[i].first + ".err"));
        SCOPED_TRACE(c.args.back() + " " + files[i / std::size(cases)]);
        EXPECT_EQ(code, c.exitCode) << err;
        EXPECT_TRUE(Contains(err, "truncated at 4 MiB (--max-text)")) << err;
#if !defined(__SANITIZE_ADDRESS__)  // a sanitizer's shadow memory is not ours
        EXPECT_LE(peakKiB, 64 * 1024) << "peak RSS";
#endif
    }
    // 0 is "unbounded" for the other limits; text is never unbounded, so it is refused.
    RunResult r = Run("info '" + files[0] + "' --max-text 0");
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, "--max-text wants at least 1 byte")) << r.err;
}

TEST_F(PnghostTest, LimitsGiveOneLineErrorsNamingTheFlag) {
    struct Case {
        std::string args;
        std::string flag;
    } cases[] = {
        {"info '" + Sample("gradient-xmp.png") + "' --max-xmp 100", "--max-xmp"},
        {"info '" + Sample("ctzn0g04.png") + "' --max-text 10", "--max-text"},
        {"convert '" + Sample("PngSuite.png") + "' out.png --max-inflated 1000", "--max-inflated"},
        {"convert '" + Sample("PngSuite.png") + "' out.png --max-pixels 65535", "--max-pixels"},
    };
    for (const Case& c : cases) {
        RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args;
        std::vector<std::string> errors;
        for (const std::string& line : Lines(r.err)) {
            if (!Contains(line, "warning:")) errors.push_back(line);
        }
        ASSERT_EQ(errors.size(), 1u) << c.args << "\n" << r.err;
        EXPECT_TRUE(Contains(errors[0], "(" + c.flag + ")") ||
                    Contains(errors[0], "raise it with " + c.flag))
            << errors[0];
        EXPECT_FALSE(fs::exists(dir_ / "out.png"));
    }
    // Within the limits the same files go through.
    EXPECT_EQ(Run("info '" + Sample("gradient-xmp.png") + "' --max-xmp 1K").exitCode, 0);
    EXPECT_EQ(Run("convert '" + Sample("PngSuite.png") + "' out.png --max-pixels 65536").exitCode,
              0);
}

TEST_F(PnghostTest, HelpForEveryCommand) {
    for (std::string cmd : {"--help", "help", "info --help", "trace --help", "convert --help",
                            "batch --help", "help convert"}) {
        RunResult r = Run(cmd);
        EXPECT_EQ(r.exitCode, 0) << cmd;
        EXPECT_TRUE(Contains(r.out, "Usage: pnghost")) << cmd << "\n" << r.out;
    }
    EXPECT_EQ(Run("").exitCode, 2);
}

// Every option the parser takes is in pnghost --help, whether it is every command's or one
// command's; each is taken (no "unknown option") where --help puts it.
TEST_F(PnghostTest, HelpNamesEveryOptionTheParserTakes) {
    const std::string help = Run("--help").out;
    struct Case {
        const char* option;
        const char* command;  // a command it is given to, with its value
    };
    const Case options[] = {
        {"--module", "info x.png --module m.so"},
        {"--option", "info x.png --option 1=2"},
        {"--inflate", "info x.png --inflate=zlib"},
        {"--xmp", "info x.png --xmp=off"},
        {"--max-pixels", "info x.png --max-pixels 1"},
        {"--max-text", "info x.png --max-text 1"},
        {"--max-xmp", "info x.png --max-xmp 1"},
        {"--max-inflated", "info x.png --max-inflated 1"},
        {"--inflate-cache", "info x.png --inflate-cache 1"},
        {"--threads", "convert x.png y.png --threads 2"},
        {"--strict", "info x.png --strict"},
        {"--json", "info x.png --json"},
        {"--chunks", "info x.png --chunks"},
        {"--rows-per-read", "trace x.png --rows-per-read 2"},
        {"--force", "convert x.png y.png --force"},
        {"-f", "convert x.png y.png -f"},
        {"--format", "convert x.png - --format pam"},
        {"--level", "convert x.png y.png --level 3"},
        {"--strip", "convert x.png y.png --strip"},
        {"--out-dir", "batch x.png --format pam --out-dir d"},
        {"--jobs", "batch x.png --jobs 2"},
        {"-j", "batch x.png -j 2"},
        {"--report", "batch x.png --report r.json"},
        {"--recursive", "batch x.png --recursive"},
        {"-r", "batch x.png -r"},
        {"--port", "help --port 0"},
        {"--bind", "help --bind 127.0.0.1"},
        {"--allow-host", "help --allow-host h"},
        {"--no-token", "help --no-token"},
        {"--follow-links", "help --follow-links"},
        {"--max-memory", "help --max-memory 1M"},
        {"--help", "info --help"},
        {"-h", "info -h"},
        {"--version", "--version"},
    };
    for (const Case& c : options) {
        SCOPED_TRACE(c.option);
        std::string word = std::string(" ") + c.option;
        EXPECT_TRUE(Contains(help, word + " ") || Contains(help, word + ",") ||
                    Contains(help, word + "=") || Contains(help, word + "\n"))
            << help;
        RunResult r = Run(c.command);
        EXPECT_FALSE(Contains(r.err, "unknown option")) << r.err;
        EXPECT_NE(r.exitCode, 2) << r.err;
    }
}

TEST_F(PnghostTest, UnknownHelpTopicIsAUsageError) {
    RunResult r = Run("help nosuch");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(Contains(r.err, "no help on 'nosuch'")) << r.err;
    EXPECT_EQ(Run("help batch").exitCode, 0);
}

TEST_F(PnghostTest, VersionNamesPnghostTheModuleAndTheInflateBackEnds) {
    RunResult r = Run("--version");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind("pnghost ", 0), 0u) << r.out;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[0][8]))) << r.out;
    EXPECT_EQ(lines[1].rfind("inflate: ", 0), 0u) << r.out;
    EXPECT_TRUE(Contains(lines[1], "zlib")) << r.out;
    EXPECT_TRUE(Contains(lines[2], "module: " MODULE_PATH ", entry table version 30, built "))
        << r.out;
    // The module's build as VwGetInfo gives it: "Mmm dd yyyy hh:mm:ss".
    std::string built = lines[2].substr(lines[2].find("built ") + 6);
    EXPECT_EQ(built.size(), 20u) << built;
    r = Run("--version --module /nonexistent/libpngfilter.so");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "pnghost: module: ")) << r.err;
}

// Counts in the words they need; threads from the CPUs this process may use.
TEST_F(PnghostTest, BatchSaysOneFileAndOneThreadUnderAnAffinityOfOne) {
    const fs::path png = fs::path(PNGSUITE_DIR) / "basn0g01.png";
    std::string cmd = "cd '" + dir_.string() + "' && taskset -c 0 '" PNGHOST_PATH "' batch '" +
                      png.string() + "' '" + (fs::path(PNGSUITE_DIR) / "basn0g02.png").string() +
                      "' >out.txt 2>err.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string err = ReadFile(dir_ / "err.txt");
    EXPECT_TRUE(Contains(err, "batch: 2 files: 2 ok")) << err;
    EXPECT_TRUE(Contains(err, " on 1 thread\n")) << err;
    RunResult r = Run("batch '" + png.string() + "' --jobs 3");
    EXPECT_TRUE(Contains(r.err, "batch: 1 file: 1 ok")) << r.err;
    EXPECT_TRUE(Contains(r.err, " on 1 thread\n")) << r.err;  // no more threads than files
}

// ---- info ----------------------------------------------------------------------------------

TEST_F(PnghostTest, InfoShowsHostIdentificationThenModuleReports) {
    RunResult r = Run("info '" + Sample("PngSuite.png") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* line :
         {"host identification (read by pnghost from the IHDR, before the module):",
          "  size 256 x 256, colour type 2 (RGB), bit depth 8, interlace 0 (none), IHDR CRC ok",
          "open: status 0 (ok); file info word 0 = 4, word 1 = 0x10100, type name \"PNG\"",
          "  property 500: width (235) = 256", "  property 502: bits per pixel (237) = 24",
          "rows: 256 of 256 delivered in 1 read; complete"}) {
        EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
    }
    EXPECT_TRUE(Contains(r.out, "bitmap header: size 56, kind 16 (RGB), 256 x 256, 24 bits"));

    // The module given by path is the one loaded.
    r = Run("info --module '" MODULE_PATH "' '" + Sample("PngSuite.png") + "'");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, std::string("module: ") + MODULE_PATH)) << r.out;
}

TEST_F(PnghostTest, InfoJsonHoldsTheExpectedFields) {
    json j = InfoJson(Sample("tbbn3p08.png"));
    EXPECT_EQ(j["host"]["colour_type"], 3);
    EXPECT_EQ(j["host"]["bit_depth"], 8);
    EXPECT_EQ(j["open"]["status"], 0);
    EXPECT_EQ(j["open"]["status_name"], "ok");
    EXPECT_EQ(j["open"]["file_info"]["word0"], 4);
    EXPECT_EQ(j["open"]["file_info"]["word1"], 0x10100);
    EXPECT_EQ(j["open"]["file_info"]["type_name"], "PNG");
    const json& s = j["section"];
    EXPECT_EQ(s["status"], 0);
    ASSERT_EQ(s["properties"].size(), 3u);
    EXPECT_EQ(s["properties"][0]["id"], 235);
    EXPECT_EQ(s["properties"][0]["value"], 32);
    EXPECT_EQ(s["bitmap_header"]["kind"], 8);
    EXPECT_EQ(s["bitmap_header"]["bits_per_pixel"], 8);
    EXPECT_EQ(s["bitmap_header"]["flags"], 4);
    EXPECT_GT(s["palette_entries"].get<int>(), 0);
    EXPECT_EQ(s["transparency_entries"], s["palette_entries"]);
    EXPECT_EQ(j["rows"]["delivered"], 32);
    EXPECT_EQ(j["rows"]["complete"], true);
    EXPECT_EQ(j["rows"]["ended_early"], false);
}

TEST_F(PnghostTest, InfoReportsTextPropertiesOfEachKind) {
    json j = InfoJson(Sample("gradient-xmp.png"));
    const json& texts = j["section"]["texts"];
    ASSERT_EQ(texts.size(), 3u) << texts.dump();
    EXPECT_EQ(texts[0]["keyword"], "Title");
    EXPECT_EQ(texts[0]["kind"], "tEXt, zTXt or iTXt");  // Latin-1 alone: the calls cannot tell
    EXPECT_EQ(texts[0]["latin1"], "Gradient sample");
    EXPECT_EQ(texts[1]["latin1"], "Caf\u00e9 cr\u00e8me (Latin-1 text)");
    EXPECT_EQ(texts[2]["kind"], "iTXt");
    EXPECT_EQ(texts[2]["language"], "fr");
    EXPECT_EQ(texts[2]["translated_keyword"], "Description");
    EXPECT_EQ(texts[2]["text"], "Un d\u00e9grad\u00e9 de couleurs \u2014 UTF-8");
    EXPECT_EQ(texts[0]["tag_id"], 503);
    EXPECT_EQ(texts[2]["tag_id"], 505);

    json z = InfoJson(Sample("ctzn0g04.png"));
    bool sawCompressed = false;
    for (const json& t : z["section"]["texts"]) {
        if (t["keyword"] == "Copyright") {
            sawCompressed = true;
            EXPECT_EQ(t["latin1"], "Copyright Willem van Schaik, Singapore 1995-96");
        }
    }
    EXPECT_TRUE(sawCompressed) << z.dump();
}

TEST_F(PnghostTest, XmpAsImportedPropertiesOrAsByteRange) {
    json imported = InfoJson(Sample("gradient-xmp.png"));
    const json& x = imported["section"]["xmp"];
    EXPECT_EQ(x["mode"], "import");
    EXPECT_EQ(x["import_tags"], 1);
    EXPECT_FALSE(x["properties"].empty()) << x.dump();

    json range = InfoJson(Sample("gradient-xmp.png"), "--xmp=range");
    const json& r = range["section"]["xmp"];
    EXPECT_EQ(r["mode"], "range");
    ASSERT_EQ(r["ranges"].size(), 1u) << r.dump();
    EXPECT_EQ(r["ranges"][0]["kind"], 8);
    EXPECT_EQ(r["ranges"][0]["finished"], true);
    EXPECT_EQ(r["ranges"][0]["finish_handle"], r["ranges"][0]["handle"]);
    std::string packet = r["ranges"][0]["packet"];
    EXPECT_EQ(packet.rfind("<?xpacket begin=", 0), 0u) << packet;
    EXPECT_EQ(r["ranges"][0]["length"], packet.size());  // valid UTF-8: byte for byte

    json off = InfoJson(Sample("gradient-xmp.png"), "--xmp=off");
    EXPECT_EQ(off["section"]["texts"].size(), 3u);  // never shown as text
    EXPECT_TRUE(off["section"]["xmp"].find("ranges") == off["section"]["xmp"].end());
}

// ---- Text decoding --------------------------------------------------------------------------

TEST_F(PnghostTest, TextUnitsAreDecodedByTheirCharacterSet) {
    // 255 ASCII bytes then a two-byte sequence: its first byte is unit 256 of one OutChars
    // call and its second the first unit of the next.
    std::string straddle = std::string(255, 'a') + "\xC3\xA9" + "z";
    Bytes file = PngBuilder()
                     .Ihdr(1, 1, 8, 0)
                     .Text("Latin", std::string("caf\xE9"))
                     .Itxt("Split", straddle, false, "de", "")
                     .Itxt("Broken",
                           "ab\xFF"
                           "cd\xC3",
                           false, "", "x\xE2\x82")
                     .Itxt("Zipped", straddle, true, "", "")
                     .ImageData({0, 0x80})
                     .Iend()
                     .Build();
    std::string path = Put("text.png", file);

    RunResult trace = Run("trace '" + path + "'");
    ASSERT_EQ(trace.exitCode, 0) << trace.err;
    EXPECT_TRUE(Contains(trace.out, "\\xC3\", units=")) << "the sequence was not split";

    json j = InfoJson(path);
    const json& t = j["section"]["texts"];
    ASSERT_EQ(t.size(), 4u) << t.dump();
    EXPECT_EQ(t[0]["latin1"], "caf\u00e9");
    EXPECT_EQ(t[1]["language"], "de");
    // 256 units then 2: a split inside one field, or the end of the translated keyword.
    EXPECT_EQ(t[1]["translated_keyword_and_text"], std::string(255, 'a') + "\u00e9z");
    // The translated keyword's cut sequence and the text's bad bytes: one U+FFFD each.
    EXPECT_EQ(t[2]["translated_keyword"], "x\uFFFD");
    EXPECT_EQ(t[2]["text"], "ab\uFFFDcd\uFFFD");
    EXPECT_EQ(t[3]["translated_keyword_and_text"], std::string(255, 'a') + "\u00e9z");

    RunResult text = Run("info '" + path + "'");
    EXPECT_TRUE(Contains(text.out, "\"Latin\" = \"caf\u00e9\"")) << text.out;
    EXPECT_TRUE(Contains(text.out, std::string(255, 'a') + "\u00e9z")) << text.out;
    EXPECT_FALSE(Contains(text.out, "\xFF"));
}

// An iTXt's fields as the calls tell them: the language tag apart by its character set, the
// translated keyword apart from the text only where a call boundary can be nothing else (a
// call short of 256 units, not at the end of a 4096-byte block of the chunk data), each field
// decoded on its own; Latin-1 alone is never called tEXt.
TEST_F(PnghostTest, ItxtFieldsAreKeptApartWhereTheCallsTellThem) {
    struct Case {
        const char* name;
        std::string language, translated, text;
        bool compressed;
        // expected: "" for a field that must be absent
        const char* kind;
        std::string latin1, language_, translatedKeyword, itxtText, undivided;
    };
    const std::string t300(300, 't'), t256(256, 'u'), long4091(4091, 'v'), long4095(4095, 'w');
    const std::string long5000(5000, 'y');  // a block-ended call of 251 units inside it
    const std::string text600(600, 'x');
    const char* kItxt = "iTXt";
    const Case cases[] = {
        {"all three", "fr", "Titre", "Un d\xC3\xA9grad\xC3\xA9", false, kItxt, "", "fr", "Titre",
         "Un d\u00e9grad\u00e9", ""},
        {"language alone", "fr", "", "", false, "tEXt, zTXt or iTXt", "fr", "", "", "", ""},
        {"text alone", "", "", "hello", false, kItxt, "", "", "", "", "hello"},
        {"translated keyword alone", "de", "Titel", "", false, kItxt, "", "de", "", "", "Titel"},
        {"no decoder spans the two fields", "", "x\xC3", "\xA9z", false, kItxt, "", "", "x\uFFFD",
         "\uFFFDz", ""},
        {"translated keyword of 256", "", t256, "abc", false, kItxt, "", "", "", "", t256 + "abc"},
        {"translated keyword of 300", "", t300, "abc", false, kItxt, "", "", t300, "abc", ""},
        {"ends at a block end", "", long4091, "abc", false, kItxt, "", "", "", "",
         long4091 + "abc"},
        {"ends past a block end", "", long4095, "abc", false, kItxt, "", "", long4095, "abc", ""},
        {"goes on past a block end", "", long5000, "abc", false, kItxt, "", "", long5000, "abc",
         ""},
        {"compressed text", "en", "Hi", text600, true, kItxt, "", "en", "Hi", text600, ""},
    };
    PngBuilder b;
    b.Ihdr(1, 1, 8, 0);
    for (const Case& c : cases) b.Itxt("K", c.text, c.compressed, c.language, c.translated);
    b.ImageData({0, 0x80}).Iend();
    std::string path = Put("itxt.png", b.Build());
    json j = InfoJson(path);
    const json& texts = j["section"]["texts"];
    ASSERT_EQ(texts.size(), std::size(cases)) << texts.dump();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const json& t = texts[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t["keyword"], "K");
        EXPECT_EQ(t["kind"], c.kind);
        auto field = [&t](const char* key, const std::string& want) {
            if (std::string(key) == "language" && t.contains("language")) {
                EXPECT_EQ(t[key], want);  // an iTXt's language tag: present, maybe empty
            } else if (want.empty()) {
                EXPECT_FALSE(t.contains(key)) << key << ": " << t.dump();
            } else {
                EXPECT_EQ(t.value(key, std::string("(absent)")), want) << key;
            }
        };
        field("latin1", c.latin1);
        field("language", c.language_);
        field("translated_keyword", c.translatedKeyword);
        field("text", c.itxtText);
        field("translated_keyword_and_text", c.undivided);
        if (std::string(c.kind) == kItxt) {
            EXPECT_TRUE(t.contains("language"));
        }
    }
    RunResult r = Run("info '" + path + "'");
    EXPECT_TRUE(Contains(r.out,
                         "(iTXt): \"K\" [language \"fr\"] [translated keyword \"Titre\"] = \"Un "
                         "d\u00e9grad\u00e9\""))
        << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "(tEXt, zTXt or iTXt): \"K\" = \"fr\" [Latin-1: the text, or an "
                         "iTXt's language tag alone]"))
        << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "(iTXt): \"K\" [language \"\"] = \"hello\" [translated keyword "
                         "and text, not told apart]"))
        << r.out;
}

// ---- trace ----------------------------------------------------------------------------------

TEST_F(PnghostTest, TraceShowsCallsAndStreamOpensInOrder) {
    RunResult r = Run("trace '" + Sample("ctzn0g04.png") + "' --rows-per-read 10");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    auto find = [&](const std::string& prefix, size_t from = 0) {
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].rfind(prefix, 0) == 0) return i;
        }
        return size_t(-1);
    };
    size_t open = find("VwStreamOpen -> 0 (ok)");
    size_t flags = find("OutSectionFlags(0x8000)");
    size_t window = find("stream-open kind=0x8 (window) base=host");
    size_t textInflate = find("stream-open kind=0x13 (inflate) base=window1");
    size_t header = find("OutBitmapHeader(size=56 kind=2 (grey)");
    size_t imageInflate = find("stream-open kind=0x13 (inflate) base=module-stream", header);
    size_t stop = find("OutBreak(8 BreakRow, 0) -> 1");
    size_t end = find("OutBreak(2 BreakEnd, 0) -> 1");
    size_t close = find("VwStreamClose");
    ASSERT_NE(open, size_t(-1)) << r.out;
    EXPECT_LT(open, flags);
    EXPECT_LT(flags, window);
    EXPECT_LT(window, textInflate);
    EXPECT_LT(textInflate, header);
    EXPECT_LT(header, imageInflate);
    EXPECT_LT(imageInflate, stop);
    EXPECT_LT(stop, end);
    EXPECT_LT(end, close);
    EXPECT_NE(find("stream-close inflate"), size_t(-1));
    EXPECT_NE(find("OutScanLine(16 bytes: "), size_t(-1)) << r.out;  // 32 px at 4 bits
    EXPECT_NE(find("VwStreamRead(stream=host) #4"), size_t(-1));
    EXPECT_NE(find("OutChars(count=5, 0x80101 Latin1, \"Title\", units=54 69 74 6C 65)"),
              size_t(-1));
}

// ---- convert --------------------------------------------------------------------------------

// Every format, read back: PNG by libpng, the others by their headers; compared with
// libpng's own decode of the input.
TEST_F(PnghostTest, ConvertWritesEveryFormatAsThePngLooks) {
    struct Case {
        std::string sample;
        std::string tupleType;
    } cases[] = {{"basn6a08.png", "RGB_ALPHA"},
                 {"tbbn3p08.png", "RGB_ALPHA"},
                 {"PngSuite.png", "RGB"},
                 {"ctzn0g04.png", "GRAYSCALE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        Rgba ref;
        ASSERT_TRUE(DecodeWithLibpng(Sample(c.sample), &ref));
        for (const char* ext : {"png", "pam", "ppm", "pgm"}) {
            std::string out = "out." + std::string(ext);
            RunResult r = Run("convert '" + Sample(c.sample) + "' " + out + " --force");
            ASSERT_EQ(r.exitCode, 0) << ext << ": " << r.err;
            if (std::string(ext) == "png") {
                EXPECT_EQ(r.err, "") << ext;
            } else if (!r.err.empty()) {  // the chunks the format cannot hold, in one line
                EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
                EXPECT_TRUE(
                    Contains(r.err, "warning: a " + Upper(ext) + " file cannot hold the input's"))
                    << r.err;
            }
            if (std::string(ext) == "png") {
                Rgba got;
                ASSERT_TRUE(DecodeWithLibpng(dir_ / out, &got));
                EXPECT_EQ(got.width, ref.width);
                EXPECT_EQ(got.px, ref.px);
                continue;
            }
            Pnm pnm;
            ASSERT_TRUE(ParsePnm(ReadFile(dir_ / out), &pnm)) << ext;
            EXPECT_EQ(pnm.width, ref.width);
            EXPECT_EQ(pnm.height, ref.height);
            EXPECT_EQ(pnm.maxval, 255u);
            if (std::string(ext) == "pam") {
                EXPECT_EQ(pnm.tupleType, c.tupleType);
            }
            size_t mismatches = 0;
            for (size_t i = 0; i < size_t(ref.width) * ref.height; ++i) {
                const uint8_t* p = ref.px.data() + i * 4;
                const uint8_t* q =
                    reinterpret_cast<const uint8_t*>(pnm.data.data()) + i * pnm.depth;
                if (pnm.depth >= 3) {
                    mismatches += q[0] != p[0] || q[1] != p[1] || q[2] != p[2];
                    if (pnm.depth == 4) mismatches += q[3] != p[3];
                } else if (c.tupleType.rfind("GRAYSCALE", 0) == 0) {
                    mismatches += q[0] != p[0];
                }
            }
            EXPECT_EQ(mismatches, 0u) << ext;
        }
    }
}

// Rows as the module hands them over, interpreted by the host: low-depth grey scaled to
// 8 bits (2-bit grey arrives as 4-bit levels x5), transparent grey / colour as alpha,
// separate alpha planes, and 2-bit palette indices.
TEST_F(PnghostTest, ConvertAppliesLevelsTransparencyAndAlpha) {
    struct Case {
        std::string name;
        Bytes png;
        std::string tupleType;
        std::vector<uint8_t> pixels;  // PAM raster
    } cases[] = {
        {"grey1", SimplePng(4, 1, 1, 0, {{0xA0}}), "GRAYSCALE", {255, 0, 255, 0}},
        {"grey2 with tRNS 2",
         SimplePng(4, 1, 2, 0, {{0x1B}}, {{"tRNS", {0, 2}}}),
         "GRAYSCALE_ALPHA",
         {0, 255, 85, 255, 170, 0, 255, 255}},
        {"grey4", SimplePng(2, 1, 4, 0, {{0x1F}}), "GRAYSCALE", {17, 255}},
        {"grey16 high byte", SimplePng(1, 1, 16, 0, {{0x12, 0x34}}), "GRAYSCALE", {0x12}},
        {"rgb with tRNS colour",
         SimplePng(2, 1, 8, 2, {{1, 2, 3, 9, 9, 9}}, {{"tRNS", {0, 9, 0, 9, 0, 9}}}),
         "RGB_ALPHA",
         {1, 2, 3, 255, 9, 9, 9, 0}},
        {"grey+alpha",
         SimplePng(2, 1, 8, 4, {{10, 20, 30, 40}}),
         "GRAYSCALE_ALPHA",
         {10, 20, 30, 40}},
        {"rgba16", SimplePng(1, 1, 16, 6, {{1, 2, 3, 4, 5, 6, 7, 8}}), "RGB_ALPHA", {1, 3, 5, 7}},
        {"palette2 with tRNS",
         SimplePng(
             4, 1, 2, 3, {{0x1B}},
             {{"PLTE", {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42}}, {"tRNS", {255, 0}}}),
         "RGB_ALPHA",
         {10, 11, 12, 255, 20, 21, 22, 0, 30, 31, 32, 255, 40, 41, 42, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = Put("in.png", c.png);
        RunResult r = Run("convert in.png out.pam --force");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Pnm pnm;
        ASSERT_TRUE(ParsePnm(ReadFile(dir_ / "out.pam"), &pnm));
        EXPECT_EQ(pnm.tupleType, c.tupleType);
        EXPECT_EQ(std::vector<uint8_t>(pnm.data.begin(), pnm.data.end()), c.pixels);
    }
}

TEST_F(PnghostTest, ConvertRefusesToOverwriteWithoutForce) {
    std::string keep = "do not touch";
    WriteFile(dir_ / "out.png", testing_support::ToBytes(keep));
    RunResult r = Run("convert '" + Sample("basn6a08.png") + "' out.png");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "pnghost: out.png: already exists (use --force"));
    EXPECT_EQ(ReadFile(dir_ / "out.png"), keep);

    r = Run("convert '" + Sample("basn6a08.png") + "' out.png --force");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Rgba got;
    EXPECT_TRUE(DecodeWithLibpng(dir_ / "out.png", &got));
    EXPECT_EQ(got.width, 32u);
    // Nothing left behind but the output.
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) files += e.path().extension() != ".txt";
    EXPECT_EQ(files, 1);
}

TEST_F(PnghostTest, ConvertReadsAndWritesStandardStreams) {
    RunResult r = Run("convert - - --format pam", Sample("basn6a08.png"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Pnm pnm;
    ASSERT_TRUE(ParsePnm(r.out, &pnm));
    EXPECT_EQ(pnm.tupleType, "RGB_ALPHA");
    EXPECT_EQ(pnm.width, 32u);

    r = Run("convert - - ", Sample("PngSuite.png"));  // PNG by default
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(1, 3), "PNG");

    r = Run("info -", Sample("ctjn0g04.png"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "file: (standard input)"));
    EXPECT_TRUE(Contains(r.out, "[language \"ja\"]")) << r.out;
}

TEST_F(PnghostTest, TruncatedImageDataIsWrittenAsFarAsItGoes) {
    // 8 rows of 16 grey pixels, the zlib data cut after about half of the rows.
    std::vector<Bytes> rows(8, Bytes(16, 200));
    Bytes z = testing_support::ZlibCompress(testing_support::FilterRows(rows, 0, 1), 0);
    Bytes cut(z.begin(), z.begin() + long(2 + 5 + 4 * 17));  // header, block header, 4 rows
    std::string in = Put("cut.png", PngBuilder().Ihdr(16, 8, 8, 0).Idat(cut).Iend().Build());

    RunResult r = Run("convert cut.png out.pgm");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "warning: image data ended early: 4 of 8 rows")) << r.err;
    Pnm pnm;
    ASSERT_TRUE(ParsePnm(ReadFile(dir_ / "out.pgm"), &pnm));
    EXPECT_EQ(uint8_t(pnm.data[0]), 200);
    EXPECT_EQ(uint8_t(pnm.data[16 * 4 - 1]), 200);
    EXPECT_EQ(uint8_t(pnm.data[16 * 4]), 0);  // rows never delivered: black

    r = Run("info --json cut.png");
    json j = json::parse(r.out);
    EXPECT_EQ(j["rows"]["delivered"], 4);
    EXPECT_EQ(j["rows"]["ended_early"], true);
}

// ---- Damage the module does not check --------------------------------------------------------

// The filtered image data (filter byte 0, bytes from a counter) of a width x height image of
// pixelBits bits per pixel: one run of rows, or the seven Adam7 passes one after the other.
Bytes ImageRows(uint32_t width, uint32_t height, uint32_t pixelBits, bool adam7) {
    struct Pass {
        uint32_t x0, y0, dx, dy;
    };
    const Pass plain[] = {{0, 0, 1, 1}};
    const Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    Bytes data;
    uint8_t counter = 0;
    for (const Pass& p :
         adam7 ? std::vector<Pass>(passes, passes + 7) : std::vector<Pass>(plain, plain + 1)) {
        uint32_t w = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
        uint32_t h = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
        if (w == 0) continue;  // an empty pass has no rows, not even filter bytes
        for (uint32_t y = 0; y < h; ++y) {
            data.push_back(0);
            for (uint32_t i = 0; i < (uint64_t(w) * pixelBits + 7) / 8; ++i)
                data.push_back(counter++ * 7);
        }
    }
    return data;
}

// The PNG of such data, its zlib stream holding only the first `keep` (0..1) of it.
Bytes PngOfRows(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType,
                uint32_t pixelBits, bool adam7, double keep = 1.0) {
    Bytes data = ImageRows(width, height, pixelBits, adam7);
    data.resize(size_t(double(data.size()) * keep));
    return PngBuilder()
        .Ihdr(width, height, depth, colorType, adam7 ? 1 : 0)
        .Idat(testing_support::ZlibCompress(data))
        .Iend()
        .Build();
}

uint32_t ChunkLength(const Bytes& png, size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 |
           png[at + 3];
}

// The offset of the first chunk of that type (of its length field).
size_t ChunkAt(const Bytes& png, const char* type) {
    for (size_t at = 8; at + 12 <= png.size(); at += 12 + size_t(ChunkLength(png, at))) {
        if (std::memcmp(&png[at + 4], type, 4) == 0) return at;
    }
    return 0;
}

// The four damaged files of the kind that used to convert without a word, and sound ones of
// many geometries that must stay quiet: each damaged file gives one warning line naming it,
// in convert, info (text and JSON) and batch alike, and fails every one of them with --strict.
TEST_F(PnghostTest, DamageTheModuleDoesNotCheckIsAWarningAndFailsWithStrict) {
    const Bytes good = PngOfRows(24, 20, 8, 2, 24, false);
    const size_t idat = ChunkAt(good, "IDAT");  // 33
    const uint32_t idatLength = ChunkLength(good, idat);
    Bytes z(good.begin() + long(idat + 8), good.begin() + long(idat + 8 + idatLength));
    z.back() ^= 0x01;  // the Adler-32 trailer's last byte, in a chunk whose CRC fits
    Bytes adler = PngBuilder().Ihdr(24, 20, 8, 2).Idat(z).Iend().Build();
    Bytes crc = good;
    crc[idat + 8 + idatLength] ^= 0x80;  // the first byte of the IDAT's CRC
    struct Damaged {
        const char* name;
        Bytes png;
        std::string warning;
    };
    const Damaged damaged[] = {
        {"adler.png", adler, "image data fails its zlib checksum (stored Adler-32 "},
        {"crc.png", crc, "chunk IDAT at offset 33 fails its CRC (stored "},
        {"adam7-60.png", PngOfRows(24, 20, 8, 2, 24, true, 0.6),
         "image data ends after 886 of the 1478 bytes the IHDR needs (the later Adam7 passes "
         "are missing)"},
        {"plain-60.png", PngOfRows(24, 20, 8, 2, 24, false, 0.6),
         "image data ends after 876 of the 1460 bytes the IHDR needs"},
        {"cut-file.png", Bytes(good.begin(), good.begin() + 41 + 200),
         "the file ends inside chunk IDAT at offset 33 (200 of its " + std::to_string(idatLength) +
             " data bytes, no CRC)"},
    };
    for (const Damaged& d : damaged) {
        SCOPED_TRACE(d.name);
        Put(d.name, d.png);
        RunResult r = Run(std::string("convert ") + d.name + " out.pam --force");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string line = std::string("pnghost: ") + d.name + ": warning: " + d.warning;
        EXPECT_TRUE(Contains(r.err, line)) << r.err;
        int damageLines = 0;
        for (const std::string& l : Lines(r.err)) damageLines += Contains(l, d.warning);
        EXPECT_EQ(damageLines, 1) << r.err;

        fs::remove(dir_ / "strict.pam");
        // One failure, one line: the damage is its reason.
        const std::string strictLine =
            std::string("pnghost: ") + d.name + ": damaged file (--strict): " + d.warning;
        r = Run(std::string("convert --strict ") + d.name + " strict.pam");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(Contains(r.err, strictLine)) << r.err;
        EXPECT_TRUE(Contains(r.err, "; nothing written")) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "strict.pam"));

        json j = InfoJson(d.name);
        bool listed = false;
        for (const json& w : j["warnings"]) listed = listed || Contains(w, d.warning);
        EXPECT_TRUE(listed) << j["warnings"].dump();
        r = Run(std::string("info ") + d.name);
        EXPECT_TRUE(Contains(r.out, std::string("warning: ") + d.warning)) << r.out;
        r = Run(std::string("info --strict ") + d.name);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(Contains(r.err, std::string("damaged file (--strict): ") + d.warning)) << r.err;
        r = Run(std::string("trace --strict ") + d.name);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(Contains(r.err, strictLine)) << r.err;

        for (const char* mode : {"", " --format pam --out-dir batch-out --force"}) {
            SCOPED_TRACE(mode);
            r = Run(std::string("batch ") + d.name + mode + " --report -");
            json report = json::parse(r.out, nullptr, false);
            ASSERT_FALSE(report.is_discarded()) << r.out;
            listed = false;
            for (const json& w : report["warnings"]) listed = listed || Contains(w, d.warning);
            EXPECT_TRUE(listed) << r.out;
            EXPECT_NE(report["status"], "failed") << r.out;
            EXPECT_TRUE(Contains(r.err, line)) << r.err;
            r = Run(std::string("batch --strict ") + d.name + mode + " --report -");
            EXPECT_EQ(r.exitCode, 1);
            report = json::parse(r.out, nullptr, false);
            ASSERT_FALSE(report.is_discarded()) << r.out;
            EXPECT_EQ(report["status"], "failed");
            EXPECT_TRUE(Contains(report["error"], std::string("damaged file (--strict): ")))
                << r.out;
            // One failure, one line: the damage is named once, as the failure's reason.
            damageLines = 0;
            for (const std::string& l : Lines(r.err)) damageLines += Contains(l, d.warning);
            EXPECT_EQ(damageLines, 1) << r.err;
            EXPECT_TRUE(Contains(r.err, strictLine)) << r.err;
            EXPECT_FALSE(Contains(r.err, "warning:")) << r.err;
        }
    }

    // Sound files: every colour type and depth, both interlace methods, sizes that leave Adam7
    // passes empty, several IDATs, and all of PngSuite's own good files.
    struct Sound {
        uint32_t width, height;
        uint8_t depth, colorType;
        uint32_t pixelBits;
    };
    const Sound sound[] = {{1, 1, 1, 0, 1},   {3, 5, 2, 0, 2},  {9, 9, 4, 3, 4},
                           {5, 3, 16, 0, 16}, {7, 2, 8, 4, 16}, {33, 17, 16, 6, 64},
                           {2, 9, 16, 2, 48}, {1, 8, 8, 2, 24}};
    int checked = 0;
    for (const Sound& c : sound) {
        for (bool adam7 : {false, true}) {
            Bytes png = PngOfRows(c.width, c.height, c.depth, c.colorType, c.pixelBits, adam7);
            if (c.colorType == 3) {  // a palette of 16 entries
                size_t at = ChunkAt(png, "IDAT");
                Bytes plte(16 * 3, 0x40);
                Bytes head(png.begin(), png.begin() + long(at)),
                    rest(png.begin() + long(at), png.end());
                png = PngBuilder().NoSignature().Raw(head).Chunk("PLTE", plte).Raw(rest).Build();
            }
            std::string name = "sound-" + std::to_string(checked++) + ".png";
            Put(name, png);
            RunResult r = Run("convert --strict " + name + " out.pam --force");
            EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
            EXPECT_EQ(r.err, c.depth == 16 ? "pnghost: " + name +
                                                 ": warning: 16-bit samples written as 8 bits: "
                                                 "the module hands over the high byte of each\n"
                                           : std::string())
                << name;
        }
    }
    std::string split = Put("split.png", PngBuilder()
                                             .Ihdr(40, 30, 8, 6, 1)
                                             .ImageData(ImageRows(40, 30, 32, true), 7)
                                             .Iend()
                                             .Build());
    RunResult r = Run("convert --strict split.png out.pam --force");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& e : fs::directory_iterator(PNGSUITE_DIR)) {
        std::string file = e.path().filename().string();
        if (e.path().extension() != ".png" || file[0] == 'x') continue;  // x*: broken on purpose
        r = Run("info --strict '" + e.path().string() + "'");
        EXPECT_EQ(r.exitCode, 0) << file << ": " << r.err;
    }
}

TEST_F(PnghostTest, TallImagesAreReadWhole) {
    // More rows than the module's 2048 reads: the host takes many rows per read.
    const uint32_t h = 3000;
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < h; ++y) rows.push_back({uint8_t(y)});
    std::string in = Put("tall.png", PngBuilder()
                                         .Ihdr(1, h, 8, 0)
                                         .ImageData(testing_support::FilterRows(rows, 1, 1))
                                         .Iend()
                                         .Build());
    RunResult r = Run("convert tall.png out.pgm");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Pnm pnm;
    ASSERT_TRUE(ParsePnm(ReadFile(dir_ / "out.pgm"), &pnm));
    ASSERT_EQ(pnm.height, h);
    for (uint32_t y = 0; y < h; ++y) ASSERT_EQ(uint8_t(pnm.data[y]), uint8_t(y)) << y;
}

TEST_F(PnghostTest, RowsWiderThanTheOutputBufferAreWrittenWhole) {
    // 20000 RGBA pixels: 80000 bytes a row, more than the writer's buffer holds at once.
    const uint32_t w = 20000, h = 3;
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < h; ++y) {
        Bytes row(size_t(w) * 4);
        for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 7 + y * 31 + i / 4099);
        rows.push_back(row);
    }
    Put("wide.png", PngBuilder()
                        .Ihdr(w, h, 8, 6)
                        .ImageData(testing_support::FilterRows(rows, 4, 4))
                        .Iend()
                        .Build());
    ASSERT_GT(size_t(w) * 4, pnghost::FdSink::kBufferBytes);
    RunResult r = Run("convert wide.png wide.pam");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Pnm pnm;
    ASSERT_TRUE(ParsePnm(ReadFile(dir_ / "wide.pam"), &pnm));
    ASSERT_EQ(pnm.width, w);
    ASSERT_EQ(pnm.height, h);
    Bytes expected;
    for (const Bytes& row : rows) expected.insert(expected.end(), row.begin(), row.end());
    EXPECT_TRUE(Bytes(pnm.data.begin(), pnm.data.end()) == expected);
}

// pnghost started through a symbolic link (or by a relative path) still finds the module beside
// the executable itself.
TEST_F(PnghostTest, FindsItsModuleWhenStartedThroughALink) {
    fs::create_symlink(PNGHOST_PATH, dir_ / "linked-pnghost");
    Put("tiny.png", TinyRgb());
    for (const std::string& exe :
         {(dir_ / "linked-pnghost").string(), std::string("./linked-pnghost")}) {
        SCOPED_TRACE(exe);
        std::string cmd = "cd '" + dir_.string() + "' && '" + exe + "' info tiny.png >out.txt";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_TRUE(
            Contains(ReadFile(dir_ / "out.txt"), "module: " + fs::canonical(MODULE_PATH).string()));
    }
}

// A module given with --module from a folder without the host libraries is bound to the ones
// beside pnghost's own module; --option still reaches it through them.
TEST_F(PnghostTest, ModuleElsewhereUsesTheHostLibrariesOfPnghostsOwn) {
    fs::create_directory(dir_ / "alone");
    fs::copy_file(MODULE_PATH, dir_ / "alone" / "libpngfilter.so");
    Put("tiny.png", TinyRgb());
    RunResult r = Run("info --module alone/libpngfilter.so --option 338781=1 tiny.png");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "section start ended with a break")) << r.out;
    r = Run("convert --module alone/libpngfilter.so tiny.png tiny.pam");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(PnghostTest, HostOptionReachesSectionStart) {
    std::string in = Put("tiny.png", TinyRgb());
    RunResult plain = Run("info tiny.png");
    EXPECT_FALSE(Contains(plain.out, "section start ended with a break"));
    RunResult r = Run("info tiny.png --option 338781=1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "section start ended with a break")) << r.out;
}

TEST_F(PnghostTest, InflateBackendsAgree) {
    for (const char* backend : {"zlib", "isal"}) {
        RunResult r = Run(std::string("convert --inflate=") + backend + " '" +
                          Sample("PngSuite.png") + "' " + backend + ".png");
        if (r.exitCode != 0 && Contains(r.err, "not available")) {
            GTEST_SKIP() << backend << " is not in this build";
        }
        ASSERT_EQ(r.exitCode, 0) << backend << ": " << r.err;
    }
    EXPECT_EQ(ReadFile(dir_ / "zlib.png"), ReadFile(dir_ / "isal.png"));
}

// ISA-L is loaded when a stream first inflates with it: a small image, inflated by zlib
// unless --inflate says otherwise, loads no inflate library; a larger one loads ISA-L. Both
// convert to the same pixels.
TEST_F(PnghostTest, InflateLibraryIsLoadedOnlyForImagesThatNeedIt) {
#if !HOSTPLATFORM_HAVE_ISAL
    GTEST_SKIP() << "ISA-L is not in this build";
#endif
    auto image = [](uint32_t side) {
        std::vector<Bytes> rows;
        for (uint32_t y = 0; y < side; ++y) {
            Bytes row;
            for (uint32_t x = 0; x < side * 3; ++x) row.push_back(uint8_t(x * 7 + y * 13));
            rows.push_back(row);
        }
        return SimplePng(side, side, 8, 2, rows);
    };
    Put("small.png", image(16));   // 16 x 49 bytes of image data
    Put("large.png", image(240));  // 240 x 721 bytes: past the 104 KiB where ISA-L pays
    std::mt19937 rng(7);
    std::vector<Bytes> noise(240, Bytes(240 * 3));
    for (Bytes& row : noise)
        for (uint8_t& b : row) b = uint8_t(rng());
    Put("noise.png", SimplePng(240, 240, 8, 2, noise));
    struct Case {
        const char* args;
        bool loadsIsal;
    } cases[] = {
        {"convert small.png small.pam", false},
        {"info small.png", false},
        {"convert --inflate=isal small.png small-isal.pam", true},
        // Short and compressed well: inflated whole, in one call, by libdeflate.
        {"convert large.png large.pam", false},
        {"convert --inflate=isal large.png large-isal.pam", true},
        {"convert noise.png noise.pam", true},
        {"convert --inflate=zlib noise.png noise-zlib.pam", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string cmd = "cd '" + dir_.string() + "' && LD_DEBUG=files '" PNGHOST_PATH "' " +
                          c.args + " >out.txt 2>err.txt";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir_ / "err.txt");
        EXPECT_EQ(Contains(ReadFile(dir_ / "err.txt"), "file=libisal"), c.loadsIsal);
    }
    EXPECT_EQ(ReadFile(dir_ / "small.pam"), ReadFile(dir_ / "small-isal.pam"));
    EXPECT_EQ(ReadFile(dir_ / "large.pam"), ReadFile(dir_ / "large-isal.pam"));
    EXPECT_EQ(ReadFile(dir_ / "noise.pam"), ReadFile(dir_ / "noise-zlib.pam"));
}

// What every pnghost process loads is paid for by every small conversion: no C++ runtime (linked
// in) and no libm (libpng's few calls into it load it on demand), whatever the output.
TEST_F(PnghostTest, StartLoadsNoLibraryAConversionDoesNotUse) {
#if !PNGHOST_LEAN_START
    GTEST_SKIP() << "a sanitizer build, or no static libpng: pnghost loads the shared runtimes";
#endif
    std::vector<Bytes> rows(4, Bytes(4 * 3, 0x5a));
    Put("tiny.png", SimplePng(4, 4, 8, 2, rows));
    for (const char* args :
         {"convert tiny.png tiny.pam", "convert --level 9 tiny.png tiny-copy.png", "info tiny.png",
          "--help"}) {
        SCOPED_TRACE(args);
        std::string cmd = "cd '" + dir_.string() + "' && LD_DEBUG=files '" PNGHOST_PATH "' " +
                          args + " >out.txt 2>err.txt";
        std::system(cmd.c_str());
        const std::string loaded = ReadFile(dir_ / "err.txt");
        // The host libraries come with the module, for a command that loads it.
        EXPECT_EQ(Contains(loaded, "libhostutil.so"), std::string(args) != "--help") << loaded;
        EXPECT_FALSE(Contains(loaded, "libm.so")) << loaded;
        EXPECT_FALSE(Contains(loaded, "libstdc++")) << loaded;
        EXPECT_FALSE(Contains(loaded, "libgcc_s")) << loaded;
    }
}

// The XML parser and expat are a library of their own, loaded for the first XMP packet only:
// a file without one never maps it, nor does a conversion to PAM (which keeps no XMP); info on
// a file with one loads it and has its properties imported.
TEST_F(PnghostTest, TheXmlParserIsLoadedForXmpOnly) {
    const std::string packet =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>Lazy "
        "Loader</dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>";
    Put("plain.png", PngBuilder().Ihdr(2, 2, 8, 0).ImageData({0, 1, 2, 0, 3, 4}).Iend().Build());
    Put("xmp.png", PngBuilder()
                       .Ihdr(2, 2, 8, 0)
                       .Itxt("XML:com.adobe.xmp", packet)
                       .ImageData({0, 1, 2, 0, 3, 4})
                       .Iend()
                       .Build());
    struct Case {
        const char* args;
        bool parser;
    };
    for (const Case& c : {Case{"convert plain.png plain.pam", false}, Case{"info plain.png", false},
                          Case{"convert xmp.png xmp.pam", false}, Case{"info xmp.png", true}}) {
        SCOPED_TRACE(c.args);
        std::string cmd = "cd '" + dir_.string() + "' && LD_DEBUG=files '" PNGHOST_PATH "' " +
                          c.args + " >out.txt 2>err.txt";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir_ / "err.txt");
        EXPECT_EQ(Contains(ReadFile(dir_ / "err.txt"), "libhostxmp.so"), c.parser);
        if (std::string(c.args) == "info xmp.png") {
            EXPECT_TRUE(Contains(ReadFile(dir_ / "out.txt"), "Lazy Loader"))
                << ReadFile(dir_ / "out.txt");
        }
    }
}

// PAM pixels as RGBA, to compare with libpng's decode of a PNG written from the same file.
std::vector<uint8_t> PamAsRgba(const Pnm& pnm) {
    std::vector<uint8_t> rgba;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pnm.data.data());
    for (size_t i = 0; i < size_t(pnm.width) * pnm.height; ++i, p += pnm.depth) {
        const bool grey = pnm.depth <= 2;
        const bool alpha = pnm.depth == 2 || pnm.depth == 4;
        rgba.push_back(p[0]);
        rgba.push_back(grey ? p[0] : p[1]);
        rgba.push_back(grey ? p[0] : p[2]);
        rgba.push_back(alpha ? p[pnm.depth - 1] : 255);
    }
    return rgba;
}

// Colour type and bit depth from a PNG's IHDR.
std::pair<int, int> PngKind(const std::string& file) {
    if (file.size() < 26) return {-1, -1};
    return {uint8_t(file[25]), uint8_t(file[24])};
}

// PNG output keeps the image's kind, and decodes to exactly the pixels the PAM output holds
// (rows that never arrived included).
TEST_F(PnghostTest, PngOutputKeepsTheImagesKindAndItsPixels) {
    const Bytes plte = {10, 11, 12, 200, 0, 0, 0, 200, 0, 250, 250, 250};
    std::vector<Bytes> rows8;
    for (uint8_t y = 0; y < 6; ++y) rows8.push_back({uint8_t(y % 4), 3, 2, 1, 0, uint8_t(y % 3)});
    Bytes cut = [&] {
        std::vector<Bytes> rows(8, Bytes{0x1B, 0xE4});  // 2-bit palette, 8 pixels a row
        Bytes z = testing_support::ZlibCompress(testing_support::FilterRows(rows, 0, 1), 0);
        Bytes part(z.begin(), z.begin() + long(2 + 5 + 3 * 3));  // three rows of eight
        return PngBuilder()
            .Ihdr(8, 8, 2, 3)
            .Chunk("PLTE", plte)
            .Chunk("tRNS", {255, 0})
            .Idat(part)
            .Iend()
            .Build();
    }();
    struct Case {
        std::string name;
        Bytes png;
        int colourType, depth;
    } cases[] = {
        {"palette 8 with tRNS",
         SimplePng(6, 6, 8, 3, rows8, {{"PLTE", plte}, {"tRNS", {9, 255, 0}}}), 3, 8},
        {"palette 8 opaque", SimplePng(6, 6, 8, 3, rows8, {{"PLTE", plte}}), 3, 8},
        {"palette 2", SimplePng(4, 2, 2, 3, {{0x1B}, {0xE4}}, {{"PLTE", plte}}), 3, 4},
        {"palette 2 with tRNS, data ending early", cut, 3, 4},
        {"grey 4", SimplePng(4, 1, 4, 0, {{0x1F, 0x8C}}), 0, 4},
        {"grey 2", SimplePng(4, 1, 2, 0, {{0x1B}}), 0, 4},
        {"grey 1", SimplePng(9, 1, 1, 0, {{0xA5, 0x80}}), 0, 1},
        {"grey 8 with tRNS", SimplePng(3, 1, 8, 0, {{0, 7, 9}}, {{"tRNS", {0, 7}}}), 4, 8},
        {"rgb", SimplePng(2, 1, 8, 2, {{1, 2, 3, 4, 5, 6}}), 2, 8},
        {"rgba 16", SimplePng(1, 1, 16, 6, {{1, 2, 3, 4, 5, 6, 7, 8}}), 6, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put("in.png", c.png);
        RunResult r = Run("convert in.png out.png --force");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(PngKind(ReadFile(dir_ / "out.png")), std::make_pair(c.colourType, c.depth));
        r = Run("convert in.png out.pam --force");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Pnm pnm;
        ASSERT_TRUE(ParsePnm(ReadFile(dir_ / "out.pam"), &pnm));
        Rgba got;
        ASSERT_TRUE(DecodeWithLibpng(dir_ / "out.png", &got));
        EXPECT_EQ(got.px, PamAsRgba(pnm));
    }
}

TEST_F(PnghostTest, LevelSetsThePngCompression) {
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < 64; ++y) {
        Bytes row;
        for (uint32_t x = 0; x < 64 * 3; ++x) row.push_back(uint8_t((x / 3 + y) % 17 * 15));
        rows.push_back(row);
    }
    Put("in.png", SimplePng(64, 64, 8, 2, rows));
    for (const char* level : {"0", "6", "9"}) {
        RunResult r = Run(std::string("convert in.png l") + level + ".png --level " + level);
        ASSERT_EQ(r.exitCode, 0) << level << ": " << r.err;
    }
    ASSERT_EQ(Run("convert in.png default.png").exitCode, 0);
    const std::string stored = ReadFile(dir_ / "l0.png"), smallest = ReadFile(dir_ / "l9.png");
    EXPECT_GT(stored.size(), 64u * 64 * 3);
    EXPECT_LT(smallest.size() * 4, stored.size());
    // The default is neither level (it picks between two ways of its own), but compresses.
    EXPECT_LT(ReadFile(dir_ / "default.png").size() * 4, stored.size());
    Rgba a, b, c;
    ASSERT_TRUE(DecodeWithLibpng(dir_ / "l0.png", &a));
    ASSERT_TRUE(DecodeWithLibpng(dir_ / "l9.png", &b));
    ASSERT_TRUE(DecodeWithLibpng(dir_ / "default.png", &c));
    EXPECT_EQ(a.px, b.px);
    EXPECT_EQ(a.px, c.px);
    for (const char* bad : {"10", "-1", "x", "06"}) {
        RunResult r = Run(std::string("convert in.png bad.png --level ") + bad);
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_TRUE(Contains(r.err, "--level wants a number from 0 to 9")) << r.err;
    }
}

// A write that fails (a full disk, a file size limit, a reader gone) is one line on stderr
// and exit 1, and leaves no file behind.
TEST_F(PnghostTest, WriteFailuresAreErrorsThatLeaveNothingBehind) {
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < 256; ++y) {
        Bytes row;
        for (uint32_t x = 0; x < 256 * 3; ++x) row.push_back(uint8_t(x * 7 + y * 13));
        rows.push_back(row);
    }
    Put("big.png", SimplePng(256, 256, 8, 2, rows));  // 192 KiB as PAM: more than a pipe holds
    struct Case {
        std::string name, script, error;
    } cases[] = {
        {"standard output on a full disk", "\"$P\" convert big.png - --format pam >/dev/full",
         "pnghost: (standard output): write failed: No space left on device"},
        {"a full device named as the output",
         "\"$P\" convert big.png /dev/full --force --format png",
         "pnghost: /dev/full: write failed: No space left on device"},
        {"a file size limit", "trap '' XFSZ; ulimit -f 8; \"$P\" convert big.png out.pam",
         "pnghost: out.pam: write failed: File too large"},
        {"a file size limit, PNG",
         "trap '' XFSZ; ulimit -f 8; \"$P\" convert big.png out.png --level 0",
         "pnghost: out.png: write failed: File too large"},
        {"a reader that went away",
         "(\"$P\" convert big.png - --format pam; echo $? >rc.txt) | true; exit $(cat rc.txt)",
         "pnghost: (standard output): write failed: Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "run.sh",
                  testing_support::ToBytes("P='" PNGHOST_PATH "'\n" + c.script + "\n"));
        int status = std::system(("cd '" + dir_.string() + "' && sh run.sh 2>err.txt").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(ReadFile(dir_ / "err.txt"), c.error + "\n");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir_)) {
            std::string name = e.path().filename().string();
            if (name != "big.png" && name != "run.sh" && name != "err.txt" && name != "rc.txt") {
                left.push_back(name);
            }
        }
        EXPECT_TRUE(left.empty()) << left.front();
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// ---- batch ----------------------------------------------------------------------------------

TEST_F(PnghostTest, BatchGoesOnPastBadFilesAndReportsEach) {
    fs::create_directory(dir_ / "in");
    fs::copy_file(Sample("basn6a08.png"), dir_ / "in" / "alpha.png");
    fs::copy_file(Sample("tbbn3p08.png"), dir_ / "in" / "palette.png");
    WriteFile(dir_ / "in" / "bad.png", testing_support::ToBytes("not a png at all"));
    WriteFile(dir_ / "in" / "notes.txt", testing_support::ToBytes("ignored: not *.png"));

    RunResult r = Run("batch in --format pam --out-dir out --report report.jsonl -j 2");
    EXPECT_EQ(r.exitCode, 1) << r.err;  // one file failed
    EXPECT_TRUE(Contains(r.err, "pnghost: in/bad.png: not a PNG file")) << r.err;
    EXPECT_TRUE(Contains(r.err, "3 files: 2 ok, 0 ended early, 1 failed")) << r.err;
    std::map<std::string, json> byFile;
    for (const std::string& line : Lines(ReadFile(dir_ / "report.jsonl"))) {
        json j = json::parse(line);
        byFile[j["file"]] = j;
    }
    ASSERT_EQ(byFile.size(), 3u);
    EXPECT_EQ(byFile["in/alpha.png"]["status"], "ok");
    EXPECT_EQ(byFile["in/alpha.png"]["width"], 32);
    EXPECT_EQ(byFile["in/alpha.png"]["rows"], 32);
    EXPECT_EQ(byFile["in/alpha.png"]["output"], "out/alpha.pam");
    EXPECT_EQ(byFile["in/bad.png"]["status"], "failed");
    EXPECT_TRUE(Contains(byFile["in/bad.png"]["error"], "not a PNG file"));
    Pnm pnm;
    ASSERT_TRUE(ParsePnm(ReadFile(dir_ / "out" / "palette.pam"), &pnm));
    EXPECT_EQ(pnm.tupleType, "RGB_ALPHA");

    // A list on standard input, inspect only: all good, so exit 0.
    WriteFile(dir_ / "list.txt", testing_support::ToBytes("in/alpha.png\nin/palette.png\n"));
    r = Run("batch --report -", (dir_ / "list.txt").string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 2u) << r.out;
    // Globs; outputs beside the inputs, never over an input, kept unless --force.
    r = Run("batch 'in/*l*.png' --format ppm");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "in" / "alpha.ppm"));
    EXPECT_TRUE(fs::exists(dir_ / "in" / "palette.ppm"));
    std::string before = ReadFile(dir_ / "in" / "alpha.png");
    r = Run("batch in/alpha.png --format png --force");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "would replace the input")) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "in" / "alpha.png"), before);
    r = Run("batch 'in/p*.png' --format pam --out-dir out");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "already exists")) << r.err;
}

TEST_F(PnghostTest, BatchStartsTheLargestFilesFirst) {
    fs::create_directory(dir_ / "in");
    const uint32_t sides[] = {8, 40, 3, 20};
    for (uint32_t side : sides) {
        std::vector<Bytes> rows;
        for (uint32_t y = 0; y < side; ++y) {
            Bytes row;
            for (uint32_t x = 0; x < side * 3; ++x) row.push_back(uint8_t(x * 31 + y * 17));
            rows.push_back(row);
        }
        WriteFile(dir_ / "in" / ("s" + std::to_string(side) + ".png"),
                  SimplePng(side, side, 8, 2, rows));
    }
    // One thread: the outputs are written in the order the files were started; the report
    // keeps the input order (the folder's names in order).
    RunResult r = Run("batch in --format pam --out-dir out --report - -j 1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> order;
    for (const std::string& line : Lines(r.out)) order.push_back(json::parse(line)["file"]);
    EXPECT_EQ(order,
              (std::vector<std::string>{"in/s20.png", "in/s3.png", "in/s40.png", "in/s8.png"}));
    const char* started[] = {"s40.pam", "s20.pam", "s8.pam", "s3.pam"};
    for (int i = 0; i + 1 < 4; ++i) {
        EXPECT_LE(fs::last_write_time(dir_ / "out" / started[i]),
                  fs::last_write_time(dir_ / "out" / started[i + 1]))
            << started[i] << " before " << started[i + 1];
    }
    Pnm pnm;
    ASSERT_TRUE(ParsePnm(ReadFile(dir_ / "out" / "s40.pam"), &pnm));
    EXPECT_EQ(pnm.width, 40u);
}

// --resume after an interrupted run: whole outputs are kept (one whose pixels differ shows it
// is not rewritten), outputs cut short by one byte or by half, and missing ones, are written
// afresh; every input is reported as a conversion would report it. Without --resume the
// existing outputs fail as before.
TEST_F(PnghostTest, BatchResumeKeepsWholeOutputsAndRewritesTheRest) {
    fs::create_directory(dir_ / "in");
    const char* names[] = {"kept", "same", "short1", "half", "missing"};
    for (int i = 0; i < 5; ++i) {
        const uint32_t side = 6 + uint32_t(i) * 3;
        std::vector<Bytes> rows;
        for (uint32_t y = 0; y < side; ++y) {
            Bytes row;
            for (uint32_t x = 0; x < side * 3; ++x) row.push_back(uint8_t(x * 29 + y * 13 + i));
            rows.push_back(row);
        }
        WriteFile(dir_ / "in" / (std::string(names[i]) + ".png"),
                  SimplePng(side, side, 8, 2, rows));
    }
    for (const std::string format : {"png", "pam", "ppm"}) {
        SCOPED_TRACE(format);
        const std::string args = "batch in --format " + format + " --report - -j 2 --out-dir ";
        RunResult fresh = Run(args + "fresh-" + format);
        ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
        std::map<std::string, json> expected;
        for (const std::string& line : Lines(fresh.out)) {
            json j = json::parse(line);
            expected[j["file"]] = j;
        }
        ASSERT_EQ(expected.size(), 5u) << fresh.out;

        const fs::path out = dir_ / ("out-" + format);
        fs::create_directory(out);
        auto ref = [&](const char* name) {
            return ReadFile(dir_ / ("fresh-" + format) / (std::string(name) + "." + format));
        };
        auto put = [&](const char* name, const std::string& bytes) {
            WriteFile(out / (std::string(name) + "." + format), testing_support::ToBytes(bytes));
        };
        std::string kept = ref("kept");
        kept[kept.size() - 20] ^= 0x55;  // pixels (or a PNG chunk's body): still whole
        put("kept", kept);
        put("same", ref("same"));
        put("short1", ref("short1").substr(0, ref("short1").size() - 1));
        put("half", ref("half").substr(0, ref("half").size() / 2));

        RunResult r = Run(args + "out-" + format);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, "already exists")) << r.err;
        EXPECT_EQ(ReadFile(out / ("half." + format)),
                  ref("half").substr(0, ref("half").size() / 2));

        r = Run(args + "out-" + format + " --resume");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Contains(r.err, "5 files: 5 ok, 0 ended early, 0 failed")) << r.err;
        std::vector<std::string> lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 5u) << r.out;
        for (const std::string& line : lines) {
            json j = json::parse(line);
            SCOPED_TRACE(j["file"].get<std::string>());
            const json& e = expected[j["file"]];
            EXPECT_EQ(j["status"], "ok") << line;
            for (const char* field : {"width", "height", "rows", "module_errors", "warnings"})
                EXPECT_EQ(j[field], e[field]) << field;
            std::string outName = e["output"];
            EXPECT_EQ(j["output"], "out-" + format + outName.substr(outName.find('/')));
        }
        EXPECT_EQ(ReadFile(out / ("kept." + format)), kept);
        for (const char* name : {"same", "short1", "half", "missing"})
            EXPECT_EQ(ReadFile(out / (std::string(name) + "." + format)), ref(name)) << name;
    }
}

// What a folder contributes: its *.png regular files in any case of the extension, links to
// such files too; with --recursive its subfolders, but not through a link to a folder.
// Outputs of one name from different folders clash; a missing --out-dir is made, parents too.
TEST_F(PnghostTest, BatchGathersFoldersAndNamesOutputs) {
    const fs::path in = dir_ / "in";
    fs::create_directories(in / "sub" / "deeper");
    fs::create_directories(dir_ / "elsewhere");
    const std::string png = Sample("basn6a08.png");
    for (const char* name : {"a.png", "B.PNG", "sub/c.Png", "sub/deeper/d.png", "elsewhere/e.png"})
        fs::copy_file(png, in.parent_path() / (std::string(name).rfind("elsewhere", 0) == 0
                                                   ? fs::path(name)
                                                   : fs::path("in") / name));
    fs::copy_file(png, in / ".png");  // a hidden file named ".png": no extension
    WriteFile(in / "a.png.txt", testing_support::ToBytes("not *.png"));
    fs::create_directory(in / "folder.png");  // a folder is never an input
    fs::create_symlink(dir_ / "elsewhere" / "e.png", in / "link.png");
    fs::create_symlink(dir_ / "elsewhere", in / "sub" / "linked-folder");
    fs::create_symlink(dir_ / "missing.png", in / "dangling.png");

    // The dangling link is named as skipped (a failure), the rest read.
    auto files = [&](const std::string& args) {
        RunResult r = Run("batch " + args + " --report -");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        std::vector<std::string> listed;
        int skipped = 0;
        for (const std::string& line : Lines(r.out)) {
            json j = json::parse(line);
            if (j["status"] == "ok") listed.push_back(j["file"]);
            skipped += j["status"] == "failed" && j["file"] == "in/dangling.png" &&
                       j["error"] == "skipped: a dangling symbolic link";
        }
        EXPECT_EQ(skipped, 1) << r.out;
        EXPECT_TRUE(Contains(r.err, "in/dangling.png: skipped: a dangling symbolic link")) << r.err;
        std::sort(listed.begin(), listed.end());
        return listed;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(files("in"), (Names{"in/B.PNG", "in/a.png", "in/link.png"}));
    EXPECT_EQ(files("in/ --recursive"), (Names{"in/B.PNG", "in/a.png", "in/link.png",
                                               "in/sub/c.Png", "in/sub/deeper/d.png"}));

    RunResult r = Run("batch in -r --format pam --out-dir out/new/deep");
    EXPECT_EQ(r.exitCode, 1) << r.err;  // the dangling link
    EXPECT_TRUE(Contains(r.err, "1 failed")) << r.err;
    for (const char* name : {"B.pam", "a.pam", "link.pam", "c.pam", "d.pam"})
        EXPECT_TRUE(fs::is_regular_file(dir_ / "out" / "new" / "deep" / name)) << name;

    fs::copy_file(png, in / "sub" / "a.png");
    r =
        Run("batch in/a.png in/sub/a.png in/../in/sub/deeper/d.png in/sub/deeper/d.png "
            "--format pam --out-dir ./out2 --report -");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "the output ./out2/a.pam would clash with that of in/a.png"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "would clash with that of in/../in/sub/deeper/d.png")) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir_ / "out2" / "a.pam"));
    // Beside the inputs: one folder spelt two ways is one folder.
    r = Run("batch in/sub/a.png in/sub/../sub/a.png --format ppm");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err,
                         "the output in/sub/../sub/a.ppm would clash with that of "
                         "in/sub/a.png"))
        << r.err;
}

// The PngSuite files pnghost identifies, converted and compared with libpng's decode.
TEST_F(PnghostTest, CorpusConvertsAsLibpngDecodes) {
    const fs::path corpus = PNGSUITE_DIR;
    ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
    int compared = 0;
    for (const auto& e : fs::directory_iterator(corpus)) {
        std::string name = e.path().filename().string();
        // basn/tbxn: every colour type and depth, plain and with transparency. The 16-bit
        // RGB files with a transparent colour cannot be matched (only low bytes arrive).
        bool wanted = (name.rfind("basn", 0) == 0 || name.rfind("tb", 0) == 0) &&
                      name.find("2c16") == std::string::npos;
        if (!wanted) continue;
        SCOPED_TRACE(name);
        RunResult r = Run("convert '" + e.path().string() + "' out.png --force");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Rgba ref, got;
        ASSERT_TRUE(DecodeWithLibpng(e.path(), &ref));
        ASSERT_TRUE(DecodeWithLibpng(dir_ / "out.png", &got));
        ASSERT_EQ(got.px.size(), ref.px.size());
        size_t differ = 0;
        for (size_t i = 0; i < ref.px.size(); i += 4) {
            bool bothClear = ref.px[i + 3] == 0 && got.px[i + 3] == 0;
            if (!bothClear && std::memcmp(&ref.px[i], &got.px[i], 4) != 0) ++differ;
        }
        EXPECT_EQ(differ, 0u);
        ++compared;
    }
    EXPECT_GT(compared, 20);
}

// ---- chunks carried into a PNG --------------------------------------------------------------

struct FileChunk {
    std::string type;
    Bytes data;
    bool crcOk = false;
};

// Every chunk of a PNG file in order; stops where the framing does.
std::vector<FileChunk> ChunksOf(const std::string& file) {
    std::vector<FileChunk> chunks;
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(file[at])) << 24 | uint32_t(uint8_t(file[at + 1])) << 16 |
               uint32_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
    };
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = be32(at);
        if (length > file.size() - at - 12) break;
        FileChunk c;
        c.type = file.substr(at + 4, 4);
        c.data.assign(file.begin() + long(at + 8), file.begin() + long(at + 8 + length));
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), 4 + length);
        c.crcOk = uint32_t(crc) == be32(at + 8 + length);
        chunks.push_back(c);
        at += 12 + length;
        if (c.type == "IEND") break;
    }
    return chunks;
}

bool IsColourChunk(const std::string& t) {
    return t == "iCCP" || t == "sRGB" || t == "gAMA" || t == "cHRM" || t == "sBIT" || t == "pHYs";
}
bool IsMetadataChunk(const std::string& t) {
    return t == "tEXt" || t == "zTXt" || t == "iTXt" || t == "tIME" || t == "eXIf";
}

// What a PNG output should carry of an input: each colour chunk's first sound copy before the
// image data, every sound text chunk, the first tIME and eXIf; in the input's order, the
// colour chunks first (they must precede PLTE). "@" marks a chunk after the image data.
std::vector<std::pair<std::string, Bytes>> ExpectedCarried(const std::vector<FileChunk>& in,
                                                           bool strip) {
    std::vector<std::pair<std::string, Bytes>> colour, rest;
    std::vector<std::string> seen;
    bool afterData = false;
    for (const FileChunk& c : in) {
        if (c.type == "IDAT") afterData = true;
        bool once = c.type != "tEXt" && c.type != "zTXt" && c.type != "iTXt";
        bool dup = std::find(seen.begin(), seen.end(), c.type) != seen.end();
        if (!c.crcOk || (once && dup)) continue;
        if (IsColourChunk(c.type) && !afterData) {
            colour.push_back({c.type, c.data});
        } else if (IsMetadataChunk(c.type) && !strip) {
            rest.push_back({(afterData ? "@" : "") + c.type, c.data});
        } else {
            continue;
        }
        seen.push_back(c.type);
    }
    colour.insert(colour.end(), rest.begin(), rest.end());
    return colour;
}

std::vector<std::pair<std::string, Bytes>> Carried(const std::vector<FileChunk>& out) {
    std::vector<std::pair<std::string, Bytes>> got;
    bool afterData = false;
    for (const FileChunk& c : out) {
        if (c.type == "IDAT") afterData = true;
        if (IsColourChunk(c.type) || IsMetadataChunk(c.type)) {
            got.push_back({(afterData ? "@" : "") + c.type, c.data});
        }
    }
    return got;
}

// pngcheck's verdict on a file ("" when it finds no fault), or nullopt without pngcheck.
std::optional<std::string> Pngcheck(const fs::path& file) {
    static const bool have = std::system("command -v pngcheck >/dev/null 2>&1") == 0;
    if (!have) return std::nullopt;
    fs::path log = file.string() + ".pngcheck";
    std::string cmd = "pngcheck -q '" + file.string() + "' >'" + log.string() + "' 2>&1";
    int status = std::system(cmd.c_str());
    std::string text = ReadFile(log);
    fs::remove(log);
    return status == 0 ? std::string() : text.empty() ? std::string("failed") : text;
}

// One RGB file with every carried kind of chunk, before and after the image data, with a
// second gAMA, a gAMA after the data and a tEXt whose CRC is broken: the output keeps each
// as stored where the format wants it, --strip drops the metadata, PAM names what it drops.
TEST_F(PnghostTest, PngOutputCarriesColourAndMetadataChunksAsStored) {
    const Bytes profile = testing_support::ZlibCompress(Bytes(200, 7));
    Bytes iccp = testing_support::ToBytes(std::string("Fake profile") + '\0' + '\0');
    iccp.insert(iccp.end(), profile.begin(), profile.end());
    const Bytes gama = {0, 0, 0xB1, 0x8F}, gama2 = {0, 1, 0, 0};
    const Bytes chrm = {0, 0, 0x7A, 0x26, 0, 0, 0x80, 0x84, 0, 0, 0xFA, 0,    0, 0, 0x80, 0xE8,
                        0, 0, 0x75, 0x30, 0, 0, 0xEA, 0x60, 0, 0, 0x3A, 0x98, 0, 0, 0x17, 0x70};
    const Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    PngBuilder b;
    b.Ihdr(2, 2, 8, 2)
        .Chunk("iCCP", iccp)
        .Chunk("gAMA", gama)
        .Chunk("cHRM", chrm)
        .Chunk("sBIT", {5, 6, 5})
        .Chunk("gAMA", gama2)
        .Chunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1})
        .Text("Title", "Carried")
        .Ztxt("Comment", "compressed words")
        .Chunk("tIME", {0x07, 0xE6, 5, 17, 12, 30, 0})
        .Chunk("eXIf", exif)
        .ImageData(testing_support::FilterRows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, 0, 3))
        .Itxt("Author", "after the data")
        .Chunk("gAMA", gama2);
    b.Text("Broken", "crc");
    Bytes bytes = b.Build();
    bytes[bytes.size() - 1] ^= 0xFF;  // the last tEXt's CRC
    b = PngBuilder();
    b.NoSignature().Iend();
    bytes.insert(bytes.end(), b.bytes().begin(), b.bytes().end());
    const std::string in = Put("in.png", bytes);
    const std::vector<FileChunk> inChunks = ChunksOf(ReadFile(in));
    ASSERT_EQ(inChunks.back().type, "IEND");

    struct Case {
        std::string args;
        bool strip;
    } cases[] = {{"", false}, {"--strip", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = Run("convert in.png out.png --force " + c.args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<FileChunk> out = ChunksOf(ReadFile(dir_ / "out.png"));
        EXPECT_EQ(Carried(out), ExpectedCarried(inChunks, c.strip));
        // Spelled out once, so the rule above is checked too.
        std::vector<std::string> types;
        for (const FileChunk& f : out) types.push_back(f.type);
        std::vector<std::string> want = {"IHDR", "iCCP", "gAMA", "cHRM", "sBIT", "pHYs"};
        if (!c.strip) want.insert(want.end(), {"tEXt", "zTXt", "tIME", "eXIf"});
        want.push_back("IDAT");
        if (!c.strip) want.push_back("iTXt");
        want.push_back("IEND");
        EXPECT_EQ(types, want);
        for (const FileChunk& f : out) EXPECT_TRUE(f.crcOk) << f.type;
        EXPECT_EQ(Count(r.err, "tEXt chunk fails its CRC: not carried"), c.strip ? 0u : 1u)
            << r.err;
        if (auto verdict = Pngcheck(dir_ / "out.png")) {
            EXPECT_EQ(*verdict, "");
        }
    }

    RunResult r = Run("convert in.png out.pam --force");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 2u) << r.err;  // the CRC damage, and what PAM cannot hold
    EXPECT_TRUE(Contains(r.err,
                         "a PAM file cannot hold the input's iCCP, 3 gAMA, cHRM, sBIT, "
                         "pHYs, 2 tEXt, zTXt, iTXt, tIME and eXIf chunks: left out"))
        << r.err;
    r = Run("convert in.png out.ppm --force --strip");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err,
                         "a PPM file cannot hold the input's iCCP, 3 gAMA, cHRM, sBIT and "
                         "pHYs chunks: left out"))
        << r.err;
}

// sBIT restated for what is written: a 16-bit input's at most 8, an alpha channel added where
// the output gains one (a transparent grey), and one warning that 16 bits became 8.
TEST_F(PnghostTest, SignificantBitsAreRestatedForTheOutputsChannelsAndDepth) {
    struct Case {
        std::string name;
        uint8_t depth, colourType;
        Bytes row, sbit, trns, want;
    } cases[] = {
        {"16-bit grey", 16, 0, {0x12, 0x34, 0x56, 0x78}, {12}, {}, {8}},
        {"16-bit RGB", 16, 2, Bytes(12, 0x80), {10, 16, 3}, {}, {8, 8, 3}},
        {"grey with a transparent level", 8, 0, {0, 9}, {6}, {0, 9}, {6, 8}},
        {"4-bit grey kept as it is", 4, 0, {0x1F}, {3}, {}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngBuilder b;
        b.Ihdr(2, 1, c.depth, c.colourType).Chunk("sBIT", c.sbit);
        if (!c.trns.empty()) b.Chunk("tRNS", c.trns);
        b.ImageData(testing_support::FilterRows({c.row}, 0, 1)).Iend();
        Put("in.png", b.Build());
        RunResult r = Run("convert in.png out.png --force");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Count(r.err, "16-bit samples written as 8 bits"), c.depth == 16 ? 1u : 0u)
            << r.err;
        Bytes got;
        for (const FileChunk& f : ChunksOf(ReadFile(dir_ / "out.png"))) {
            if (f.type == "sBIT") got = f.data;
        }
        EXPECT_EQ(got, c.want);
        if (auto verdict = Pngcheck(dir_ / "out.png")) {
            EXPECT_EQ(*verdict, "");
        }
    }
}

// Every PngSuite file that converts keeps its colour chunks and metadata as the rule above
// says (sBIT: present where the input has it, restated), in a file pngcheck finds sound
// whenever it finds the input sound.
TEST_F(PnghostTest, CorpusKeepsItsColourChunksInPngOutput) {
    const fs::path corpus = PNGSUITE_DIR;
    ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
    int checked = 0, withColour = 0;
    for (const auto& e : fs::directory_iterator(corpus)) {
        if (e.path().extension() != ".png") continue;
        std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        RunResult r = Run("convert '" + e.path().string() + "' out.png --force");
        if (r.exitCode != 0) continue;  // the damaged x* files
        std::vector<FileChunk> in = ChunksOf(ReadFile(e.path()));
        auto want = ExpectedCarried(in, false);
        auto got = Carried(ChunksOf(ReadFile(dir_ / "out.png")));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].first, want[i].first);
            if (want[i].first != "sBIT") {
                EXPECT_EQ(got[i].second, want[i].second) << got[i].first;
            }
        }
        withColour += !want.empty() && IsColourChunk(want[0].first);
        if (auto verdict = Pngcheck(dir_ / "out.png"); verdict && *Pngcheck(e.path()) == "") {
            EXPECT_EQ(*verdict, "");
        }
        ++checked;
    }
    EXPECT_GT(checked, 150);
    EXPECT_GT(withColour, 140);
}

}  // namespace
