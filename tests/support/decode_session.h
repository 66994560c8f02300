// One document read end to end through the exported calls (open, section, reads, close) on
// any HostStream, with a recording host; shared by the row and libpng cross-check tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "interface/instance.h"
#include "pngfilter/pngfilter.h"
#include "support/recording_host.h"

namespace testing_support {

struct DecodeSession {
    FilterInstance* inst = VwAllocProc();
    RecordingHost host{inst};
    HostStream* stream = nullptr;
    FileInfo info{};

    DecodeSession() { host.recordControl = false; }
    ~DecodeSession() {
        VwStreamClose(nullptr, inst);
        VwFreeProc(inst);
    }
    DecodeSession(const DecodeSession&) = delete;
    DecodeSession& operator=(const DecodeSession&) = delete;

    // Open and section start; false when either refuses.
    bool Start(HostStream* s) {
        stream = s;
        if (VwStreamOpen(s, PngFileId, 0, &info, inst) != FilterStatusOk) return false;
        return VwStreamSection(s, inst) == FilterStatusOk;
    }
    void Read() { VwStreamRead(stream, inst); }

    // Reads until the section ends (a BreakEnd was sent) or maxCalls reads were made.
    // Returns the number of reads.
    int ReadToEnd(int maxCalls = 4) {
        int calls = 0;
        while (calls < maxCalls) {
            size_t before = host.lines.size();
            Read();
            ++calls;
            for (size_t i = before; i < host.lines.size(); ++i)
                if (host.lines[i] == "OutBreak(2)") return calls;
        }
        return calls;
    }

    int Count(const std::string& line) const {
        int n = 0;
        for (const std::string& l : host.lines) n += l == line;
        return n;
    }

    using SavedBlock = std::array<uint8_t, SaveBlockBytes>;
    SavedBlock Save() {
        SavedBlock b{};
        VwGetData(b.data(), inst);
        return b;
    }
    void Restore(const SavedBlock& b) { VwSetData(b.data(), inst); }
};

}  // namespace testing_support
