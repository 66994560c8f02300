// Buffered descriptor and memory sinks, and outputs renamed into place once whole.
// Encoding is the writers' and png_encoder's; nothing here knows what the bytes mean.
#include "pnghost/output/sinks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

namespace pnghost {

namespace {

std::atomic<bool> gFsync{true};

// The temporary files now being written, for the signal handler to remove: fixed slots, so
// the handler reads nothing that is freed or being written (a slot is live only when whole).
constexpr int kTempSlots = 256;
constexpr size_t kTempNameBytes = 1024;
char gTempNames[kTempSlots][kTempNameBytes];
std::atomic<int> gTempState[kTempSlots];  // 0 free, 1 being filled or emptied, 2 live

void RemoveTemporariesAndExit(int sig) {
    for (int i = 0; i < kTempSlots; ++i) {
        if (gTempState[i].load() == 2) ::unlink(gTempNames[i]);
    }
    _exit(128 + sig);
}

// SIGINT, SIGTERM and SIGHUP remove the temporaries and end the process with 128 + the
// signal; a signal ignored when we started (nohup) stays ignored.
void InstallSignalHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            struct sigaction act {};
            act.sa_handler = RemoveTemporariesAndExit;
            sigemptyset(&act.sa_mask);
            sigaction(sig, &act, nullptr);
        }
    });
}

// The slot holding name, or -1 when all are taken (or the name is too long: then a signal
// leaves it behind, for the next run to remove).
int RegisterTemporary(const std::string& name) {
    if (name.size() >= kTempNameBytes) return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        int expected = 0;
        if (!gTempState[i].compare_exchange_strong(expected, 1)) continue;
        std::memcpy(gTempNames[i], name.c_str(), name.size() + 1);
        gTempState[i].store(2);
        return i;
    }
    return -1;
}

void UnregisterTemporary(int slot) {
    if (slot >= 0) gTempState[slot].store(0);
}

// Removes the temporaries a killed run left in the folder of path: regular files of ours,
// named *.pnghost-PID-XXXXXX with a PID that no longer runs. Once per folder per process.
void RemoveStaleTemporaries(const std::string& path) {
    static std::mutex lock;
    static std::set<std::string> swept;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!swept.insert(folder).second) return;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const pid_t self = getpid();
    // Every name of the folder passes here, so nothing is allocated for one that is not ours:
    // a folder of thousands of files would cost a small conversion more than its pixels.
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        // NAME.pnghost-PID-XXXXXX: a '-' 7 from the end, before any search.
        if (name.size() < 18 || name[name.size() - 7] != '-') continue;
        const size_t mark = name.rfind(".pnghost-");
        if (mark == std::string_view::npos || mark == 0) continue;
        const std::string_view tail = name.substr(mark + 9);  // PID-XXXXXX
        const size_t dash = tail.find('-');
        if (dash == std::string_view::npos || dash == 0 || dash > 10 || tail.size() != dash + 7)
            continue;
        bool digits = true;
        for (size_t i = 0; i < dash; ++i) digits = digits && tail[i] >= '0' && tail[i] <= '9';
        if (!digits) continue;
        const long pid = std::strtol(std::string(tail.substr(0, dash)).c_str(), nullptr, 10);
        if (pid <= 0 || pid == self || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string full = folder + std::string(name);
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid())
            continue;
        ::unlink(full.c_str());
    }
    ::closedir(dir);
}

// A new file beside path, named path.pnghost-PID-XXXXXX, created with O_EXCL (never an
// existing file or link) and mode 0666 less the umask, as any new file; -1 with errno set on
// failure. The PID tells a later run whose it is and whether that run is gone. The name is in
// the signal handler's table (*slot) before the file exists, so no signal can come between.
int CreateTemporary(const std::string& path, std::string* temp, int* slot) {
    InstallSignalHandlers();
    RemoveStaleTemporaries(path);
    static std::atomic<uint64_t> counter{0};
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != ssize_t(sizeof seed)) {
        seed = uint64_t(getpid()) << 32 ^ reinterpret_cast<uintptr_t>(&seed);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // splitmix64 over the seed and a count: names differ between attempts and threads.
        uint64_t z = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        *temp = path + ".pnghost-" + std::to_string(getpid()) + "-";
        for (int i = 0; i < 6; ++i, z /= 62) temp->push_back(kDigits[z % 62]);
        // A file already there has our PID in its name, so it is a dead run's: a signal now
        // may remove it, as the next run's sweep would.
        *slot = RegisterTemporary(*temp);
        int fd = ::open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        const int err = errno;
        UnregisterTemporary(*slot);
        *slot = -1;
        errno = err;
        if (err != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

FdSink::FdSink(int fd) : fd_(fd), buffer_(static_cast<uint8_t*>(std::malloc(kBufferBytes))) {
    if (buffer_ == nullptr) error_ = "not enough memory for the output buffer";
}

FdSink::~FdSink() { std::free(buffer_); }

bool FdSink::WriteOut(const uint8_t* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            error_ = Reason("write failed");
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

bool FdSink::Write(const uint8_t* bytes, size_t size) {
    if (!ok()) return false;
    if (used_ + size <= kBufferBytes) {
        std::memcpy(buffer_ + used_, bytes, size);
        used_ += size;
        return true;
    }
    if (!Flush()) return false;
    if (size >= kBufferBytes) return WriteOut(bytes, size);
    std::memcpy(buffer_, bytes, size);
    used_ = size;
    return true;
}

uint8_t* FdSink::Reserve(size_t size) {
    if (!ok() || size > kBufferBytes) return nullptr;
    if (used_ + size > kBufferBytes && !Flush()) return nullptr;
    return buffer_ + used_;
}

bool FdSink::Flush() {
    if (!ok()) return false;
    size_t used = used_;
    used_ = 0;
    return WriteOut(buffer_, used);
}

bool MemorySink::Write(const uint8_t* bytes, size_t size) {
    bytes_.insert(bytes_.end(), bytes, bytes + size);
    return true;
}

std::unique_ptr<OutputFile> OutputFile::Open(const std::string& path, bool overwrite,
                                             std::string* error) {
    if (path == "-") {
        if (isatty(STDOUT_FILENO)) {
            *error = "refusing to write image data to a terminal (redirect standard output)";
            return nullptr;
        }
        // A reader that goes away is a write error to report, not a silent death.
        std::signal(SIGPIPE, SIG_IGN);
        return std::unique_ptr<OutputFile>(new OutputFile(STDOUT_FILENO, "", path, false));
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        struct stat target = st;
        bool resolved = S_ISLNK(st.st_mode) ? stat(path.c_str(), &target) == 0 : true;
        if (resolved && S_ISDIR(target.st_mode)) {
            *error = "is a directory";
            return nullptr;
        }
        if (!overwrite) {
            *error = "already exists (use --force to overwrite it)";
            return nullptr;
        }
        if (resolved && !S_ISREG(target.st_mode)) {
            // A device or a pipe: renaming over it would replace the node itself.
            std::signal(SIGPIPE, SIG_IGN);
            int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                *error = Reason("cannot open the output");
                return nullptr;
            }
            return std::unique_ptr<OutputFile>(new OutputFile(fd, "", path, true));
        }
    }
    // A temporary file beside the target, renamed over it once complete.
    std::string temp;
    int slot = -1;
    int fd = CreateTemporary(path, &temp, &slot);
    if (fd < 0) {
        *error = Reason("cannot create the output file");
        return nullptr;
    }
    return std::unique_ptr<OutputFile>(new OutputFile(fd, temp, path, true, slot));
}

void SetOutputFsync(bool fsync) { gFsync.store(fsync); }

OutputFile::OutputFile(int fd, std::string temp, std::string path, bool ownsFd, int slot)
    : fd_(fd),
      sink_(fd),
      temp_(std::move(temp)),
      path_(std::move(path)),
      ownsFd_(ownsFd),
      slot_(slot) {}

OutputFile::~OutputFile() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    UnregisterTemporary(slot_);
}

bool OutputFile::Commit(std::string* error) {
    if (!sink_.Flush()) {
        *error = sink_.error();
        return false;
    }
    if (!temp_.empty() && gFsync.load() && ::fsync(fd_) != 0) {
        *error = Reason("write failed");
        return false;
    }
    if (ownsFd_) {
        int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) {
            *error = Reason("write failed");
            return false;
        }
    }
    if (!temp_.empty() && ::rename(temp_.c_str(), path_.c_str()) != 0) {
        *error = Reason("cannot put the output file in place");
        return false;
    }
    committed_ = true;
    UnregisterTemporary(slot_);
    slot_ = -1;
    return true;
}

}  // namespace pnghost
