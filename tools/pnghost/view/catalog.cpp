// The viewer's files and their products. Locks: a file's `work` mutex serialises what makes
// or drops its documents (reading it, a change on disk) and its products; regions are read
// with a document of the file's pool, lent under `state_` and read with no lock held, so tiles
// of one file are made side by side. The catalogue's `state_` mutex guards the fields that
// listings read and the pools, and is never held while the module runs. Lock order: work,
// then state_ (an eviction only try_locks another work).
#include "pnghost/view/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "pnghost/commands/info.h"
#include "pnghost/commands/options.h"
#include "pnghost/output/png_encoder.h"
#include "pnghost/output/sinks.h"
#include "pnghost/session/identify.h"
#include "pnghost/session/module.h"
#include "pnghost/session/session.h"
#include "pnghost/session/text_units.h"
#include "pnghost/session/tracer.h"

namespace pnghost::view {

using nlohmann::json;

// Serves the viewer's listings, per-file products and image tiles, and keeps what it has made for
// later requests. A product request looks in the cache, takes the file's work lock, looks again
// and then does the work: Index for the images, a run of its own for info or trace. Index needs
// one of a limited number of slots, for which AcquireSlot may evict the least recently used idle
// document, and it publishes its results under state_. For a tile, CheckTile validates the region
// and opens the document, then Tile streams it.
enum class Stage { Unread, Reading, Ready, Failed };

struct Catalog::File {
    uint64_t id = 0;
    std::string path, name;
    std::string resolved;  // realpath of path, when it differs
    std::string version;   // size, modification time and inode when identified, in hex
    uint64_t bytes = 0;
    uint32_t width = 0, height = 0;  // from the IHDR, before the module
    uint8_t colorType = 0;
    std::string identifyError;  // set once: such a file never reaches the module
    std::mutex work;
    std::unique_ptr<Document> doc;  // made and dropped under work, and with state_ held
    // ---- state ----
    Stage stage = Stage::Unread;
    uint64_t rowsRead = 0;
    std::string error;
    std::vector<std::string> warnings;
    uint32_t rowsPerRead = 0, positions = 0;
    uint64_t lastTileRows = 0;
    uint64_t tilesMade = 0;  // regions read through the module (not from the cache)
    bool hasDoc = false;
    // The pool: doc and the followers made from it; idle those not lent. A builder lends
    // doc (it reads the primary's positions), so nothing goes while one runs; generation
    // changes whenever the pool goes, so that a follower made from an older doc is dropped.
    std::vector<std::unique_ptr<Document>> followers;
    std::vector<Document*> idle;
    uint32_t lent = 0, building = 0;
    bool noFollowers = false;  // a follower could not be made: none until read again
    uint64_t generation = 0, followerBytes = 0;
    uint64_t lastUse = 0;
    std::shared_ptr<const std::string> info, overview, thumbnail, trace;
    std::vector<uint32_t> palette;
    std::vector<uint8_t> paletteAlpha;

    uint64_t ProductBytes() const {
        uint64_t n = 0;
        for (const auto* p : {&info, &overview, &thumbnail, &trace}) n += *p ? (*p)->size() : 0;
        return n;
    }
    // Replies still being sent share ownership of the bytes, so dropping them here does not cut
    // those replies short.
    void DropProducts() { info = overview = thumbnail = trace = nullptr; }
};

namespace {

// A file's work lock that, once released, tells waiters an open document may be idle now.
class WorkLock {
public:
    WorkLock(std::mutex& work, std::mutex& state, std::condition_variable& cv)
        : work_(work), state_(state), cv_(cv) {
        work_.lock();
    }
    // work is released first so that a woken waiter's try_lock can succeed. Taking state_ before
    // notifying matters too: AcquireSlot holds state_ from its failed try_lock until it waits, so
    // the notification cannot fall between the two and be lost.
    ~WorkLock() {
        work_.unlock();
        std::lock_guard<std::mutex> st(state_);
        cv_.notify_all();
    }

private:
    std::mutex& work_;
    std::mutex& state_;
    std::condition_variable& cv_;
};

std::shared_ptr<const std::string> Text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::Reading:
            return "reading";
        case Stage::Ready:
            return "ok";
        case Stage::Failed:
            return "error";
        default:
            return "unread";
    }
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
    if (from.empty() || from == to) return;
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at)) {
        text->replace(at, from.size(), to);
        at += to.size();
    }
}

std::string Resolved(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string r = real ? real : "";
    std::free(real);
    return r == path ? "" : r;
}

// A string as it stands inside a JSON string literal.
std::string JsonInner(const std::string& s) {
    std::string quoted = json(SanitizeUtf8(s)).dump();
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

Reply Catalog::Error(int status, const std::string& message) {
    Reply r;
    r.status = status;
    // dump throws on invalid UTF-8, and a message may carry bytes in some other encoding, hence
    // the cleaning first.
    r.body = Text(json{{"error", SanitizeUtf8(message)}}.dump());
    return r;
}

std::string Catalog::Scrub(const File& f, std::string text) const {
    // Longest first: the resolved path may contain the path as given.
    const std::pair<const std::string*, const std::string*> pairs[] = {
        {&f.resolved, &f.name}, {&f.path, &f.name}, {&modulePath_, &moduleName_}};
    for (const auto& [from, to] : pairs) {
        ReplaceAll(&text, *from, *to);
        ReplaceAll(&text, JsonInner(*from), JsonInner(*to));
    }
    // The descriptor a read went through (Opened) is the file too.
    const std::string proc = "/proc/self/fd/";
    for (size_t at = text.find(proc); at != std::string::npos; at = text.find(proc, at)) {
        size_t end = at + proc.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        const std::string to = JsonInner(f.name);
        text.replace(at, end - at, to);
        at += to.size();
    }
    return text;
}

namespace {

std::string Mib(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
    return text;
}

}  // namespace

uint64_t NameId(const std::string& name, uint32_t attempt) {
    // FNV-1a, then splitmix64's finaliser to spread it: the same name, the same id on every
    // platform and run.
    uint64_t h = 0xcbf29ce484222325ull;
    const std::string text = attempt == 0 ? name : name + "\n" + std::to_string(attempt);
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    h ^= h >> 31;
    return (h & kIdMask) ? (h & kIdMask) : 1;
}

namespace {

std::string VersionOf(const struct stat& st) {
    char v[80];
    std::snprintf(v, sizeof v, "%llx-%llx.%lx-%llx", static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec), long(st.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(st.st_ino));
    return v;
}

const char* KindOf(mode_t mode) {
    return S_ISFIFO(mode)                   ? "a FIFO"
           : S_ISDIR(mode)                  ? "a folder"
           : S_ISSOCK(mode)                 ? "a socket"
           : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                            : "not a regular file";
}

}  // namespace

// The path opened without blocking (a FIFO would wait for a writer) and checked to be a
// regular file; what reads it then opens /proc/self/fd/N, this very file.
Catalog::Opened::Opened(const std::string& given) {
    fd = open(given.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd < 0) {
        error = std::string("cannot open it: ") + std::strerror(errno);
    } else if (fstat(fd, &st) != 0) {
        error = std::string("cannot tell what it is: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = std::string("it is ") + KindOf(st.st_mode) + ", not a regular file";
    } else {
        version = VersionOf(st);
        path = "/proc/self/fd/" + std::to_string(fd);
        return;
    }
    if (fd >= 0) close(fd);
    fd = -1;
}

Catalog::Opened::~Opened() {
    if (fd >= 0) close(fd);
}

void Catalog::Identify(File* f) {
    const uint64_t maxMemory = context_.options->maxMemoryBytes;
    Opened opened(f->path);
    std::string error = opened.error;
    std::unique_ptr<Input> input;
    if (opened.ok()) input = OpenInput(*context_.options, opened.path, &error);
    std::lock_guard<std::mutex> st(state_);
    f->version = opened.version;
    f->bytes = f->width = f->height = 0;
    if (input) {
        const Identification& id = input->id();
        f->bytes = input->size();
        f->width = id.width;
        f->height = id.height;
        f->colorType = id.colorType;
        // Refused before the module allocates anything for it.
        const uint64_t need = RowWorkBytes(id.width, id.bitDepth, id.colorType);
        if (need > RowBudget(maxMemory)) {
            error = "the image is " + std::to_string(id.width) +
                    " pixels wide: reading a row takes " + Mib(need) + ", more than the " +
                    Mib(RowBudget(maxMemory)) + " one file may use (a quarter of --max-memory)";
            input.reset();
        }
    }
    f->identifyError = input ? "" : Scrub(*f, error);
    f->stage = input ? Stage::Unread : Stage::Failed;
    f->error = f->identifyError;
    f->warnings.clear();
    f->rowsRead = 0;
    f->DropProducts();
}

Catalog::Catalog(const ViewContext& context, const std::vector<Served>& served)
    : context_(context) {
    const uint64_t maxMemory = context.options->maxMemoryBytes;
    productBudget_ = ProductBudget(maxMemory);
    // The caches share an eighth: recent tiles, and the pyramid's blocks.
    tileBudget_ = maxMemory / 16;
    pyramid_ = std::make_unique<Pyramid>(maxMemory / 16);
    followerBudget_ = FollowerBudget(maxMemory);
    maxPool_ = std::clamp(UsableCpus(), 1u, kMaxPool);
    modulePath_ = context.module->path();
    moduleName_ = BaseName(modulePath_);
    for (const Served& s : served) {
        auto f = std::make_unique<File>();
        f->path = s.path;
        f->resolved = Resolved(s.path);
        f->name = SanitizeUtf8(s.name);
        for (uint32_t attempt = 0; f->id == 0 || byId_.count(f->id) != 0; ++attempt) {
            f->id = NameId(f->name, attempt);
        }
        byId_[f->id] = f.get();
        Identify(f.get());
        files_.push_back(std::move(f));
    }
}

std::string Catalog::Refresh(File* f) {
    struct stat st;
    if (stat(f->path.c_str(), &st) != 0)
        return "cannot read it now: " + std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) {
        std::string why = std::string("it is now ") + KindOf(st.st_mode) + ", not a regular file";
        std::lock_guard<std::mutex> lock(state_);
        f->identifyError = f->error = why;
        f->stage = Stage::Failed;
        f->version.clear();  // identified again once it is a regular file again
        f->DropProducts();
        return why;
    }
    const std::string now = VersionOf(st);
    {
        std::lock_guard<std::mutex> lock(state_);
        if (now == f->version) return f->identifyError;
    }
    // Changed since it was read (size, time or inode): what was made from it goes, and it is
    // identified again; the next request that needs its rows reads it again.
    WorkLock lock(f->work, state_, slotFree_);
    {
        std::lock_guard<std::mutex> st2(state_);
        if (now == f->version) return f->identifyError;  // done by the request we waited for
    }
    DropPool(f);
    Identify(f);
    std::lock_guard<std::mutex> st2(state_);
    return f->identifyError;
}

Catalog::~Catalog() {
    // No request runs now; a follower being made still reads its file.
    for (Builder& b : builders_) b.thread.join();
}

Catalog::File* Catalog::Find(uint64_t id) {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

bool Catalog::Has(uint64_t id) const { return byId_.count(id) != 0; }

std::vector<uint64_t> Catalog::Ids() const {
    std::vector<uint64_t> ids;
    for (const auto& f : files_) ids.push_back(f->id);
    return ids;
}

std::string Catalog::EntryJson(const File& f, bool palette, const std::string& origin) const {
    json j = {{"id", f.id},       {"name", f.name},     {"bytes", f.bytes},
              {"width", f.width}, {"height", f.height}, {"status", StageName(f.stage)}};
    j["iiif"] = origin + "/iiif/3/" + std::to_string(f.id);
    j["dzi"] = origin + "/dzi/" + std::to_string(f.id) + ".dzi";
    if (!f.error.empty()) j["error"] = SanitizeUtf8(f.error);
    if (f.stage == Stage::Reading) {
        j["progress"] = f.height ? double(f.rowsRead) / f.height : 0.0;
    }
    json warnings = json::array();
    for (const std::string& w : f.warnings) warnings.push_back(SanitizeUtf8(w));
    j["warnings"] = warnings;
    if (f.stage == Stage::Ready) {
        j["rows_per_read"] = f.rowsPerRead;
        j["positions"] = f.positions;
        j["last_tile_rows_read"] = f.lastTileRows;
        j["tiles_made"] = f.tilesMade;
        j["documents"] = f.followers.size() + 1;  // instances reading regions side by side
    }
    if (palette && !f.palette.empty()) {
        json entries = json::array();
        for (size_t i = 0; i < f.palette.size(); ++i) {
            char rgb[8];
            std::snprintf(rgb, sizeof rgb, "#%06x", f.palette[i] & 0xFFFFFF);
            entries.push_back(
                {{"rgb", rgb}, {"alpha", i < f.paletteAlpha.size() ? f.paletteAlpha[i] : 255}});
        }
        j["palette"] = entries;
    }
    return j.dump();
}

Reply Catalog::List(const std::string& origin) {
    std::string body = "[";
    std::lock_guard<std::mutex> st(state_);
    for (size_t i = 0; i < files_.size(); ++i) {
        if (i) body += ",";
        body += EntryJson(*files_[i], false, origin);
    }
    body += "]";
    Reply r;
    r.body = Text(std::move(body));
    return r;
}

Reply Catalog::Entry(uint64_t id, const std::string& origin) {
    File* f = Find(id);
    if (f == nullptr) return Error(404, "no such file id");
    Refresh(f);  // a file that cannot be used says why in its entry
    std::lock_guard<std::mutex> st(state_);
    Reply r;
    r.body = Text(EntryJson(*f, true, origin));
    return r;
}

void Catalog::ReleaseSlot() {
    std::lock_guard<std::mutex> st(state_);
    --live_;
    slotFree_.notify_all();
}

void Catalog::AcquireSlot(File* self) {
    std::unique_lock<std::mutex> st(state_);
    for (;;) {
        if (live_ < kLiveDocuments) {
            ++live_;
            return;
        }
        std::vector<File*> open;
        for (auto& f : files_) {
            if (f.get() != self && f->hasDoc) open.push_back(f.get());
        }
        std::sort(open.begin(), open.end(),
                  [](const File* a, const File* b) { return a->lastUse < b->lastUse; });
        File* victim = nullptr;
        for (File* f : open) {
            if (f->lent == 0 && f->work.try_lock()) {
                victim = f;
                break;
            }
        }
        if (victim == nullptr) {
            slotFree_.wait(st);  // every open document is in use: wait for one to be idle
            continue;
        }
        std::vector<std::unique_ptr<Document>> closing = TakePool(victim);
        st.unlock();
        closing.clear();
        victim->work.unlock();
        st.lock();
    }
}

void Catalog::Keep(File* keep) {
    uint64_t total = 0;
    for (auto& f : files_) total += f->ProductBytes();
    // Others' first, oldest first; then the file's own but for its overview and thumbnail.
    while (total > productBudget_) {
        File* oldest = nullptr;
        for (auto& f : files_) {
            if (f.get() == keep || f->ProductBytes() == 0) continue;
            if (oldest == nullptr || f->lastUse < oldest->lastUse) oldest = f.get();
        }
        if (oldest == nullptr) break;
        total -= oldest->ProductBytes();
        oldest->DropProducts();
    }
    if (total > productBudget_ && keep->info) {
        total -= keep->info->size();
        keep->info = nullptr;
    }
}

std::vector<std::unique_ptr<Document>> Catalog::TakePool(File* f) {
    std::vector<std::unique_ptr<Document>> going = std::move(f->followers);
    f->followers.clear();
    if (f->doc) going.push_back(std::move(f->doc));
    if (!f->hasDoc) return going;
    f->idle.clear();
    f->hasDoc = false;
    f->noFollowers = false;
    ++f->generation;
    followerBytes_ -= f->followerBytes;
    f->followerBytes = 0;
    --live_;
    slotFree_.notify_all();
    return going;
}

void Catalog::DropPool(File* f) {
    std::vector<std::unique_ptr<Document>> going;
    {
        std::unique_lock<std::mutex> st(state_);
        slotFree_.wait(st, [f] { return f->lent == 0; });
        going = TakePool(f);
    }
}

void Catalog::Index(File* f) {
    DropPool(f);
    AcquireSlot(f);
    {
        std::lock_guard<std::mutex> st(state_);
        f->stage = Stage::Reading;
        f->rowsRead = 0;
        f->lastUse = ++clock_;
    }
    IndexOutcome out;
    std::unique_ptr<Document> doc;
    Opened opened(f->path);
    try {
        if (!opened.ok()) throw std::runtime_error(opened.error);
        doc = Document::Index(
            context_, opened.path,
            [this, f](uint64_t rows, uint32_t) {
                std::lock_guard<std::mutex> st(state_);
                f->rowsRead = rows;
            },
            &out);
    } catch (const std::bad_alloc&) {
        doc.reset();
        out.shown = false;
        out.error = "out of memory while reading the file";
    } catch (const std::runtime_error& e) {
        out.shown = false;
        out.error = e.what();
    }
    if (out.shown) {
        // The overview is the pyramid's top, kept under the key ImageSource gives the file:
        // a zoomed-out view at that level or above reads nothing.
        std::string version;
        {
            std::lock_guard<std::mutex> st(state_);
            version = f->version;
        }
        pyramid_->KeepLevel(std::to_string(f->id) + "/" + version, out.topLevel, out.top);
    }
    std::unique_lock<std::mutex> st(state_);
    if (out.shown) {
        f->overview = Text(std::string(out.overviewPng.begin(), out.overviewPng.end()));
        f->thumbnail = Text(std::string(out.thumbnailPng.begin(), out.thumbnailPng.end()));
    }
    f->stage = out.shown ? Stage::Ready : Stage::Failed;
    f->error = Scrub(*f, out.error);
    f->warnings.clear();
    for (const std::string& w : out.warnings) f->warnings.push_back(Scrub(*f, w));
    f->rowsPerRead = out.rowsPerRead;
    f->palette = std::move(out.palette);
    f->paletteAlpha = std::move(out.paletteAlpha);
    f->positions = out.positions;
    if (doc) {
        f->doc = std::move(doc);
        f->hasDoc = true;
        f->idle.assign(1, f->doc.get());
        if (f->doc->imageDataBytes() >= kEagerFollowersBytes) {
            std::vector<std::unique_ptr<Document>> dropped;
            while (Grow(f, &dropped)) {
            }
            st.unlock();
            dropped.clear();
            st.lock();
        }
    } else {
        --live_;
        slotFree_.notify_all();
    }
    Keep(f);
}

// Needs the work lock held, and the pointer may be used only for as long as it is: an eviction
// must get that lock before it takes doc. Null when indexing produced no document.
Document* Catalog::Open(File* f) {
    if (!f->doc) Index(f);
    std::lock_guard<std::mutex> st(state_);
    f->lastUse = ++clock_;
    return f->doc.get();
}

Document* Catalog::Borrow(File* f) {
    for (;;) {
        {
            WorkLock lock(f->work, state_, slotFree_);
            if (Open(f) == nullptr) return nullptr;
        }
        std::unique_lock<std::mutex> st(state_);
        while (f->hasDoc) {
            if (!f->idle.empty()) {
                Document* d = f->idle.back();
                f->idle.pop_back();
                ++f->lent;
                f->lastUse = ++clock_;
                return d;
            }
            std::vector<std::unique_ptr<Document>> dropped;
            Grow(f, &dropped);
            if (!dropped.empty()) {
                st.unlock();
                dropped.clear();
                st.lock();
                continue;
            }
            slotFree_.wait(st);
        }
        // Closed or read again meanwhile: open it again.
    }
}

void Catalog::Return(File* f, Document* doc) {
    std::lock_guard<std::mutex> st(state_);
    f->idle.push_back(doc);
    --f->lent;
    slotFree_.notify_all();
}

bool Catalog::Grow(File* f, std::vector<std::unique_ptr<Document>>* dropped) {
    if (!f->doc || f->noFollowers || 1 + f->followers.size() + f->building >= maxPool_) {
        return false;
    }
    const uint64_t cost = f->doc->HeldBytes();
    while (followerBytes_ + cost > followerBudget_) {
        File* from = nullptr;
        for (auto& o : files_) {
            if (o.get() == f || o->lastUse > f->lastUse) continue;
            const bool idleFollower = std::any_of(o->idle.begin(), o->idle.end(),
                                                  [&](Document* d) { return d != o->doc.get(); });
            if (idleFollower && (from == nullptr || o->lastUse < from->lastUse)) from = o.get();
        }
        if (from == nullptr) return false;
        auto idle = std::find_if(from->idle.begin(), from->idle.end(),
                                 [&](Document* d) { return d != from->doc.get(); });
        auto owned =
            std::find_if(from->followers.begin(), from->followers.end(),
                         [&](const std::unique_ptr<Document>& d) { return d.get() == *idle; });
        from->idle.erase(idle);
        from->followerBytes -= (*owned)->HeldBytes();
        followerBytes_ -= (*owned)->HeldBytes();
        dropped->push_back(std::move(*owned));
        from->followers.erase(owned);
    }
    for (auto it = builders_.begin(); it != builders_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        it->thread.join();  // finished: it let go of state_ before ending
        it = builders_.erase(it);
    }
    followerBytes_ += cost;
    ++f->building;
    ++f->lent;  // the primary, whose positions the follower checks its own against
    builders_.emplace_back();
    Builder* b = &builders_.back();
    const Document* primary = f->doc.get();
    const uint64_t generation = f->generation;
    const std::string version = f->version;
    try {
        b->thread = std::thread([this, f, b, primary, generation, version, cost] {
            BuildFollower(f, b, primary, generation, version, cost);
        });
    } catch (const std::system_error&) {
        builders_.pop_back();
        followerBytes_ -= cost;
        --f->building;
        --f->lent;
        return false;
    }
    return true;
}

void Catalog::BuildFollower(File* f, Builder* b, const Document* primary, uint64_t generation,
                            const std::string& version, uint64_t cost) {
    std::unique_ptr<Document> follower;
    try {
        Opened opened(f->path);
        std::string error;
        if (opened.ok() && opened.version == version) {
            follower = Document::Follow(*primary, opened.path, &error);
        }
    } catch (const std::bad_alloc&) {
        follower.reset();
    }
    std::unique_ptr<Document> unused;
    std::lock_guard<std::mutex> st(state_);
    --f->building;
    --f->lent;
    if (follower && f->generation == generation) {
        f->idle.push_back(follower.get());
        f->followers.push_back(std::move(follower));
        f->followerBytes += cost;
    } else {
        // The file changed, or its pool went meanwhile: no more until it is read again.
        if (f->generation == generation) f->noFollowers = true;
        followerBytes_ -= cost;
        unused = std::move(follower);
    }
    b->done = true;
    slotFree_.notify_all();
}

namespace {

// Encoded bytes handed on as they come (to the HTTP response).
class CallbackSink : public ByteSink {
public:
    explicit CallbackSink(const std::function<bool(const uint8_t*, size_t)>& fn) : fn_(fn) {}
    bool Write(const uint8_t* bytes, size_t size) override {
        if (!ok()) return false;
        if (!fn_(bytes, size)) error_ = "the client went away";
        return ok();
    }

private:
    const std::function<bool(const uint8_t*, size_t)>& fn_;
};

}  // namespace

Reply Catalog::ProductReply(uint64_t id, Product product) {
    File* f = Find(id);
    if (f == nullptr) return Error(404, "no such file id");
    const std::string refused = Refresh(f);
    if (!refused.empty()) return Error(422, refused);
    auto slot = [&]() -> std::shared_ptr<const std::string>& {
        switch (product) {
            case Product::Info:
                return f->info;
            case Product::Overview:
                return f->overview;
            case Product::Thumbnail:
                return f->thumbnail;
            default:
                return f->trace;
        }
    };
    auto ready = [&](Reply* r) {
        std::lock_guard<std::mutex> st(state_);
        if (!slot()) return false;
        f->lastUse = ++clock_;
        r->body = slot();
        if (product == Product::Overview || product == Product::Thumbnail) {
            r->contentType = "image/png";
        } else if (product == Product::Trace) {
            r->contentType = "text/plain; charset=utf-8";
        }
        return true;
    };
    if (product == Product::Trace) return TraceReply(f);
    Reply r;
    if (ready(&r)) return r;
    WorkLock lock(f->work, state_, slotFree_);
    if (ready(&r)) return r;  // made by the request we waited for
    if (product == Product::Info) {
        // A cycle of its own, as `info` runs it.
        std::string text, error;
        Opened opened(f->path);
        if (!opened.ok()) return Error(422, opened.error);
        if (!InfoDocument(context_, opened.path, &text, &error)) {
            return Error(422, Scrub(*f, error));
        }
        text = Scrub(*f, SanitizeUtf8(text));
        std::lock_guard<std::mutex> st(state_);
        f->info = Text(std::move(text));
        r.body = f->info;  // answered even when the budget cannot keep it
        Keep(f);
        return r;
    } else {
        bool failed = false;
        {
            std::lock_guard<std::mutex> st(state_);
            failed = f->stage == Stage::Failed;
        }
        if (!failed) Index(f);
    }
    if (ready(&r)) return r;
    std::lock_guard<std::mutex> st(state_);
    return Error(422, f->error.empty() ? "the file could not be read" : f->error);
}

namespace {

// A trace file of at most cap bytes: what comes after is left out, and said so at the end.
// Lines come one write each (line buffered), so each is scrubbed and made valid UTF-8 whole.
struct CappedTrace {
    FILE* file = nullptr;
    uint64_t cap = 0, written = 0;
    bool cut = false;
    std::function<std::string(std::string)> scrub;
};

ssize_t CappedWrite(void* cookie, const char* data, size_t size) {
    auto* t = static_cast<CappedTrace*>(cookie);
    if (t->written >= t->cap) {
        t->cut = true;
        return ssize_t(size);  // dropped, not an error: the trace goes on
    }
    std::string line = t->scrub(SanitizeUtf8(std::string(data, size)));
    size_t take = size_t(std::min<uint64_t>(line.size(), t->cap - t->written));
    if (take < line.size()) t->cut = true;
    if (take != 0 && std::fwrite(line.data(), 1, take, t->file) != take) return -1;
    t->written += take;
    return ssize_t(size);
}

}  // namespace

// The trace of open and section start, as `pnghost trace` prints its lines, written to an
// unlinked file and cut at --max-text bytes: never held in memory, whatever the file's text.
Reply Catalog::TraceReply(File* f) {
    std::unique_ptr<Input> input;
    std::string error;
    Opened opened(f->path);
    if (!opened.ok()) return Error(422, opened.error);
    input = OpenInput(*context_.options, opened.path, &error);
    if (!input) return Error(422, Scrub(*f, error));
    std::shared_ptr<FILE> file(std::tmpfile(), [](FILE* p) {
        if (p) std::fclose(p);
    });
    if (!file) return Error(503, "no temporary file for the trace");
    CappedTrace capped;
    capped.file = file.get();
    capped.cap = context_.options->limits.maxTextBytes;
    capped.scrub = [this, f](std::string text) { return Scrub(*f, std::move(text)); };
    cookie_io_functions_t io{};
    io.write = CappedWrite;
    FILE* out = fopencookie(&capped, "w", io);
    if (out == nullptr) return Error(503, "no stream for the trace");
    std::setvbuf(out, nullptr, _IOLBF, 64 * 1024);
    bool ran = false;
    {
        Tracer tracer(out);
        SessionConfig config;
        config.openFlags = XmpOpenFlags(context_.xmp, XmpMode::Import);
        config.optionSet = context_.optionSet;
        config.readRows = false;
        config.tracer = &tracer;
        Session session(config);
        ran = session.Run(*context_.module, *input, &error);
    }
    std::fclose(out);
    if (!ran) return Error(422, Scrub(*f, error));
    if (capped.cut) {
        std::fprintf(file.get(), "... trace cut at %llu bytes (--max-text)\n",
                     static_cast<unsigned long long>(capped.cap));
    }
    std::fflush(file.get());
    Reply r;
    r.contentType = "text/plain; charset=utf-8";
    r.fileBytes = uint64_t(std::ftell(file.get()));
    r.file = std::move(file);
    return r;
}

Reply Catalog::Info(uint64_t id) { return ProductReply(id, Product::Info); }
Reply Catalog::Overview(uint64_t id) { return ProductReply(id, Product::Overview); }
Reply Catalog::Thumbnail(uint64_t id) { return ProductReply(id, Product::Thumbnail); }
Reply Catalog::Trace(uint64_t id) { return ProductReply(id, Product::Trace); }

Reply Catalog::CheckTile(uint64_t id, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    File* f = Find(id);
    if (f == nullptr) return Error(404, "no such file id");
    const std::string refused = Refresh(f);
    if (!refused.empty()) return Error(422, refused);
    uint32_t width = 0, height = 0;
    {
        std::lock_guard<std::mutex> st(state_);
        width = f->width;
        height = f->height;
    }
    if (w == 0 || h == 0 || w > kMaxTileSide || h > kMaxTileSide) {
        return Error(400, "w and h must be from 1 to " + std::to_string(kMaxTileSide));
    }
    if (x >= width || w > width - x || y >= height || h > height - y) {
        return Error(400, "the region " + std::to_string(x) + "," + std::to_string(y) + " " +
                              std::to_string(w) + "x" + std::to_string(h) +
                              " is not inside the image of " + std::to_string(width) + "x" +
                              std::to_string(height));
    }
    {
        std::lock_guard<std::mutex> st(state_);
        if (f->stage == Stage::Failed) return Error(422, f->error);
    }
    WorkLock lock(f->work, state_, slotFree_);
    if (Open(f) == nullptr) {
        std::lock_guard<std::mutex> st(state_);
        return Error(422, f->error.empty() ? "the file could not be read" : f->error);
    }
    return Reply{};
}

// A document of a file's pool, lent for one region.
class Catalog::Lent {
public:
    Lent(Catalog* catalog, File* file) : catalog_(catalog), file_(file) {
        doc_ = catalog->Borrow(file);
    }
    ~Lent() {
        if (doc_ != nullptr) catalog_->Return(file_, doc_);
    }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    explicit operator bool() const { return doc_ != nullptr; }
    Document* operator->() const { return doc_; }

private:
    Catalog* catalog_;
    File* file_;
    Document* doc_ = nullptr;
};

bool Catalog::Tile(uint64_t id, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                   const std::function<bool(const uint8_t*, size_t)>& sink, std::string* version) {
    File* f = Find(id);
    if (f == nullptr) return false;
    {
        std::lock_guard<std::mutex> st(state_);
        *version = f->version;
    }
    Lent doc(this, f);
    if (!doc) return false;
    CallbackSink out(sink);
    PngEncoder png;
    PngForm form;
    form.width = w;
    form.height = h;
    std::string error;
    // Tiles are fetched often, and over loopback: stored (level 0) is cheaper than any
    // compression (adaptive filters and level 1 doubled a tile's cost), at 4 bytes a pixel.
    bool ok = png.Start(form, 0, &out, &error);
    ok = ok && doc->ReadRegion(
                   x, y, w, h, [&](const uint8_t* rgba) { return png.Row(rgba, &error); }, &error);
    ok = ok && png.Finish(&error);
    std::lock_guard<std::mutex> st(state_);
    f->lastTileRows = doc->lastRowsRead();
    ++f->tilesMade;
    return ok;
}

}  // namespace pnghost::view

namespace pnghost::view {

struct Catalog::MadeTile {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    Reply reply;
    std::string version;
};

Reply Catalog::EncodeTile(uint64_t id, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                          std::string* version) {
    Reply r = CheckTile(id, x, y, w, h);
    if (r.status != 200) return r;
    std::string png;
    png.reserve(size_t(w) * h * 4 + size_t(h) * 6 + 256);
    bool ok = Tile(
        id, x, y, w, h,
        [&png](const uint8_t* data, size_t size) {
            png.append(reinterpret_cast<const char*>(data), size);
            return true;
        },
        version);
    if (!ok) return Error(500, "the region could not be read");
    r.contentType = "image/png";
    r.body = Text(std::move(png));
    return r;
}

void Catalog::KeepTile(const std::string& key, const Reply& r) {
    std::lock_guard<std::mutex> lock(tiles_);
    makingTiles_.erase(key);
    if (r.status != 200 || r.body->size() > tileBudget_ / 4) return;
    recentTiles_.emplace_front(key, r.body);
    tileIndex_[key] = recentTiles_.begin();
    tileBytes_ += r.body->size();
    while (tileBytes_ > tileBudget_) {
        tileBytes_ -= recentTiles_.back().second->size();
        tileIndex_.erase(recentTiles_.back().first);
        recentTiles_.pop_back();
    }
}

Reply Catalog::TilePng(uint64_t id, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       std::string* version) {
    File* f = Find(id);
    if (f == nullptr) return Error(404, "no such file id");
    const std::string refused = Refresh(f);
    if (!refused.empty()) return Error(422, refused);
    // The file's version is part of the key: a file read again makes its tiles anew.
    std::string fileVersion;
    {
        std::lock_guard<std::mutex> st(state_);
        fileVersion = f->version;
    }
    const std::string key = std::to_string(id) + "/" + fileVersion + "/" + std::to_string(x) + "," +
                            std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h);
    std::shared_ptr<MadeTile> making;
    bool mine = false;
    {
        std::lock_guard<std::mutex> lock(tiles_);
        auto hit = tileIndex_.find(key);
        if (hit != tileIndex_.end()) {
            recentTiles_.splice(recentTiles_.begin(), recentTiles_, hit->second);
            Reply r;
            r.contentType = "image/png";
            r.body = hit->second->second;
            *version = fileVersion;
            return r;
        }
        auto it = makingTiles_.find(key);
        if (it != makingTiles_.end()) {
            making = it->second;
        } else {
            making = std::make_shared<MadeTile>();
            makingTiles_[key] = making;
            mine = true;
        }
    }
    if (!mine) {
        std::unique_lock<std::mutex> lock(making->mutex);
        making->ready.wait(lock, [&] { return making->done; });
        *version = making->version;
        return making->reply;
    }
    Reply r = EncodeTile(id, x, y, w, h, version);
    KeepTile(key, r);
    {
        std::lock_guard<std::mutex> lock(making->mutex);
        making->reply = r;
        making->version = *version;
        making->done = true;
    }
    making->ready.notify_all();
    return r;
}

int Catalog::ImageSource(uint64_t id, iiif::Source* source, std::string* version,
                         std::string* error) {
    File* f = Find(id);
    if (f == nullptr) return 404;
    const std::string refused = Refresh(f);
    if (!refused.empty()) {
        *error = refused;
        return 422;
    }
    {
        std::lock_guard<std::mutex> st(state_);
        if (f->stage == Stage::Failed) {
            *error = f->error;
            return 422;
        }
    }
    WorkLock lock(f->work, state_, slotFree_);
    Document* doc = Open(f);
    std::lock_guard<std::mutex> st(state_);
    if (doc == nullptr) {
        *error = f->error.empty() ? "the file could not be read" : f->error;
        return 422;
    }
    source->image = iiif::DescribeImage(f->width, f->height, f->colorType, f->palette,
                                        doc->alpha() || !f->paletteAlpha.empty());
    *version = f->version;
    // The document may be closed (another file opened) or read again between requests:
    // each read opens it again as Tile does.
    source->read = [this, f](uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                             const iiif::RowSink& sink, std::string* readError) {
        Lent d(this, f);
        if (!d) {
            *readError = "the file could not be read";
            return false;
        }
        const bool ok = d->ReadRegion(x, y, w, h, sink, readError);
        std::lock_guard<std::mutex> st2(state_);
        f->lastTileRows = d->lastRowsRead();
        ++f->tilesMade;
        return ok;
    };
    // A request no larger than its region at 1/2^k, on a region that starts on the 2^k grid and
    // ends on it or at the image's edge, is the same request on level k: made from blocks kept
    // there.
    const iiif::Image image = source->image;
    const std::string file = std::to_string(id) + "/" + f->version;
    const iiif::RegionReader full = source->read;
    source->smaller = [this, image, file, full](const iiif::Request& r, iiif::Request* small,
                                                iiif::Image* smallImage, iiif::RegionReader* read) {
        auto aligned = [](uint64_t v, uint32_t k) { return (v & ((uint64_t(1) << k) - 1)) == 0; };
        uint32_t k = 0;
        while (k < 16 && r.width <= LevelSide(r.w, k + 1) && r.height <= LevelSide(r.h, k + 1)) {
            ++k;
        }
        while (k > 0 && !(aligned(r.x, k) && aligned(r.y, k) &&
                          (aligned(r.x + r.w, k) || r.x + r.w == image.width) &&
                          (aligned(r.y + r.h, k) || r.y + r.h == image.height))) {
            --k;
        }
        if (k == 0) return false;
        *small = r;
        small->x = r.x >> k;
        small->y = r.y >> k;
        small->w = LevelSide(r.x + r.w, k) - small->x;
        small->h = LevelSide(r.y + r.h, k) - small->y;
        *smallImage = image;
        smallImage->width = LevelSide(image.width, k);
        smallImage->height = LevelSide(image.height, k);
        Pyramid* pyramid = pyramid_.get();
        *read = [pyramid, image, file, full, k](uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                                const iiif::RowSink& sink, std::string* error) {
            return pyramid->Read(file, image.width, image.height,
                                 OverviewLevel(image.width, image.height), k, x, y, w, h, sink,
                                 full, error);
        };
        return true;
    };
    return 200;
}

}  // namespace pnghost::view
