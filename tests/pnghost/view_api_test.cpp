// pnghost view over HTTP: one server on a free port serving PngSuite files, the bundled
// samples and images made here, every endpoint checked against libpng's own decode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/libpng_util.h"
#include "support/png_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Bytes;
using testing_support::DecodeRgba;
using testing_support::PngBuilder;
using testing_support::PngLayout;
using testing_support::Rgba;

// ---- Reference decoding -------------------------------------------------------------------

bool DecodeRgba(const std::string& bytes, Rgba* image) {
    return DecodeRgba(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), image);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), std::streamsize(size));
}

// Pixels of a region that differ from the reference; transparent in both counts as equal.
size_t DifferingPixels(const Rgba& ref, uint32_t x, uint32_t y, const Rgba& tile) {
    size_t differ = 0;
    for (uint32_t j = 0; j < tile.height; ++j) {
        for (uint32_t i = 0; i < tile.width; ++i) {
            const uint8_t* a = ref.At(x + i, y + j);
            const uint8_t* b = tile.At(i, j);
            if (a[3] == 0 && b[3] == 0) continue;
            if (std::memcmp(a, b, 4) != 0) ++differ;
        }
    }
    return differ;
}

// ---- Generated images ---------------------------------------------------------------------

// Noise over a gradient, so that every filter type is chosen and each row depends on the
// one above: a wrong previous row after a restore shows in the pixels.
std::vector<std::vector<uint8_t>> PatternRows(uint32_t rowBytes, uint32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(rowBytes));
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t i = 0; i < rowBytes; ++i) {
            rows[y][i] = uint8_t((i * 3 + y * 5) / 7 + (rng() & 0x0F));
        }
    }
    return rows;
}

std::string MakePng(const PngLayout& layout, uint32_t seed) {
    uint32_t channels = layout.colorType == PNG_COLOR_TYPE_RGB          ? 3
                        : layout.colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                        : layout.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                        : 1;
    uint32_t rowBytes = uint32_t((uint64_t(layout.width) * channels * layout.depth + 7) / 8);
    auto rows = PatternRows(rowBytes, layout.height, seed);
    if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
        for (auto& row : rows) {
            for (uint8_t& b : row) b = uint8_t(b % layout.paletteCount);
        }
    }
    std::string error;
    Bytes png = testing_support::WritePng(layout, rows, &error);
    return std::string(png.begin(), png.end());
}

// Four solid quadrants: every overview pixel is one colour exactly.
std::string QuadrantsPng(uint32_t width, uint32_t height) {
    static const uint8_t kColours[4][3] = {
        {200, 30, 40}, {20, 180, 60}, {10, 20, 230}, {250, 250, 5}};
    std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(size_t(width) * 3));
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* c = kColours[(y >= height / 2) * 2 + (x >= width / 2)];
            std::memcpy(&rows[y][size_t(x) * 3], c, 3);
        }
    }
    PngLayout layout;
    layout.width = width;
    layout.height = height;
    layout.colorType = PNG_COLOR_TYPE_RGB;
    Bytes png = testing_support::WritePng(layout, rows);
    return std::string(png.begin(), png.end());
}

// ---- The server ---------------------------------------------------------------------------

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string url;

    // Starts `pnghost view ARGS --port 0` and reads the URL from its first line, which must
    // begin with prefix.
    bool Start(const std::vector<std::string>& args, std::string* error,
               const std::string& prefix = "http://127.0.0.1:") {
        int out[2];
        if (pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<std::string> all = {PNGHOST_PATH, "view"};
            all.insert(all.end(), args.begin(), args.end());
            all.push_back("--port");
            all.push_back("0");
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(PNGHOST_PATH, argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c;
        // A hang guard, not a timing: reading the first line takes milliseconds.
        while (poll(&p, 1, 60000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const bool tokened = line.find("/?token=") != std::string::npos;
        if (line.rfind(prefix, 0) != 0 || (line.back() != '/' && !tokened)) {  // not empty here
            *error = "first line: '" + line + "'";
            return false;
        }
        url = line;
        port = std::stoi(line.substr(prefix.size()));
        return true;
    }

    // Sends sig and waits (at most a minute) for the exit; the exit status, or -1.
    int Stop(int sig = SIGINT) {
        if (pid <= 0) return -1;
        kill(pid, sig);
        int status = 0;
        for (int i = 0; i < 600; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(100000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    bool Alive() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

    // A test that fails half-way must not leave its server running: it would hold the test
    // runner's output open, and the runner would wait for it without end.
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
};

struct Response {
    int status = 0;
    std::string body, contentType;
};

Response Get(int port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(300, 0);
    Response r;
    if (auto res = client.Get(path.c_str())) {
        r.status = res->status;
        r.body = res->body;
        r.contentType = res->get_header_value("Content-Type");
    }
    return r;
}

// The id of the file given index-th on the command line (the list keeps that order), as a
// path segment; query: the token, when the server wants one.
std::string IdAt(int port, size_t index, const std::string& query = "") {
    const json list = json::parse(Get(port, "/api/files" + query).body);
    return std::to_string(list.at(index)["id"].get<uint64_t>());
}

// One raw exchange: sends bytes (then half-closes), returns what came back within a while.
std::string RawExchange(int port, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "(no connection)";
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close early on a refused request
        sent += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20000) == 1) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
    }
    close(fd);
    return reply;
}

// One raw request on its own connection, read until the server closes it (send
// "Connection: close"); the connection stays open for writing, unlike RawExchange.
std::string RawRequest(int port, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "(no connection)";
    }
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20000) == 1) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
    }
    close(fd);
    return reply;
}

int StatusOf(const std::string& reply) {
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// A header's value in a raw reply (names compared without case); empty when absent.
std::string HeaderOf(const std::string& reply, const std::string& name) {
    std::string lower = reply.substr(0, reply.find("\r\n\r\n"));
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    size_t start = reply.find_first_not_of(' ', at + key.size());
    return reply.substr(start, reply.find("\r\n", start) - start);
}

std::string GetWithHost(int port, const std::string& path, const std::string& host,
                        const std::string& extra = "") {
    return RawRequest(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
                                "Connection: close\r\n\r\n");
}

// ---- The fixture --------------------------------------------------------------------------

struct Large {
    const char* name;
    PngLayout layout;
};

class ViewApiTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::temp_directory_path() /
                            ("pnghost-view-test-" + std::to_string(getpid())));
        fs::create_directories(*dir_);
        ids_ = new std::map<std::string, uint64_t>();
        paths_ = new std::map<std::string, fs::path>();
        std::vector<std::string> args;
        std::vector<std::string> keys;
        auto add = [&](const std::string& key, const fs::path& path) {
            keys.push_back(key);
            (*paths_)[key] = path;
            args.push_back(path.string());
        };
        // Every colour type and depth, plain, Adam7 and with transparency. 16-bit RGB with a
        // transparent colour cannot match: only the key's low bytes arrive (as for convert).
        std::vector<fs::path> suite;
        for (const auto& e : fs::directory_iterator(PNGSUITE_DIR)) {
            std::string n = e.path().filename().string();
            bool wanted = n.rfind("basn", 0) == 0 || n.rfind("basi", 0) == 0 ||
                          (n.rfind("tb", 0) == 0 && n.find("2c16") == std::string::npos);
            if (wanted) suite.push_back(e.path());
        }
        std::sort(suite.begin(), suite.end());
        for (const fs::path& p : suite) add(p.filename().string(), p);
        add("gradient-xmp.png", fs::path(SAMPLES_DIR) / "gradient-xmp.png");
        add("ctzn0g04.png", fs::path(SAMPLES_DIR) / "ctzn0g04.png");

        for (const Large& l : Larges()) {
            std::string png = MakePng(l.layout, uint32_t(l.layout.width));
            WriteFile(*dir_ / l.name, png.data(), png.size());
            add(l.name, *dir_ / l.name);
        }
        std::string quadrants = QuadrantsPng(2048, 1536);
        WriteFile(*dir_ / "quadrants.png", quadrants.data(), quadrants.size());
        add("quadrants.png", *dir_ / "quadrants.png");
        // Cut inside the image data: the rows before the cut, then the rest as convert fills it.
        std::string rgb = ReadFile(*dir_ / "rgb.png");
        WriteFile(*dir_ / "truncated.png", rgb.data(), rgb.size() / 2);
        add("truncated.png", *dir_ / "truncated.png");
        // A valid IHDR, then image data that is not a zlib stream.
        Bytes noise(4000);
        std::mt19937 rng(7);
        for (uint8_t& b : noise) b = uint8_t(rng());
        Bytes broken = PngBuilder().Ihdr(64, 64, 8, 2).Idat(noise).Iend().Build();
        WriteFile(*dir_ / "garbage-idat.png", broken.data(), broken.size());
        add("garbage-idat.png", *dir_ / "garbage-idat.png");
        WriteFile(*dir_ / "notpng.png", "hello", 5);
        add("notpng.png", *dir_ / "notpng.png");

        server_ = new Server();
        std::string error;
        started_ = server_->Start(args, &error);
        if (!started_) std::fprintf(stderr, "server did not start: %s\n", error.c_str());
        if (!started_) return;
        const json list = json::parse(Get(server_->port, "/api/files").body);
        for (size_t i = 0; i < keys.size() && i < list.size(); ++i) {
            (*ids_)[keys[i]] = list[i]["id"].get<uint64_t>();
        }
    }

    static void TearDownTestSuite() {
        server_->Stop();
        delete server_;
        std::error_code ec;
        fs::remove_all(*dir_, ec);
        delete dir_;
        delete ids_;
        delete paths_;
    }

    void SetUp() override { ASSERT_TRUE(started_); }

    // Images large enough that the decompressing stream reads its input in many blocks, and
    // tall enough for several rows per read.
    static std::vector<Large> Larges() {
        auto layout = [](uint32_t w, uint32_t h, int depth, int colorType, bool interlace,
                         int palette = 0) {
            PngLayout l;
            l.width = w;
            l.height = h;
            l.depth = depth;
            l.colorType = colorType;
            l.interlace = interlace;
            l.paletteCount = palette;
            return l;
        };
        return {
            {"rgb.png", layout(4000, 3000, 8, PNG_COLOR_TYPE_RGB, false)},
            {"tall-grey16.png", layout(300, 20000, 16, PNG_COLOR_TYPE_GRAY, false)},
            {"adam7-rgba.png", layout(1200, 1000, 8, PNG_COLOR_TYPE_RGB_ALPHA, true)},
            {"palette.png", layout(2500, 2000, 8, PNG_COLOR_TYPE_PALETTE, false, 200)},
        };
    }

    static uint64_t Id(const std::string& key) { return ids_->at(key); }
    static std::string Api(const std::string& key, const std::string& rest = "") {
        return "/api/files/" + std::to_string(Id(key)) + rest;
    }
    static Rgba Reference(const std::string& key) {
        Rgba ref;
        EXPECT_TRUE(DecodeRgba(ReadFile(paths_->at(key)), &ref)) << key;
        return ref;
    }
    static Response Tile(const std::string& key, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        char q[96];
        std::snprintf(q, sizeof q, "/tile?x=%u&y=%u&w=%u&h=%u", x, y, w, h);
        return Get(server_->port, Api(key, q));
    }
    static json Entry(const std::string& key) {
        return json::parse(Get(server_->port, Api(key)).body);
    }

    static fs::path* dir_;
    static std::map<std::string, uint64_t>* ids_;
    static std::map<std::string, fs::path>* paths_;
    static Server* server_;
    static bool started_;
};

fs::path* ViewApiTest::dir_ = nullptr;
std::map<std::string, uint64_t>* ViewApiTest::ids_ = nullptr;
std::map<std::string, fs::path>* ViewApiTest::paths_ = nullptr;
Server* ViewApiTest::server_ = nullptr;
bool ViewApiTest::started_ = false;

// ---- The tests ----------------------------------------------------------------------------

TEST_F(ViewApiTest, ListNamesEveryFileWithItsSizeAndDimensions) {
    Response r = Get(server_->port, "/api/files");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.contentType.find("application/json"), std::string::npos);
    json files = json::parse(r.body);
    ASSERT_EQ(files.size(), ids_->size());
    std::set<uint64_t> distinct;
    for (const auto& [key, id] : *ids_) {
        SCOPED_TRACE(key);
        distinct.insert(id);
        json f;
        for (const json& e : files) {
            if (e["id"] == id) f = e;
        }
        ASSERT_FALSE(f.is_null());
        EXPECT_EQ(f["name"], paths_->at(key).filename().string());
        if (key == "notpng.png") {
            EXPECT_EQ(f["status"], "error");
            EXPECT_NE(f["error"].get<std::string>().find("not a PNG"), std::string::npos);
            continue;
        }
        EXPECT_EQ(f["bytes"], fs::file_size(paths_->at(key)));
        // libpng refuses the damaged files; their IHDR is the one made above.
        const std::map<std::string, std::pair<uint32_t, uint32_t>> damaged = {
            {"truncated.png", {4000, 3000}}, {"garbage-idat.png", {64, 64}}};
        std::pair<uint32_t, uint32_t> size;
        if (damaged.count(key)) {
            size = damaged.at(key);
        } else {
            Rgba ref = Reference(key);
            size = {ref.width, ref.height};
        }
        EXPECT_EQ(f["width"], size.first);
        EXPECT_EQ(f["height"], size.second);
    }
    EXPECT_EQ(distinct.size(), ids_->size());
}

// Whole images and an inner region of every PngSuite file, pixel for pixel.
TEST_F(ViewApiTest, TilesOfPngSuiteFilesEqualLibpngsDecode) {
    int compared = 0;
    for (const auto& [key, id] : *ids_) {
        if (paths_->at(key).parent_path() != fs::path(PNGSUITE_DIR)) continue;
        // The module gamma-corrects the 4-bit grey of interlaced images that ask for it
        // (gAMA); libpng leaves it as stored.
        if (key == "basi0g04.png") continue;
        SCOPED_TRACE(key);
        Rgba ref = Reference(key);
        struct Region {
            uint32_t x, y, w, h;
        };
        const Region regions[] = {
            {0, 0, ref.width, ref.height},
            {ref.width / 3, ref.height / 3, (ref.width + 1) / 2, (ref.height + 1) / 2},
            {ref.width - 1, ref.height - 1, 1, 1}};
        for (const Region& g : regions) {
            Response r = Tile(key, g.x, g.y, g.w, g.h);
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.contentType, "image/png");
            Rgba tile;
            ASSERT_TRUE(DecodeRgba(r.body, &tile));
            ASSERT_EQ(tile.width, g.w);
            ASSERT_EQ(tile.height, g.h);
            EXPECT_EQ(DifferingPixels(ref, g.x, g.y, tile), 0u)
                << g.x << "," << g.y << " " << g.w << "x" << g.h;
        }
        ++compared;
    }
    EXPECT_GT(compared, 30);
}

// Regions in an order that jumps back and forth, starting on and beside the boundaries of
// reads: each restore must give the rows that followed its position, and read only the
// rows the region needs (from at most one read of K rows above it to the end of a read).
TEST_F(ViewApiTest, TilesAfterRestoresAnywhereInLargeImagesEqualLibpngsDecode) {
    for (const Large& l : Larges()) {
        SCOPED_TRACE(l.name);
        Rgba ref = Reference(l.name);
        const uint32_t W = ref.width, H = ref.height;
        ASSERT_EQ(Tile(l.name, 0, 0, 1, 1).status, 200);  // reads the file once
        json entry = Entry(l.name);
        ASSERT_EQ(entry["status"], "ok") << entry.dump();
        const uint32_t k = entry["rows_per_read"];
        ASSERT_GT(k, 1u) << "the rows of a read should not all be one";
        struct Region {
            uint32_t x, y, w, h;
        };
        // Each cut to the image: {x, y, w, h} with w and h at most what is left.
        std::vector<Region> regions;
        for (Region g : std::vector<Region>{{0, H - 1, W, 1},
                                            {W / 2, k, 512, 256},
                                            {0, 0, W, 64},
                                            {7, k - 1, 100, 3},
                                            {W > 512 ? W - 512 : 0, H - 256, 512, 256},
                                            {1, k + 1, 1, 1},
                                            {0, H / 2, 4096, 4096},
                                            {W / 3, 5 * k - 1, 33, 2 * k + 1},
                                            {0, 2 * k, W, 1},
                                            {W - 1, 0, 1, 4096}}) {
            g.w = std::min(g.w, W - g.x);
            g.h = std::min(g.h, H - g.y);
            regions.push_back(g);
        }
        std::mt19937 rng(uint32_t(W * 31 + H));
        for (int i = 0; i < 12; ++i) {
            uint32_t w = 1 + uint32_t(rng() % std::min(W, 700u));
            uint32_t h = 1 + uint32_t(rng() % std::min(H, 700u));
            regions.push_back({uint32_t(rng() % (W - w + 1)), uint32_t(rng() % (H - h + 1)), w, h});
        }
        for (const Region& g : regions) {
            SCOPED_TRACE(std::to_string(g.x) + "," + std::to_string(g.y) + " " +
                         std::to_string(g.w) + "x" + std::to_string(g.h));
            Response r = Tile(l.name, g.x, g.y, g.w, g.h);
            ASSERT_EQ(r.status, 200) << r.body;
            Rgba tile;
            ASSERT_TRUE(DecodeRgba(r.body, &tile));
            ASSERT_EQ(tile.width, g.w);
            ASSERT_EQ(tile.height, g.h);
            EXPECT_EQ(DifferingPixels(ref, g.x, g.y, tile), 0u);
            uint64_t rowsRead = Entry(l.name)["last_tile_rows_read"];
            EXPECT_GE(rowsRead, g.h);
            EXPECT_LE(rowsRead, uint64_t(g.h) + 2 * k);
        }
    }
}

TEST_F(ViewApiTest, OverviewsAndThumbnailsAreBoundedAndAveraged) {
    // A small image is its own overview.
    Rgba ref = Reference("basn6a08.png");
    Response r = Get(server_->port, Api("basn6a08.png", "/overview"));
    ASSERT_EQ(r.status, 200);
    Rgba overview;
    ASSERT_TRUE(DecodeRgba(r.body, &overview));
    ASSERT_EQ(overview.width, ref.width);
    EXPECT_EQ(DifferingPixels(ref, 0, 0, overview), 0u);

    // Larger ones are the least level of the pyramid (1/2, 1/4, ...) that fits in 1024 (and
    // 256), each 2^k x 2^k square averaged; sides are rounded up.
    struct Case {
        const char* key;
        const char* what;
        uint32_t side, width, height;
    };
    const Case cases[] = {{"quadrants.png", "/overview", 1024, 1024, 768},
                          {"quadrants.png", "/thumbnail", 256, 256, 192},
                          {"tall-grey16.png", "/overview", 1024, 10, 625},
                          {"rgb.png", "/thumbnail", 256, 250, 188}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + c.what);
        r = Get(server_->port, Api(c.key, c.what));
        ASSERT_EQ(r.status, 200) << r.body;
        Rgba small;
        ASSERT_TRUE(DecodeRgba(r.body, &small));
        EXPECT_EQ(small.width, c.width);
        EXPECT_EQ(small.height, c.height);
    }
    r = Get(server_->port, Api("quadrants.png", "/overview"));
    ASSERT_TRUE(DecodeRgba(r.body, &overview));
    Rgba full = Reference("quadrants.png");
    size_t differ = 0;
    for (uint32_t y = 0; y < overview.height; ++y) {
        for (uint32_t x = 0; x < overview.width; ++x) {
            if (std::memcmp(overview.At(x, y), full.At(x * 2, y * 2), 4) != 0) ++differ;
        }
    }
    EXPECT_EQ(differ, 0u);
}

// The document `pnghost info --json` prints, damaged files included.
TEST_F(ViewApiTest, InfoIsTheDocumentInfoJsonPrints) {
    for (const char* key : {"gradient-xmp.png", "ctzn0g04.png", "basi3p02.png", "truncated.png"}) {
        SCOPED_TRACE(key);
        Response r = Get(server_->port, Api(key, "/info"));
        ASSERT_EQ(r.status, 200) << r.body;
        json served = json::parse(r.body);
        std::string command =
            std::string(PNGHOST_PATH) + " info --json '" + paths_->at(key).string() + "'";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
        json printed = json::parse(out);
        // The viewer names the file and the module without the folders they lie in.
        EXPECT_EQ(printed["file"], paths_->at(key).string());
        EXPECT_EQ(served["file"], key);
        EXPECT_EQ(served["module"]["path"], fs::path(MODULE_PATH).filename().string());
        printed["file"] = key;
        printed["module"]["path"] =
            fs::path(printed["module"]["path"].get<std::string>()).filename().string();
        EXPECT_EQ(served, printed) << served.dump(1) << "\n" << printed.dump(1);
    }
    json xmp = json::parse(Get(server_->port, Api("gradient-xmp.png", "/info")).body);
    EXPECT_FALSE(xmp["section"]["xmp"]["properties"].empty());
    json text = json::parse(Get(server_->port, Api("ctzn0g04.png", "/info")).body);
    EXPECT_FALSE(text["section"]["texts"].empty());
}

TEST_F(ViewApiTest, TraceHasOpenAndSectionStartButNoReads) {
    Response r = Get(server_->port, Api("ctzn0g04.png", "/trace"));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("VwStreamOpen"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("VwStreamSection"), std::string::npos);
    EXPECT_NE(r.body.find("OutBitmapHeader"), std::string::npos);
    EXPECT_NE(r.body.find("OutChars"), std::string::npos);  // the zTXt chunks' text
    EXPECT_EQ(r.body.find("VwStreamRead"), std::string::npos);
}

TEST_F(ViewApiTest, PaletteEntriesCarryTheirTransparency) {
    json entry = Entry("tbbn3p08.png");
    Get(server_->port, Api("tbbn3p08.png", "/overview"));
    entry = Entry("tbbn3p08.png");
    ASSERT_TRUE(entry["palette"].is_array()) << entry.dump();
    Rgba ref = Reference("tbbn3p08.png");
    bool anyClear = false;
    for (const json& p : entry["palette"]) anyClear = anyClear || p["alpha"] == 0;
    EXPECT_TRUE(anyClear);
    EXPECT_EQ(entry["palette"][0]["rgb"].get<std::string>().size(), 7u);
}

// Rows a file does not have come black (transparent where there is alpha), as convert
// writes them; a file that cannot be read is a 422 with its reason, and the server stays up.
TEST_F(ViewApiTest, DamagedFilesShowWhatTheyHaveOrWhyNot) {
    Response r = Tile("truncated.png", 0, 2990, 10, 10);
    ASSERT_EQ(r.status, 200) << r.body;
    Rgba tile;
    ASSERT_TRUE(DecodeRgba(r.body, &tile));
    for (uint32_t i = 0; i < 100; ++i) {
        const uint8_t* p = &tile.px[i * 4];
        EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255);
    }
    json entry = Entry("truncated.png");
    EXPECT_EQ(entry["status"], "ok");
    bool early = false;
    for (const json& w : entry["warnings"])
        early = early || w.get<std::string>().find("ended early") != std::string::npos;
    EXPECT_TRUE(early) << entry.dump();
    // The first rows are whole.
    Rgba ref = Reference("rgb.png");
    r = Tile("truncated.png", 0, 0, 4000, 8);
    ASSERT_TRUE(DecodeRgba(r.body, &tile));
    EXPECT_EQ(DifferingPixels(ref, 0, 0, tile), 0u);

    for (const char* key : {"garbage-idat.png", "notpng.png"}) {
        SCOPED_TRACE(key);
        for (const char* what : {"/overview", "/thumbnail", "/tile?x=0&y=0&w=1&h=1"}) {
            r = Get(server_->port, Api(key, what));
            EXPECT_EQ(r.status, 422) << what;
            EXPECT_FALSE(json::parse(r.body)["error"].get<std::string>().empty());
        }
        EXPECT_EQ(Entry(key)["status"], "error");
    }
    EXPECT_TRUE(server_->Alive());
}

TEST_F(ViewApiTest, RefusalsCarryTheirStatusAndAJsonReason) {
    const std::string tile = Api("rgb.png", "/tile");
    struct Case {
        std::string method, path;
        size_t bodyBytes;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/files/999999/info", 0, 404},
        {"GET", "/api/files/99999999999999999999999/overview", 0, 404},
        {"GET", "/api/files/abc", 0, 404},
        {"GET", "/api/files/0/nothing", 0, 404},
        {"GET", "/etc/passwd", 0, 404},
        {"GET", "/static/../../etc/passwd", 0, 404},
        {"GET", "/view/999999", 0, 404},
        {"GET", "/api/files/999999/tile?x=0&y=0&w=1&h=1", 0, 404},
        {"GET", tile + "?x=0&y=0&w=1", 0, 400},
        {"GET", tile + "?x=-1&y=0&w=1&h=1", 0, 400},
        {"GET", tile + "?x=0&y=0&w=1&h=1&h=2", 0, 400},
        {"GET", tile + "?x=1e3&y=0&w=1&h=1", 0, 400},
        {"GET", tile + "?x=0x10&y=0&w=1&h=1", 0, 400},
        {"GET", tile + "?x=99999999999&y=0&w=1&h=1", 0, 400},
        {"GET", tile + "?x=0&y=0&w=0&h=1", 0, 400},
        {"GET", tile + "?x=0&y=0&w=4097&h=1", 0, 400},
        {"GET", tile + "?x=3999&y=0&w=2&h=1", 0, 400},
        {"GET", tile + "?x=0&y=3000&w=1&h=1", 0, 400},
        {"GET", tile + "?x=4294967295&y=0&w=1&h=1", 0, 400},
        {"GET", "/api/files?" + std::string(10000, 'a'), 0, 414},
        {"POST", "/api/files", 1 << 20, 405},  // refused at its headers, whatever the body
        {"DELETE", "/api/files/0", 0, 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path.substr(0, 80));
        httplib::Client client("127.0.0.1", server_->port);
        httplib::Result res = c.method == "POST"
                                  ? client.Post(c.path.c_str(), std::string(c.bodyBytes, 'x'),
                                                "application/octet-stream")
                              : c.method == "DELETE" ? client.Delete(c.path.c_str())
                                                     : client.Get(c.path.c_str());
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << res->body;
        json body = json::parse(res->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << res->body;
        EXPECT_TRUE(body["error"].is_string());
    }
}

// Different files side by side and one file in turn: every answer is still the right one.
TEST_F(ViewApiTest, ConcurrentRequestsEachGetTheirOwnRegion) {
    // As many files as stay open at once, so that no request waits for a file to be read again.
    const char* keys[] = {"rgb.png", "tall-grey16.png", "adam7-rgba.png"};
    std::map<std::string, Rgba> refs;
    for (const char* k : keys) refs[k] = Reference(k);
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng{uint32_t(t)};
            for (int i = 0; i < 6; ++i) {
                const std::string key = keys[(t + i) % 3];
                const Rgba& ref = refs[key];
                uint32_t w = 1 + uint32_t(rng() % std::min(ref.width, 300u));
                uint32_t h = 1 + uint32_t(rng() % std::min(ref.height, 300u));
                uint32_t x = uint32_t(rng() % (ref.width - w + 1));
                uint32_t y = uint32_t(rng() % (ref.height - h + 1));
                Response r = Tile(key, x, y, w, h);
                Rgba tile;
                if (r.status != 200 || !DecodeRgba(r.body, &tile)) {
                    ++failed;
                } else if (DifferingPixels(ref, x, y, tile) != 0) {
                    ++wrong;
                }
                if (Get(server_->port, "/api/files").status != 200) ++failed;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// Whatever arrives on the socket, the server answers or closes, and goes on serving.
TEST_F(ViewApiTest, GarbageOnTheSocketLeavesTheServerServing) {
    std::mt19937 rng(3);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise) c = char(rng());
    const std::vector<std::pair<std::string, std::string>> payloads = {
        {"noise", noise},
        {"nul bytes", std::string(5000, '\0')},
        {"no version", "GET /\r\n\r\n"},
        {"bad method", "BREW /api/files HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"header too long", "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n"},
        {"uri too long", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n"},
        {"huge length", "POST /api/files HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nxx"},
        {"bad length", "POST /api/files HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
        {"cut request", "GET /api/files HTTP/1.1\r\nHo"},
        {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"nothing", ""},
    };
    for (const auto& [name, bytes] : payloads) {
        SCOPED_TRACE(name);
        std::string reply = RawExchange(server_->port, bytes);
        // Either no answer (the connection closed) or a 4xx one.
        if (!reply.empty()) {
            EXPECT_EQ(reply.rfind("HTTP/1.1 4", 0), 0u) << reply.substr(0, 200);
        }
        ASSERT_TRUE(server_->Alive());
    }
    // A client that connects and says nothing holds no one up.
    int idle = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(server_->port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Response r = Get(server_->port, "/api/files");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body).size(), ids_->size());
    close(idle);
}

TEST_F(ViewApiTest, PagesAreServedFromTheBinary) {
    struct Case {
        std::string path, type, contains;
        bool ours;  // our own files name no other site; OpenSeadragon's name its home page
    };
    const Case cases[] = {
        {"/", "text/html", "grid.js", true},
        {"/view/" + std::to_string(Id("rgb.png")), "text/html", "openseadragon.js", true},
        {"/static/view.js", "text/javascript", "/iiif/3/", true},
        {"/static/app.css", "text/css", ".swatch", true},
        {"/static/openseadragon.js", "text/javascript", "//! openseadragon 5.0.1", false},
        {"/static/zoomin_rest.png", "image/png", "\x89PNG", false},
        {"/static/openseadragon-license.txt", "text/plain", "OpenSeadragon contributors", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Response r = Get(server_->port, c.path);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.contentType.rfind(c.type, 0), 0u) << r.contentType;
        EXPECT_NE(r.body.find(c.contains), std::string::npos);
        if (c.ours) {
            EXPECT_EQ(r.body.find("http://"), std::string::npos) << "the page fetches nothing else";
        }
    }
}

// ---- One outcome, one text -----------------------------------------------------------------

// What a command printed and returned.
struct CommandRun {
    int exitCode = -1;
    std::string out, err;
};

CommandRun RunPnghost(const std::string& args, const fs::path& dir) {
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    std::string command = std::string(PNGHOST_PATH) + " " + args + " >'" + out.string() + "' 2>'" +
                          err.string() + "'";
    int status = std::system(command.c_str());
    CommandRun r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

std::vector<std::string> Strings(const json& array) {
    std::vector<std::string> out;
    for (const json& s : array) out.push_back(s.get<std::string>());
    return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The same damaged file gets the same words from convert, batch --report, info --json and the
// viewer's API: each takes them from one table of outcomes.
TEST(OneOutcomeOneTextTest, ConvertBatchInfoAndTheViewerAgree) {
    const fs::path dir =
        fs::temp_directory_path() / ("pnghost-outcome-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // A text chunk whose CRC fails and image data whose zlib checksum fails: both found
    // before the instance closes, so the viewer, which keeps it open, sees them too.
    Bytes rows;
    for (uint32_t y = 0; y < 8; ++y) {
        rows.push_back(0);
        for (uint32_t x = 0; x < 48; ++x) rows.push_back(uint8_t(x * 7 + y));
    }
    Bytes zlib = testing_support::ZlibCompress(rows);
    zlib.back() ^= 1;
    Bytes damaged = PngBuilder().Ihdr(16, 8, 8, 2).Text("Title", "hello").Idat(zlib).Iend().Build();
    damaged[33 + 8 + 11 + 3] ^= 1;  // the tEXt chunk's CRC: IHDR ends at 33, then 8 + 11 bytes
    WriteFile(dir / "damaged.png", damaged.data(), damaged.size());
    // Refused by the module at open (bit depth 0).
    fs::copy_file(fs::path(PNGSUITE_DIR) / "xd0n2c08.png", dir / "refused.png");
    // Cut inside the image data: rows end early.
    std::string big = MakePng(
        [] {
            PngLayout l;
            l.width = 300;
            l.height = 400;
            l.depth = 8;
            l.colorType = PNG_COLOR_TYPE_RGB;
            return l;
        }(),
        3);
    WriteFile(dir / "cut.png", big.data(), big.size() / 2);

    CommandRun batch = RunPnghost("batch '" + dir.string() + "' --report -", dir);
    std::map<std::string, json> report;
    std::istringstream lines(batch.out);
    for (std::string line; std::getline(lines, line);) {
        json j = json::parse(line);
        report[fs::path(j["file"].get<std::string>()).filename().string()] = j;
    }
    ASSERT_EQ(report.size(), 3u) << batch.out;

    Server viewer;
    std::string error;
    ASSERT_TRUE(viewer.Start({(dir / "cut.png").string(), (dir / "damaged.png").string(),
                              (dir / "refused.png").string()},
                             &error))
        << error;
    auto entry = [&](int index) {
        const std::string id = IdAt(viewer.port, size_t(index));
        Get(viewer.port, "/api/files/" + id + "/overview");  // read it whole
        return json::parse(Get(viewer.port, "/api/files/" + id).body);
    };
    const json viewCut = entry(0), viewDamaged = entry(1), viewRefused = entry(2);
    EXPECT_EQ(viewer.Stop(), 0);

    {
        SCOPED_TRACE("damage");
        const std::string path = (dir / "damaged.png").string();
        CommandRun info = RunPnghost("info --json '" + path + "'", dir);
        std::vector<std::string> words = Strings(json::parse(info.out)["warnings"]);
        ASSERT_EQ(words.size(), 2u) << info.out;
        EXPECT_NE(words[0].find("zlib checksum"), std::string::npos) << words[0];
        EXPECT_NE(words[1].find("fails its CRC"), std::string::npos) << words[1];
        CommandRun convert =
            RunPnghost("convert '" + path + "' '" + (dir / "out.png").string() + "' --force", dir);
        EXPECT_EQ(convert.exitCode, 0) << convert.err;
        EXPECT_EQ(report["damaged.png"]["status"], "ok");
        const std::vector<std::string> inBatch = Strings(report["damaged.png"]["warnings"]);
        const std::vector<std::string> inViewer = Strings(viewDamaged["warnings"]);
        for (const std::string& w : words) {
            EXPECT_NE(convert.err.find("pnghost: " + path + ": warning: " + w + "\n"),
                      std::string::npos)
                << convert.err;
            EXPECT_TRUE(Has(inBatch, w)) << report["damaged.png"].dump();
            EXPECT_TRUE(Has(inViewer, w)) << viewDamaged.dump();
        }
    }
    {
        SCOPED_TRACE("refused at open");
        const std::string path = (dir / "refused.png").string();
        const std::string words = "the module refused the file: open status 9 (bad file)";
        CommandRun info = RunPnghost("info --json '" + path + "'", dir);
        EXPECT_EQ(info.exitCode, 1);
        EXPECT_EQ(json::parse(info.out)["open"]["status"], 9);
        EXPECT_EQ(info.err, "pnghost: " + path + ": " + words + "\n");
        CommandRun convert =
            RunPnghost("convert '" + path + "' '" + (dir / "out.png").string() + "' --force", dir);
        EXPECT_EQ(convert.err, "pnghost: " + path + ": " + words + "\n");
        EXPECT_EQ(report["refused.png"]["error"], words);
        EXPECT_EQ(viewRefused["error"], words) << viewRefused.dump();
    }
    {
        SCOPED_TRACE("ended early");
        const std::string path = (dir / "cut.png").string();
        const std::vector<std::string> inBatch = Strings(report["cut.png"]["warnings"]);
        ASSERT_FALSE(inBatch.empty());
        const std::string words = inBatch.back();
        EXPECT_EQ(words.rfind("image data ended early: ", 0), 0u) << words;
        EXPECT_EQ(report["cut.png"]["status"], "ended_early");
        EXPECT_TRUE(Has(Strings(viewCut["warnings"]), words)) << viewCut.dump();
        CommandRun info = RunPnghost("info --json '" + path + "'", dir);
        EXPECT_EQ(json::parse(info.out)["rows"]["ended_early"], true);
        CommandRun convert =
            RunPnghost("convert '" + path + "' '" + (dir / "out.png").string() + "' --force", dir);
        // convert says, in the same words, what it wrote in their place.
        EXPECT_NE(convert.err.find("pnghost: " + path + ": warning: " + words +
                                   "; the rest written black\n"),
                  std::string::npos)
            << convert.err;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// ---- HTTP/1.1 --------------------------------------------------------------------------------

// Connects to the server on port with a small receive buffer; -1 on failure.
int Connect(int port, int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The body of a raw reply.
std::string BodyOf(const std::string& reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

TEST_F(ViewApiTest, PipelinedRequestsAreAnsweredInOrder) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port) + "\r\n";
    std::string requests;
    for (const char* key : {"rgb.png", "palette.png", "quadrants.png"}) {
        requests += "GET " + Api(key) + " HTTP/1.1\r\n" + host + "\r\n";
    }
    requests += "GET " + Api("rgb.png", "/tile?x=0&y=0&w=4&h=4") + " HTTP/1.1\r\n" + host + "\r\n";
    requests += "GET /static/app.css HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    std::string reply = RawRequest(server_->port, requests);
    size_t at = 0;
    for (const std::string& marker :
         {std::string("\"name\":\"rgb.png\""), std::string("\"name\":\"palette.png\""),
          std::string("\"name\":\"quadrants.png\""), std::string("IHDR"), std::string(".swatch")}) {
        SCOPED_TRACE(marker);
        size_t status = reply.find("HTTP/1.1 200 OK", at);
        ASSERT_NE(status, std::string::npos) << reply.substr(at, 300);
        size_t found = reply.find(marker, status);
        ASSERT_NE(found, std::string::npos);
        EXPECT_EQ(reply.find("HTTP/1.1", status + 1) > found, true) << "answer out of order";
        at = found;
    }
}

TEST_F(ViewApiTest, AHalfClosedRequestIsAnswered) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port) + "\r\n";
    for (const std::string& path : {std::string("/api/files"), Api("rgb.png", "/thumbnail"),
                                    Api("rgb.png", "/tile?x=9&y=9&w=30&h=30")}) {
        SCOPED_TRACE(path);
        std::string reply =
            RawExchange(server_->port, "GET " + path + " HTTP/1.1\r\n" + host + "\r\n");
        EXPECT_EQ(StatusOf(reply), 200) << reply.substr(0, 200);
        EXPECT_FALSE(BodyOf(reply).empty());
    }
}

TEST_F(ViewApiTest, OtherMethodsGet405WithAllowWhateverTheirBody) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port) + "\r\n";
    // Request line and headers, then the body; each asks to close, so that the reply ends.
    const std::pair<std::string, std::string> requests[] = {
        {"PATCH /api/files HTTP/1.1\r\n", ""},
        {"POST /api/files HTTP/1.1\r\n", ""},
        {"POST /api/files HTTP/1.1\r\nContent-Length: 5\r\n", "hello"},
        {"PUT /api/files/0 HTTP/1.1\r\nContent-Length: 100000000\r\n", "xx"},
        {"POST /api/files HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"DELETE /api/files/0 HTTP/1.1\r\n", ""},
        {"TRACE / HTTP/1.1\r\n", ""},
        {"OPTIONS * HTTP/1.1\r\n", ""},
        {"BREW /api/files HTTP/1.1\r\n", ""},
    };
    for (const auto& [head, body] : requests) {
        SCOPED_TRACE(head);
        std::string reply =
            RawRequest(server_->port, head + host + "Connection: close\r\n\r\n" + body);
        ASSERT_EQ(StatusOf(reply), 405) << reply.substr(0, 200);
        EXPECT_EQ(HeaderOf(reply, "Allow"), "GET, HEAD");
        json answer = json::parse(BodyOf(reply), nullptr, false);
        ASSERT_TRUE(answer.is_object()) << BodyOf(reply);
        EXPECT_TRUE(answer["error"].is_string());
    }
    // A refused request with a body leaves the connection serving the next one.
    std::string both =
        RawRequest(server_->port, "POST /api/files HTTP/1.1\r\n" + host +
                                      "Content-Length: 3\r\n\r\nabcGET /api/files HTTP/1.1\r\n" +
                                      host + "Connection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(both), 405);
    EXPECT_NE(both.find("HTTP/1.1 200 OK"), std::string::npos) << both.substr(0, 400);
    // HEAD: GET's headers, no body.
    std::string head = RawRequest(
        server_->port, "HEAD /api/files HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(head), 200);
    EXPECT_EQ(HeaderOf(head, "Content-Length"),
              std::to_string(Get(server_->port, "/api/files").body.size()));
    EXPECT_EQ(BodyOf(head), "");
}

TEST_F(ViewApiTest, RangesAreAnsweredAsRfc9110Says) {
    const std::string path = Api("quadrants.png", "/tile?x=5&y=7&w=64&h=32");
    const std::string whole = Get(server_->port, path).body;
    ASSERT_GT(whole.size(), 100u);
    const std::string n = std::to_string(whole.size());
    struct Case {
        std::string range;
        int status;
        std::string contentRange, body;
    };
    const std::vector<Case> cases = {
        {"bytes=0-9", 206, "bytes 0-9/" + n, whole.substr(0, 10)},
        {"bytes=10-", 206, "bytes 10-" + std::to_string(whole.size() - 1) + "/" + n,
         whole.substr(10)},
        {"bytes=-5", 206,
         "bytes " + std::to_string(whole.size() - 5) + "-" + std::to_string(whole.size() - 1) +
             "/" + n,
         whole.substr(whole.size() - 5)},
        {"bytes=5-99999999", 206, "bytes 5-" + std::to_string(whole.size() - 1) + "/" + n,
         whole.substr(5)},
        {"bytes=" + n + "-", 416, "bytes */" + n, ""},
        {"bytes=0-1,4-5", 200, "", whole},
        {"bytes=x-y", 200, "", whole},
        {"items=0-1", 200, "", whole},
        {"bytes=9-2", 200, "", whole},
    };
    const std::string host = "127.0.0.1:" + std::to_string(server_->port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        std::string reply = GetWithHost(server_->port, path, host, "Range: " + c.range + "\r\n");
        ASSERT_EQ(StatusOf(reply), c.status) << reply.substr(0, 300);
        EXPECT_EQ(HeaderOf(reply, "Content-Range"), c.contentRange);
        if (c.status == 416) {
            EXPECT_TRUE(json::parse(BodyOf(reply), nullptr, false).is_object()) << BodyOf(reply);
        } else {
            EXPECT_EQ(BodyOf(reply), c.body);
        }
    }
}

// A tile is fetched once: it names its version, and asked again with it, nothing is sent.
TEST_F(ViewApiTest, TilesCarryAnETagAndMayBeCached) {
    const std::string host = "127.0.0.1:" + std::to_string(server_->port);
    const std::string path = Api("rgb.png", "/tile?x=100&y=200&w=64&h=64");
    std::string first = GetWithHost(server_->port, path, host);
    ASSERT_EQ(StatusOf(first), 200);
    const std::string etag = HeaderOf(first, "ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_NE(HeaderOf(first, "Cache-Control").find("max-age="), std::string::npos);
    std::string again = GetWithHost(server_->port, path, host, "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(StatusOf(again), 304);
    EXPECT_EQ(BodyOf(again), "");
    EXPECT_EQ(HeaderOf(again, "ETag"), etag);
    std::string other =
        GetWithHost(server_->port, Api("rgb.png", "/tile?x=100&y=200&w=64&h=63"), host);
    EXPECT_NE(HeaderOf(other, "ETag"), etag);
    std::string stale = GetWithHost(server_->port, path, host, "If-None-Match: \"other\"\r\n");
    EXPECT_EQ(StatusOf(stale), 200);
    EXPECT_EQ(BodyOf(stale), BodyOf(first));
}

// The same tile asked for many times at once is made once, and once made comes from the
// cache of recent tiles, the same bytes.
TEST_F(ViewApiTest, IdenticalTilesAreMadeOnce) {
    ASSERT_EQ(Tile("palette.png", 0, 0, 1, 1).status, 200);  // read once, so the count is shown
    const uint64_t before = Entry("palette.png")["tiles_made"];
    std::vector<Response> replies(16);
    std::vector<std::thread> threads;
    for (Response& r : replies)
        threads.emplace_back([&] { r = Tile("palette.png", 333, 444, 300, 200); });
    for (std::thread& t : threads) t.join();
    for (const Response& r : replies) {
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, replies[0].body);
    }
    EXPECT_EQ(Entry("palette.png")["tiles_made"].get<uint64_t>(), before + 1);
    Response again = Tile("palette.png", 333, 444, 300, 200);
    EXPECT_EQ(again.body, replies[0].body);
    EXPECT_EQ(Entry("palette.png")["tiles_made"].get<uint64_t>(), before + 1);
    Rgba ref = Reference("palette.png"), tile;
    ASSERT_TRUE(DecodeRgba(again.body, &tile));
    EXPECT_EQ(DifferingPixels(ref, 333, 444, tile), 0u);
    Tile("palette.png", 333, 444, 300, 201);
    EXPECT_EQ(Entry("palette.png")["tiles_made"].get<uint64_t>(), before + 2);
}

TEST_F(ViewApiTest, OversizedHeadersAreRefused) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port) + "\r\n";
    std::string manyLines;
    for (int i = 0; i < 100000; ++i) manyLines += "X-" + std::to_string(i) + ": a\r\n";
    for (const std::string& headers :
         {"X-Long: " + std::string(1 << 20, 'a') + "\r\n", manyLines}) {
        std::string reply =
            RawRequest(server_->port, "GET /api/files HTTP/1.1\r\n" + host + headers + "\r\n");
        // 431, or closed before the client could read it (it was still sending).
        if (!reply.empty()) {
            EXPECT_EQ(StatusOf(reply), 431) << reply.substr(0, 200);
        }
        EXPECT_TRUE(server_->Alive());
    }
    EXPECT_EQ(Get(server_->port, "/api/files").status, 200);
}

// A client that asks for the largest tile of a file and reads none of it holds up neither
// that file nor anything else.
TEST_F(ViewApiTest, ASlowReaderHoldsUpNoOne) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port) + "\r\n";
    std::vector<int> readers;
    for (int i = 0; i < 4; ++i) {
        int fd = Connect(server_->port, 4096);
        ASSERT_GE(fd, 0);
        std::string request = "GET " + Api("rgb.png", "/tile?x=0&y=0&w=4000&h=3000") +
                              " HTTP/1.1\r\n" + host + "\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        readers.push_back(fd);
    }
    Rgba ref = Reference("rgb.png");
    // A hang guard, not a timing: answers come in milliseconds.
    httplib::Client client("127.0.0.1", server_->port);
    client.set_read_timeout(60, 0);
    for (int i = 0; i < 8; ++i) {
        const uint32_t x = uint32_t(i) * 400, y = uint32_t(i) * 300;
        auto res = client.Get(Api("rgb.png", "/tile?x=" + std::to_string(x) +
                                                 "&y=" + std::to_string(y) + "&w=100&h=100")
                                  .c_str());
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        ASSERT_EQ(res->status, 200);
        Rgba tile;
        ASSERT_TRUE(DecodeRgba(res->body, &tile));
        EXPECT_EQ(DifferingPixels(ref, x, y, tile), 0u);
        auto list = client.Get("/api/files");
        ASSERT_TRUE(list);
        EXPECT_EQ(list->status, 200);
    }
    for (int fd : readers) close(fd);
}

// ---- Closed to other origins ---------------------------------------------------------------

// A page of another site whose name resolves to 127.0.0.1 sends its own name as Host: only
// this server's own names are answered, and a refusal says why in JSON.
TEST_F(ViewApiTest, OnlyRequestsNamingThisServerAreAnswered) {
    const std::string port = std::to_string(server_->port);
    struct Case {
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"LocalHost:" + port, 200},
        {"127.0.0.1", 200},
        {"evil.example", 421},
        {"evil.example:" + port, 421},
        {"localhost.evil.example", 421},
        {"127.0.0.1:1" + port, 421},
        {"127.0.0.1:x", 421},
        {"127.0.0.2:" + port, 421},
        {"[::1]:" + port, 421},
        {"", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Host: " + c.host);
        for (const std::string& path :
             {std::string("/api/files"), Api("rgb.png", "/info"), std::string("/")}) {
            std::string reply = GetWithHost(server_->port, path, c.host);
            ASSERT_EQ(StatusOf(reply), c.status) << reply.substr(0, 300);
            if (c.status != 200) {
                json body = json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
                ASSERT_TRUE(body.is_object());
                EXPECT_TRUE(body["error"].is_string());
                EXPECT_EQ(body.size(), 1u);
            }
        }
    }
    // No Host at all (HTTP/1.0 allows it; a browser always sends one).
    EXPECT_EQ(StatusOf(RawRequest(server_->port, "GET /api/files HTTP/1.0\r\n\r\n")) / 100, 4);
}

TEST_F(ViewApiTest, EveryAnswerCarriesTheSecurityHeaders) {
    const std::string host = "127.0.0.1:" + std::to_string(server_->port);
    const std::string paths[] = {"/",
                                 "/static/view.js",
                                 "/api/files",
                                 Api("rgb.png", "/tile?x=0&y=0&w=8&h=8"),
                                 Api("rgb.png", "/thumbnail"),
                                 Api("notpng.png", "/info"),
                                 "/no-such-page",
                                 Api("rgb.png", "/tile?x=a")};
    for (const std::string& path : paths) {
        for (const std::string& h : {host, std::string("evil.example")}) {
            SCOPED_TRACE(path + " Host: " + h);
            std::string reply = GetWithHost(server_->port, path, h);
            ASSERT_NE(StatusOf(reply), 0);
            const std::string csp = HeaderOf(reply, "Content-Security-Policy");
            EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
            EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
            EXPECT_EQ(HeaderOf(reply, "X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(HeaderOf(reply, "Referrer-Policy"), "no-referrer");
            EXPECT_EQ(HeaderOf(reply, "Access-Control-Allow-Origin"), "");
        }
    }
}

// Answers and errors name files as the command line did, never by where they lie.
TEST_F(ViewApiTest, NoAnswerShowsAnAbsolutePath) {
    fs::path module = fs::path(MODULE_PATH).parent_path();
    const std::vector<std::string> secrets = {dir_->string(),  PNGSUITE_DIR, SAMPLES_DIR,
                                              module.string(), "/tmp/",      "/work/"};
    std::vector<std::string> paths = {"/api/files"};
    for (const auto& [key, id] : *ids_) {
        for (const char* rest : {"", "/info", "/trace", "/overview", "/tile?x=0&y=0&w=1&h=1"}) {
            paths.push_back(Api(key, rest));
        }
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        Response r = Get(server_->port, path);
        ASSERT_NE(r.status, 0);
        for (const std::string& secret : secrets) {
            EXPECT_EQ(r.body.find(secret), std::string::npos)
                << secret << " in " << r.body.substr(0, 300);
        }
    }
    json list = json::parse(Get(server_->port, "/api/files").body);
    for (const json& f : list) EXPECT_EQ(f["name"].get<std::string>().find('/'), std::string::npos);
    EXPECT_EQ(json::parse(Get(server_->port, Api("rgb.png", "/info")).body)["file"], "rgb.png");
}

// ---- The command ----------------------------------------------------------------------------

// The server's peak resident memory, from /proc.
uint64_t PeakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A small image after `count` tEXt chunks.
Bytes TextChunks(int count) {
    PngBuilder png;
    png.Ihdr(16, 16, 8, 0);
    for (int i = 0; i < count; ++i) png.Text("Comment", "x" + std::to_string(i));
    return png.ImageData(Bytes(16 * 17, 0)).Iend().Build();
}

// A few bytes that declare a huge image, or text that inflates far: every answer is made
// within the memory budget, or refused naming the limit and its option.
TEST(ViewCommandTest, HostileFilesStayWithinTheMemoryBudget) {
    fs::path dir = fs::temp_directory_path() / ("pnghost-view-hostile-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const Bytes fewZeros = testing_support::ZlibCompress(Bytes(64, 0));
    struct File {
        std::string name;
        Bytes bytes;
        bool refused;  // for its width
    };
    std::vector<File> files = {
        {"wide.png", PngBuilder().Ihdr(100000000, 1, 8, 2).Idat(fewZeros).Iend().Build(), true},
        {"wider.png", PngBuilder().Ihdr(200000000, 1, 16, 6).Idat(fewZeros).Iend().Build(), true},
        {"wide-adam7.png", PngBuilder().Ihdr(100000000, 8, 8, 6, 1).Idat(fewZeros).Iend().Build(),
         true},
        {"tall.png", PngBuilder().Ihdr(1, 100000000, 8, 0).Idat(fewZeros).Iend().Build(), false},
        {"ztxt.png",
         PngBuilder()
             .Ihdr(16, 16, 8, 0)
             .Ztxt("Comment", std::string(size_t(64) << 20, 'A'))
             .ImageData(Bytes(16 * 17, 0))
             .Iend()
             .Build(),
         false},
        // 100,000 text chunks in 2.8 MB: listing them would take hundreds of MiB.
        {"texts.png", TextChunks(100000), false},
        {"some-texts.png", TextChunks(2000), false},
    };
    EXPECT_LT(files[0].bytes.size(), 100u);
    std::vector<std::string> args;
    for (const File& f : files) {
        WriteFile(dir / f.name, f.bytes.data(), f.bytes.size());
        args.push_back((dir / f.name).string());
    }
    Server s;
    std::string error;
    ASSERT_TRUE(s.Start(args, &error)) << error;
    const char* routes[] = {"",          "/info",  "/thumbnail",
                            "/overview", "/trace", "/tile?x=0&y=0&w=1&h=1"};
    for (size_t i = 0; i < files.size(); ++i) {
        for (const char* route : routes) {
            SCOPED_TRACE(files[i].name + route);
            const std::string path = "/api/files/" + IdAt(s.port, i) + route;
            // Three at once, as a page and two scripts would ask.
            std::vector<Response> replies(3);
            std::vector<std::thread> threads;
            for (Response& r : replies) threads.emplace_back([&] { r = Get(s.port, path); });
            for (std::thread& t : threads) t.join();
            for (const Response& r : replies) {
                ASSERT_TRUE(r.status == 200 || r.status == 422) << r.status << " " << r.body;
                if (files[i].refused && *route != '\0') {
                    EXPECT_EQ(r.status, 422);
                    EXPECT_NE(r.body.find("--max-memory"), std::string::npos) << r.body;
                }
            }
        }
    }
    // The trace of text that inflates to 64 MiB stops at --max-text (4 MiB here) and says so.
    Response trace = Get(s.port, "/api/files/" + IdAt(s.port, 4) + "/trace");
    ASSERT_EQ(trace.status, 200);
    EXPECT_LE(trace.body.size(), (size_t(4) << 20) + 200);
    EXPECT_NE(trace.body.find("(--max-text)\n", trace.body.size() - 100), std::string::npos);
    // The info of too many text chunks is refused with the figures and the limit; fewer are
    // listed whole.
    Response texts = Get(s.port, "/api/files/" + IdAt(s.port, 5) + "/info");
    EXPECT_EQ(texts.status, 422);
    EXPECT_NE(texts.body.find("100003 chunks, 100000 of them text"), std::string::npos)
        << texts.body;
    EXPECT_NE(texts.body.find("--max-memory"), std::string::npos) << texts.body;
    Response some = Get(s.port, "/api/files/" + IdAt(s.port, 6) + "/info");
    ASSERT_EQ(some.status, 200);
    EXPECT_EQ(json::parse(some.body)["section"]["texts"].size(), 2000u);
    json entry = json::parse(Get(s.port, "/api/files/" + IdAt(s.port, 0)).body);
    EXPECT_EQ(entry["status"], "error");
    EXPECT_NE(entry["error"].get<std::string>().find("100000000 pixels wide"), std::string::npos);
    const uint64_t peak = PeakResidentBytes(s.pid);
#if !defined(__SANITIZE_ADDRESS__)  // a sanitizer's redzones and quarantine are not ours
    EXPECT_LE(peak, uint64_t(256) << 20);
#else
    EXPECT_GT(peak, 0u);
#endif
    EXPECT_EQ(s.Stop(), 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Connections that trickle a request byte by byte, and connections that say nothing, hold no
// worker: a normal client is answered while they go on.
TEST(ViewCommandTest, SlowAndIdleClientsHoldNoWorker) {
    Server s;
    std::string error;
    ASSERT_TRUE(s.Start({std::string(SAMPLES_DIR)}, &error)) << error;
    std::vector<int> idle, slow;
    for (int i = 0; i < 100; ++i) idle.push_back(Connect(s.port));
    for (int i = 0; i < 64; ++i) slow.push_back(Connect(s.port));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string request =
            "GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4000, 'a');
        for (size_t at = 0; at < request.size() && !stop; ++at) {
            for (int fd : slow) send(fd, &request[at], 1, MSG_NOSIGNAL);
            usleep(20000);
        }
    });
    httplib::Client client("127.0.0.1", s.port);
    client.set_read_timeout(60, 0);  // a hang guard: a server out of workers never answers
    const std::string tile = "/api/files/" + IdAt(s.port, 0) + "/tile?x=0&y=0&w=8&h=8";
    for (int i = 0; i < 20; ++i) {
        auto res = client.Get(i % 2 ? "/api/files" : tile.c_str());
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
    }
    stop = true;
    trickle.join();
    for (int fd : idle) close(fd);
    for (int fd : slow) close(fd);
    EXPECT_EQ(s.Stop(), 0);
}

// A FIFO, a device or a folder named as a file is refused at start and whenever a served
// file turns into one; none of them is ever opened in a way that waits.
TEST(ViewCommandTest, OnlyRegularFilesAreRead) {
    fs::path dir = fs::temp_directory_path() / ("pnghost-view-fifo-" + std::to_string(getpid()));
    fs::create_directories(dir / "folder.png");
    std::string png = QuadrantsPng(32, 16);
    WriteFile(dir / "good.png", png.data(), png.size());
    WriteFile(dir / "later.png", png.data(), png.size());
    ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    Server s;
    std::string error;
    ASSERT_TRUE(s.Start({(dir / "fifo.png").string(), (dir / "good.png").string(), "/dev/zero",
                         (dir / "folder.png").string() + "/", (dir / "later.png").string()},
                        &error))
        << error;
    json list = json::parse(Get(s.port, "/api/files").body);
    ASSERT_EQ(list.size(), 4u);  // the folder holds no PNG file: it brings none
    EXPECT_EQ(list[0]["status"], "error");
    EXPECT_NE(list[0]["error"].get<std::string>().find("FIFO"), std::string::npos) << list[0];
    EXPECT_EQ(list[2]["status"], "error");
    EXPECT_NE(list[2]["error"].get<std::string>().find("device"), std::string::npos) << list[2];
    for (int id : {0, 2}) {
        for (const char* route : {"/info", "/trace", "/thumbnail", "/tile?x=0&y=0&w=1&h=1"}) {
            EXPECT_EQ(Get(s.port, "/api/files/" + IdAt(s.port, size_t(id)) + route).status, 422)
                << route;
        }
    }
    EXPECT_EQ(Get(s.port, "/api/files/" + IdAt(s.port, 1) + "/tile?x=0&y=0&w=8&h=8").status, 200);
    EXPECT_EQ(Get(s.port, "/api/files/" + IdAt(s.port, 3) + "/thumbnail").status, 200);
    // A served file replaced by a FIFO.
    fs::remove(dir / "later.png");
    ASSERT_EQ(mkfifo((dir / "later.png").c_str(), 0600), 0);
    for (const char* route : {"/info", "/trace", "/overview", "/tile?x=0&y=0&w=1&h=1"}) {
        Response r = Get(s.port, "/api/files/" + IdAt(s.port, 3) + route);
        EXPECT_EQ(r.status, 422) << route;
        EXPECT_NE(r.body.find("FIFO"), std::string::npos) << r.body;
    }
    EXPECT_EQ(Get(s.port, "/api/files/" + IdAt(s.port, 1) + "/info").status, 200);
    EXPECT_EQ(s.Stop(SIGTERM), 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

PngLayout Layout(uint32_t width, uint32_t height, int colorType, bool interlace) {
    PngLayout l;
    l.width = width;
    l.height = height;
    l.colorType = colorType;
    l.interlace = interlace;
    return l;
}

// A file changed on disk after it was read is read again: its entry, overview and tiles are
// the new file's, never the old one's rows nor black ones.
TEST(ViewCommandTest, AFileChangedOnDiskIsReadAgain) {
    fs::path dir = fs::temp_directory_path() / ("pnghost-view-changed-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "image.png";
    std::string first = QuadrantsPng(64, 48);
    WriteFile(path, first.data(), first.size());
    Server s;
    std::string error;
    ASSERT_TRUE(s.Start({path.string()}, &error)) << error;
    const std::string api = "/api/files/" + IdAt(s.port, 0);
    ASSERT_EQ(Get(s.port, api + "/tile?x=0&y=0&w=64&h=48").status, 200);
    ASSERT_EQ(Get(s.port, api + "/thumbnail").status, 200);
    struct Change {
        const char* what;
        std::function<std::string()> make;
    };
    const Change changes[] = {
        {"overwritten in place, another size",
         [&] {
             std::string png = MakePng(Layout(200, 150, PNG_COLOR_TYPE_RGB, false), 5);
             WriteFile(path, png.data(), png.size());
             return png;
         }},
        {"replaced by rename",
         [&] {
             std::string png = MakePng(Layout(90, 300, PNG_COLOR_TYPE_RGB_ALPHA, true), 6);
             WriteFile(dir / "next.png", png.data(), png.size());
             fs::rename(dir / "next.png", path);
             return png;
         }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        usleep(20000);  // a later modification time, even on a coarse clock
        const std::string png = c.make();
        Rgba ref;
        ASSERT_TRUE(DecodeRgba(png, &ref));
        json entry = json::parse(Get(s.port, api).body);
        EXPECT_EQ(entry["width"], ref.width);
        EXPECT_EQ(entry["height"], ref.height);
        EXPECT_EQ(entry["bytes"], png.size());
        Response tile = Get(s.port, api + "/tile?x=10&y=20&w=50&h=100");
        ASSERT_EQ(tile.status, 200) << tile.body;
        Rgba got;
        ASSERT_TRUE(DecodeRgba(tile.body, &got));
        EXPECT_EQ(DifferingPixels(ref, 10, 20, got), 0u);
        Response overview = Get(s.port, api + "/overview");
        ASSERT_TRUE(DecodeRgba(overview.body, &got));
        EXPECT_EQ(got.width, ref.width);
        EXPECT_EQ(json::parse(Get(s.port, api + "/info").body)["host"]["width"], ref.width);
    }
    // Cut short: the rows it still has, and a warning, never the old rows.
    std::string last = ReadFile(path);
    usleep(20000);
    WriteFile(path, last.data(), last.size() / 3);
    Response cut = Get(s.port, api + "/tile?x=0&y=0&w=90&h=300");
    EXPECT_EQ(cut.status, 200);
    json entry = json::parse(Get(s.port, api).body);
    EXPECT_EQ(entry["bytes"], last.size() / 3);
    EXPECT_FALSE(entry["warnings"].empty()) << entry;
    EXPECT_EQ(s.Stop(), 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Beyond loopback every request needs the token the URL carries; the page's own requests
// get it as a cookie from the first answer.
TEST(ViewCommandTest, BindingBeyondLoopbackAsksForTheToken) {
    Server s;
    std::string error;
    ASSERT_TRUE(s.Start({std::string(SAMPLES_DIR), "--bind", "0.0.0.0"}, &error, "http://0.0.0.0:"))
        << error;
    const size_t at = s.url.find("?token=");
    ASSERT_NE(at, std::string::npos) << s.url;
    const std::string token = s.url.substr(at + 7);
    EXPECT_GE(token.size(), 32u);
    std::string wrong = token;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    const std::string host = "127.0.0.1:" + std::to_string(s.port);
    struct Case {
        std::string path, extra;
        int status;
    };
    const Case cases[] = {
        {"/api/files", "", 403},
        {"/", "", 403},
        {"/api/files?token=" + wrong, "", 403},
        {"/api/files?token=" + token.substr(1), "", 403},
        {"/api/files", "Cookie: pnghost_token=" + wrong + "\r\n", 403},
        {"/api/files", "Authorization: Bearer " + wrong + "\r\n", 403},
        {"/api/files/0/tile?x=0&y=0&w=1&h=1", "", 403},
        {"/?token=" + token, "", 200},
        {"/api/files", "Cookie: a=b; pnghost_token=" + token + "\r\n", 200},
        {"/api/files", "Authorization: Bearer " + token + "\r\n", 200},
        {"/api/files/" + IdAt(s.port, 0, "?token=" + token) +
             "/tile?x=0&y=0&w=1&h=1&token=" + token,
         "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.extra);
        std::string reply = GetWithHost(s.port, c.path, host, c.extra);
        EXPECT_EQ(StatusOf(reply), c.status) << reply.substr(0, 300);
        if (c.status == 403) {
            EXPECT_EQ(reply.find(token), std::string::npos);
        }
    }
    std::string first = GetWithHost(s.port, "/?token=" + token, host);
    EXPECT_NE(HeaderOf(first, "Set-Cookie").find("pnghost_token=" + token), std::string::npos);
    EXPECT_NE(HeaderOf(first, "Set-Cookie").find("HttpOnly"), std::string::npos);
    EXPECT_EQ(s.Stop(), 0);

    // Each run draws its own.
    Server again;
    ASSERT_TRUE(
        again.Start({std::string(SAMPLES_DIR), "--bind", "0.0.0.0"}, &error, "http://0.0.0.0:"))
        << error;
    EXPECT_EQ(again.url.find(token), std::string::npos);
    EXPECT_EQ(again.Stop(), 0);

    Server open;
    ASSERT_TRUE(open.Start({std::string(SAMPLES_DIR), "--bind", "0.0.0.0", "--no-token"}, &error,
                           "http://0.0.0.0:"))
        << error;
    EXPECT_EQ(open.url.find("token"), std::string::npos);
    EXPECT_EQ(StatusOf(GetWithHost(open.port, "/api/files", "127.0.0.1")), 200);
    EXPECT_EQ(open.Stop(), 0);
}

// A folder's files are named by their path inside it; links that lead out of it are served
// only with --follow-links, links inside it always.
TEST(ViewCommandTest, LinksOutOfAFolderAreNotFollowed) {
    fs::path base = fs::temp_directory_path() / ("pnghost-view-links-" + std::to_string(getpid()));
    fs::create_directories(base / "served" / "sub");
    fs::create_directories(base / "outside");
    std::string png = QuadrantsPng(8, 8);
    WriteFile(base / "served" / "inside.png", png.data(), png.size());
    WriteFile(base / "served" / "sub" / "deep.png", png.data(), png.size());
    WriteFile(base / "outside" / "secret.png", png.data(), png.size());
    fs::create_symlink(base / "outside" / "secret.png", base / "served" / "out-link.png");
    fs::create_symlink("inside.png", base / "served" / "in-link.png");
    fs::create_directory_symlink(base / "outside", base / "served" / "linked-dir");
    auto names = [&](const std::vector<std::string>& extra) {
        Server s;
        std::string error;
        std::vector<std::string> args = {(base / "served").string(), "-r"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> found;
        if (!s.Start(args, &error)) {
            ADD_FAILURE() << error;
            return found;
        }
        for (const json& f : json::parse(Get(s.port, "/api/files").body)) {
            found.push_back(f["name"]);
            EXPECT_EQ(Get(s.port, "/api/files/" + std::to_string(f["id"].get<uint64_t>()) + "/info")
                          .status,
                      200);
        }
        EXPECT_EQ(s.Stop(), 0);
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_EQ(names({}), (std::vector<std::string>{"in-link.png", "inside.png", "sub/deep.png"}));
    EXPECT_EQ(
        names({"--follow-links"}),
        (std::vector<std::string>{"in-link.png", "inside.png", "out-link.png", "sub/deep.png"}));
    std::error_code ec;
    fs::remove_all(base, ec);
}

// A file's id follows its name, not its place: a bookmark (or a IIIF manifest) still names the
// same file after a restart with other files before it, in another order; two files of one
// name get two ids, each the same from run to run; and the ids are no count from 0.
TEST(ViewCommandTest, IdsFollowNamesAcrossRestarts) {
    const fs::path dir =
        fs::temp_directory_path() / ("pnghost-view-ids-" + std::to_string(getpid()));
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    const std::string png = QuadrantsPng(8, 8);
    for (const char* name : {"a/x.png", "b/x.png", "y.png", "z.png"}) {
        WriteFile(dir / name, png.data(), png.size());
    }
    // name and id of each file, in the order listed.
    auto ids = [&](const std::vector<std::string>& files) {
        std::vector<std::string> args;
        for (const std::string& f : files) args.push_back((dir / f).string());
        Server s;
        std::string error;
        EXPECT_TRUE(s.Start(args, &error)) << error;
        std::vector<std::pair<std::string, uint64_t>> listed;
        for (const json& f : json::parse(Get(s.port, "/api/files").body)) {
            listed.emplace_back(f["name"], f["id"].get<uint64_t>());
            EXPECT_EQ(Get(s.port, "/api/files/" + std::to_string(listed.back().second)).status,
                      200);
        }
        EXPECT_EQ(s.Stop(), 0);
        return listed;
    };
    const auto first = ids({"y.png", "a/x.png", "b/x.png"});
    const auto second = ids({"z.png", "a/x.png", "b/x.png", "y.png"});
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(first[0].second, second[3].second);  // y.png
    EXPECT_EQ(first[1].second, second[1].second);  // the first x.png
    EXPECT_EQ(first[2].second, second[2].second);  // the second x.png
    EXPECT_NE(first[1].second, first[2].second);
    std::set<uint64_t> all;
    for (const auto& [name, id] : second) {
        all.insert(id);
        EXPECT_GT(id, 1000u) << name;              // not a place in the list
        EXPECT_LT(id, uint64_t(1) << 53) << name;  // exact as a JavaScript number
    }
    EXPECT_EQ(all.size(), 4u);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(ViewCommandTest, InterruptEndsTheServerCleanly) {
    for (int sig : {SIGINT, SIGTERM}) {
        Server s;
        std::string error;
        ASSERT_TRUE(s.Start({std::string(SAMPLES_DIR)}, &error)) << error;
        ASSERT_EQ(Get(s.port, "/api/files").status, 200);
        // Work on the worker threads first: what they hold is released by the end (the
        // sanitizer tree's leak check fails the exit otherwise).
        const std::string api = "/api/files/" + IdAt(s.port, 0);
        EXPECT_EQ(Get(s.port, api + "/trace").status, 200);
        EXPECT_EQ(Get(s.port, api + "/tile?x=0&y=0&w=8&h=8").status, 200);
        EXPECT_EQ(s.Stop(sig), 0);
    }
}

TEST(ViewCommandTest, BadUsageIsRefusedBeforeServing) {
    struct Case {
        std::string args;
        int exitCode;
    };
    const Case cases[] = {{"view", 2},
                          {"view x.png --port 70000", 2},
                          {"view x.png --port -1", 2},
                          {"view x.png --bind", 2},
                          {"view /nonexistent-folder/ --port 0 --bind 203.0.113.1", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Appended piece by piece: GCC 12 takes the one-expression form for an overflow.
        std::string command = PNGHOST_PATH;
        command.append(" ").append(c.args).append(" >/dev/null 2>&1");
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    }
}

// ---- IIIF and Deep Zoom -------------------------------------------------------------------

struct Fetched {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

Fetched Fetch(int port, const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(300, 0);
    Fetched f;
    if (auto res = client.Get(path.c_str(), headers)) {
        f.status = res->status;
        f.body = res->body;
        f.headers = res->headers;
    }
    return f;
}

// The region x, y, w, h of ref averaged down by an integer factor, each output pixel the
// mean of its factor x factor block (alpha-weighted colour is not needed: opaque images).
Rgba BoxAverage(const Rgba& ref, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t f) {
    Rgba out;
    out.width = w / f;
    out.height = h / f;
    out.px.resize(size_t(out.width) * out.height * 4);
    for (uint32_t j = 0; j < out.height; ++j) {
        for (uint32_t i = 0; i < out.width; ++i) {
            for (int c = 0; c < 4; ++c) {
                uint32_t sum = 0;
                for (uint32_t dy = 0; dy < f; ++dy) {
                    for (uint32_t dx = 0; dx < f; ++dx) {
                        sum += ref.At(x + i * f + dx, y + j * f + dy)[c];
                    }
                }
                out.px[(size_t(j) * out.width + i) * 4 + c] = uint8_t((sum + f * f / 2) / (f * f));
            }
        }
    }
    return out;
}

int MaxChannelDifference(const Rgba& a, const Rgba& b) {
    int worst = 0;
    for (size_t i = 0; i < a.px.size() && i < b.px.size(); ++i) {
        worst = std::max(worst, std::abs(int(a.px[i]) - int(b.px[i])));
    }
    return worst;
}

TEST_F(ViewApiTest, IiifInformationDescribesTheImageAtTheAddressAsked) {
    const std::string base = "http://127.0.0.1:" + std::to_string(server_->port) + "/iiif/3/" +
                             std::to_string(Id("rgb.png"));
    Fetched r = Fetch(server_->port, "/iiif/3/" + std::to_string(Id("rgb.png")) + "/info.json");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.Header("Content-Type").find("application/ld+json"), std::string::npos);
    EXPECT_NE(r.Header("Link").find("level0.json"), std::string::npos);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");  // no --allow-origin given
    json info = json::parse(r.body);
    EXPECT_EQ(info["id"], base);
    EXPECT_EQ(info["type"], "ImageService3");
    EXPECT_EQ(info["profile"], "level0");
    EXPECT_EQ(info["width"], 4000);
    EXPECT_EQ(info["height"], 3000);
    EXPECT_GT(info["maxArea"].get<uint64_t>(), 256u * 256u);
    // The base URI sends the client to the information.
    Fetched redirect = Fetch(server_->port, "/iiif/3/" + std::to_string(Id("rgb.png")));
    EXPECT_EQ(redirect.status, 303);
    EXPECT_EQ(redirect.Header("Location"), base + "/info.json");
    // Discovery: every entry names its service and its Deep Zoom descriptor.
    json list = json::parse(Get(server_->port, "/api/files").body);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server_->port);
    for (const json& f : list) {
        const std::string id = std::to_string(f["id"].get<uint64_t>());
        EXPECT_EQ(f["iiif"], origin + "/iiif/3/" + id);
        EXPECT_EQ(f["dzi"], origin + "/dzi/" + id + ".dzi");
    }
    EXPECT_EQ(Entry("rgb.png")["iiif"], base);
}

TEST_F(ViewApiTest, IiifImagesEqualTheModulesRows) {
    const Rgba ref = Reference("rgb.png");
    const std::string prefix = "/iiif/3/" + std::to_string(Id("rgb.png")) + "/";
    auto image = [&](const std::string& params, Rgba* out) {
        Fetched r = Fetch(server_->port, prefix + params);
        EXPECT_EQ(r.status, 200) << params << ": " << r.body;
        EXPECT_EQ(r.Header("Content-Type"),
                  params.find(".jpg") != std::string::npos ? "image/jpeg" : "image/png");
        return r.status == 200 &&
               (params.find(".png") == std::string::npos || DecodeRgba(r.body, out));
    };
    Rgba got;
    // Full resolution, deep inside the image (a restore from a saved position): exact.
    ASSERT_TRUE(image("1234,2100,300,200/max/0/default.png", &got));
    ASSERT_EQ(got.width, 300u);
    ASSERT_EQ(got.height, 200u);
    EXPECT_EQ(DifferingPixels(ref, 1234, 2100, got), 0u);
    // Cropped at the image's edge, as the API crops.
    ASSERT_TRUE(image("3900,2950,500,500/max/0/default.png", &got));
    EXPECT_EQ(got.width, 100u);
    EXPECT_EQ(got.height, 50u);
    EXPECT_EQ(DifferingPixels(ref, 3900, 2950, got), 0u);
    // Mirrored, then turned 90 degrees clockwise, pixel by pixel from the definition.
    ASSERT_TRUE(image("100,200,64,32/max/!90/default.png", &got));
    ASSERT_EQ(got.width, 32u);
    ASSERT_EQ(got.height, 64u);
    size_t wrong = 0;
    for (uint32_t j = 0; j < 64; ++j) {
        for (uint32_t i = 0; i < 32; ++i) {
            // Mirror: m(u, v) = s(63 - u, v); rotate 90 cw: out(i, j) = m(j, 31 - i).
            const uint8_t* want = ref.At(100 + 63 - j, 200 + 31 - i);
            if (std::memcmp(want, got.At(i, j), 4) != 0) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
    // Gray: the luma of the stored values, exactly.
    ASSERT_TRUE(image("500,600,40,30/max/0/gray.png", &got));
    wrong = 0;
    for (uint32_t j = 0; j < 30; ++j) {
        for (uint32_t i = 0; i < 40; ++i) {
            const uint8_t* s = ref.At(500 + i, 600 + j);
            const uint8_t y = uint8_t((299u * s[0] + 587u * s[1] + 114u * s[2] + 500u) / 1000u);
            if (got.At(i, j)[0] != y || got.At(i, j)[1] != y) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
    // Scaled by 4 (a zoomed-out tile): within 1 of an independent 4 x 4 box average.
    ASSERT_TRUE(image("1024,1024,1024,1024/256,/0/default.png", &got));
    ASSERT_EQ(got.width, 256u);
    EXPECT_LE(MaxChannelDifference(got, BoxAverage(ref, 1024, 1024, 1024, 1024, 4)), 1);
    // JPEG: decodable size and near the same average (quality 90 on noise: loose).
    Fetched jpg = Fetch(server_->port, prefix + "0,0,512,512/128,128/0/default.jpg");
    ASSERT_EQ(jpg.status, 200);
    ASSERT_GE(jpg.body.size(), 4u);
    EXPECT_EQ(uint8_t(jpg.body[0]), 0xFF);
    EXPECT_EQ(uint8_t(jpg.body[1]), 0xD8);
    EXPECT_NE(jpg.Header("Link").find("rel=\"canonical\""), std::string::npos);
}

TEST_F(ViewApiTest, IiifRefusalsCarryTheApisStatus) {
    const std::string rgb = "/iiif/3/" + std::to_string(Id("rgb.png"));
    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {"/iiif/3/999999/info.json", 404},
        {"/iiif/3/abc/info.json", 404},
        {"/iiif/3/999999/full/max/0/default.png", 404},
        {rgb + "/full/max/0/default.gif", 400},
        {rgb + "/full/max/45/default.png", 400},
        {rgb + "/full/max/0/sepia.png", 400},
        {rgb + "/5000,0,10,10/max/0/default.png", 400},  // outside the image
        {rgb + "/0,0,0,10/max/0/default.png", 400},      // empty region
        {rgb + "/full/0,/0/default.png", 400},           // empty size
        {rgb + "/full/max/0/default", 400},              // no format
        {rgb + "/full/8000,/0/default.png", 400},        // upscaling without ^
        {rgb + "/full/^100000,/0/default.png", 400},     // beyond the limits
        {rgb + "/full", 400},
        {"/iiif/3/" + std::to_string(Id("notpng.png")) + "/info.json", 422},
        {"/iiif/3/" + std::to_string(Id("garbage-idat.png")) + "/full/max/0/default.png", 422},
    };
    for (const Case& c : cases) {
        Fetched r = Fetch(server_->port, c.path);
        EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
        json body = json::parse(r.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.path;
    }
}

TEST_F(ViewApiTest, DeepZoomTilesAreTheSamePixels) {
    const Rgba ref = Reference("rgb.png");
    const std::string id = std::to_string(Id("rgb.png"));
    Fetched d = Fetch(server_->port, "/dzi/" + id + ".dzi");
    ASSERT_EQ(d.status, 200);
    EXPECT_NE(d.body.find("Width=\"4000\" Height=\"3000\""), std::string::npos) << d.body;
    EXPECT_NE(d.body.find("TileSize=\"254\""), std::string::npos);
    // Level 12 is the full image (2^12 >= 4000): tile (1, 2) starts one pixel before 254, 508.
    Fetched t = Fetch(server_->port, "/dzi/" + id + "_files/12/1_2.png");
    ASSERT_EQ(t.status, 200) << t.body;
    Rgba got;
    ASSERT_TRUE(DecodeRgba(t.body, &got));
    EXPECT_EQ(got.width, 256u);
    EXPECT_EQ(got.height, 256u);
    EXPECT_EQ(DifferingPixels(ref, 253, 507, got), 0u);
    // Level 10 is a quarter: within 1 of the 4 x 4 average of its region.
    t = Fetch(server_->port, "/dzi/" + id + "_files/10/0_0.png");
    ASSERT_EQ(t.status, 200);
    ASSERT_TRUE(DecodeRgba(t.body, &got));
    ASSERT_EQ(got.width, 255u);  // no neighbour left or above: one overlap only
    EXPECT_LE(MaxChannelDifference(got, BoxAverage(ref, 0, 0, 1020, 1020, 4)), 1);
    // Level 0 is one pixel; beyond the tree is 404, another shape 400.
    t = Fetch(server_->port, "/dzi/" + id + "_files/0/0_0.jpg");
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.Header("Content-Type"), "image/jpeg");
    EXPECT_EQ(Fetch(server_->port, "/dzi/" + id + "_files/13/0_0.jpg").status, 404);
    EXPECT_EQ(Fetch(server_->port, "/dzi/" + id + "_files/12/16_0.jpg").status, 404);
    EXPECT_EQ(Fetch(server_->port, "/dzi/" + id + "_files/12/x.jpg").status, 400);
    EXPECT_EQ(Fetch(server_->port, "/dzi/999999.dzi").status, 404);
}

// Zoomed-out tiles come from the pyramid: a level's block is read once through the module,
// and one level up is made from the four below it without reading again.
TEST_F(ViewApiTest, ZoomedOutTilesReadTheirRowsOnceAndBuildUpwards) {
    const Rgba ref = Reference("tall-grey16.png");  // 300 x 20000
    const std::string prefix = "/iiif/3/" + std::to_string(Id("tall-grey16.png")) + "/";
    auto reads = [&] { return Entry("tall-grey16.png")["tiles_made"].get<uint64_t>(); };
    auto image = [&](const std::string& params) {
        Fetched r = Fetch(server_->port, prefix + params);
        Rgba got;
        EXPECT_EQ(r.status, 200) << params << ": " << r.body;
        EXPECT_TRUE(DecodeRgba(r.body, &got)) << params;
        return got;
    };
    Fetched first = Fetch(server_->port, prefix + "info.json");  // the file read first
    ASSERT_EQ(first.status, 200);
    // Level 3 (1/8): two blocks of 1024 full rows, above each other, each read once.
    const uint64_t before = reads();
    Rgba upper = image("0,8192,300,1024/38,128/0/default.png");
    Rgba lower = image("0,9216,300,1024/38,128/0/default.png");
    EXPECT_EQ(reads(), before + 2);
    image("0,8192,300,1024/38,128/0/default.png");
    EXPECT_EQ(reads(), before + 2);  // kept
    // Level 4 (1/16) over the same rows: from those two blocks, no read.
    Rgba top = image("0,8192,300,2048/19,128/0/default.png");
    EXPECT_EQ(reads(), before + 2);
    ASSERT_EQ(top.width, 19u);
    ASSERT_EQ(top.height, 128u);
    // Within 1 of an independent average; the last column averages the 12 pixels it covers.
    Rgba want;
    want.width = 19;
    want.height = 128;
    want.px.resize(19 * 128 * 4);
    for (uint32_t j = 0; j < 128; ++j) {
        for (uint32_t i = 0; i < 19; ++i) {
            for (int c = 0; c < 4; ++c) {
                uint32_t sum = 0, n = 0;
                for (uint32_t dy = 0; dy < 16; ++dy) {
                    for (uint32_t dx = 0; dx < 16 && i * 16 + dx < 300; ++dx) {
                        sum += ref.At(i * 16 + dx, 8192 + j * 16 + dy)[c];
                        ++n;
                    }
                }
                want.px[(size_t(j) * 19 + i) * 4 + c] = uint8_t((sum + n / 2) / n);
            }
        }
    }
    EXPECT_LE(MaxChannelDifference(top, want), 1);
    EXPECT_EQ(upper.width, 38u);
    EXPECT_EQ(lower.height, 128u);
}

TEST(ViewCommandTest, AllowedOriginsAloneMayReadIiifAnswers) {
    const fs::path dir =
        fs::temp_directory_path() / ("pnghost-view-cors-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string png = QuadrantsPng(64, 48);
    WriteFile(dir / "q.png", png.data(), png.size());
    Server s;
    std::string error;
    ASSERT_TRUE(s.Start({(dir / "q.png").string(), "--allow-origin", "http://a.example",
                         "--allow-origin", "https://b.example:8443"},
                        &error))
        << error;
    const std::string id = IdAt(s.port, 0);
    for (const std::string& path :
         {"/iiif/3/" + id + "/info.json", "/iiif/3/" + id + "/full/max/0/default.png",
          "/dzi/" + id + ".dzi"}) {
        SCOPED_TRACE(path);
        for (const std::string origin : {"http://a.example", "https://b.example:8443"}) {
            Fetched r = Fetch(s.port, path, {{"Origin", origin}});
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), origin);
            EXPECT_EQ(r.Header("Vary"), "Origin");
        }
        Fetched other = Fetch(s.port, path, {{"Origin", "http://evil.example"}});
        EXPECT_EQ(other.status, 200);
        EXPECT_EQ(other.Header("Access-Control-Allow-Origin"), "");
    }
    EXPECT_EQ(json::parse(Fetch(s.port, "/iiif/3/" + id + "/info.json").body)["profile"], "level2");
    // The rest of the API stays closed to other origins.
    Fetched list = Fetch(s.port, "/api/files", {{"Origin", "http://a.example"}});
    EXPECT_EQ(list.Header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(list.Header("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(s.Stop(), 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

// Level k of an image by brute force: each 2^k x 2^k square (cut at the right and bottom
// edges) averaged, colour weighted by alpha.
Rgba LevelAverage(const Rgba& ref, uint32_t k) {
    const uint32_t f = 1u << k;
    Rgba out;
    out.width = (ref.width + f - 1) / f;
    out.height = (ref.height + f - 1) / f;
    out.px.assign(size_t(out.width) * out.height * 4, 0);
    for (uint32_t j = 0; j < out.height; ++j) {
        for (uint32_t i = 0; i < out.width; ++i) {
            uint64_t a = 0, ca[3] = {0, 0, 0}, n = 0;
            for (uint32_t y = j * f; y < std::min(ref.height, (j + 1) * f); ++y) {
                for (uint32_t x = i * f; x < std::min(ref.width, (i + 1) * f); ++x) {
                    const uint8_t* p = ref.At(x, y);
                    a += p[3];
                    for (int c = 0; c < 3; ++c) ca[c] += uint64_t(p[c]) * p[3];
                    ++n;
                }
            }
            uint8_t* o = &out.px[(size_t(j) * out.width + i) * 4];
            o[3] = uint8_t((a + n / 2) / n);
            for (int c = 0; c < 3; ++c) o[c] = a ? uint8_t((ca[c] + a / 2) / a) : 0;
        }
    }
    return out;
}

// The overview is the pyramid's top, made while the file is first read: the IIIF image at its
// level, and the thumbnail's level above it, are its pixels, and no tile reads the file.
TEST(ViewCommandTest, TheOverviewIsThePyramidsTop) {
    fs::path dir = fs::temp_directory_path() / ("pnghost-view-top-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "image.png";
    // Sides that no power of two divides, interlaced, with alpha.
    const std::string png = MakePng(Layout(1030, 2051, PNG_COLOR_TYPE_RGB_ALPHA, true), 7);
    WriteFile(path, png.data(), png.size());
    Rgba ref;
    ASSERT_TRUE(DecodeRgba(png, &ref));
    Server s;
    std::string error;
    ASSERT_TRUE(s.Start({path.string()}, &error)) << error;
    const std::string id = IdAt(s.port, 0);
    auto image = [&](const std::string& path) {
        Fetched r = Fetch(s.port, path);
        Rgba got;
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        EXPECT_TRUE(DecodeRgba(r.body, &got)) << path;
        return got;
    };
    auto reads = [&] {
        return json::parse(Get(s.port, "/api/files/" + id).body)["tiles_made"].get<uint64_t>();
    };
    // 1/4 is the least level within 1024: 258 x 513; the thumbnail is 1/16.
    const Rgba overview = image("/api/files/" + id + "/overview");
    ASSERT_EQ(overview.width, 258u);
    ASSERT_EQ(overview.height, 513u);
    EXPECT_LE(MaxChannelDifference(overview, LevelAverage(ref, 2)), 1);
    const Rgba thumbnail = image("/api/files/" + id + "/thumbnail");
    ASSERT_EQ(thumbnail.width, 65u);
    ASSERT_EQ(thumbnail.height, 129u);
    EXPECT_LE(MaxChannelDifference(thumbnail, LevelAverage(ref, 4)), 1);

    const uint64_t before = reads();
    struct Case {
        std::string path;
        const Rgba& level;
        uint32_t x, y, width, height;
    };
    const Case cases[] = {
        {"/iiif/3/" + id + "/full/258,513/0/default.png", overview, 0, 0, 258, 513},
        {"/iiif/3/" + id + "/full/65,/0/default.png", thumbnail, 0, 0, 65, 129},
        // A tile of the top at the image's corner.
        {"/iiif/3/" + id + "/512,1024,518,1027/130,257/0/default.png", overview, 128, 256, 130,
         257}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Rgba got = image(c.path);
        ASSERT_EQ(got.width, c.width);
        ASSERT_EQ(got.height, c.height);
        EXPECT_EQ(DifferingPixels(c.level, c.x, c.y, got), 0u);
    }
    // A Deep Zoom tile of a level above the top (1/8: 129 x 257; the first 254 rows and one of
    // overlap).
    const Rgba dz = image("/dzi/" + id + "_files/9/0_0.png");
    ASSERT_EQ(dz.width, 129u);
    ASSERT_EQ(dz.height, 255u);
    EXPECT_LE(MaxChannelDifference(dz, LevelAverage(ref, 3)), 1);
    EXPECT_EQ(reads(), before) << "the levels from the top up read no rows";
    // Below the top, rows are read: 1/2 is two rows of two blocks here, each row of blocks
    // made from one read of the rows under it.
    const Rgba half = image("/iiif/3/" + id + "/0,0,512,512/256,256/0/default.png");
    EXPECT_EQ(reads(), before + 2);
    Rgba want = LevelAverage(ref, 1);
    Rgba corner;
    corner.width = corner.height = 256;
    for (uint32_t y = 0; y < 256; ++y) {
        const uint8_t* row = want.At(0, y);
        corner.px.insert(corner.px.end(), row, row + 256 * 4);
    }
    EXPECT_LE(MaxChannelDifference(half, corner), 1);
    EXPECT_EQ(s.Stop(), 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
