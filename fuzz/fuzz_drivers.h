// One driver per fuzz target, shared by the libFuzzer entry points (*_fuzz.cpp) and by the
// hostile-input tests that replay fuzz/regressions. Host and stream helpers are in fuzz_host.h.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "decode/idat_stream.h"
#include "failing_heap.h"
#include "fuzz_host.h"
#include "hostcalls/stream.h"
#include "interface/instance.h"
#include "pngfilter/pngfilter.h"
#include "streams/streams.h"
#include "util/options.h"
#include "xmp/xmp_import.h"

namespace fuzzing {

// Bounds on the work one input may cause, as a cautious host would set them.
constexpr uint64_t kMaxPixels = uint64_t(1) << 22;  // refused from IHDR before the module runs
constexpr uint32_t kMaxReads = 4096;                // VwStreamRead calls per document
constexpr uint32_t kMaxIdleReads = 8;  // reads in a row that bring neither a row nor the end
constexpr uint32_t kMaxIdatOps = 512;  // operations on the IdatStream per input
constexpr uint32_t kOpenFlags[] = {0, FileInfoWantXmpRange, FileInfoWantXmpImport,
                                   FileInfoWantXmpRange | FileInfoWantXmpImport};

// Platform limits while fuzzing: small enough that one input stays well inside -rss_limit_mb
// and -timeout (the defaults, 64 MiB of text and 4 GiB of image data, are a real host's).
inline void ConfigureForFuzzing() {
    platform::StreamConfig config = platform::GetStreamConfig();
    config.limits.maxImagePixels = kMaxPixels;
    config.limits.maxTextBytes = uint64_t(1) << 20;
    config.limits.maxXmpBytes = uint64_t(1) << 20;
    config.limits.maxInflatedBytes = uint64_t(64) << 20;
    platform::SetStreamConfig(config);
    XMPSSetMaxPacketBytes(uint64_t(1) << 20);
}

struct Outcome {
    std::string fault;  // empty: every rule held
    int16_t openStatus = -1;
    int32_t sectionStatus = -1;
    int32_t secondSectionStatus = -1;  // when the plan asked for one
    uint32_t reads = 0;
    bool ended = false;  // a read sent BreakEnd
    uint64_t rows = 0;
    uint64_t rowDigest = 0;  // of every row byte handed over, in order
    uint64_t charUnits = 0;
    uint64_t errors = 0;
    std::vector<std::pair<uint32_t, uint32_t>> embedRanges;
};

// How a host drives one document.
struct HostPlan {
    uint32_t flags = 0;                 // open flags word
    uint32_t breakMode = 0;             // 0: every BreakRow answered 0; 1: non-zero; 2: either
    int saveAt = -1;                    // after this read: VwStreamTell, VwGetData (-1: never)
    int restoreAt = -1;                 // before this read: VwSetData, VwStreamSeek
    bool endAfterHeader = false;        // host option 338781 bit 0
    bool secondSection = false;         // after the reads: back to the chunk after IHDR, again
    bool closeTwice = false;            // the second close must release nothing
    int64_t failAllocationsAfter = -1;  // module allocations that succeed (-1: all of them)
    uint32_t maxReads = kMaxReads;

    static HostPlan From(Control& control, uint32_t flags) {
        HostPlan plan;
        plan.flags = flags;
        plan.endAfterHeader = control.OneIn(8);
        plan.breakMode = control.Below(3);
        plan.saveAt = control.OneIn(4) ? -1 : int(control.Below(8));
        plan.restoreAt = plan.saveAt < 0 ? -1 : plan.saveAt + 1 + int(control.Below(16));
        plan.secondSection = control.OneIn(8);
        plan.closeTwice = control.OneIn(8);
        if (control.OneIn(6)) plan.failAllocationsAfter = control.Below(48);
        return plan;
    }
};

// Open, section, reads with saved and restored positions, maybe a second section, close, free:
// one document as a host drives it. `head` holds the first bytes of the stream (at least its
// IHDR when it has one) and `size` the stream's length, for the host's checks from IHDR.
inline Outcome RunOnStream(HostStream* stream, const uint8_t* head, size_t headBytes, size_t size,
                           Control& control, const HostPlan& plan) {
    Outcome out;
    AllocationFailure failure(plan.failAllocationsAfter);
    FilterInstance* inst = VwAllocProc();
    if (inst == nullptr) {  // no memory for the instance: the host cannot even start
        if (plan.failAllocationsAfter < 0) out.fault = "VwAllocProc failed";
        out.openStatus = FilterStatusNoMemory;
        return out;
    }
    CheckingHost host(inst, &control);

    uint32_t optionSet = 0;
    uint32_t hostRecord[4] = {0, 0, 0, 0};
    FileInfo info{};
    info.flags = plan.flags;
    if (plan.endAfterHeader) {
        optionSet = UTOptionSetCreate();
        UTOptionSetPut(optionSet, HostOptionEndAfterHeader, control.Next() | 1);
        hostRecord[3] = optionSet;
        info.hostRecord = hostRecord;
    }

    out.openStatus = VwStreamOpen(stream, uint16_t(PngFileId), 0, &info, inst);
    int16_t s = out.openStatus;
    if (s != FilterStatusOk && s != FilterStatusBadFile && s != FilterStatusNoMemory &&
        s != FilterStatusUnsupported)
        host.Fail("VwStreamOpen returned " + std::to_string(s));
    if (VwStreamTell(stream, inst) != 0) host.Fail("VwStreamTell after an accepted file id");
    uint8_t openBlock[SaveBlockBytes];
    VwGetData(openBlock, inst);

    if (s == FilterStatusOk) {
        // The fields must come from the file's own IHDR bytes, never from unread memory.
        if (size < 33)
            host.Fail("open accepted a file too short for its IHDR chunk");
        else if (headBytes >= 24 && (inst->state.geometry.width != Be32(head + 16) ||
                                     inst->state.geometry.height != Be32(head + 20)))
            host.Fail("open took width or height from somewhere other than IHDR");

        out.sectionStatus = VwStreamSection(stream, inst);
        int32_t ss = out.sectionStatus;
        if (ss != FilterStatusOk && ss != FilterStatusBadFile && ss != FilterStatusNoMemory)
            host.Fail("VwStreamSection returned " + std::to_string(ss));
        host.CheckTagsClosed("VwStreamSection");

        uint8_t saved[SaveBlockBytes] = {};
        uint32_t afterEnd = 0, idle = 0;
        for (uint32_t i = 0; i < plan.maxReads && host.fault.empty(); ++i) {
            if (int(i) == plan.restoreAt) {
                VwSetData(saved, inst);
                VwStreamSeek(stream, inst);
                host.sawEnd = false;
                afterEnd = 0;
            }
            uint64_t rowsBefore = host.rows;
            host.BeginRead(plan.breakMode);
            if (VwStreamRead(stream, inst) != 0) host.Fail("VwStreamRead returned non-zero");
            host.EndRead();
            ++out.reads;
            out.ended |= host.sawEnd;
            if (host.rowPending) {
                host.Fail("a read ended after a row without its BreakRow");
                host.rowPending = false;
            }
            host.CheckTagsClosed("VwStreamRead");
            if (int(i) == plan.saveAt) {
                if (VwStreamTell(stream, inst) != 0) host.Fail("VwStreamTell during reads");
                VwGetData(saved, inst);
            }
            idle = host.rows == rowsBefore && !host.sawEnd ? idle + 1 : 0;
            bool restoreDone = int(i) >= plan.restoreAt;
            if (restoreDone && (idle >= kMaxIdleReads || (host.sawEnd && ++afterEnd > 2))) break;
        }

        // Without a restore every row is delivered at most once.
        if (plan.restoreAt < 0 && host.haveHeader &&
            host.rows > host.header.word[BitmapImageHeight])
            host.Fail("more rows delivered than the image has, without a restore");

        if (host.fault.empty() && plan.secondSection) {
            VwSetData(openBlock, inst);
            VwStreamSeek(stream, inst);
            out.secondSectionStatus = VwStreamSection(stream, inst);
            host.CheckTagsClosed("a second VwStreamSection");
            for (int i = 0; i < 4; ++i) {
                host.BeginRead(plan.breakMode);
                VwStreamRead(stream, inst);
                host.EndRead();
                host.rowPending = false;
            }
        }
    }

    VwStreamClose(stream, inst);
    if (plan.closeTwice) VwStreamClose(stream, inst);
    out.rows = host.rows;
    out.rowDigest = host.rowDigest;
    out.charUnits = host.charUnits;
    out.errors = host.errors;
    out.embedRanges = host.embedRanges;
    out.fault = host.fault;
    VwFreeProc(inst);
    if (optionSet != 0) UTOptionSetDestroy(optionSet);
    return out;
}

// True when a host would refuse the file from its IHDR (more than kMaxPixels).
inline bool TooBig(const uint8_t* file, size_t size) {
    return size >= 24 && std::memcmp(file + 12, "IHDR", 4) == 0 &&
           uint64_t(Be32(file + 16)) * Be32(file + 20) > kMaxPixels;
}

inline Outcome RunDocument(const uint8_t* file, size_t size, Control& control,
                           const HostPlan& plan) {
    HostStream* stream = platform::OpenMemoryStream(file, size);
    if (stream == nullptr) {
        Outcome out;
        out.fault = "OpenMemoryStream refused the input";
        return out;
    }
    Outcome out = RunOnStream(stream, file, size, size, control, plan);
    platform::CloseStream(stream);
    return out;
}

// ---- pipeline: any bytes as a PNG file -------------------------------------------------------

inline std::string RunPipeline(const uint8_t* data, size_t size) {
    if (TooBig(data, size)) return {};
    Control control(data, size);
    HostPlan plan = HostPlan::From(control, kOpenFlags[control.Below(4)]);
    return RunDocument(data, size, control, plan).fault;
}

// ---- text: text and XMP chunks in a small valid PNG -----------------------------------------

inline void PutChunk(Bytes& out, const char* type, const Bytes& data) {
    PutBe32(out, uint32_t(data.size()));
    size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBe32(out, uint32_t(crc32(0, out.data() + typeAt, uInt(out.size() - typeAt))));
}

inline Bytes Compress(const uint8_t* p, size_t n) {
    uLongf bound = compressBound(uLong(n));
    Bytes z(bound);
    if (compress2(z.data(), &bound, p, uLong(n), 6) != Z_OK) return {};
    z.resize(bound);
    return z;
}

// Splits a payload at its first `fields` NULs: the fields (without the NULs) and the rest.
inline std::vector<Bytes> SplitAtNuls(const Bytes& payload, int fields, Bytes* rest) {
    std::vector<Bytes> out;
    size_t at = 0;
    for (int f = 0; f < fields; ++f) {
        size_t nul = at;
        while (nul < payload.size() && payload[nul] != 0) ++nul;
        out.emplace_back(payload.begin() + long(at), payload.begin() + long(nul));
        at = nul < payload.size() ? nul + 1 : nul;
    }
    rest->assign(payload.begin() + long(at), payload.end());
    return out;
}

struct TextFile {
    Bytes bytes;
    uint32_t flags = 0;
    bool exact = true;  // every chunk is as the builder wrote it (no raw records)
    std::vector<std::pair<uint32_t, uint32_t>> xmpChunks;  // data offset, data length
};

// Input: byte 0 = open flags (bits 0-1), image format (bits 2-4), image data (bit 5),
// interlace (bit 6); then records {kind, length (2 bytes, big-endian), payload}. Kinds:
// 0 tEXt, 1 zTXt as given, 2 zTXt compressed here, 3 iTXt as given, 4 iTXt with the XMP
// keyword, 5 iTXt compressed here, 6 XMP packet in a well-formed frame, 7 raw bytes.
inline TextFile BuildTextFile(const uint8_t* data, size_t size) {
    struct Format {
        uint8_t colorType, depth, rowBytes;
    };
    static constexpr Format kFormats[] = {{0, 8, 1}, {2, 8, 3}, {3, 8, 1}, {4, 8, 2},
                                          {6, 8, 4}, {0, 2, 1}, {3, 2, 1}, {0, 16, 2}};
    static constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";  // 17 bytes and its NUL
    TextFile f;
    uint8_t head = size > 0 ? data[0] : 0;
    f.flags = kOpenFlags[head & 3];
    const Format& fmt = kFormats[(head >> 2) & 7];

    f.bytes = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    PutBe32(ihdr, 1);
    PutBe32(ihdr, 1);
    ihdr.insert(ihdr.end(), {fmt.depth, fmt.colorType, 0, 0, uint8_t((head >> 6) & 1)});
    PutChunk(f.bytes, "IHDR", ihdr);
    if (fmt.colorType == 3) PutChunk(f.bytes, "PLTE", {10, 20, 30, 40, 50, 60});

    // Any iTXt that starts with the keyword and its NUL is an XMP packet, whoever built it.
    auto PutItxt = [&f](const Bytes& chunk) {
        if (chunk.size() >= sizeof kXmpKeyword &&
            std::memcmp(chunk.data(), kXmpKeyword, sizeof kXmpKeyword) == 0)
            f.xmpChunks.emplace_back(uint32_t(f.bytes.size() + 8), uint32_t(chunk.size()));
        PutChunk(f.bytes, "iTXt", chunk);
    };
    size_t at = 1;
    while (at + 3 <= size) {
        uint8_t kind = data[at] & 7;
        size_t length = std::min<size_t>(size - at - 3, size_t(data[at + 1]) << 8 | data[at + 2]);
        Bytes payload(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        Bytes chunk, rest;
        switch (kind) {
            case 0:
                PutChunk(f.bytes, "tEXt", payload);
                continue;
            case 1:
                PutChunk(f.bytes, "zTXt", payload);
                continue;
            case 2: {
                chunk = SplitAtNuls(payload, 1, &rest)[0];
                chunk.insert(chunk.end(), {0, 0});
                Bytes z = Compress(rest.data(), rest.size());
                chunk.insert(chunk.end(), z.begin(), z.end());
                PutChunk(f.bytes, "zTXt", chunk);
                continue;
            }
            case 3:
                PutItxt(payload);
                continue;
            case 4:
            case 6: {
                chunk.assign(kXmpKeyword, kXmpKeyword + sizeof kXmpKeyword);
                if (kind == 6) chunk.insert(chunk.end(), {0, 0, 0, 0});
                chunk.insert(chunk.end(), payload.begin(), payload.end());
                PutItxt(chunk);
                continue;
            }
            case 5: {
                std::vector<Bytes> fields = SplitAtNuls(payload, 3, &rest);
                chunk = fields[0];
                chunk.insert(chunk.end(), {0, 1, 0});
                chunk.insert(chunk.end(), fields[1].begin(), fields[1].end());
                chunk.push_back(0);
                chunk.insert(chunk.end(), fields[2].begin(), fields[2].end());
                chunk.push_back(0);
                Bytes z = Compress(rest.data(), rest.size());
                chunk.insert(chunk.end(), z.begin(), z.end());
                PutItxt(chunk);
                continue;
            }
            default:
                f.bytes.insert(f.bytes.end(), payload.begin(), payload.end());
                f.exact = false;
                continue;
        }
    }
    if (head & 0x20) {
        Bytes filtered(1 + fmt.rowBytes, 0);  // one pixel: one row (pass 1 only when interlaced)
        PutChunk(f.bytes, "IDAT", Compress(filtered.data(), filtered.size()));
    }
    PutChunk(f.bytes, "IEND", {});
    return f;
}

inline std::string RunText(const uint8_t* data, size_t size) {
    TextFile file = BuildTextFile(data, size);
    Control control(data, size);
    HostPlan plan = HostPlan::From(control, file.flags);
    Outcome out = RunDocument(file.bytes.data(), file.bytes.size(), control, plan);
    if (!out.fault.empty()) return out.fault;
    if (!file.exact) return {};
    // Each range must be the tail of one XMP chunk's data, after its flag, method and strings.
    for (const auto& [offset, length] : out.embedRanges) {
        bool inside = false;
        for (const auto& [start, dataLength] : file.xmpChunks)
            inside |= offset >= start + 22 && uint64_t(offset) + length == start + dataLength;
        if (!inside) return "OutEmbedRange outside every XMP chunk's packet";
    }
    // Every section start reports the packets again.
    const size_t sections = plan.secondSection ? 2 : 1;
    if (out.embedRanges.size() > sections * file.xmpChunks.size())
        return "more embedded ranges than packets";
    return {};
}

// ---- idat: the IdatStream over a HostStream that misbehaves -----------------------------------

// Where the fuzzed bytes go in the stream: after eight bytes standing for the signature, so
// the first IDAT header sits where it would in a file whose IHDR was dropped.
constexpr size_t kFirstIdatHeader = 8;

// What an honest HostStream makes of the chunks from kFirstIdatHeader: the joined IDAT data that is
// present, the extent the headers declare, and the result that ends the chain.
struct IdatChain {
    Bytes joined;
    int64_t declared = 0;
    int32_t endCode = StreamEndOfData;
};

inline IdatChain ModelChain(const Bytes& file) {
    IdatChain c;
    const int64_t size = int64_t(file.size());
    int64_t start = kFirstIdatHeader + 8;
    uint32_t length = Be32(&file[kFirstIdatHeader]);
    for (;;) {
        int64_t end = std::min<int64_t>(start + length, INT32_MAX);
        c.declared += end - start;
        int64_t have = std::max<int64_t>(0, std::min(end, size) - start);
        c.joined.insert(c.joined.end(), file.begin() + start, file.begin() + start + have);
        int64_t header = end + 4;
        if (end > size || header + 8 > size) return c;  // the file ends: -9
        length = Be32(&file[size_t(header)]);
        if (length >= 0x80000000u) {
            c.endCode = StreamBadLength;
            return c;
        }
        if (Be32(&file[size_t(header) + 4]) != 0x49444154u) return c;
        start = header + 8;
    }
}

// Inflates a zlib datastream as far as it is valid, at most `cap` bytes.
inline Bytes InflatePrefix(const Bytes& z, size_t cap) {
    Bytes out;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return out;
    zs.next_in = const_cast<Bytef*>(z.data());
    zs.avail_in = uInt(z.size());
    uint8_t buf[4096];
    int r = Z_OK;
    while (r == Z_OK && out.size() < cap) {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        r = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
        if (r == Z_BUF_ERROR && zs.avail_in == 0) break;
        if (r == Z_BUF_ERROR) r = Z_OK;
    }
    inflateEnd(&zs);
    if (out.size() > cap) out.resize(cap);
    return out;
}

// Input: byte 0 = mode (bit 0 faults, bit 1 short reads, bit 2 through the platform's
// InflateStream), bytes 1-2 = length L of the chunk bytes (little-endian), the chunk bytes
// (their first 8 are the first IDAT header, its type forced), then the script: operations
// and the stream's misbehaviour, byte by byte.
inline std::string RunIdat(const uint8_t* data, size_t size) {
    if (size < 3) return {};
    const uint8_t mode = data[0];
    size_t fileLength = std::min<size_t>(size - 3, size_t(data[1]) | size_t(data[2]) << 8);
    Bytes file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    file.insert(file.end(), data + 3, data + 3 + fileLength);
    if (file.size() < kFirstIdatHeader + 8) file.resize(kFirstIdatHeader + 8, 0);
    std::memcpy(&file[kFirstIdatHeader + 4], "IDAT", 4);
    Script script(data + 3 + fileLength, size - 3 - fileLength);
    Control control(data, size);

    ScriptStream base(file.data(), file.size(), &script);
    base.faults = mode & 1;
    base.shortReads = mode & 2;
    base.allowInflate = mode & 4;
    const bool honest = !base.faults;

    FilterInstance* inst = VwAllocProc();
    if (inst == nullptr) return "VwAllocProc failed";
    CheckingHost host(inst, &control);
    iface::DecoderState& st = inst->state;
    st.doc.hostStream = base.stream();
    st.doc.chunkLength = int32_t(Be32(&file[kFirstIdatHeader]));
    base.pos = kFirstIdatHeader + 8;  // on the first data byte, as section start leaves it
    int32_t built = decode::BuildIdatStream(inst);
    if (st.doc.chunkLength < 0) {
        if (built == 0 || st.inflate.idatOffset != 0)
            host.Fail("IDAT length of 2^31 or more accepted");
        std::string fault = host.fault;
        VwStreamClose(nullptr, inst);
        VwFreeProc(inst);
        return fault;
    }
    if (honest && st.inflate.idatOffset != kFirstIdatHeader)
        host.Fail("idatOffset is not the header's");
    if ((built == 0) != (st.inflate.inflateOpen == 1))
        host.Fail("inflateOpen disagrees with the open");

    HostStream* idat = &st.inflate.idat.ops;
    const bool viaInflate = base.allowInflate && st.inflate.inflateOpen == 1;
    HostStream* target = viaInflate ? st.inflate.inflateStream : idat;
    const IdatChain chain = ModelChain(file);
    const Bytes inflated = viaInflate && honest ? InflatePrefix(chain.joined, 1 << 22) : Bytes();
    const int64_t joinedBytes = int64_t(chain.joined.size());

    // The model's position; `known` is false after a failure until an absolute seek succeeds
    // (a failed walk leaves baseCursor where the chunk's data ended, not where the base is).
    int64_t pos = 0;
    bool known = true;
    Bytes buffer;
    for (uint32_t op = 0; op < kMaxIdatOps && !script.Done() && host.fault.empty(); ++op) {
        uint8_t code = script.Byte();
        switch (code % 8) {
            case 0:
            case 1: {
                int32_t count = int32_t(script.U16());
                if (code % 8 == 1 && (code & 8)) count = -count;
                buffer.assign(size_t(std::max(count, 0)), 0xA5);
                uint32_t got = 0xDEADBEEF;
                int32_t r = ::hostcalls::StreamReadCall(target, buffer.data(), count, &got);
                if (count <= 0) {
                    if (got != 0 || r != 0) host.Fail("a read of no bytes did something");
                    break;
                }
                if (got > uint32_t(count)) {
                    host.Fail("read reported more bytes than asked");
                    break;
                }
                if (!honest || !known) {
                    if (r != 0) known = false;
                    break;
                }
                if (viaInflate) {
                    for (uint32_t i = 0; i < got && pos + i < int64_t(inflated.size()); ++i)
                        if (buffer[i] != inflated[size_t(pos + i)]) {
                            host.Fail("InflateStream bytes differ from zlib's");
                            break;
                        }
                    pos += got;
                    if (r != 0) known = false;
                    break;
                }
                int64_t avail = std::max<int64_t>(0, joinedBytes - pos);
                int64_t expectGot = std::min<int64_t>(count, avail);
                int32_t expectResult = expectGot == count             ? 0
                                       : joinedBytes < chain.declared ? StreamEndOfData
                                                                      : chain.endCode;
                if (int64_t(got) != expectGot || r != expectResult) {
                    host.Fail("IdatStreamRead at " + std::to_string(pos) + " of " +
                              std::to_string(count) + ": got " + std::to_string(got) + " result " +
                              std::to_string(r) + ", expected " + std::to_string(expectGot) +
                              " result " + std::to_string(expectResult));
                    break;
                }
                if (got > 0 && std::memcmp(buffer.data(), chain.joined.data() + pos, got) != 0)
                    host.Fail("IdatStreamRead delivered bytes that are not the joined IDAT data");
                pos += got;
                if (r != 0) known = false;
                break;
            }
            case 2:
            case 3:
            case 4:
            case 6: {
                uint32_t seekMode = StreamSeekCur;
                int32_t offset = int32_t(script.U16());
                if (code % 8 == 2) {
                    seekMode =
                        (code & 16) ? 0x10000u : uint32_t(StreamSeekSet);  // low 16 bits count
                    if (code & 8) offset = -1 - offset;
                    if (code & 32) offset = int32_t(script.U32());
                } else if (code % 8 == 4) {
                    offset = -offset;
                }
                if (viaInflate && seekMode == StreamSeekCur) seekMode = StreamSeekSet;
                int32_t r;
                bool beyond32 = false;  // slot 7 with an offset no 32-bit seek can give
                if (code % 8 == 6) {    // slot 7: a 64-bit offset, low word first
                    const uint32_t high = script.Byte();
                    const int64_t wide = int64_t(uint64_t(high) << 32 | uint32_t(offset));
                    beyond32 = wide > INT32_MAX;
                    r = reinterpret_cast<StreamSeek64>(target->slot[StreamSlotSeek64])(
                        target, seekMode, offset, int32_t(high));
                } else {
                    r = ::hostcalls::StreamSeekCall(target, seekMode, offset);
                }
                bool absolute = (seekMode & 0xFFFF) == StreamSeekSet;
                if (beyond32 && honest && !viaInflate) {
                    // Past anything the joined data can reach: the end of the data, no move.
                    if (r != StreamEndOfData)
                        host.Fail("IdatStreamSeek64 past 2^31: result " + std::to_string(r) +
                                  ", expected " + std::to_string(StreamEndOfData));
                    break;
                }
                if (!honest || (!known && !absolute)) {
                    known = known && r == 0;
                    if (absolute && r == 0) pos = offset, known = true;
                    break;
                }
                if (viaInflate) {
                    if (r == 0)
                        pos = offset, known = true;
                    else
                        known = false;
                    break;
                }
                int64_t to = (absolute ? 0 : pos) + int64_t(offset);
                int32_t expect = to < 0                         ? StreamEndOfData
                                 : to <= chain.declared         ? 0
                                 : joinedBytes < chain.declared ? StreamEndOfData
                                                                : chain.endCode;
                if (r != expect) {
                    host.Fail("IdatStreamSeek to " + std::to_string(to) + " from " +
                              std::to_string(pos) + ": result " + std::to_string(r) +
                              ", expected " + std::to_string(expect));
                    break;
                }
                if (r == 0)
                    pos = to, known = true;
                else
                    known = false;
                break;
            }
            case 5: {  // modes other than 0 and 1 do nothing
                uint32_t other = 2 + (code >> 3);
                uint32_t before = 0, after = 0;
                ::hostcalls::StreamTellCall(idat, &before);
                int32_t r = ::hostcalls::StreamSeekCall(idat, other, int32_t(script.U16()));
                ::hostcalls::StreamTellCall(idat, &after);
                if (r != 0 || before != after) host.Fail("a seek of mode 2 or more moved");
                break;
            }
            default: {
                if (viaInflate) break;  // the InflateStream's tell is the platform's
                uint32_t tell = 0xFFFFFFFF;
                uint64_t tell64 = ~uint64_t(0);
                ::hostcalls::StreamTellCall(idat, &tell);
                reinterpret_cast<StreamTell64>(idat->slot[StreamSlotTell64])(idat, &tell64);
                if (tell64 != uint64_t(int64_t(int32_t(tell))))
                    host.Fail("64-bit tell differs from the 32-bit tell");
                if (honest && known && int64_t(tell) != pos)
                    host.Fail("IdatStreamTell " + std::to_string(tell) + ", expected " +
                              std::to_string(pos));
                break;
            }
        }
    }
    std::string fault = host.fault;
    VwStreamClose(nullptr, inst);
    VwFreeProc(inst);
    return fault;
}

}  // namespace fuzzing
