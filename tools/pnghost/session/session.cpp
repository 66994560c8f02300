// The document cycle (open, section start, reads, close, or reads resumed from a saved
// position) with its stop rules, and what the routines collect. Tags nest: a property holds a
// name tag and then its value, as characters or a field value. The words for what a cycle
// came to are outcome.cpp's.
#include "pnghost/session/session.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "pnghost/session/identify.h"
#include "pnghost/session/integrity.h"
#include "pnghost/session/module.h"
#include "pnghost/session/names.h"
#include "pnghost/session/outcome.h"
#include "pnghost/session/routines.h"
#include "pnghost/session/tracer.h"
#include "streams/streams.h"

namespace pnghost {

namespace {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kProgressIntervalNs = 100'000'000;

std::string Format(const char* fmt, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

}  // namespace

uint64_t TextBudget(uint64_t maxTextBytes) {
    const uint64_t floor = uint64_t(16) << 20;
    return maxTextBytes > floor ? maxTextBytes : floor;
}

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Open:
            return "open";
        case Phase::Section:
            return "section";
        case Phase::Read:
            return "read";
        case Phase::Close:
            return "close";
        default:
            return "idle";
    }
}

uint32_t Session::RowBytes() const {
    uint64_t bits = uint64_t(header.word[BitmapBitsPerPixel]) * header.word[BitmapImageWidth];
    uint64_t bytes = (bits + 7) / 8;
    return bytes > UINT32_MAX ? UINT32_MAX : uint32_t(bytes);
}

// What one cycle sets up around the module and takes down at its end.
struct Session::CycleState {
    bool owned = false;  // the instance is this cycle's own
    ChunkCheck chunks;
    std::vector<platform::ImageDataSummary> imageData;
    std::unique_ptr<FilterTypeCheck> filterTypes;  // none for a resumed cycle
    std::unique_ptr<PaletteIndexCheck> paletteIndices;
};

bool Session::Run(const Module& module, const Input& input, std::string* error) {
    Tracer* tracer = config_.tracer;
    HostStream* stream = input.stream();
    CycleState state;
    state.owned = config_.instance == nullptr;
    if (state.owned && (config_.keepOpen || config_.resume != nullptr)) {
        *error = "a cycle that keeps or resumes an instance needs the caller's";
        return false;
    }
    FilterInstance* instance = state.owned ? module.AllocProc() : config_.instance;
    if (tracer) tracer->Line(std::string("VwAllocProc -> ") + (instance ? "instance" : "null"));
    if (instance == nullptr) {
        *error = Describe(Outcome::NoInstance);
        return false;
    }
    InstanceGuard guard(module, instance, state.owned);
    if (config_.resume != nullptr) {
        // The earlier cycle got this far; its position comes back before our routines do.
        openStatus = sectionStatus = FilterStatusOk;
        header = config_.resume->header;
        headerCount = 1;
        rowsDelivered = config_.resume->firstRow;
        module.SetData(config_.resume->block, instance);
        module.StreamSeek(stream, instance);
    }
    Begin(module, input, instance, &state);
    if (config_.resume == nullptr) {
        OpenAndStart(module, stream, instance);
        if (!config_.keepOpen) guard.Opened(stream);
    }
    if (openStatus == FilterStatusOk && sectionStatus == FilterStatusOk && config_.readRows &&
        !abort_) {
        ReadRows(module, stream, instance);
    }
    if (!config_.keepOpen && config_.resume == nullptr) {
        phase_ = Phase::Close;
        if (tracer) tracer->Line("VwStreamClose(stream=host)");
        module.StreamClose(stream, instance);
        guard.Opened(nullptr);
    }
    End(module, input, instance, &state);
    ReadBackEmbeds(input);
    return true;
}

// The host's own checks (the chunk walk now, before the module reads; what the image data
// streams found, at their close), the streams' warnings, our routines, and the stream tap.
void Session::Begin(const Module& module, const Input& input, FilterInstance* instance,
                    CycleState* state) {
    HostStream* stream = input.stream();
    platform::StreamContext& streams = input.streamContext();
    textCap_ = size_t(streams.config.limits.maxTextBytes);
    if (config_.resume == nullptr) {
        state->chunks = CheckChunks(stream, config_.chunkVisitor);
        damage = state->chunks.damage;
        // Findings a PNG reader only warns about: warnings, which --strict lets pass.
        for (const std::string& w : state->chunks.warnings) AddUnique(&platformWarnings, w);
        state->filterTypes = std::make_unique<FilterTypeCheck>(input.id(), state->chunks.firstIdat);
        state->paletteIndices = std::make_unique<PaletteIndexCheck>(
            input.id(), state->chunks.plteEntries, state->chunks.firstIdat);
        FilterTypeCheck* check = state->filterTypes.get();
        PaletteIndexCheck* indices = state->paletteIndices.get();
        streams.inspectImageData = [check, indices](uint64_t at, const uint8_t* data,
                                                    uint32_t length) {
            check->Take(at, data, length);
            indices->Take(at, data, length);
        };
    }
    streams.imageData = [state](const platform::ImageDataSummary& d) {
        state->imageData.push_back(d);
    };
    streams.warn = [this](const std::string& w) { AddUnique(&platformWarnings, w); };
    // The lengths its IHDR and IDAT chunks give let short image data be inflated in one call.
    streams.imageDataBytes = ImageDataBytes(input.id());
    streams.compressedImageDataBytes = state->chunks.idatBytes;
    BindRoutines(module, instance, this);
    if (config_.tracer) {
        config_.tracer->Line("VwLocalUp, VwSetSoRtn (23 routines), VwSetUser(session, 0)");
    }
    tap_.Attach(&streams, stream, config_.tracer);
}

void Session::OpenAndStart(const Module& module, HostStream* stream, FilterInstance* instance) {
    Tracer* tracer = config_.tracer;
    // Word [3] of the host record is the option-set handle that section start hands to
    // UTGetOption; without --option no record is given at all.
    hostRecord_[3] = config_.optionSet;
    fileInfo = FileInfo{};
    fileInfo.flags = config_.openFlags;
    fileInfo.hostRecord = config_.optionSet != 0 ? hostRecord_ : nullptr;

    phase_ = Phase::Open;
    if (tracer) {
        tracer->Line(Format("VwStreamOpen(stream=host, fileId=%u, flags=0x%X, optionSet=%u)",
                            PngFileId, config_.openFlags, config_.optionSet));
    }
    openStatus = module.StreamOpen(stream, PngFileId, &fileInfo, instance);
    if (tracer) {
        char name[5] = {};
        for (int i = 0; i < 4; ++i) name[i] = fileInfo.typeName[i];
        tracer->Line(Format("VwStreamOpen -> %d (", uint32_t(openStatus)) +
                     OpenStatusName(openStatus) + ")" +
                     Format(" fileInfo word0=0x%X word1=0x%X", fileInfo.flags, fileInfo.format) +
                     " typeName=\"" + EscapeForDisplay(name) + "\"");
    }
    if (openStatus != FilterStatusOk) return;

    phase_ = Phase::Section;
    if (tracer) tracer->Line("VwStreamSection(stream=host)");
    sectionStatus = module.StreamSection(stream, instance);
    sectionRan = true;
    if (tracer) {
        tracer->Line(Format("VwStreamSection -> %d", uint32_t(sectionStatus)) +
                     (sectionStatus == 0 ? " (ok)" : " (bad file)"));
    }
    if (property_.active) {
        Note("section start returned with a property tag still open");
        FinishProperty();
    }
}

// The stop rules: the end of the image, a stop asked for, the module's read limit, an
// OutError or a read that delivered nothing (the next read would only try the same row of
// the same file again).
void Session::ReadRows(const Module& module, HostStream* stream, FilterInstance* instance) {
    phase_ = Phase::Read;
    if (config_.progress) lastStopNs_ = NowNs();  // a first clock read costs two faults
    if (config_.betweenReads) config_.betweenReads(rowsDelivered);
    while (!readEnded && !abort_ && reads < MaxReadCalls) {
        rowsThisRead_ = 0;
        stopForProgress_ = false;
        uint64_t before = rowsDelivered + rowsBeyondHeight;
        size_t errorsBefore = errors.size();
        if (config_.tracer)
            config_.tracer->Line(Format("VwStreamRead(stream=host) #%u", reads + 1));
        module.StreamRead(stream, instance);
        ++reads;
        if (readEnded || abort_) break;
        if (errors.size() != errorsBefore) break;
        if (rowsDelivered + rowsBeyondHeight == before) break;
        if (config_.betweenReads) config_.betweenReads(rowsDelivered);
        if (stopForProgress_ && config_.onProgress) {
            config_.onProgress(rowsDelivered, header.word[BitmapImageHeight]);
        }
    }
}

void Session::End(const Module& module, const Input& input, FilterInstance* instance,
                  CycleState* state) {
    if (config_.keepOpen || config_.resume != nullptr) {
        // Nothing of ours may be called through the table once this cycle is gone.
        uint32_t ignored = 0;
        module.LocalUp(0, &ignored, instance);
        module.SetUser(0, 0, instance);
    }
    tap_.Detach();
    platform::StreamContext& streams = input.streamContext();
    streams.imageData = nullptr;
    streams.inspectImageData = nullptr;
    streams.warn = nullptr;
    streams.imageDataBytes = streams.compressedImageDataBytes = 0;
    if (state->filterTypes && !state->filterTypes->damage().empty())
        AddDamage(state->filterTypes->damage());
    if (state->paletteIndices && !state->paletteIndices->warning().empty())
        AddUnique(&platformWarnings, state->paletteIndices->warning());
    // What a failed read cut short is no fault of the file's: the read error is said instead.
    if (ReadFailure(input, &readError)) {
        if (config_.tracer) config_.tracer->Line("host: " + readError);
    } else {
        NoteImageData(state->imageData, state->chunks.cut, input.id());
    }
    if (readError.empty() && !state->imageData.empty() && state->chunks.firstIdat != 0) {
        uint64_t needed = ImageDataBytes(input.id());
        for (const platform::ImageDataSummary& d : state->imageData) {
            const bool clean = d.end == platform::ImageDataSummary::End::Clean;
            if (needed == 0 ||
                !(clean ? d.inflatedBytes > needed : d.goesOn && d.inflatedBytes >= needed))
                continue;
            OutcomeFacts f;
            f.offset = state->chunks.firstIdat;
            f.limit = needed;
            AddUnique(&platformWarnings, Describe(Outcome::ExcessImageData, f));
            break;
        }
        for (const platform::ImageDataSummary& d : state->imageData) {
            if (d.streamBytes == 0 || d.streamBytes >= state->chunks.idatBytes) continue;
            OutcomeFacts f;
            f.offset = state->chunks.firstIdat;
            f.count = state->chunks.idatBytes - d.streamBytes;
            AddUnique(&platformWarnings, Describe(Outcome::DataAfterZlib, f));
            break;
        }
    }
    if (config_.tracer && state->owned) config_.tracer->Line("VwFreeProc");
    phase_ = Phase::Idle;
}

void Session::ReadBackEmbeds(const Input& input) {
    if (config_.xmpReadBackBytes == 0) return;
    for (EmbedRange& e : embeds) {
        if (!e.hasRange) continue;
        uint32_t want = e.length;
        if (want > config_.xmpReadBackBytes) {
            want = uint32_t(config_.xmpReadBackBytes);
            e.packetTruncated = true;
        }
        std::string bytes;
        input.ReadRange(e.offset, want, &bytes);
        if (bytes.size() < want) e.packetTruncated = true;
        // Shown as text, so decoded like UTF-8 units: never raw.
        UnitDecoder decoder;
        std::vector<uint16_t> units(bytes.begin(), bytes.end());
        for (size_t i = 0; i < units.size(); ++i) units[i] = uint8_t(bytes[i]);
        decoder.Add(units.data(), uint32_t(units.size()), CharSetUtf8);
        decoder.Flush();
        e.packet = decoder.text();
    }
}

std::vector<std::string> Session::Warnings(bool withLimits) const {
    std::vector<std::string> out = platformWarnings;
    if (withLimits) {
        for (const std::string& l : limits) AddUnique(&out, l);
    }
    for (const std::string& d : damage) AddUnique(&out, d);
    return out;
}

void Session::NoteImageData(const std::vector<platform::ImageDataSummary>& streams, bool fileCut,
                            const Identification& id) {
    using End = platform::ImageDataSummary::End;
    // Streams over the same data (a restore opens another) agree where they overlap: the one
    // that saw most tells. An end beats a fault, which beats no end.
    auto rank = [](End e) {
        return e == End::Clean ? 3 : e == End::Corrupt ? 2 : e == End::Truncated;
    };
    const platform::ImageDataSummary* best = nullptr;
    for (const platform::ImageDataSummary& d : streams) {
        if (!d.checksumWarning.empty()) AddDamage(d.checksumWarning);
        if (!best || rank(d.end) > rank(best->end) ||
            (rank(d.end) == rank(best->end) && d.inflatedBytes > best->inflatedBytes))
            best = &d;
    }
    if (!best || (best->end == End::Truncated && fileCut)) return;  // the chunk walk said so
    std::string shortfall = ImageDataShortfall(*best, ImageDataBytes(id), id.interlace == 1);
    if (!shortfall.empty()) AddDamage(shortfall);
}

void Session::AddDamage(const std::string& line) {
    for (const std::string& d : damage) {
        if (d == line) return;
    }
    damage.push_back(line);
}

void Session::Note(const std::string& note) {
    for (const std::string& n : notes) {
        if (n == note) return;
    }
    notes.push_back(note);
}

void Session::Failed(const char* routine, const char* what) {
    hostFailures.push_back(std::string(routine) + ": " + what);
    abort_ = true;
}

bool Session::InXmpImport() const {
    for (const OpenTag& t : tags_) {
        if (t.kind == TagKindXmpImport) return true;
    }
    return false;
}

void Session::OnControlChar(uint32_t) {}

uint32_t Session::OnBreak(uint32_t breakType, uint32_t) {
    if (phase_ != Phase::Read) {
        if (phase_ == Phase::Section) ++sectionBreaks;
        return 1;
    }
    if (breakType == BreakEnd) {
        readEnded = true;
        return 1;  // BreakEnd must be answered non-zero for the read to return
    }
    if (breakType != BreakRow) return 1;
    const bool budget = config_.rowsPerRead != 0;
    if (abort_ && !(config_.wholeReads && budget)) return 1;
    if (budget && rowsThisRead_ >= config_.rowsPerRead) return 1;
    if (abort_) return 0;  // wholeReads: the read runs to its rows, handing none on
    if (config_.progress) {
        // Stop at most every 1/512 of the image, so that reads stay far below the
        // module's 2048-read limit however slow the rows come.
        uint64_t minRows = header.word[BitmapImageHeight] / 512 + 1;
        int64_t now = NowNs();
        if (now - lastStopNs_ >= kProgressIntervalNs &&
            rowsDelivered - rowsAtLastStop_ >= minRows) {
            lastStopNs_ = now;
            rowsAtLastStop_ = rowsDelivered;
            stopForProgress_ = true;
            return 1;
        }
    }
    return 0;
}

void Session::OnSectionKind(uint32_t, uint32_t, uint32_t) {}

void Session::OnError(uint32_t code) { errors.push_back({code, phase_, rowsDelivered}); }

void Session::OnBitmapHeader(const BitmapHeader* h) {
    if (h == nullptr) {
        Note("OutBitmapHeader was given a null pointer");
        return;
    }
    header = *h;
    ++headerCount;
    if (config_.onHeader) config_.onHeader(header);
}

void Session::OnPaletteStart() {
    ++paletteLists;
    palette.clear();
}

void Session::OnPaletteEntry(uint32_t r, uint32_t g, uint32_t b) {
    palette.push_back((r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF));
}

void Session::OnPaletteDone() {}

void Session::OnTransPaletteStart() {
    ++transPaletteLists;
    transPalette.clear();
}

void Session::OnTransPaletteEntry(uint32_t a, uint32_t, uint32_t) { transPalette.push_back(a); }

void Session::OnTransPaletteDone() {}

void Session::DeliverRow(const uint8_t* colour, const uint8_t* alpha, uint32_t layout) {
    ++rowsThisRead_;
    if (headerCount == 0 || rowsDelivered >= header.word[BitmapImageHeight]) {
        ++rowsBeyondHeight;
        Note(headerCount == 0 ? "a row before any OutBitmapHeader (ignored)"
                              : "rows beyond the image height (ignored)");
        return;
    }
    if (config_.onRow && !abort_) config_.onRow(uint32_t(rowsDelivered), colour, alpha, layout);
    ++rowsDelivered;
}

void Session::OnScanLine(const uint8_t* row) { DeliverRow(row, nullptr, 0); }

void Session::OnScanLineAlpha(const uint8_t* colour, const uint8_t* alpha, uint32_t layout) {
    DeliverRow(colour, alpha, layout);
}

void Session::OnTagStart(uint32_t kind, uint32_t id, void* data) {
    tags_.push_back({kind, id});
    switch (kind) {
        case TagKindProperty: {
            if (property_.active) {
                Note("a property tag opened inside another");
                FinishProperty();
            }
            property_.active = true;
            property_.numeric = false;
            property_.inName = false;
            property_.number = NumericProperty{};
            property_.number.tagId = id;
            if (data != nullptr) property_.number.propertyId = static_cast<uint32_t*>(data)[0];
            property_.text.Start(id, InXmpImport(), textCap_);
            break;
        }
        case TagKindPropertyName:
            if (property_.active) property_.inName = true;
            break;
        case TagKindFieldLabel:
            if (property_.active) {
                property_.numeric = true;
                property_.number.propertyId = id;
            }
            break;
        case TagKindXmpImport:
            ++xmpImportTags;
            xmpPropertiesAtStart_ = xmpProperties.size();
            break;
        default:
            break;
    }
}

void Session::OnTagEnd(uint32_t kind, uint32_t id) {
    // Tags nest strictly; an end that is not the innermost tag is noted, and closes it anyway.
    bool found = false;
    for (size_t i = tags_.size(); i-- > 0;) {
        if (tags_[i].kind == kind) {
            if (i + 1 != tags_.size()) Note("a tag was closed out of order");
            tags_.erase(tags_.begin() + long(i));
            found = true;
            break;
        }
    }
    if (!found)
        Note(std::string("OutTagEnd for a ") + TagKindName(kind) + " tag that was not open");
    (void)id;
    switch (kind) {
        case TagKindPropertyName:
            if (property_.active && property_.inName) {
                property_.inName = false;
                property_.text.CloseName();
            }
            break;
        case TagKindProperty:
            if (property_.active) FinishProperty();
            break;
        case TagKindXmpImport:
            looseChars_.Flush();
            xmpLooseText += looseChars_.text();
            looseChars_.Clear();
            if (xmpProperties.size() == xmpPropertiesAtStart_ && config_.maxXmpBytes != 0 &&
                tap_.lastWindowBytes() > config_.maxXmpBytes) {
                OutcomeFacts f;
                f.count = tap_.lastWindowBytes();
                f.limit = config_.maxXmpBytes;
                limits.push_back(Describe(Outcome::XmpOverLimit, f));
            }
            break;
        default:
            break;
    }
}

void Session::FinishProperty() {
    if (property_.numeric || property_.number.hasValue) {
        properties.push_back(property_.number);
    } else {
        if (property_.text.OutOfOrder()) Note("Latin-1 characters after UTF-8 ones in a property");
        TextProperty t = property_.text.Finish();
        (t.fromXmp ? xmpProperties : texts).push_back(std::move(t));
    }
    property_.text.Start(0, false);
    property_.active = false;
}

void Session::OnFieldKind(uint32_t, uint32_t, uint32_t) {}

void Session::OnFieldValue(uint32_t, uint32_t, const uint32_t* value) {
    if (!property_.active || value == nullptr) return;
    property_.number.value = *value;
    property_.number.hasValue = true;
    property_.numeric = true;
}

void Session::OnChars(const uint16_t* units, uint32_t count, uint32_t charSet) {
    if (units == nullptr || count == 0) return;
    if (!property_.active) {
        if (!InXmpImport()) Note("characters outside any property");
        looseChars_.Add(units, count, charSet);
        if (!InXmpImport()) {
            looseChars_.Flush();
            looseChars_.Clear();
        }
        return;
    }
    if (property_.inName) {
        property_.text.AddName(units, count, charSet);
        return;
    }
    // XMP properties have their own limit (--max-xmp), as the packet is the importer's.
    if (!property_.text.FromXmp()) {
        if (!config_.keepTexts) return;
        const uint64_t budget = config_.textBudgetBytes;
        if (budget != 0 && textBytes_ + count > budget) {
            if (textBytes_ <= budget) {
                textBytes_ = budget + 1;  // said once
                limits.push_back("text values past the file's budget of " + std::to_string(budget) +
                                 " bytes left out (--max-text, at least 16 MiB)");
            }
            return;
        }
        textBytes_ += count;
    }
    property_.text.AddValue(units, count, charSet);
}

void Session::OnEmbedStart(uint32_t* handle) {
    EmbedRange e;
    e.handle = nextEmbedHandle_++;
    if (handle != nullptr) *handle = e.handle;
    embeds.push_back(e);
}

void Session::OnEmbedRange(uint32_t eight, uint32_t offset, uint32_t length) {
    if (embeds.empty()) {
        Note("OutEmbedRange without OutEmbedStart");
        embeds.emplace_back();
    }
    EmbedRange& e = embeds.back();
    e.hasRange = true;
    e.eight = eight;
    e.offset = offset;
    e.length = length;
}

void Session::OnEmbedEnd() {
    if (!embeds.empty()) embeds.back().ended = true;
}

void Session::OnEmbedFinish(uint32_t handle, uint32_t) {
    if (embeds.empty()) return;
    embeds.back().finished = true;
    embeds.back().finishHandle = handle;
}

void Session::OnSectionFlags(uint32_t flags) { sectionFlags = flags; }

}  // namespace pnghost
