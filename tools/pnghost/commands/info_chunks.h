// What `info` says about the file's chunks from the session's walk of them: every chunk in file
// order with its offset, length and CRC, the standard ancillary chunks decoded, the image
// data's compression and zlib header, and bytes after IEND. Nothing here goes through the
// module; the module's own report is info.cpp's.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pnghost/session/integrity.h"

namespace pnghost {

struct Identification;

struct ChunkRecord {
    std::string type;  // the four letters, sanitised
    uint64_t offset = 0;
    uint32_t length = 0;
    const char* crc = "ok";  // "ok", "mismatch" or "cut" (the file ends inside it)
};

// One decoded ancillary chunk: its fields (JSON) and the same in one line of text.
struct DecodedChunk {
    std::string type;
    nlohmann::json fields;
    std::string text;
};

struct ChunkReport {
    std::vector<ChunkRecord> chunks;
    std::vector<DecodedChunk> decoded;  // in file order
    uint32_t imageDataChunks = 0;
    uint64_t compressedBytes = 0;  // IDAT data, zlib header and checksum included
    uint64_t rawBytes = 0;         // what the IHDR's rows take inflated, filter bytes included
    bool zlibHeader = false;       // the first two bytes of the image data were there
    uint8_t zlibCmf = 0, zlibFlg = 0;
    bool sawEnd = false;         // IEND reached
    uint64_t bytesAfterEnd = 0;  // after IEND's CRC
};

// The report made from the session's chunk walk (SessionConfig::chunkVisitor): every chunk,
// the ancillary ones of at most 64 MiB decoded, the image data counted, not kept.
class ChunkReportBuilder : public ChunkVisitor {
public:
    explicit ChunkReportBuilder(const Identification& id);
    bool Keep(uint32_t typeCode, uint32_t length) override;
    void Chunk(const WalkedChunk& chunk) override;
    void End(bool sawEnd, uint64_t bytesAfterEnd) override;
    const ChunkReport& report() const { return report_; }

private:
    const Identification& id_;
    ChunkReport report_;
    uint8_t zlibHead_[2] = {};
    uint32_t zlibHave_ = 0;
};

// The trailing-data line (a warning; --strict fails the file with it), empty when none.
std::string AfterEndWarning(const ChunkReport& report);

nlohmann::json ChunkReportJson(const ChunkReport& report, bool withChunkList);
void PrintChunkReport(const ChunkReport& report, bool withChunkList);

}  // namespace pnghost
