// Buffered descriptor and memory sinks, and outputs renamed into place once whole.
// Encoding is the writers' and png_encoder's; nothing here knows what the bytes mean.
#include "pnghost/output/sinks.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "pnghost/system/files.h"
#include "pnghost/system/process.h"

namespace pnghost {

namespace {

std::atomic<bool> gFsync{true};

// The temporary files now being written, for the interrupt handler to remove: fixed slots, so
// the handler reads nothing that is freed or being written (a slot is live only when whole).
constexpr int kTempSlots = 256;
constexpr size_t kTempNameBytes = 1024;
char gTempNames[kTempSlots][kTempNameBytes];
std::atomic<int> gTempState[kTempSlots];  // 0 free, 1 being filled or emptied, 2 live

// An interrupt (SIGINT, SIGTERM, SIGHUP, the console's Ctrl-C) removes the temporaries before
// the process ends with 128 + the signal (system/process.h).
void RemoveTemporaries() {
    for (int i = 0; i < kTempSlots; ++i) {
        if (gTempState[i].load() == 2) sys::RemoveFile(gTempNames[i]);
    }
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
    const size_t slash = path.find_last_of(sys::kPathSeparators);
    // Names are joined to the folder as they are: "./" for an output named without one.
    const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!swept.insert(folder).second) return;
    }
    const uint64_t self = sys::ProcessId();
    // Every name of the folder passes here, so nothing is allocated for one that is not ours:
    // a folder of thousands of files would cost a small conversion more than its pixels.
    sys::VisitFolder(folder, [&](std::string_view name, sys::FileType) {
        // NAME.pnghost-PID-XXXXXX: a '-' 7 from the end, before any search.
        if (name.size() < 18 || name[name.size() - 7] != '-') return;
        const size_t mark = name.rfind(".pnghost-");
        if (mark == std::string_view::npos || mark == 0) return;
        const std::string_view tail = name.substr(mark + 9);  // PID-XXXXXX
        const size_t dash = tail.find('-');
        if (dash == std::string_view::npos || dash == 0 || dash > 10 || tail.size() != dash + 7)
            return;
        bool digits = true;
        for (size_t i = 0; i < dash; ++i) digits = digits && tail[i] >= '0' && tail[i] <= '9';
        if (!digits) return;
        const uint64_t pid = std::strtoull(std::string(tail.substr(0, dash)).c_str(), nullptr, 10);
        if (pid == 0 || pid == self || !sys::ProcessGone(pid)) return;
        const std::string full = folder + std::string(name);
        sys::FileStatus st;
        if (!sys::LinkStat(full, &st) || st.type != sys::FileType::Regular || !st.ours) return;
        sys::RemoveFile(full.c_str());
    });
}

// A new file beside path, named path.pnghost-PID-XXXXXX, created with O_EXCL (never an
// existing file or link) and mode 0666 less the umask, as any new file; -1 with errno set on
// failure. The PID tells a later run whose it is and whether that run is gone. The name is in
// the interrupt handler's table (*slot) before the file exists, so no interrupt can come between.
int CreateTemporary(const std::string& path, std::string* temp, int* slot) {
    sys::OnInterrupt(RemoveTemporaries);
    RemoveStaleTemporaries(path);
    static std::atomic<uint64_t> counter{0};
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const uint64_t seed = sys::RandomSeed();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // splitmix64 over the seed and a count: names differ between attempts and threads.
        uint64_t z = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        *temp = path + ".pnghost-" + std::to_string(sys::ProcessId()) + "-";
        for (int i = 0; i < 6; ++i, z /= 62) temp->push_back(kDigits[z % 62]);
        // A file already there has our PID in its name, so it is a dead run's: an interrupt
        // now may remove it, as the next run's sweep would.
        *slot = RegisterTemporary(*temp);
        int fd = sys::CreateExclusive(*temp);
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

std::string Reason(const char* what) { return std::string(what) + ": " + sys::ErrorText(errno); }

}  // namespace

FdSink::FdSink(int fd) : fd_(fd), buffer_(static_cast<uint8_t*>(std::malloc(kBufferBytes))) {
    if (buffer_ == nullptr) error_ = "not enough memory for the output buffer";
}

FdSink::~FdSink() { std::free(buffer_); }

bool FdSink::WriteOut(const uint8_t* bytes, size_t size) {
    while (size > 0) {
        long long n = sys::WriteSome(fd_, bytes, size);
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
        if (sys::IsTerminal(1)) {
            *error = "refusing to write image data to a terminal (redirect standard output)";
            return nullptr;
        }
        // A reader that goes away is a write error to report, not a silent death.
        sys::IgnoreBrokenPipe();
        return std::unique_ptr<OutputFile>(new OutputFile(1, "", path, false));
    }
    sys::FileStatus st;
    if (sys::LinkStat(path, &st)) {
        sys::FileStatus target = st;
        bool resolved = st.type == sys::FileType::Link ? sys::Stat(path, &target) : true;
        if (resolved && target.type == sys::FileType::Directory) {
            *error = "is a directory";
            return nullptr;
        }
        if (!overwrite) {
            *error = "already exists (use --force to overwrite it)";
            return nullptr;
        }
        if (resolved && target.type != sys::FileType::Regular) {
            // A device or a pipe: renaming over it would replace the node itself.
            sys::IgnoreBrokenPipe();
            int fd = sys::OpenForWriting(path);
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
    if (ownsFd_ && fd_ >= 0) sys::CloseFile(fd_);
    if (!committed_ && !temp_.empty()) sys::RemoveFile(temp_.c_str());
    UnregisterTemporary(slot_);
}

bool OutputFile::Commit(std::string* error) {
    if (!sink_.Flush()) {
        *error = sink_.error();
        return false;
    }
    if (!temp_.empty() && gFsync.load() && !sys::SyncFile(fd_)) {
        *error = Reason("write failed");
        return false;
    }
    if (ownsFd_) {
        bool closed = sys::CloseFile(fd_);
        fd_ = -1;
        if (!closed) {
            *error = Reason("write failed");
            return false;
        }
    }
    if (!temp_.empty() && !sys::RenameOver(temp_, path_)) {
        *error = Reason("cannot put the output file in place");
        return false;
    }
    committed_ = true;
    UnregisterTemporary(slot_);
    slot_ = -1;
    return true;
}

}  // namespace pnghost
