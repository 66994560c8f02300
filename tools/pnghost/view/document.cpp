// The viewer's document cycle. Reading once: the Session collects what section start reports
// (for the info document) while our own OutBreak ends every read after K rows and a position
// is saved after each. A region: restore the position at or above its first row, then reads
// of exactly K rows each, so that every snapshot a read stores equals the one the first pass
// stored for that read; a shorter read would leave a wrong previous row for later restores.
#include "pnghost/view/document.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "pnghost/commands/info.h"
#include "pnghost/output/png_encoder.h"
#include "pnghost/session/identify.h"
#include "pnghost/session/module.h"
#include "pnghost/session/names.h"
#include "pnghost/session/routines.h"
#include "pnghost/session/session.h"
#include "pnghost/session/text_units.h"
#include "pnghost/session/tracer.h"
#include "streams/streams.h"

namespace pnghost::view {

namespace {

// The cast drops the function's type, so the compiler checks nothing here: a routine's parameters
// must match what the module passes for the slot it is set in.
template <typename Fn>
Routine R(Fn fn) {
    return reinterpret_cast<Routine>(fn);
}

// Rows are taken in place from one packed buffer with a stride of width * 4, so pixels must hold
// width * height * 4 bytes until the encoder returns.
bool EncodeRgba(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                std::vector<uint8_t>* out, std::string* error) {
    PngForm form;
    form.width = width;
    form.height = height;
    return EncodePngToMemory(
        form, kDefaultPngLevel, [&](uint32_t y) { return pixels.data() + size_t(y) * width * 4; },
        out, error);
}

// ---- Reading once ------------------------------------------------------------------------

struct IndexPass {
    // False through open and section start; Index sets it once the position of row 0 is saved, and
    // IndexBreak tells section breaks from read breaks by it.
    bool reading = false;
    uint32_t rowsPerRead = 1;
    uint32_t rowsThisRead = 0;
};

// user1 is the Session (every other routine is the Session's own), user2 the pass.
uint32_t IndexBreak(uint32_t breakType, uint32_t, uintptr_t u1, uintptr_t u2) {
    auto* session = reinterpret_cast<Session*>(u1);
    auto* pass = reinterpret_cast<IndexPass*>(u2);
    if (!pass->reading) {
        ++session->sectionBreaks;
        return 1;
    }
    if (breakType == BreakEnd) {
        session->readEnded = true;
        return 1;
    }
    // A nonzero answer ends the module's call. After a host failure the read stops at the next
    // break, since its rows are no longer wanted.
    if (breakType != BreakRow || !session->hostFailures.empty()) return 1;
    // With K = 3 the first two row breaks answer 0 and the third answers 1. Index sets the count
    // back to 0 before each read.
    return ++pass->rowsThisRead >= pass->rowsPerRead ? 1 : 0;
}

}  // namespace

// ---- Reading a region --------------------------------------------------------------------

struct Document::TileRead {
    Document* doc = nullptr;
    uint32_t x = 0, y = 0, w = 0, h = 0;
    const RowSink* sink = nullptr;
    uint32_t nextRow = 0;  // of the image, the row the module delivers next
    uint32_t rowsThisRead = 0;
    // Counts the rows above the region too, which are read only to get down to it.
    uint64_t rowsRead = 0;
    uint32_t sent = 0;     // rows handed to the sink
    bool refused = false;  // the sink wants no more; reads still run to K rows
    bool ended = false;
    bool failed = false;  // a read error (OutError) or our own failure
    std::string error;

    bool Done() const { return refused || sent == h; }

    // Looks at neither Done() nor failed: a read under way goes on to its K rows or the end of the
    // data, and ReadRegion decides afterwards whether another follows.
    uint32_t OnBreak(uint32_t breakType) {
        if (breakType == BreakEnd) {
            ended = true;
            return 1;
        }
        if (breakType != BreakRow) return 1;
        return ++rowsThisRead >= doc->rowsPerRead_ ? 1 : 0;
    }

    void OnRow(const uint8_t* colour, const uint8_t* alpha, uint32_t layout) {
        // Advanced before any test, so that it stays in step with the module even for rows that
        // are then dropped.
        const uint32_t row = nextRow++;
        ++rowsRead;
        // y + h cannot wrap, because ReadRegion has already checked the region against the image
        // height.
        if (Done() || failed || row < y || row >= y + h || colour == nullptr) return;
        // No exception may leave a routine: the module's frames lie between here and the host.
        try {
            // The whole row is converted, and the region's columns are cut out by the offset x * 4
            // when it goes to the sink.
            doc->rows_.Convert(colour, alpha, layout, doc->rowBuffer_.data());
            // Counted before the sink answers, so a row that the sink refuses still counts as
            // sent.
            ++sent;
            if (!(*sink)(doc->rowBuffer_.data() + size_t(x) * 4)) refused = true;
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        } catch (...) {
            failed = true;
            error = "unknown failure";
        }
    }
};

namespace {

using TileRead = Document::TileRead;

uint32_t TileBreak(uint32_t breakType, uint32_t, uintptr_t u1, uintptr_t) {
    return reinterpret_cast<TileRead*>(u1)->OnBreak(breakType);
}

// Leaves error empty, which makes ReadRegion fill up the region and succeed; only an exception
// caught in OnRow makes it return false.
void TileError(uint32_t, uintptr_t u1, uintptr_t) {
    reinterpret_cast<TileRead*>(u1)->failed = true;
}

void TileScanLine(const uint8_t* row, uintptr_t u1, uintptr_t) {
    reinterpret_cast<TileRead*>(u1)->OnRow(row, nullptr, 0);
}

void TileScanLineAlpha(const uint8_t* colour, const uint8_t* alpha, uint32_t layout, uintptr_t u1,
                       uintptr_t) {
    reinterpret_cast<TileRead*>(u1)->OnRow(colour, alpha, layout);
}

}  // namespace

// Takes as many reads as the snapshot budget allows, at most kMaxIndexReads, and spreads the
// height over them, rounding up. For 20000 x 20000 pixels of 32 bits a snapshot is 80001 bytes,
// 104 of them fit in 8 MiB, and K is 193. For 1000 x 3000 the cap of 1024 reads decides, and K is
// 3.
uint32_t RowsPerRead(uint32_t width, uint32_t height, uint32_t bitDepth, uint32_t colorType,
                     bool interlaced) {
    const uint64_t pixelBits = PixelBits(uint8_t(colorType), uint8_t(bitDepth));
    auto rowBytes = [&](uint64_t w) { return (w * pixelBits + 7) / 8; };
    uint64_t snapshot = 0;
    if (!interlaced) {
        snapshot = rowBytes(width) + 1;
    } else {
        for (const Adam7Pass& p : kAdam7Passes) {
            // A small image has no pixels in some passes: at width 4 the second pass, which starts
            // at column 4, is empty. Skipping it also keeps the unsigned subtraction below from
            // wrapping.
            if (width <= p.x0 || height <= p.y0) continue;
            snapshot += rowBytes((width - p.x0 + p.dx - 1) / p.dx) + 1;
        }
    }
    // The sum is 0 only for an interlaced image without pixels; the test avoids dividing by it.
    uint64_t reads = snapshot ? kSnapshotBudgetBytes / snapshot : kMaxIndexReads;
    // A snapshot larger than the whole budget gives 0 reads, raised to 1 here, so that K becomes
    // the full height.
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

// Opens the file, runs section start, then reads K rows at a time while the callbacks convert each
// row and feed the overview's scaler. The routines are then unhooked, the first error in order of
// cause is chosen, and the two PNGs are made. On failure the outcome can still carry warnings,
// palette and row count, and the Document's destructor gives back the instance.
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
    HostStream* stream = doc->input_->stream();
    // Fixed before the first read and kept in the Document, because ReadRegion must end its reads
    // at the same rows as this pass.
    doc->rowsPerRead_ =
        RowsPerRead(id.width, id.height, id.bitDepth, id.colorType, id.interlace != 0);

    std::vector<std::string> warnings;
    // The sink refers to the local warnings. SinkReset is declared after that vector, so on every
    // return it removes the sink before the vector is destroyed.
    platform::SetThreadWarningSink([&warnings](const std::string& w) { AddUnique(&warnings, w); });
    struct SinkReset {
        ~SinkReset() { platform::SetThreadWarningSink(nullptr); }
    } sinkReset;

    // The header callback needs the Session's palettes, but the Session is built from the config
    // that holds the callback. The pointer is set below, before the module is first called.
    Session* session = nullptr;
    std::unique_ptr<BoxScaler> scaler;
    bool rowsUsable = false;
    SessionConfig config;
    config.openFlags = XmpOpenFlags(context.xmp, XmpMode::Import);
    config.optionSet = context.optionSet;
    config.maxXmpBytes = context.options->limits.maxXmpBytes;
    config.onHeader = [&](const BitmapHeader& h) {
        rowsUsable = doc->rows_.Begin(h, session->palette, session->transPalette, id.bitDepth,
                                      RowTarget::Rgba);
        if (!rowsUsable) return;
        doc->width_ = h.word[BitmapImageWidth];
        doc->height_ = h.word[BitmapImageHeight];
        // One row of RGBA, used by this pass and again by every later ReadRegion.
        doc->rowBuffer_.assign(size_t(doc->width_) * 4, 0);
        uint32_t ow = 0, oh = 0;
        FitWithin(doc->width_, doc->height_, kOverviewSide, &ow, &oh);
        uint8_t fill[4];
        // The fill of a missing row is the same for every pixel.
        std::vector<uint8_t> missing(size_t(doc->width_) * 4);
        doc->rows_.Fill(missing.data());
        std::copy(missing.begin(), missing.begin() + 4, fill);
        // Overview pixels that no row reaches keep this fill, so missing rows look the same there
        // as in a region.
        scaler = std::make_unique<BoxScaler>(doc->width_, doc->height_, ow, oh, fill);
    };
    config.onRow = [&](uint32_t y, const uint8_t* colour, const uint8_t* alpha, uint32_t layout) {
        if (!rowsUsable) return;
        doc->rows_.Convert(colour, alpha, layout, doc->rowBuffer_.data());
        scaler->Row(y, doc->rowBuffer_.data());
    };
    Session s(config);
    session = &s;

    FilterInstance* instance = module.AllocProc();
    if (instance == nullptr) {
        outcome->error = "the module could not allocate a filter instance (out of memory)";
        return nullptr;
    }
    // Stored at once, so that every return from here on frees the instance through the destructor.
    doc->instance_ = instance;
    IndexPass pass;
    pass.rowsPerRead = doc->rowsPerRead_;
    // The Session's routines go in first; the user words and the break routine are set after them,
    // so that IndexBreak and its pass are what the reads use.
    BindRoutines(module, instance, &s);
    module.SetUser(reinterpret_cast<uintptr_t>(&s), reinterpret_cast<uintptr_t>(&pass), instance);
    module.SetSoRtn(RoutineOutBreak, R(IndexBreak), instance);

    uint32_t hostRecord[4] = {0, 0, 0, context.optionSet};
    s.fileInfo = FileInfo{};
    s.fileInfo.flags = config.openFlags;
    s.fileInfo.hostRecord = context.optionSet != 0 ? hostRecord : nullptr;
    s.openStatus = module.StreamOpen(stream, PngFileId, &s.fileInfo, instance);
    // Set whatever the status was: the destructor closes the stream even after a refused open.
    doc->opened_ = true;
    if (s.openStatus == FilterStatusOk) {
        s.sectionStatus = module.StreamSection(stream, instance);
        s.sectionRan = true;
        for (ErrorReport& e : s.errors) e.phase = Phase::Section;
    }
    if (s.openStatus == FilterStatusOk && s.sectionStatus == FilterStatusOk &&
        s.hostFailures.empty() && module.CanRestore()) {
        // Saved before any read, so that every row has a position at or above it; ReadRegion steps
        // back one entry without checking for the start of the list.
        doc->SavePosition(0);
        pass.reading = true;
        // Ends at the end of the data, a host failure, an error, a read that brings no row, or
        // MaxReadCalls.
        while (!s.readEnded && s.reads < MaxReadCalls) {
            pass.rowsThisRead = 0;
            const uint64_t before = s.rowsDelivered;
            const size_t errorsBefore = s.errors.size();
            module.StreamRead(stream, instance);
            ++s.reads;
            for (size_t i = errorsBefore; i < s.errors.size(); ++i) s.errors[i].phase = Phase::Read;
            if (s.readEnded || !s.hostFailures.empty()) break;
            // After an OutError or a read without rows, a further read only tries again.
            if (s.errors.size() != errorsBefore || s.rowsDelivered == before) break;
            // With K = 3 the positions are at rows 0, 3, 6 and so on. The read that reaches the
            // end has left the loop above, so none is saved after it.
            doc->SavePosition(uint32_t(s.rowsDelivered));
            if (progress) progress(s.rowsDelivered, id.height);
        }
        pass.reading = false;
    }
    // Nothing of ours may be called through the table once this frame is gone.
    uint32_t ignored = 0;
    module.LocalUp(0, &ignored, instance);
    module.SetUser(0, 0, instance);

    // Can be less than the height when the data ends early; ReadRegion asks the module for no row
    // from here on.
    doc->rowsAvailable_ = s.rowsDelivered;
    outcome->rows = s.rowsDelivered;
    outcome->rowsPerRead = doc->rowsPerRead_;
    outcome->positions = uint32_t(doc->positions_.size());
    outcome->warnings = warnings;
    for (const std::string& l : s.limits) AddUnique(&outcome->warnings, l);
    outcome->palette = s.palette;
    // The module reports 255 minus the PNG alpha.
    for (uint32_t v : s.transPalette)
        outcome->paletteAlpha.push_back(uint8_t(255 - std::min(v, 255u)));

    // The order matters: without a header rowsUsable is false as well, so the missing header has
    // to be tested before the converter's error is taken.
    if (s.openStatus != FilterStatusOk) {
        outcome->error = "the module refused the file: open status " +
                         std::to_string(s.openStatus) + " (" + OpenStatusName(s.openStatus) + ")";
    } else if (s.sectionStatus != FilterStatusOk) {
        outcome->error = "section start failed: status " + std::to_string(s.sectionStatus);
    } else if (!s.hostFailures.empty()) {
        outcome->error = "host routine failed: " + s.hostFailures.front();
    } else if (s.headerCount == 0) {
        outcome->error = "the module reported no BitmapHeader";
    } else if (!rowsUsable) {
        outcome->error = doc->rows_.error();
    } else if (!module.CanRestore()) {
        outcome->error = "the module's entry table has no position save and restore";
    } else if (s.rowsDelivered == 0) {
        outcome->error = !warnings.empty() ? warnings.back()
                                           : "no image rows: the image data is missing or damaged";
    }
    // A limit hit in the image data refuses the file even if rows were delivered, but does not
    // replace an error already found.
    for (const std::string& w : warnings) {
        if (outcome->error.empty() && IsImageDataLimit(w)) outcome->error = "limit reached: " + w;
    }
    // The Session is destroyed before doc, whose destructor then calls StreamClose; this is why
    // the routines and user words had to be cleared above.
    if (!outcome->error.empty()) return nullptr;

    for (const std::string& w : doc->rows_.warnings()) AddUnique(&outcome->warnings, w);
    // A file cut short is still shown, with this warning and filled rows.
    if (s.EndedEarly()) {
        outcome->warnings.push_back("image data ended early: " + std::to_string(s.rowsDelivered) +
                                    " of " + std::to_string(doc->height_) + " rows");
    }
    outcome->width = doc->width_;
    outcome->height = doc->height_;
    const uint32_t ow = scaler->width(), oh = scaler->height();
    std::vector<uint8_t> overview = scaler->Finish();
    if (!EncodeRgba(overview, ow, oh, &outcome->overviewPng, &error)) {
        outcome->error = error;
        return nullptr;
    }
    uint32_t tw = 0, th = 0;
    // The thumbnail is scaled from the finished overview, so the file is not read again: 4000 x
    // 3000 gives an overview of 1024 x 768 and a thumbnail of 256 x 192.
    FitWithin(ow, oh, kThumbnailSide, &tw, &th);
    uint8_t clear[4] = {0, 0, 0, 0};
    BoxScaler thumb(ow, oh, tw, th, clear);
    for (uint32_t y = 0; y < oh; ++y) thumb.Row(y, overview.data() + size_t(y) * ow * 4);
    std::vector<uint8_t> small = thumb.Finish();
    if (!EncodeRgba(small, tw, th, &outcome->thumbnailPng, &error)) {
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

// Restores the nearest saved position, reads until the region is served, and fills what is
// missing. A sink that refuses rows is no failure: the result is still true.
bool Document::ReadRegion(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const RowSink& sink,
                          std::string* error) {
    lastRowsRead_ = 0;
    // Written with subtractions because x + w can wrap: x = 10 with w = 0xFFFFFFFF would add up to
    // 9 and pass.
    if (w == 0 || h == 0 || x > width_ || w > width_ - x || y > height_ || h > height_ - y) {
        *error = "the region is not inside the image";
        return false;
    }
    const Module& module = *context_.module;
    HostStream* stream = input_->stream();
    TileRead t;
    t.doc = this;
    t.x = x;
    t.y = y;
    t.w = w;
    t.h = h;
    t.sink = &sink;
    // A region wholly below the last row delivered skips the module and consists of fill alone.
    if (y < rowsAvailable_) {
        // Finds the first position past y and steps back one: with positions 0, 3 and 6, y = 5
        // starts at row 3, and OnRow drops rows 3 and 4.
        auto it =
            std::upper_bound(positions_.begin(), positions_.end(), y,
                             [](uint32_t row, const SavedPosition& p) { return row < p.firstRow; });
        const SavedPosition& from = *(it - 1);  // positions_[0] is at row 0
        t.nextRow = from.firstRow;
        platform::SetThreadWarningSink(nullptr);
        // The reverse of SavePosition: the block goes back into the instance first, and the seek
        // then moves the stream to the position it holds.
        module.SetData(from.block, instance_);
        module.StreamSeek(stream, instance_);
        uint32_t ignored = 0;
        module.LocalUp(0, &ignored, instance_);
        module.SetSoRtn(RoutineOutBreak, R(TileBreak), instance_);
        module.SetSoRtn(RoutineOutError, R(TileError), instance_);
        module.SetSoRtn(RoutineOutScanLine, R(TileScanLine), instance_);
        module.SetSoRtn(RoutineOutScanLineAlpha, R(TileScanLineAlpha), instance_);
        // t lives in this call's frame, so routines and user word are set for each region and
        // cleared after the loop.
        module.SetUser(reinterpret_cast<uintptr_t>(&t), 0, instance_);
        for (uint32_t reads = 0; reads < MaxReadCalls; ++reads) {
            if (t.Done() || t.failed || t.ended || t.nextRow >= rowsAvailable_) break;
            t.rowsThisRead = 0;
            const uint32_t before = t.nextRow;
            module.StreamRead(stream, instance_);
            // A read that delivers nothing would do the same again.
            if (t.nextRow == before) break;
        }
        module.LocalUp(0, &ignored, instance_);
        module.SetUser(0, 0, instance_);
    }
    lastRowsRead_ = t.rowsRead;
    if (!t.error.empty()) {
        *error = t.error;
        return false;
    }
    // Rows the file does not have (or that a read error left out) are shown as convert
    // writes them: a region's PNG is always whole.
    if (!t.refused && t.sent < h) {
        // The sink has had rows up to t.sent, so the fill goes on from there: with h = 10 and 6
        // sent, 4 more follow.
        rows_.Fill(rowBuffer_.data());
        for (uint32_t r = t.sent; r < h; ++r) {
            if (!sink(rowBuffer_.data() + size_t(x) * 4)) break;
        }
    }
    return true;
}

bool InfoDocument(const ViewContext& context, const std::string& path, std::string* text,
                  std::string* error) {
    std::unique_ptr<Input> input = OpenInput(*context.options, path, error);
    return input && InfoJson(*context.options, *context.module, *input, text, error);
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
