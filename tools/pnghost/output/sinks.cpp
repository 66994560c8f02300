// Buffered descriptor and memory sinks, and outputs renamed into place once whole.
// Encoding is the writers' and png_encoder's; nothing here knows what the bytes mean.
#include "pnghost/output/sinks.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace pnghost {

namespace {

// A new file beside path, named path.pnghost-XXXXXX, created with O_EXCL (never an existing
// file or link) and mode 0666 less the umask, as any new file; -1 with errno set on failure.
int CreateTemporary(const std::string& path, std::string* temp) {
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
        *temp = path + ".pnghost-";
        for (int i = 0; i < 6; ++i, z /= 62) temp->push_back(kDigits[z % 62]);
        int fd = ::open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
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
    int fd = CreateTemporary(path, &temp);
    if (fd < 0) {
        *error = Reason("cannot create the output file");
        return nullptr;
    }
    return std::unique_ptr<OutputFile>(new OutputFile(fd, temp, path, true));
}

OutputFile::OutputFile(int fd, std::string temp, std::string path, bool ownsFd)
    : fd_(fd), sink_(fd), temp_(std::move(temp)), path_(std::move(path)), ownsFd_(ownsFd) {}

OutputFile::~OutputFile() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool OutputFile::Commit(std::string* error) {
    if (!sink_.Flush()) {
        *error = sink_.error();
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
    return true;
}

}  // namespace pnghost
