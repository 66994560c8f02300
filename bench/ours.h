// Our pipeline as a host runs it: libpngfilter.so loaded with dlopen and driven through its entry
// table, over the platform's memory HostStream and decompressing stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoders.h"
#include "pngfilter/pngfilter.h"
#include "streams/streams.h"

namespace bench {

class Module {
public:
    static std::unique_ptr<Module> Load(const std::string& path, std::string* error);
    ~Module();
    const std::string& path() const { return path_; }

    template <typename Fn>
    Fn Entry(int slot) const {
        return reinterpret_cast<Fn>(table_[slot]);
    }

private:
    Module() = default;
    void* handle_ = nullptr;
    std::string path_;
    Routine table_[EntryTableSlots] = {};
};

// Where the module is looked for when no path is given: beside the binary, one folder up
// (the build folder), then where the build put it.
std::string FindModule(const std::string& argv0);

struct ResumeSample {
    uint32_t row = 0;    // the row the restored SaveBlock points at
    double seconds = 0;  // VwSetData plus one VwStreamRead that delivers that row
    bool rowMatches = false;
};

class OursDecoder : public Decoder {
public:
    OursDecoder(const Module& module, platform::InflateBackend backend);
    ~OursDecoder() override;
    const char* Name() const override { return name_.c_str(); }
    DecoderKind Kind() const override { return DecoderKind::Ours; }
    bool Available() const override;
    bool Decode(const Bytes& file, const PngFacts& facts) override;
    bool Capture(const Bytes& file, const PngFacts& facts, Canon* out) override;
    std::string LastError() const override { return lastError_; }

    // Peak of live heap bytes during one whole decode (counted by the host's malloc).
    bool PeakHeap(const Bytes& file, const PngFacts& facts, int64_t* bytes);
    // Decodes the whole file once, stopping at `count` random rows to take a SaveBlock, then
    // restores each SaveBlock in turn and reads the one row it points at.
    bool Resume(const Bytes& file, const PngFacts& facts, uint32_t count, uint32_t seed,
                std::vector<ResumeSample>* samples, std::string* error);
    platform::InflateBackend backend() const { return backend_; }

private:
    struct Host;
    bool Cycle(const Bytes& file, const PngFacts& facts, Host* host);
    FilterInstance* Instance();

    const Module& module_;
    platform::InflateBackend backend_;
    std::string name_;
    FilterInstance* instance_ = nullptr;  // one for every file, as hosts do
    uint64_t touched_ = 0;
    std::string lastError_;
};

}  // namespace bench
