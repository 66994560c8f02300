// The viewer's HTTP side, on libmicrohttpd: a few epoll threads own every connection and never
// wait on a file, so slow and idle clients hold no worker; whatever reads a file runs on the
// work pool while its connection is suspended, and the answer, made whole, is then sent by
// the event threads. Routes, the guard (guard.cpp) before them, JSON errors for every
// refusal, Range, ETags, and a clean stop on SIGINT or SIGTERM. Requests name files only by
// their id, never by path.
#include "pnghost/view/server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pnghost/commands/batch_inputs.h"
#include "pnghost/commands/cli.h"
#include "pnghost/session/module.h"
#include "pnghost/view/assets.h"
#include "pnghost/view/catalog.h"
#include "pnghost/view/guard.h"
#include "pnghost/view/iiif/service.h"
#include "streams/streams.h"

namespace pnghost {

namespace {

using view::Catalog;
using view::Reply;

// Event threads: connections are multiplexed, so a few serve thousands.
constexpr unsigned kEventThreads = 4;
constexpr unsigned kConnectionLimit = 4096;
// Per client address: a browser opens six, a script a few dozen; loopback is one address
// for every local client, benchmarks included.
constexpr unsigned kPerClientConnections = 512;
// Idle (or trickling) connections are closed after this.
constexpr unsigned kIdleSeconds = 15;
// Request line and headers of one request must fit in this (else 431, or 414 for the URI).
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr size_t kMaxUriBytes = 8 * 1024;
// A request body (no route takes one) is read and dropped up to this; beyond, the answer comes
// at once and the connection is closed.
constexpr uint64_t kMaxDiscardBytes = uint64_t(1) << 20;
// Jobs waiting for the work pool beyond these get 503 with Retry-After.
constexpr size_t kMaxQueuedJobs = 4096;
// The decompressing stream's cache of inflated blocks for Adam7 passes, per open document,
// unless --inflate-cache says otherwise: kLiveDocuments of them fit the memory bound.
constexpr uint64_t kViewInflateCacheBytes = uint64_t(16) << 20;
constexpr uint64_t kViewMaxTextBytes = uint64_t(4) << 20;  // unless --max-text says otherwise
// Access points 1 MiB of inflated data apart at first, up to 512 per stream (16 MiB): a tile
// anywhere in a 432 MB image re-inflates at most 2 MiB before its rows.
constexpr uint64_t kViewAccessSpacing = uint64_t(1) << 20;
constexpr uint32_t kViewAccessPoints = 512;
constexpr const char* kAllow = "GET, HEAD";

const char* StatusMessage(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 404:
            return "no such file id or path";
        case 405:
            return "only GET and HEAD are served";
        case 413:
            return "request too large";
        case 414:
            return "request URI too long";
        case 431:
            return "request headers too large";
        default:
            return status >= 500 ? "internal error" : "refused";
    }
}

// ---- The work pool -------------------------------------------------------------------------

class WorkPool {
public:
    explicit WorkPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    }
    ~WorkPool() { Stop(); }
    // False when the queue is full or stopping: the caller answers 503.
    bool Post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || jobs_.size() >= kMaxQueuedJobs) return false;
        jobs_.push_back(std::move(job));
        ready_.notify_one();
        return true;
    }
    // Runs what is queued, then joins.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// ---- One request ---------------------------------------------------------------------------

struct Server;

// What a connection's current request carries between the calls MHD makes for it.
struct Exchange {
    bool started = false;
    bool refused = false;  // not GET or HEAD: 405 once the body is read
    uint64_t discarded = 0;
    std::atomic<bool> done{false};  // the work pool has put the reply here
    Reply reply;
    std::string etag, cacheControl, cookie;
    uint64_t charged = 0;  // bytes of reply counted against the answers' budget
};

struct Server {
    Catalog* catalog = nullptr;
    const view::Guard* guard = nullptr;
    WorkPool* pool = nullptr;
    const iiif::Service* iiif = nullptr;
    std::vector<std::string> allowOrigins;  // --allow-origin
    uint64_t answerBudget = 0;
    std::atomic<uint64_t> answerBytes{0};  // rendered answers not yet sent in full
};

Reply ErrorReply(int status, const std::string& message) { return Catalog::Error(status, message); }

const char* Header(MHD_Connection* c, const char* name) {
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

std::string HeaderText(MHD_Connection* c, const char* name) {
    const char* v = Header(c, name);
    return v ? v : "";
}

struct ArgCount {
    const char* name;
    int count = 0;
    size_t bytes = 0;
};

MHD_Result CountArg(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* a = static_cast<ArgCount*>(cls);
    if (a->name != nullptr && std::strcmp(key, a->name) == 0) ++a->count;
    a->bytes += std::strlen(key) + 1 + (value ? std::strlen(value) : 0) + 1;
    return MHD_YES;
}

size_t QueryBytes(MHD_Connection* c) {
    ArgCount a{nullptr};
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, CountArg, &a);
    return a.bytes;
}

// A tile parameter: given once, decimal digits only, at most 32 bits.
bool TileParam(MHD_Connection* c, const char* name, uint32_t* value, std::string* error) {
    ArgCount a{name};
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, CountArg, &a);
    if (a.count != 1) {
        *error = std::string("give ") + name + " exactly once";
        return false;
    }
    const char* raw = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
    const std::string text = raw ? raw : "";
    bool digits = !text.empty() && text.size() <= 10;
    for (char ch : text) digits = digits && ch >= '0' && ch <= '9';
    uint64_t v = digits ? std::stoull(text) : 0;
    if (!digits || v > UINT32_MAX) {
        *error = std::string(name) + " must be a whole number, not '" + text + "'";
        return false;
    }
    *value = uint32_t(v);
    return true;
}

// An id as the routes match it: digits only; one too large for any file is simply unknown.
bool ParseId(const std::string& digits, uint64_t* id) {
    if (digits.empty() || digits.size() > 18) return false;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return false;
    }
    *id = std::stoull(digits);
    return true;
}

Reply AssetReply(const char* name) {
    const view::Asset* a = view::FindAsset(name);
    if (a == nullptr) return ErrorReply(404, "no such page");
    Reply r;
    r.contentType = a->contentType;
    r.body = std::make_shared<const std::string>(reinterpret_cast<const char*>(a->data), a->size);
    return r;
}

// ---- Sending -------------------------------------------------------------------------------

void Secure(MHD_Response* response, const Reply* reply = nullptr) {
    for (const auto& [name, value] : view::kSecurityHeaders) {
        bool replaced = false;
        if (reply != nullptr) {
            for (const auto& h : reply->headers) replaced = replaced || h.first == name;
        }
        if (!replaced) MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    if (reply != nullptr) {
        for (const auto& [name, value] : reply->headers) {
            MHD_add_response_header(response, name.c_str(), value.c_str());
        }
    }
}

void FreeBody(void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }

// One satisfiable range of a body of `total` bytes, as RFC 9110 reads "bytes=a-b", "bytes=a-"
// and "bytes=-n". 0: no usable Range (answer whole), 1: this range, -1: unsatisfiable (416).
int ParseRange(const std::string& header, uint64_t total, uint64_t* first, uint64_t* last) {
    const std::string unit = "bytes=";
    if (header.rfind(unit, 0) != 0) return 0;
    const std::string ranges = header.substr(unit.size());
    if (ranges.find(',') != std::string::npos) return 0;  // several ranges: the whole body
    const size_t dash = ranges.find('-');
    if (dash == std::string::npos) return 0;
    auto number = [](const std::string& s, uint64_t* v) {
        if (s.empty() || s.size() > 18) return false;
        for (char ch : s) {
            if (ch < '0' || ch > '9') return false;
        }
        *v = std::stoull(s);
        return true;
    };
    uint64_t a = 0, b = 0;
    const std::string from = ranges.substr(0, dash), to = ranges.substr(dash + 1);
    if (from.empty()) {
        if (!number(to, &b)) return 0;
        if (b == 0 || total == 0) return -1;
        *first = total - std::min(b, total);
        *last = total - 1;
        return 1;
    }
    if (!number(from, &a)) return 0;
    if (!to.empty() && (!number(to, &b) || b < a)) return 0;
    if (a >= total) return -1;
    *first = a;
    *last = to.empty() ? total - 1 : std::min(b, total - 1);
    return 1;
}

// MHD itself leaves out the body of an answer to HEAD.
MHD_Result Queue(MHD_Connection* c, Exchange* ex, const Reply& reply) {
    int status = reply.status;
    const char* known = Header(c, "If-None-Match");
    if (status == 200 && ex != nullptr && !ex->etag.empty() && known != nullptr &&
        ex->etag == known) {
        // The client has this answer already.
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        Secure(r);
        MHD_add_response_header(r, "ETag", ex->etag.c_str());
        MHD_add_response_header(r, "Cache-Control", ex->cacheControl.c_str());
        MHD_Result ok = MHD_queue_response(c, 304, r);
        MHD_destroy_response(r);
        return ok;
    }
    uint64_t total = reply.file ? reply.fileBytes : reply.body ? reply.body->size() : 0;
    uint64_t first = 0, last = total ? total - 1 : 0;
    int range = 0;
    const char* rangeHeader = Header(c, "Range");
    if (status == 200 && rangeHeader != nullptr) {
        range = ParseRange(rangeHeader, total, &first, &last);
        if (range < 0) {
            Reply refused = ErrorReply(
                416, "the range is outside the " + std::to_string(total) + " bytes of this answer");
            MHD_Response* r = MHD_create_response_from_buffer(
                refused.body->size(), const_cast<char*>(refused.body->data()),
                MHD_RESPMEM_MUST_COPY);
            Secure(r);
            MHD_add_response_header(r, "Content-Type", "application/json");
            MHD_add_response_header(r, "Content-Range",
                                    ("bytes */" + std::to_string(total)).c_str());
            MHD_Result ok = MHD_queue_response(c, 416, r);
            MHD_destroy_response(r);
            return ok;
        }
        if (range > 0) status = 206;
    }
    const uint64_t length = total ? last - first + 1 : 0;
    MHD_Response* r = nullptr;
    if (reply.file) {
        int fd = dup(fileno(reply.file.get()));
        if (fd >= 0) r = MHD_create_response_from_fd_at_offset64(length, fd, int64_t(first));
        if (r == nullptr && fd >= 0) close(fd);
    } else if (reply.body) {
        auto* keep = new std::shared_ptr<const std::string>(reply.body);
        r = MHD_create_response_from_buffer_with_free_callback_cls(
            size_t(length), const_cast<char*>(reply.body->data()) + first, FreeBody, keep);
        if (r == nullptr) delete keep;
    } else {
        r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    }
    if (r == nullptr) return MHD_NO;
    Secure(r, &reply);
    if (reply.body || reply.file)
        MHD_add_response_header(r, "Content-Type", reply.contentType.c_str());
    if (status == 200 || status == 206) MHD_add_response_header(r, "Accept-Ranges", "bytes");
    if (range > 0) {
        const std::string cr = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                               std::to_string(total);
        MHD_add_response_header(r, "Content-Range", cr.c_str());
    }
    if (status == 405) MHD_add_response_header(r, "Allow", kAllow);
    if (status == 503) MHD_add_response_header(r, "Retry-After", "1");
    if (ex != nullptr && !ex->etag.empty()) MHD_add_response_header(r, "ETag", ex->etag.c_str());
    if (ex != nullptr && !ex->cookie.empty()) {
        MHD_add_response_header(r, "Set-Cookie", ex->cookie.c_str());
    }
    const std::string cache =
        ex != nullptr && !ex->cacheControl.empty() ? ex->cacheControl : "no-cache";
    MHD_add_response_header(r, "Cache-Control", cache.c_str());
    MHD_Result ok = MHD_queue_response(c, unsigned(status), r);
    MHD_destroy_response(r);
    return ok;
}

// ---- Routing -------------------------------------------------------------------------------

std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 1;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

bool IsStaticName(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    for (size_t i = 0; i < dot; ++i) {
        const char ch = name[i];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-')) {
            return false;
        }
    }
    const std::string ext = name.substr(dot + 1);
    return ext == "css" || ext == "js" || ext == "png" || ext == "txt";
}

// An encoded image, kept whole until it is sent.
class StringSink : public ByteSink {
public:
    bool Write(const uint8_t* data, size_t size) override {
        bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
    std::string bytes;
};

// An IIIF or Deep Zoom answer as a Reply, its image made whole (within the request's share of
// --max-memory, which the limits bound) and counted against the answers' budget until sent.
// Refusals are the server's JSON errors; CORS is the request's Origin when it is allowed.
Reply IiifReply(Server& s, Exchange* ex, const std::string& rest, const std::string& host,
                const std::string& accept, const std::string& origin, bool deepZoom) {
    int status = 200;
    std::string version, error;
    const iiif::Lookup lookup = [&](std::string_view identifier, iiif::Source* source) {
        uint64_t id = 0;
        if (!ParseId(std::string(identifier), &id)) return false;
        status = s.catalog->ImageSource(id, source, &version, &error);
        return status == 200;
    };
    const iiif::Answer a =
        deepZoom ? s.iiif->AnswerDeepZoom(rest, lookup)
                 : s.iiif->AnswerIiif(rest, "http://" + host + "/iiif/3", accept, lookup);
    Reply r;
    if (status == 422) {
        r = ErrorReply(422, error);
    } else if (a.status >= 400) {
        r = ErrorReply(a.status, a.body);
    } else {
        r.status = a.status;
        r.contentType = a.contentType;
        for (const auto& h : a.headers) {
            if (h.first != "Access-Control-Allow-Origin") r.headers.push_back(h);
        }
        if (a.render) {
            StringSink sink;
            if (!a.render(&sink, &error)) return ErrorReply(500, error);
            r.body = std::make_shared<const std::string>(std::move(sink.bytes));
        } else if (a.status == 200) {
            r.body = std::make_shared<const std::string>(a.body);
        }
        if (r.status == 200) {
            ex->etag = "\"" + version + "-" + std::to_string(std::hash<std::string>()(rest)) + "\"";
            ex->cacheControl = "private, max-age=3600";
        }
    }
    if (!s.allowOrigins.empty()) {
        // Viewers elsewhere load tiles as plain images too, which a same-origin resource
        // policy would block whatever CORS allows.
        r.headers.emplace_back("Cross-Origin-Resource-Policy", "cross-origin");
        const bool any =
            std::find(s.allowOrigins.begin(), s.allowOrigins.end(), "*") != s.allowOrigins.end();
        const bool listed =
            !origin.empty() &&
            std::find(s.allowOrigins.begin(), s.allowOrigins.end(), origin) != s.allowOrigins.end();
        if (any) {
            r.headers.emplace_back("Access-Control-Allow-Origin", "*");
        } else {
            if (listed) r.headers.emplace_back("Access-Control-Allow-Origin", origin);
            r.headers.emplace_back("Vary", "Origin");
        }
    }
    if (r.body && r.status == 200) {
        const uint64_t bytes = r.body->size();
        const uint64_t held = s.answerBytes.fetch_add(bytes);
        if (held + bytes > s.answerBudget && held != 0) {
            s.answerBytes.fetch_sub(bytes);
            ex->etag.clear();
            return ErrorReply(503,
                              "busy: answers waiting for their clients fill the memory budget "
                              "(--max-memory); try again");
        }
        ex->charged = bytes;
    }
    return r;
}

// Routes that answer at once from what is in memory set *now; those that read a file set
// *work, to run on the pool.
// /api/files/ID/tile?x=&y=&w=&h=: parameters checked, the answer's bytes charged to the budget
// until sent, the tile made by the work pool.
void RouteTile(Server& s, MHD_Connection* c, uint64_t id, Exchange* ex, Reply* now,
               std::function<Reply()>* work) {
    Catalog& catalog = *s.catalog;
    uint32_t x = 0, y = 0, w = 0, h = 0;
    std::string error;
    if (!TileParam(c, "x", &x, &error) || !TileParam(c, "y", &y, &error) ||
        !TileParam(c, "w", &w, &error) || !TileParam(c, "h", &h, &error)) {
        *now = !catalog.Has(id) ? ErrorReply(404, "no such file id") : ErrorReply(400, error);
        return;
    }
    if (!catalog.Has(id)) {
        *now = ErrorReply(404, "no such file id");
        return;
    }
    // A tile's bytes are counted against the budget from now until they are sent.
    const uint64_t bytes = uint64_t(w) * h * 4 + uint64_t(h) * 6 + 1024;
    if (w <= view::kMaxTileSide && h <= view::kMaxTileSide) {
        uint64_t held = s.answerBytes.fetch_add(bytes);
        if (held + bytes > s.answerBudget && held != 0) {
            s.answerBytes.fetch_sub(bytes);
            *now = ErrorReply(503,
                              "busy: answers waiting for their clients fill the memory budget "
                              "(--max-memory); try again");
            return;
        }
        ex->charged = bytes;
    }
    ex->cacheControl = "private, max-age=3600";
    *work = [&catalog, id, x, y, w, h, ex] {
        std::string version;
        Reply r = catalog.TilePng(id, x, y, w, h, &version);
        if (r.status == 200) {
            ex->etag = "\"" + version + "-" + std::to_string(x) + "-" + std::to_string(y) + "-" +
                       std::to_string(w) + "-" + std::to_string(h) + "\"";
        }
        return r;
    };
}

void Route(Server& s, MHD_Connection* c, const std::string& path, Exchange* ex, Reply* now,
           std::function<Reply()>* work) {
    Catalog& catalog = *s.catalog;
    const std::vector<std::string> parts = Split(path);
    const bool iiifRoute = parts.size() >= 3 && parts[0] == "iiif" && parts[1] == "3";
    const bool dziRoute = parts.size() >= 2 && parts[0] == "dzi";
    if (iiifRoute || dziRoute) {
        const std::string rest = path.substr(iiifRoute ? 8 : 5);  // after "/iiif/3/", "/dzi/"
        const std::string host = HeaderText(c, "Host");           // checked by the guard
        const std::string accept = HeaderText(c, "Accept"), origin = HeaderText(c, "Origin");
        *work = [&s, ex, rest, host, accept, origin, dziRoute] {
            return IiifReply(s, ex, rest, host, accept, origin, dziRoute);
        };
        return;
    }
    auto notFound = [&] { *now = ErrorReply(404, StatusMessage(404)); };
    if (path == "/") {
        *now = AssetReply("index.html");
        return;
    }
    uint64_t id = 0;
    if (parts.size() == 2 && parts[0] == "view") {
        if (!ParseId(parts[1], &id) || !catalog.Has(id)) {
            *now = ErrorReply(404, "no such file id");
            return;
        }
        *now = AssetReply("view.html");
        return;
    }
    if (parts.size() == 2 && parts[0] == "static" && IsStaticName(parts[1])) {
        *now = AssetReply(parts[1].c_str());
        return;
    }
    if (parts.size() < 2 || parts[0] != "api" || parts[1] != "files" || parts.size() > 4) {
        return notFound();
    }
    if (parts.size() == 2) {
        *now = catalog.List("http://" + HeaderText(c, "Host"));
        return;
    }
    if (!ParseId(parts[2], &id)) {
        *now = ErrorReply(404, "no such file id");
        return;
    }
    if (parts.size() == 3) {
        *now = catalog.Entry(id, "http://" + HeaderText(c, "Host"));
        return;
    }
    const std::string& what = parts[3];
    using Method = Reply (Catalog::*)(uint64_t);
    Method method = what == "info"        ? &Catalog::Info
                    : what == "overview"  ? &Catalog::Overview
                    : what == "thumbnail" ? &Catalog::Thumbnail
                    : what == "trace"     ? &Catalog::Trace
                                          : nullptr;
    if (method != nullptr) {
        if (!catalog.Has(id)) {
            *now = ErrorReply(404, "no such file id");
            return;
        }
        *work = [&catalog, method, id] { return (catalog.*method)(id); };
        return;
    }
    if (what != "tile") return notFound();
    RouteTile(s, c, id, ex, now, work);
}

// The Host check, the token and the URI's length; false with the refusal to send.
bool Admitted(Server& s, MHD_Connection* c, const char* url, Reply* refusal) {
    const char* host = Header(c, "Host");
    if (host == nullptr || *host == '\0') {
        *refusal = ErrorReply(400, "a Host header is required");
        return false;
    }
    if (!s.guard->HostAllowed(host)) {
        *refusal = ErrorReply(421,
                              "this server answers to its own address, localhost and "
                              "--allow-host names only");
        return false;
    }
    const char* queryToken = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
    if (!s.guard->TokenGiven(queryToken ? queryToken : "", HeaderText(c, "Authorization"),
                             HeaderText(c, "Cookie"))) {
        *refusal = ErrorReply(403,
                              "an access token is required: open the URL pnghost view "
                              "printed");
        return false;
    }
    if (std::strlen(url) + QueryBytes(c) > kMaxUriBytes) {
        *refusal = ErrorReply(414, StatusMessage(414));
        return false;
    }
    return true;
}

// The connection waits while the work pool makes the answer; the job resumes it.
void PostWork(Server& s, MHD_Connection* c, Exchange* ex, std::function<Reply()> work) {
    MHD_suspend_connection(c);
    bool posted = s.pool->Post([ex, c, work = std::move(work)] {
        try {
            ex->reply = work();
        } catch (const std::bad_alloc&) {
            ex->reply = ErrorReply(503, "out of memory");
        } catch (const std::exception& e) {
            ex->reply = ErrorReply(500, e.what());
        }
        ex->done = true;
        MHD_resume_connection(c);
    });
    if (!posted) {
        ex->reply = ErrorReply(503, "busy: too many requests wait; try again");
        ex->done = true;
        MHD_resume_connection(c);
    }
}

MHD_Result Handle(void* cls, MHD_Connection* c, const char* url, const char* method,
                  const char* version, const char*, size_t* uploadSize, void** context) {
    Server& s = *static_cast<Server*>(cls);
    auto* ex = static_cast<Exchange*>(*context);
    const bool head = std::strcmp(method, "HEAD") == 0;
    (void)version;
    if (ex == nullptr) {
        // The headers are in. Another method is refused at once, whatever body follows (the
        // connection is then closed); GET and HEAD are answered once the request has ended,
        // so that the connection stays open for the next.
        ex = new Exchange();
        *context = ex;
        if (std::strcmp(method, "GET") != 0 && !head) {
            ex->refused = true;
            const char* length = Header(c, "Content-Length");
            if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxDiscardBytes) {
                ex->started = true;
                return Queue(c, ex, ErrorReply(405, StatusMessage(405)));
            }
        }
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        // A body is read and left aside, so that the connection can carry the next request;
        // one too large is answered at once, and the connection then closed.
        ex->discarded += *uploadSize;
        *uploadSize = 0;
        if (ex->discarded > kMaxDiscardBytes && !ex->started) {
            ex->started = true;
            return Queue(
                c, ex, ErrorReply(ex->refused ? 405 : 413, StatusMessage(ex->refused ? 405 : 413)));
        }
        return MHD_YES;
    }
    if (ex->refused) {
        if (ex->started) return MHD_YES;
        ex->started = true;
        return Queue(c, ex, ErrorReply(405, StatusMessage(405)));
    }
    if (ex->started) {
        // Resumed by the work pool, with the reply made.
        if (!ex->done) return MHD_YES;
        return Queue(c, ex, ex->reply);
    }
    ex->started = true;
    Reply refusal;
    if (!Admitted(s, c, url, &refusal)) return Queue(c, ex, refusal);
    const char* queryToken = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
    const std::string path = url;
    Reply now;
    std::function<Reply()> work;
    try {
        Route(s, c, path, ex, &now, &work);
    } catch (const std::exception& e) {
        now = ErrorReply(500, e.what());
    }
    // The page's own requests carry the token from here on.
    if (queryToken != nullptr && !s.guard->token().empty()) ex->cookie = s.guard->SetCookie();
    if (!work) return Queue(c, ex, now);
    PostWork(s, c, ex, std::move(work));
    return MHD_YES;
}

void Completed(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    Server& s = *static_cast<Server*>(cls);
    auto* ex = static_cast<Exchange*>(*context);
    if (ex == nullptr) return;
    if (ex->charged) s.answerBytes.fetch_sub(ex->charged);
    delete ex;
    *context = nullptr;
}

// Replies go out as soon as they are made: no Nagle wait behind the previous answer's ACK.
void Connected(void*, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    if (code != MHD_CONNECTION_NOTIFY_STARTED) return;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    int one = 1;
    setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---- Start-up --------------------------------------------------------------------------------

// The listening socket, bound to address:port (0: any free port) with the system's largest
// backlog; -1 with *error set.
int Listen(const std::string& address, uint32_t port, int* boundPort, bool* ipv6,
           std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        *error = "cannot listen on " + address + " port " + service +
                 " (not an address of this machine)";
        return -1;
    }
    int backlog = SOMAXCONN;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        int v = 0;
        if (std::fscanf(f, "%d", &v) == 1 && v > backlog) backlog = v;
        std::fclose(f);
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, backlog) != 0) {
            close(fd);
            fd = -1;
            continue;
        }
        *ipv6 = a->ai_family == AF_INET6;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *error = "cannot listen on " + address + " port " + service +
                 " (in use, or not an address of this machine)";
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    *boundPort = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string LastName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string RealPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string r = real ? real : "";
    std::free(real);
    return r;
}

// The files to serve, each named relative to the argument that brought it in: a folder's
// files by their path inside it, anything else by its last name. Links out of a folder are
// left out (and said so) unless followLinks.
std::vector<view::Served> Gather(const Options& options) {
    std::vector<view::Served> served;
    for (const std::string& arg : options.args) {
        const bool folder = arg != "-" && IsFolder(arg);
        std::string inside;
        if (folder) {
            inside = RealPath(arg);
            if (inside != "/") inside += "/";
        }
        std::string prefix = arg;
        if (folder && prefix.back() != '/') prefix += "/";
        for (const Job& job : GatherJobs({arg}, options.recursive)) {
            view::Served s;
            s.path = job.path;
            if (folder && job.path.rfind(prefix, 0) == 0) {
                s.name = job.path.substr(prefix.size());
                if (!options.followLinks && RealPath(job.path).rfind(inside, 0) != 0) {
                    Warn("view", s.name + " leads out of " + LastName(arg) +
                                     ": not served (--follow-links serves it)");
                    continue;
                }
            } else {
                s.name = LastName(job.path);
            }
            served.push_back(std::move(s));
        }
    }
    return served;
}

std::string UrlHost(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// The command's options with the viewer's own defaults where the user gave none.
Options ViewOptionsFrom(const Options& options) {
    Options viewOptions = options;
    if (viewOptions.limits.maxInflateCacheBytes == platform::Limits{}.maxInflateCacheBytes) {
        viewOptions.limits.maxInflateCacheBytes = kViewInflateCacheBytes;
    }
    // Text is shown, not converted: a few MiB of one chunk is all a page can show.
    if (!viewOptions.maxTextGiven) viewOptions.limits.maxTextBytes = kViewMaxTextBytes;
    viewOptions.firstAccessSpacing = kViewAccessSpacing;
    viewOptions.maxAccessPoints = kViewAccessPoints;
    return viewOptions;
}

// Connections are file descriptors: as many as the hard limit allows.
void RaiseFileLimit() {
    rlimit files_limit{};
    if (getrlimit(RLIMIT_NOFILE, &files_limit) == 0 &&
        files_limit.rlim_cur < files_limit.rlim_max) {
        files_limit.rlim_cur = files_limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files_limit);
    }
}

MHD_Daemon* StartDaemon(Server* server, int listener, bool ipv6) {
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO |
                     (ipv6 ? MHD_USE_IPv6 : 0);
    return MHD_start_daemon(
        flags, 0, nullptr, nullptr, Handle, server, MHD_OPTION_LISTEN_SOCKET, listener,
        MHD_OPTION_THREAD_POOL_SIZE, kEventThreads, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerClientConnections, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, Completed, server, MHD_OPTION_NOTIFY_CONNECTION, Connected,
        server, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
}

// The URL on standard output (what scripts read), then what a person should know.
void Announce(const Options& viewOptions, int port, const std::string& token, bool open,
              size_t files) {
    std::printf("http://%s:%d/%s\n", UrlHost(viewOptions.bind).c_str(), port,
                token.empty() ? "" : ("?token=" + token).c_str());
    std::fflush(stdout);
    if (open && token.empty()) {
        Warn("view", "listening on " + viewOptions.bind +
                         " without an access token (--no-token): anyone who can reach this "
                         "address can read the files served");
    } else if (open) {
        Warn("view", "listening on " + viewOptions.bind +
                         ", beyond this machine: every request needs the token in the URL "
                         "above, which anyone on the network path can see (no TLS)");
    }
    std::fprintf(stderr, "pnghost: view: serving %zu file%s; Ctrl-C stops\n", files,
                 files == 1 ? "" : "s");
}

}  // namespace

int RunView(const Options& options) {
    if (options.args.empty()) {
        std::fprintf(stderr, "pnghost: view wants one or more PATHS (see pnghost view --help)\n");
        return kExitUsage;
    }
    Options viewOptions = ViewOptionsFrom(options);
    std::string error;
    platform::StreamConfig streams;
    if (!StreamConfigFor(viewOptions, &streams, &error)) return Fail("view", error);
    std::unique_ptr<Module> module = LoadModule(viewOptions, &error);
    if (!module) return Fail("view", error);
    const std::vector<view::Served> files = Gather(viewOptions);
    if (files.empty()) return Fail("view", "no PNG files in the paths given");
    // Beyond loopback, anyone who reaches the address could read the files: a token unless
    // the user says otherwise, and a warning either way.
    const bool open = !view::IsLoopbackBind(viewOptions.bind);
    std::string token;
    if (open && !viewOptions.noToken) {
        token = view::RandomToken();
        if (token.empty()) return Fail("view", "no random numbers from the system for a token");
    }
    RaiseFileLimit();

    // Signals go to this thread alone, which waits for them; every other thread blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client gone mid-response is a failed write, not a signal

    view::ViewContext context;
    context.options = &viewOptions;
    context.module = module.get();
    context.optionSet = MakeOptionSet(*module, viewOptions);
    context.xmp = viewOptions.xmp == XmpMode::Default ? XmpMode::Import : viewOptions.xmp;
    int status = kExitOk;
    {
        Catalog catalog(context, files);
        int port = 0;
        bool ipv6 = false;
        const int listener = Listen(viewOptions.bind, viewOptions.port, &port, &ipv6, &error);
        if (listener < 0) {
            DestroyOptionSet(*module, context.optionSet);
            return Fail("view", error);
        }
        view::Guard guard(viewOptions.bind, port, viewOptions.allowHosts, token);
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        WorkPool pool(std::min(cores, 16u));
        // Each worker may hold one output image: their shares of the answers' quarter of
        // --max-memory bound what one IIIF request may ask for.
        const unsigned workers = std::min(cores, 16u);
        const iiif::Service service(iiif::LimitsForBudget(viewOptions.maxMemoryBytes / 4 / workers),
                                    viewOptions.allowOrigins.empty() ? "" : "*");
        Server server;
        server.catalog = &catalog;
        server.guard = &guard;
        server.pool = &pool;
        server.iiif = &service;
        server.allowOrigins = viewOptions.allowOrigins;
        server.answerBudget = viewOptions.maxMemoryBytes / 4;
        MHD_Daemon* daemon = StartDaemon(&server, listener, ipv6);
        if (daemon == nullptr) {
            close(listener);
            pool.Stop();
            DestroyOptionSet(*module, context.optionSet);
            return Fail("view", "the HTTP server did not start");
        }
        Announce(viewOptions, port, token, open, catalog.size());
        int signal = 0;
        sigwait(&stopSignals, &signal);
        // The pool's jobs resume their connections, which the daemon must still hold.
        pool.Stop();
        MHD_stop_daemon(daemon);
        close(listener);
    }
    DestroyOptionSet(*module, context.optionSet);
    return status;
}

}  // namespace pnghost
