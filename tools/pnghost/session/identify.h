// The host's own look at a file before any module is loaded: the PNG signature and IHDR in
// the first 33 bytes, and opening the input (a path, or "-" for standard input) as a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/png_format.h"
#include "pngfilter/pngfilter.h"
#include "streams/streams.h"

namespace pnghost {

constexpr size_t kIdentifyBytes = 33;  // signature 8, IHDR header 8, data 13, CRC 4

struct Identification {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bitDepth = 0;
    uint8_t colorType = 0;
    uint8_t compression = 0;
    uint8_t filter = 0;
    uint8_t interlace = 0;
    bool crcOk = false;
};

// Checks the first bytes of a file. False with *reason set (one line) when it is not a PNG
// file the module should be given.
bool IdentifyPng(const uint8_t* bytes, size_t size, Identification* id, std::string* reason);

const char* ColorTypeName(uint32_t colorType);
const char* InterlaceName(uint32_t interlace);

// Bits per pixel in the file for a colour type and bit depth the format allows; 0 otherwise.
uint32_t PixelBits(uint8_t colorType, uint8_t bitDepth);

// The Adam7 passes: first column and row, and the steps between them.
using pngformat::Adam7Pass;
using pngformat::kAdam7Passes;

// An input opened as a platform stream; memory inputs (standard input) keep their bytes here.
class Input {
public:
    // Opens and identifies; null with *error set (one line) on failure. config: what its
    // streams work with (inflate back end, limits, access points).
    static std::unique_ptr<Input> Open(const std::string& path, std::string* error,
                                       const platform::StreamConfig& config = {});
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    const std::string& name() const { return name_; }
    HostStream* stream() const { return stream_; }
    // Handed to the stream at its open and to every stream derived from it: the cycle running
    // over the input sets its callbacks.
    platform::StreamContext& streamContext() const { return *context_; }
    const Identification& id() const { return id_; }
    uint64_t size() const { return size_; }
    // Reads [offset, offset + length) through the stream (for an XMP byte range).
    bool ReadRange(uint32_t offset, uint32_t length, std::string* out) const;

private:
    Input() = default;
    std::string name_;
    std::unique_ptr<platform::StreamContext> context_;  // outlives stream_ (closed first)
    HostStream* stream_ = nullptr;
    std::vector<uint8_t> memory_;
    Identification id_;
    uint64_t size_ = 0;
};

// The first read of the input the operating system failed, as one line ("read error at offset
// N: Input/output error"); false when every read so far went through.
bool ReadFailure(const Input& input, std::string* message);

}  // namespace pnghost
