// The conversion step of `convert` and `batch`: one document cycle whose rows stream into an
// ImageOutput, and the outcome in the words a user reads. Rows and files are output/'s.
#include "pnghost/commands/decode.h"

#include <algorithm>

#include "pnghost/commands/cli.h"
#include "pnghost/output/image_output.h"
#include "pnghost/output/png_encoder.h"
#include "pnghost/session/identify.h"
#include "pnghost/session/integrity.h"
#include "pnghost/session/module.h"
#include "pnghost/session/outcome.h"
#include "pnghost/session/session.h"

namespace pnghost {

namespace {

// The input's chunks a written file carries, taken from the session's chunk walk and handed to
// the output at its end, before section start brings the header. The module reads no chunk
// after the image data, nor any of these for what they say: the output is given them from the
// file itself. Only a PNG output keeps their data; the others only name what they drop.
class CarriedChunkCollector : public ChunkVisitor {
public:
    CarriedChunkCollector(ImageOutput* output, bool keepData, bool strip)
        : output_(output), keepData_(keepData), strip_(strip) {}
    bool Keep(uint32_t typeCode, uint32_t) override {
        return keepData_ && GroupOf(typeCode) != ChunkGroup::None;
    }
    void Chunk(const WalkedChunk& c) override {
        if (c.crc == WalkedChunk::Crc::Cut || GroupOf(c.typeCode) == ChunkGroup::None) return;
        CarriedChunk chunk{c.typeCode, c.afterImageData, c.crc == WalkedChunk::Crc::Ok, {}};
        if (c.data != nullptr) chunk.data.assign(c.data->begin(), c.data->end());
        chunks_.push_back(std::move(chunk));
    }
    void End(bool, uint64_t) override { output_->Carry(std::move(chunks_), strip_); }

private:
    ImageOutput* output_;
    bool keepData_, strip_;
    std::vector<CarriedChunk> chunks_;
};

// What the cycle came to, in the outcome's words; the output is finished only when whole.
void Conclude(const Session& s, bool ran, const std::string& error, bool strict, ImageOutput* out,
              ConvertOutcome* outcome) {
    ImageOutput& output = *out;
    outcome->rows = s.rowsDelivered;
    outcome->width = s.header.word[BitmapImageWidth];
    outcome->height = s.header.word[BitmapImageHeight];
    outcome->moduleErrors = uint32_t(s.errors.size());
    outcome->warnings = s.Warnings(true);
    outcome->damage = s.damage;
    // Every return below without Finish drops the output: nothing partial is left behind.
    if (!ran) {
        outcome->error = error;
        return;
    }
    JudgeOptions judge;
    judge.need = CycleNeed::Image;
    judge.strict = strict;
    if (!output.rows().ok()) judge.rowsError = output.rows().error();
    Verdict verdict = JudgeCycle(s, judge);
    // A write that failed tells more than what the cycle found after the rows were taken.
    if (verdict.failed && verdict.outcome <= Outcome::RowsUnusable) {
        outcome->error = verdict.message;
        return;
    }
    if (!output.writeError().empty()) {
        outcome->writeError = output.writeError();
        return;
    }
    if (verdict.failed && verdict.outcome != Outcome::StrictDamage) {
        outcome->error = verdict.message;
        // The limit is the error now, not also a warning.
        auto& w = outcome->warnings;
        if (verdict.outcome == Outcome::LimitReached) {
            w.erase(std::remove(w.begin(), w.end(), verdict.detail), w.end());
        }
        return;
    }
    for (const std::string& w : output.rows().warnings()) outcome->warnings.push_back(w);
    for (const std::string& w : output.warnings()) outcome->warnings.push_back(w);
    if (s.EndedEarly()) {
        outcome->endedEarly = true;
        OutcomeFacts f;
        f.rows = s.rowsDelivered;
        f.height = outcome->height;
        f.fill = output.rows().alpha() ? "transparent" : "black";
        outcome->warnings.push_back(Describe(Outcome::EndedEarlyFilled, f));
    }
    if (verdict.failed) {
        // Known only once the cycle has closed; a file output is dropped unfinished.
        outcome->strictRefused = true;
        return;
    }
    if (!output.Finish(&outcome->writeError)) return;
    outcome->ok = true;
}

}  // namespace

void ConvertImage(const RunContext& run, const Input& input, const ConvertTarget& target,
                  const std::function<void(uint64_t, uint32_t)>& progress, ConvertOutcome* outcome,
                  FilterInstance* instance) {
    const Options& options = run.options();
    ImageOutput output(target.format, options.level < 0 ? kDefaultPngLevel : options.level,
                       target.path, target.overwrite, input.id().bitDepth);
    CarriedChunkCollector carried(&output, target.format == ImageFormat::Png, options.strip);
    Session* session = nullptr;
    SessionConfig config;
    config.chunkVisitor = &carried;
    config.keepTexts = false;  // the text chunks are carried as stored, not as the module said
    config.openFlags = run.XmpFlags(XmpMode::Off);
    config.optionSet = run.optionSet();
    config.instance = instance;
    config.maxXmpBytes = options.limits.maxXmpBytes;
    config.progress = static_cast<bool>(progress);
    config.onProgress = progress;
    config.onHeader = [&](const BitmapHeader& h) {
        output.Header(h, session->palette, session->transPalette);
    };
    config.onRow = [&](uint32_t, const uint8_t* colour, const uint8_t* alpha, uint32_t layout) {
        if (!output.Row(colour, alpha, layout)) session->Stop();
    };
    Session s(config);
    session = &s;
    std::string error;
    bool ran = s.Run(run.module(), input, &error);
    Conclude(s, ran, error, options.strict, &output, outcome);
}

}  // namespace pnghost
