// The viewer's use of the one document cycle (session/session.h). Reading once: the cycle
// keeps the instance open and ends every read after K rows, and a position is saved between
// reads. A region: the cycle resumes from the position at or above its first row, with reads
// of exactly K rows each, so that every snapshot a read stores equals the one the first pass
// stored for that read; a shorter read would leave a wrong previous row for later restores.
#include "pnghost/view/document.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pnghost/commands/info.h"
#include "pnghost/session/identify.h"
#include "pnghost/session/module.h"
#include "pnghost/session/outcome.h"
#include "pnghost/session/session.h"
#include "pnghost/session/tracer.h"
#include "streams/streams.h"

namespace pnghost::view {

uint64_t RowWorkBytes(uint32_t width, uint8_t bitDepth, uint8_t colorType) {
    const uint64_t rowBytes = (uint64_t(width) * PixelBits(colorType, bitDepth) + 7) / 8 + 1;
    return rowBytes * 4 + uint64_t(width) * 4 * 4;
}

namespace {

// Previous-row bytes one read's snapshot takes (per pass for Adam7).
uint64_t SnapshotBytes(uint32_t width, uint32_t height, uint32_t bitDepth, uint32_t colorType,
                       bool interlaced) {
    const uint64_t pixelBits = PixelBits(uint8_t(colorType), uint8_t(bitDepth));
    auto rowBytes = [&](uint64_t w) { return (w * pixelBits + 7) / 8; };
    if (!interlaced) return rowBytes(width) + 1;
    uint64_t snapshot = 0;
    for (const Adam7Pass& p : kAdam7Passes) {
        if (width <= p.x0 || height <= p.y0) continue;
        snapshot += rowBytes((width - p.x0 + p.dx - 1) / p.dx) + 1;
    }
    return snapshot;
}

// See HeldBytes: the inflated data sets how many access points (a window each) the stream
// keeps; its input and output blocks and engines are a few MiB whatever the image.
uint64_t InflatedBytes(const Identification& id) {
    // Within a row per pass of the real size.
    return SnapshotBytes(id.width, id.height, id.bitDepth, id.colorType, id.interlace != 0) *
           id.height;
}

uint64_t DocumentBytes(const Options& options, const Identification& id, uint32_t rowsPerRead) {
    const bool interlaced = id.interlace != 0;
    const uint64_t snapshot =
        SnapshotBytes(id.width, id.height, id.bitDepth, id.colorType, interlaced);
    const uint64_t reads = (uint64_t(id.height) + rowsPerRead - 1) / rowsPerRead;
    const uint64_t inflated = InflatedBytes(id);
    const platform::StreamConfig defaults;
    const uint64_t spacing =
        options.firstAccessSpacing ? options.firstAccessSpacing : defaults.firstAccessSpacing;
    const uint64_t points = std::min<uint64_t>(
        options.maxAccessPoints ? options.maxAccessPoints : defaults.maxAccessPoints,
        inflated / std::max<uint64_t>(spacing, 1) + 1);
    const uint64_t kStreamBuffers = uint64_t(6) << 20;
    return snapshot * reads + points * (32 << 10) + kStreamBuffers +
           RowWorkBytes(id.width, id.bitDepth, id.colorType);
}

}  // namespace

uint32_t RowsPerRead(uint32_t width, uint32_t height, uint32_t bitDepth, uint32_t colorType,
                     bool interlaced) {
    const uint64_t snapshot = SnapshotBytes(width, height, bitDepth, colorType, interlaced);
    uint64_t reads = snapshot ? kSnapshotBudgetBytes / snapshot : kMaxIndexReads;
    reads = std::clamp<uint64_t>(reads, 1, kMaxIndexReads);
    uint64_t k = (uint64_t(height) + reads - 1) / reads;
    return k ? uint32_t(k) : 1;
}

// To be called only between reads and with rising firstRow: ReadRegion finds its position by
// binary search.
void Document::SavePosition(uint32_t firstRow) {
    SavedPosition p{};
    // Tell first: it writes the position into the SaveBlock that GetData copies.
    context_.module->StreamTell(input_->stream(), instance_);
    context_.module->GetData(p.block, instance_);
    p.firstRow = firstRow;
    positions_.push_back(p);
}

std::unique_ptr<Document> Document::Index(const ViewContext& context, const std::string& path,
                                          const std::function<void(uint64_t, uint32_t)>& progress,
                                          IndexOutcome* outcome) {
    const Module& module = *context.module;
    std::unique_ptr<Document> doc(new Document(context));
    std::string error;
    doc->input_ = OpenInput(*context.options, path, &error);
    if (!doc->input_) {
        outcome->error = error;
        return nullptr;
    }
    const Identification& id = doc->input_->id();
    doc->rowsPerRead_ =
        RowsPerRead(id.width, id.height, id.bitDepth, id.colorType, id.interlace != 0);
    doc->heldBytes_ = DocumentBytes(*context.options, id, doc->rowsPerRead_);
    doc->imageDataBytes_ = InflatedBytes(id);
    doc->instance_ = module.AllocProc();
    if (doc->instance_ == nullptr) {
        outcome->error = Describe(Outcome::NoInstance);
        return nullptr;
    }

    Session* session = nullptr;
    std::unique_ptr<LevelSums> top;  // the overview, the pyramid's top level
    uint8_t fill[4] = {0, 0, 0, 0};
    bool rowsUsable = false;
    SessionConfig config;
    config.openFlags = XmpOpenFlags(context.xmp, XmpMode::Import);
    config.optionSet = context.optionSet;
    config.maxXmpBytes = context.options->limits.maxXmpBytes;
    config.instance = doc->instance_;
    config.keepOpen = true;
    config.readRows = module.CanRestore();  // rows are only worth reading to come back to
    config.rowsPerRead = doc->rowsPerRead_;
    config.onHeader = [&](const BitmapHeader& h) {
        rowsUsable = doc->rows_.Begin(h, session->palette, session->transPalette, id.bitDepth,
                                      RowTarget::Rgba);
        if (!rowsUsable) return;
        doc->header_ = h;
        doc->width_ = h.word[BitmapImageWidth];
        doc->height_ = h.word[BitmapImageHeight];
        doc->rowBuffer_.assign(size_t(doc->width_) * 4, 0);
        // The fill of a missing row is the same for every pixel.
        std::vector<uint8_t> missing(size_t(doc->width_) * 4);
        doc->rows_.Fill(missing.data());
        std::copy(missing.begin(), missing.begin() + 4, fill);
        outcome->topLevel = OverviewLevel(doc->width_, doc->height_);
        top = std::make_unique<LevelSums>(doc->width_, doc->height_, outcome->topLevel,
                                          &outcome->top);
    };
    // Rows come top to bottom, each once: the level sums need no row number.
    config.onRow = [&](uint32_t, const uint8_t* colour, const uint8_t* alpha, uint32_t layout) {
        if (!rowsUsable) return;
        doc->rows_.Convert(colour, alpha, layout, doc->rowBuffer_.data());
        top->Row(doc->rowBuffer_.data());
    };
    config.betweenReads = [&](uint64_t rows) {
        doc->SavePosition(uint32_t(rows));
        if (progress && rows > 0) progress(rows, id.height);
    };
    Session s(config);
    session = &s;
    s.Run(module, *doc->input_, &error);  // the instance is ours: no failure of its own
    doc->opened_ = true;
    return Finish(std::move(doc), s, rowsUsable, top.get(), fill, outcome);
}

std::unique_ptr<Document> Document::Follow(const Document& primary, const std::string& path,
                                           std::string* error) {
    const Module& module = *primary.context_.module;
    std::unique_ptr<Document> doc(new Document(primary.context_));
    doc->input_ = OpenInput(*primary.context_.options, path, error);
    if (!doc->input_) return nullptr;
    doc->instance_ = module.AllocProc();
    if (doc->instance_ == nullptr) {
        *error = Describe(Outcome::NoInstance);
        return nullptr;
    }
    doc->rowsPerRead_ = primary.rowsPerRead_;
    doc->heldBytes_ = primary.heldBytes_;
    doc->imageDataBytes_ = primary.imageDataBytes_;
    doc->width_ = primary.width_;
    doc->height_ = primary.height_;
    doc->rowsAvailable_ = primary.rowsAvailable_;
    doc->rowBuffer_.assign(size_t(doc->width_) * 4, 0);
    Session* session = nullptr;
    bool same = true;
    SessionConfig config;
    config.openFlags = 0;  // rows only: no XMP packet is wanted again
    config.optionSet = primary.context_.optionSet;
    config.instance = doc->instance_;
    config.keepOpen = true;
    config.rowsPerRead = doc->rowsPerRead_;
    config.onHeader = [&](const BitmapHeader& h) {
        same = same && std::equal(h.word, h.word + 14, primary.header_.word) &&
               doc->rows_.Begin(h, session->palette, session->transPalette,
                                doc->input_->id().bitDepth, RowTarget::Rgba);
        doc->header_ = h;
    };
    config.betweenReads = [&](uint64_t rows) {
        same = same && doc->positions_.size() < primary.positions_.size() &&
               primary.positions_[doc->positions_.size()].firstRow == rows;
        if (!same) session->Stop();
        doc->SavePosition(uint32_t(rows));
    };
    Session s(config);
    session = &s;
    s.Run(module, *doc->input_, error);  // the instance is ours: no failure of its own
    doc->opened_ = true;
    if (!same || s.rowsDelivered != primary.rowsAvailable_ ||
        doc->positions_.size() != primary.positions_.size()) {
        *error = "the file no longer reads as it did";
        return nullptr;
    }
    return doc;
}

// What one reading came to: the outcome's words, the overview and the thumbnail.
std::unique_ptr<Document> Document::Finish(std::unique_ptr<Document> doc, const Session& s,
                                           bool rowsUsable, LevelSums* top, const uint8_t fill[4],
                                           IndexOutcome* outcome) {
    doc->rowsAvailable_ = s.rowsDelivered;
    outcome->rows = s.rowsDelivered;
    outcome->rowsPerRead = doc->rowsPerRead_;
    outcome->positions = uint32_t(doc->positions_.size());
    outcome->warnings = s.Warnings(true);
    outcome->palette = s.palette;
    // The module reports 255 minus the PNG alpha.
    for (uint32_t v : s.transPalette)
        outcome->paletteAlpha.push_back(uint8_t(255 - std::min(v, 255u)));

    JudgeOptions judge;
    judge.need = CycleNeed::Restorable;
    judge.canRestore = doc->context_.module->CanRestore();
    if (s.headerCount > 0 && !rowsUsable) judge.rowsError = doc->rows_.error();
    Verdict verdict = JudgeCycle(s, judge);
    if (verdict.failed) {
        outcome->error = verdict.message;
        return nullptr;
    }

    for (const std::string& w : doc->rows_.warnings()) AddUnique(&outcome->warnings, w);
    if (s.EndedEarly()) outcome->warnings.push_back(EndedEarlyWarning(s));
    outcome->width = doc->width_;
    outcome->height = doc->height_;
    top->Finish(fill);
    std::string error;
    const LevelPixels thumbnail =
        ThumbnailOf(outcome->top, doc->width_, doc->height_, outcome->topLevel);
    if (!LevelPng(outcome->top, &outcome->overviewPng, &error) ||
        !LevelPng(thumbnail, &outcome->thumbnailPng, &error)) {
        outcome->error = error;
        return nullptr;
    }
    outcome->shown = true;
    return doc;
}

// Without an instance there is nothing to close. input_ is still alive here, as StreamClose needs
// its stream; members go only after this body.
Document::~Document() {
    if (instance_ == nullptr) return;
    if (opened_) context_.module->StreamClose(input_->stream(), instance_);
    context_.module->FreeProc(instance_);
}

bool Document::ReadRegion(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const RowSink& sink,
                          std::string* error) {
    lastRowsRead_ = 0;
    if (w == 0 || h == 0 || x > width_ || w > width_ - x || y > height_ || h > height_ - y) {
        *error = "the region is not inside the image";
        return false;
    }
    uint32_t sent = 0;     // rows handed to the sink
    bool refused = false;  // the sink wants no more; reads still run to K rows
    if (y < rowsAvailable_) {
        auto it =
            std::upper_bound(positions_.begin(), positions_.end(), y,
                             [](uint32_t row, const SavedPosition& p) { return row < p.firstRow; });
        const SavedPosition& from = *(it - 1);  // positions_[0] is at row 0
        ResumePoint resume;
        resume.block = from.block;
        resume.firstRow = from.firstRow;
        resume.header = header_;
        Session* session = nullptr;
        SessionConfig config;
        config.instance = instance_;
        config.resume = &resume;
        config.rowsPerRead = rowsPerRead_;
        config.wholeReads = true;
        config.onRow = [&](uint32_t row, const uint8_t* colour, const uint8_t* alpha,
                           uint32_t layout) {
            // Past the rows the first reading had, the fill stands in for them.
            if (row + 1 >= rowsAvailable_) session->Stop();
            if (row < y || row >= y + h || colour == nullptr) return;
            rows_.Convert(colour, alpha, layout, rowBuffer_.data());
            ++sent;
            if (!sink(rowBuffer_.data() + size_t(x) * 4)) refused = true;
            if (refused || sent == h) session->Stop();
        };
        Session s(config);
        session = &s;
        s.Run(*context_.module, *input_, error);  // the instance is ours: no failure of its own
        lastRowsRead_ = s.rowsDelivered + s.rowsBeyondHeight - from.firstRow;
        if (!s.hostFailures.empty()) {
            OutcomeFacts facts;
            facts.detail = s.hostFailures.front();
            *error = Describe(Outcome::HostFailure, facts);
            return false;
        }
    }
    // Rows the file does not have (or that a read error left out) are shown as convert
    // writes them: a region's PNG is always whole.
    if (!refused && sent < h) {
        rows_.Fill(rowBuffer_.data());
        for (uint32_t r = sent; r < h; ++r) {
            if (!sink(rowBuffer_.data() + size_t(x) * 4)) break;
        }
    }
    return true;
}

bool CountChunks(const std::string& path, uint64_t maxTextBytes, ChunkCensus* census) {
    *census = ChunkCensus{};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // Headers are read through a block, so that a file of small chunks costs a read per
    // 64 KiB rather than one per chunk.
    std::vector<uint8_t> block(64 * 1024);
    uint64_t blockStart = 0, blockLength = 0, at = 8;  // past the signature
    auto header = [&](uint64_t offset, uint8_t* out) {
        if (offset < blockStart || offset + 8 > blockStart + blockLength) {
            const ssize_t got = pread(fd, block.data(), block.size(), off_t(offset));
            blockStart = offset;
            blockLength = got > 0 ? uint64_t(got) : 0;
            if (blockLength < 8) return false;
        }
        std::memcpy(out, block.data() + (offset - blockStart), 8);
        return true;
    };
    // Deflate inflates at most about 1032 times its input.
    constexpr uint64_t kMaxInflateRatio = 1032;
    uint8_t h[8];
    while (header(at, h)) {
        const uint32_t length = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | h[2] << 8 | h[3];
        const uint32_t type = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | h[6] << 8 | h[7];
        if (length >= 0x80000000u) break;
        ++census->chunks;
        if (type == 0x74455874) {  // tEXt
            ++census->texts;
            census->textBytes += length;
        } else if (type == 0x7A545874 || type == 0x69545874) {  // zTXt, iTXt
            ++census->texts;
            census->textBytes += std::min(maxTextBytes ? maxTextBytes : UINT64_MAX,
                                          uint64_t(length) * kMaxInflateRatio);
        }
        if (type == 0x49454E44) break;  // IEND
        at += uint64_t(length) + 12;
    }
    close(fd);
    return true;
}

uint64_t InfoWorkBytes(const ChunkCensus& census) {
    return census.chunks * (3 << 10) + census.textBytes * 4;
}

bool InfoDocument(const ViewContext& context, const std::string& path, std::string* text,
                  std::string* error) {
    ChunkCensus census;
    const uint64_t budget = InfoBudget(context.options->maxMemoryBytes);
    if (CountChunks(path, context.options->limits.maxTextBytes, &census) &&
        InfoWorkBytes(census) > budget) {
        char line[400];
        std::snprintf(line, sizeof line,
                      "the file has %llu chunks, %llu of them text (up to %.1f MiB of it): its "
                      "info would take about %.0f MiB, more than the %.0f MiB one info document "
                      "may use (an eighth of --max-memory; --max-text caps each compressed text)",
                      static_cast<unsigned long long>(census.chunks),
                      static_cast<unsigned long long>(census.texts),
                      double(census.textBytes) / (1 << 20),
                      double(InfoWorkBytes(census)) / (1 << 20), double(budget) / (1 << 20));
        *error = line;
        return false;
    }
    std::unique_ptr<Input> input = OpenInput(*context.options, path, error);
    return input &&
           InfoJson(*context.options, *context.module, context.optionSet, *input, text, error);
}

bool TraceSectionStart(const ViewContext& context, const std::string& path, std::string* text,
                       std::string* error) {
    std::unique_ptr<Input> input = OpenInput(*context.options, path, error);
    if (!input) return false;
    char* buffer = nullptr;
    size_t size = 0;
    // The stream allocates buffer itself; buffer and size can be relied on only after a flush or
    // close.
    FILE* out = open_memstream(&buffer, &size);
    if (out == nullptr) {
        *error = "cannot hold the trace in memory";
        return false;
    }
    // The inner block destroys the Session and then the Tracer, which writes to out, before out is
    // closed.
    bool ran = false;
    {
        Tracer tracer(out);
        SessionConfig config;
        config.openFlags = XmpOpenFlags(context.xmp, XmpMode::Import);
        config.optionSet = context.optionSet;
        config.readRows = false;
        config.tracer = &tracer;
        Session session(config);
        ran = session.Run(*context.module, *input, error);
    }
    std::fclose(out);
    // Copied even if the run failed, so the caller gets the trace up to that point along with the
    // error.
    text->assign(buffer, size);
    std::free(buffer);
    return ran;
}

}  // namespace pnghost::view
