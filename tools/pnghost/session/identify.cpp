// Input opening and identification from the signature and IHDR.
// Whether the IHDR values make sense is the module's call (its open status), not ours.
#include "pnghost/session/identify.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "format/png_format.h"
#include "pnghost/session/stream_calls.h"
#include "pnghost/system/files.h"
#include "streams/streams.h"

namespace pnghost {

namespace {

uint32_t BigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The file's first bytes by reading it, whatever size the system states for it.
size_t PeekBytes(const std::string& path, uint8_t* out, size_t count) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    in.read(reinterpret_cast<char*>(out), std::streamsize(count));
    return size_t(in.gcount());
}

}  // namespace

bool ReadFailure(const Input& input, std::string* message) {
    uint64_t at = 0;
    std::string reason;
    if (!platform::GetStreamReadFailure(input.stream(), &at, &reason)) return false;
    *message = "read error at offset " + std::to_string(at) + ": " + reason;
    return true;
}

bool IdentifyPng(const uint8_t* bytes, size_t size, Identification* id, std::string* reason) {
    if (size == 0) {
        *reason = "empty file, not a PNG image";
        return false;
    }
    size_t sigBytes = size < 8 ? size : 8;
    if (std::memcmp(bytes, pngformat::kSignature, sigBytes) != 0) {
        *reason = "not a PNG file (no PNG signature)";
        return false;
    }
    if (size < kIdentifyBytes) {
        *reason = "truncated PNG file: " + std::to_string(size) +
                  " bytes, too short for the signature and IHDR (33 bytes)";
        return false;
    }
    const uint8_t* ihdr = bytes + 8;
    if (BigEndian32(ihdr + 4) != pngformat::kIhdr) {
        *reason = "damaged PNG file: the signature is not followed by an IHDR chunk";
        return false;
    }
    if (BigEndian32(ihdr) != pngformat::kIhdrLength) {
        *reason =
            "damaged PNG file: IHDR length is " + std::to_string(BigEndian32(ihdr)) + ", not 13";
        return false;
    }
    const uint8_t* data = ihdr + 8;
    id->width = BigEndian32(data);
    id->height = BigEndian32(data + 4);
    id->bitDepth = data[8];
    id->colorType = data[9];
    id->compression = data[10];
    id->filter = data[11];
    id->interlace = data[12];
    uint32_t crc = uint32_t(crc32(0, ihdr + 4, 17));
    id->crcOk = crc == BigEndian32(data + 13);
    return true;
}

const char* ColorTypeName(uint32_t colorType) {
    switch (colorType) {
        case 0:
            return "grey";
        case 2:
            return "RGB";
        case 3:
            return "palette";
        case 4:
            return "grey with alpha";
        case 6:
            return "RGB with alpha";
        default:
            return "invalid";
    }
}

uint32_t PixelBits(uint8_t colorType, uint8_t bitDepth) {
    if (!pngformat::DepthAllowed(colorType, bitDepth)) return 0;
    return pngformat::Channels(colorType) * bitDepth;
}

const char* InterlaceName(uint32_t interlace) {
    switch (interlace) {
        case 0:
            return "none";
        case 1:
            return "Adam7";
        default:
            return "invalid";
    }
}

namespace {

// All of standard input; false with *error when it cannot be read or is too large to address.
bool ReadStandardInput(std::vector<uint8_t>* memory, std::string* error) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
        memory->insert(memory->end(), buf, buf + n);
    if (std::ferror(stdin)) {
        *error = std::string("cannot read standard input: ") + std::strerror(errno);
        return false;
    }
    // Stream offsets are signed 32-bit, as they are for files.
    if (memory->size() >= (size_t(1) << 31)) {
        *error = "standard input is 2 GiB or more, beyond what a stream can address";
        return false;
    }
    return true;
}

// Why a path did not open as a file stream (why: the stream's own words), in fewer words where
// the path's kind tells why.
std::string OpenFailure(const std::string& path, const std::string& why) {
    sys::FileStatus st;
    if (!sys::Stat(path, &st)) {
        return errno == ENOENT ? std::string("no such file")
                               : std::string("cannot open: ") + sys::ErrorText(errno);
    }
    if (st.type == sys::FileType::Directory) return "is a directory, not a PNG file";
    return why.empty() ? "cannot open the file" : why;
}

}  // namespace

std::unique_ptr<Input> Input::Open(const std::string& path, std::string* error,
                                   const platform::StreamConfig& config) {
    std::unique_ptr<Input> input(new Input());
    input->context_ = std::make_unique<platform::StreamContext>();
    input->context_->config = config;
    input->name_ = path == "-" ? "(standard input)" : path;
    if (path == "-") {
        if (!ReadStandardInput(&input->memory_, error)) return nullptr;
        input->size_ = input->memory_.size();
        input->stream_ = platform::OpenMemoryStream(input->memory_.data(), input->memory_.size(),
                                                    input->context_.get());
        if (input->stream_ == nullptr) {
            *error = "cannot open a memory stream over standard input";
            return nullptr;
        }
    } else {
        std::string why;
        input->stream_ = platform::OpenFileStream(path, &why, &input->size_, input->context_.get());
        if (input->stream_ == nullptr) {
            *error = OpenFailure(path, why);
            return nullptr;
        }
    }

    uint8_t head[kIdentifyBytes];
    size_t have = 0;
    while (have < kIdentifyBytes) {
        uint32_t got = 0;
        int32_t rc = CallRead(input->stream_, head + have, int32_t(kIdentifyBytes - have), &got);
        have += got;
        if (rc != 0 || got == 0) break;
    }
    std::string reason;
    if (ReadFailure(*input, &reason)) {
        *error = reason;
        return nullptr;
    }
    if (have == 0 && path != "-") {
        // A size of 0 with bytes behind it (a /proc or /sys file, whose length only reading
        // tells): streams take a file's size from the system at open, so say what it is.
        have = PeekBytes(path, head, kIdentifyBytes);
        if (have > 0) {
            if (!IdentifyPng(head, have, &input->id_, &reason)) {
                *error = reason;
            } else {
                *error =
                    "its size reads as 0 bytes although it holds data: only files of a "
                    "stated size can be read";
            }
            return nullptr;
        }
    }
    if (!IdentifyPng(head, have, &input->id_, &reason)) {
        *error = reason;
        return nullptr;
    }
    CallSeek(input->stream_, StreamSeekSet, 0);
    return input;
}

Input::~Input() {
    if (stream_ != nullptr) platform::CloseStream(stream_);
}

bool Input::ReadRange(uint32_t offset, uint32_t length, std::string* out) const {
    out->clear();
    if (offset > uint32_t(INT32_MAX) || CallSeek(stream_, StreamSeekSet, int32_t(offset)) != 0) {
        return false;
    }
    out->resize(length);
    size_t have = 0;
    while (have < length) {
        uint32_t got = 0;
        uint32_t want = length - uint32_t(have);
        if (want > (1u << 20)) want = 1u << 20;
        int32_t rc = CallRead(stream_, out->data() + have, int32_t(want), &got);
        have += got;
        if (rc != 0 || got == 0) break;
    }
    out->resize(have);
    return have == length;
}

}  // namespace pnghost
