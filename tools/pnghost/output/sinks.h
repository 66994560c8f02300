// Where encoded bytes go: a buffered file descriptor, a growing memory buffer, and an output
// file that appears under its name only once it is whole. What the bytes are is the writers'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pnghost {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // False once a write has failed; error() says why (one line). Later writes do nothing.
    virtual bool Write(const uint8_t* bytes, size_t size) = 0;
    virtual bool Flush() { return ok(); }
    // Room for size bytes to be written in place, then Advance(size); null when the sink
    // has no such room (it failed, or size is beyond its buffer): use Write instead.
    virtual uint8_t* Reserve(size_t) { return nullptr; }
    virtual void Advance(size_t) {}
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// Bytes gathered in a buffer and handed to write(2) in pieces of its size. 64 KiB stays in the
// cache and takes few page faults to set up; a larger one made mid-sized conversions slower
// (a 768 x 512 RGB image: 14 %) and large ones no faster. Rows wider than it are written
// through Write.
class FdSink : public ByteSink {
public:
    static constexpr size_t kBufferBytes = size_t(64) << 10;
    explicit FdSink(int fd);
    ~FdSink() override;
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;
    bool Write(const uint8_t* bytes, size_t size) override;
    bool Flush() override;
    uint8_t* Reserve(size_t size) override;
    void Advance(size_t size) override { used_ += size; }

private:
    bool WriteOut(const uint8_t* bytes, size_t size);
    int fd_;
    uint8_t* buffer_;
    size_t used_ = 0;
};

class MemorySink : public ByteSink {
public:
    bool Write(const uint8_t* bytes, size_t size) override;
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// An output named by the user: "-" is standard output; a regular file (or a new name) is
// written under a temporary name in the same folder and renamed over the target by Commit,
// so that a failure never leaves a partial file; anything else (a device, a pipe) is
// written in place. Without Commit the temporary file is removed.
class OutputFile {
public:
    // Null with *error (one line) when the output cannot be opened.
    static std::unique_ptr<OutputFile> Open(const std::string& path, bool overwrite,
                                            std::string* error);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    ByteSink& sink() { return sink_; }
    // Flushes, closes and puts the file in place; false with *error on failure.
    bool Commit(std::string* error);

private:
    OutputFile(int fd, std::string temp, std::string path, bool ownsFd, int slot = -1);
    int fd_;
    FdSink sink_;
    std::string temp_;  // empty: written in place
    std::string path_;
    bool ownsFd_;
    bool committed_ = false;
    int slot_ = -1;  // in the table of temporaries a signal removes
};

// Whether OutputFile::Commit fsyncs a file before renaming it into place (yes unless
// --no-fsync). Creating the first temporary file also installs the handlers that remove
// temporaries on SIGINT, SIGTERM and SIGHUP, and removes stale ones of killed runs.
void SetOutputFsync(bool fsync);

}  // namespace pnghost
