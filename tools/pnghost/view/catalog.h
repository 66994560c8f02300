// The files the viewer serves, by id, and what has been made from each: its read state, the
// info document, overview, thumbnail and trace, and its open Document. HTTP: server.cpp.
// Reading a file and its regions: document.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pnghost/view/document.h"
#include "pnghost/view/iiif/service.h"
#include "pnghost/view/pyramid.h"

namespace pnghost::view {

// At most this many files hold an open Document (an instance with its snapshots and its
// decompressing stream, up to a few tens of MiB for the widest images) at once.
constexpr int kLiveDocuments = 3;
// Of --max-memory: what is kept of files (overviews, thumbnails, info documents) stays within
// 3/8 of it, a product dropped is made again by reading the file again; the rows of one file
// may take a quarter of it, a file whose rows would need more is refused.
constexpr uint64_t ProductBudget(uint64_t maxMemory) { return maxMemory / 8 * 3; }
constexpr uint64_t RowBudget(uint64_t maxMemory) { return maxMemory / 4; }
// Followers (further documents of a file, for its regions in parallel) of every file together
// stay within a quarter of --max-memory as Document::HeldBytes counts them, and a file has at
// most this many documents.
constexpr uint64_t FollowerBudget(uint64_t maxMemory) { return maxMemory / 4; }
constexpr uint32_t kMaxPool = 8;
// An image of at least this much image data gets its followers as soon as it is read (a
// viewer asks for many of its tiles at once); a smaller one when a request has to wait.
constexpr uint64_t kEagerFollowersBytes = uint64_t(64) << 20;

// A file to serve: its path, and the name answers give it (relative to what the command line
// named, never absolute).
struct Served {
    std::string path, name;
};

// A file's id: from the name answers give it (not its place in the list), so that a bookmark,
// or a IIIF manifest naming it, still means the same file after a restart with more files or
// in another order; 48 bits, so that a page's JavaScript holds it exactly as a number. Two
// names that meet take the next free id in the order given. Ids are not secrets: the Host
// check and the token keep other sites and hosts from asking at all.
constexpr uint64_t kIdMask = (uint64_t(1) << 48) - 1;
// The id of a name at the given attempt (0 first, then 1, 2 ... while taken); never 0.
uint64_t NameId(const std::string& name, uint32_t attempt);

struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::shared_ptr<const std::string> body;
    // Instead of body: an answer written to an unlinked temporary file (a trace, which may
    // be large), fileBytes long, read back as the client takes it.
    std::shared_ptr<FILE> file;
    uint64_t fileBytes = 0;
    // Headers of this answer beyond the usual ones; one named like a security header
    // replaces it.
    std::vector<std::pair<std::string, std::string>> headers;
};

class Catalog {
public:
    // files only (folders are expanded by the caller), in the order given.
    Catalog(const ViewContext& context, const std::vector<Served>& files);
    ~Catalog();

    size_t size() const { return files_.size(); }
    bool Has(uint64_t id) const;
    std::vector<uint64_t> Ids() const;  // in the order given
    // origin: "http://HOST" as the request reached us, for each entry's IIIF and Deep Zoom
    // addresses (keys iiif and dzi).
    Reply List(const std::string& origin);                // GET /api/files
    Reply Entry(uint64_t id, const std::string& origin);  // GET /api/files/ID

    // A file as the IIIF and Deep Zoom answers see it: its image (the file read first if it
    // has not been) and a reader of its rows under the file's lock. 200, 404 for no such id,
    // 422 with *error when the file has nothing to show; *version as Tile gives it.
    int ImageSource(uint64_t id, iiif::Source* source, std::string* version, std::string* error);
    Reply Info(uint64_t id);  // the info document
    Reply Overview(uint64_t id);
    Reply Thumbnail(uint64_t id);
    Reply Trace(uint64_t id);
    // Checks a region; a Reply with status 200 and no body means Tile may follow.
    Reply CheckTile(uint64_t id, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
    // Streams the region as a PNG to sink; false when it could not be made (the caller's
    // response is then cut short). *version names the file as it was read (size, time, inode),
    // for the tile's ETag.
    bool Tile(uint64_t id, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
              const std::function<bool(const uint8_t*, size_t)>& sink, std::string* version);

    // A tile as a whole PNG: from the cache of recent tiles, from the request already making
    // the same one, or made here. *version as Tile gives it.
    Reply TilePng(uint64_t id, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                  std::string* version);

    static Reply Error(int status, const std::string& message);

private:
    // TilePng's parts: encode one checked region, and keep a made tile within the budget.
    Reply EncodeTile(uint64_t id, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                     std::string* version);
    void KeepTile(const std::string& key, const Reply& r);
    struct File;
    enum class Product { Info, Overview, Thumbnail, Trace };
    File* Find(uint64_t id);
    Reply ProductReply(uint64_t id, Product product);
    Reply TraceReply(File* file);
    // With file->work held: an open Document, indexing the file if needed; null when the file
    // has nothing to show (file->error says why).
    Document* Open(File* file);
    void Index(File* file);
    // Identifies the file (again): size, dimensions, version, or why it cannot be shown.
    void Identify(File* file);
    // At every use: "" when the file may be used; else why not. A file changed on disk since
    // it was identified is identified again first, and what was made from it dropped.
    std::string Refresh(File* file);
    struct Opened {
        explicit Opened(const std::string& given);
        ~Opened();
        bool ok() const { return fd >= 0; }
        int fd = -1;
        std::string path, version, error;
    };
    void AcquireSlot(File* file);
    void ReleaseSlot();
    // The pool of a file's documents. With work held: DropPool waits until none is lent and
    // closes them; TakePool (state_ held, none lent) takes them out. Borrow opens the file as
    // needed and lends an idle document, waiting for one (and starting a follower when the
    // budget allows) while all are lent; null when the file has nothing to show.
    class Lent;
    struct Builder {
        std::thread thread;
        bool done = false;  // under state_
    };
    void DropPool(File* file);
    std::vector<std::unique_ptr<Document>> TakePool(File* file);
    Document* Borrow(File* file);
    void Return(File* file, Document* doc);
    // state_ held: starts making a follower when the budget allows, after dropping idle
    // followers of files used less recently into *dropped; false when none was started.
    bool Grow(File* file, std::vector<std::unique_ptr<Document>>* dropped);
    void BuildFollower(File* file, Builder* builder, const Document* primary, uint64_t generation,
                       const std::string& version, uint64_t cost);
    void Keep(File* file);  // after new products: drops others' beyond the budget
    std::string EntryJson(const File& file, bool palette, const std::string& origin) const;
    // text with the file's path (as given and as resolved) and the module's path replaced
    // by their names: no answer shows where anything lies on this machine.
    std::string Scrub(const File& file, std::string text) const;

    ViewContext context_;
    std::string modulePath_, moduleName_;
    uint64_t productBudget_ = 0;

    // Recent tiles, most recent first, within tileBudget_; and those being made, which a second
    // request for the same one waits for instead of making it again.
    struct MadeTile;
    std::mutex tiles_;
    std::list<std::pair<std::string, std::shared_ptr<const std::string>>> recentTiles_;
    std::unordered_map<std::string, decltype(recentTiles_)::iterator> tileIndex_;
    std::unordered_map<std::string, std::shared_ptr<MadeTile>> makingTiles_;
    uint64_t tileBytes_ = 0, tileBudget_ = 0;
    std::unique_ptr<Pyramid> pyramid_;  // the zoomed-out levels IIIF and Deep Zoom ask for
    std::vector<std::unique_ptr<File>> files_;
    std::unordered_map<uint64_t, File*> byId_;
    std::mutex state_;  // every File field marked "state" below, live_, clock_
    std::condition_variable slotFree_;
    int live_ = 0;
    uint64_t clock_ = 0;
    uint32_t maxPool_ = 1;
    uint64_t followerBytes_ = 0, followerBudget_ = 0;
    std::list<Builder> builders_;
};

}  // namespace pnghost::view
