// `pnghost info FILE [--json]`: the host's identification, then what the module reports.
// Every string shown comes out of UnitDecoder (or is sanitised), so it is valid UTF-8.
#include "pnghost/commands/info.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "pnghost/commands/cli.h"
#include "pnghost/commands/info_chunks.h"
#include "pnghost/session/identify.h"
#include "pnghost/session/module.h"
#include "pnghost/session/names.h"
#include "pnghost/session/outcome.h"
#include "pnghost/session/session.h"
#include "pnghost/session/text_units.h"

namespace pnghost {

namespace {

using nlohmann::json;

// Runs one full cycle on a file and reports it as text or JSON. RunInfoSession reads every row and
// returns the finished Session; an InfoRun then ties it to the input, the module, the XMP mode in
// force and the collected warnings. BuildJson and PrintText only read that InfoRun, so both show
// the same run. RunInfo is the command itself and derives an exit code after printing, while
// InfoJson serves a caller that already holds a loaded module and an opened input.
std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

std::string Quoted(const std::string& s) { return "\"" + EscapeForDisplay(s) + "\""; }

// Text values go into the JSON document as placeholders and are written, escaped, in their
// place: the document holds no second copy of them, nor its text a third (a text may be as
// large as --max-text). A placeholder carries a number drawn for the run, so no keyword or
// other string of the document can pass for one.
class TextSlots {
public:
    TextSlots() {
        std::random_device random;
        prefix_ = "\x01pnghost-text-" + std::to_string(random()) + "-";
    }
    std::string Slot(const std::string& value) {
        values_.push_back(&value);
        return prefix_ + std::to_string(values_.size() - 1) + "\x01";
    }
    // The dumped document with every placeholder replaced by its value, written to file.
    bool Write(std::FILE* file, const std::string& dumped) const {
        // As dumped: in quotes, its \x01 escaped.
        const std::string marker = "\"\\u0001" + prefix_.substr(1);
        bool ok = true;
        size_t from = 0;
        for (size_t at; (at = dumped.find(marker, from)) != std::string::npos;) {
            const size_t digits = at + marker.size();
            const size_t end = dumped.find("\\u0001\"", digits);
            if (end == std::string::npos) break;
            const size_t index = std::stoul(dumped.substr(digits, end - digits));
            ok = std::fwrite(dumped.data() + from, 1, at - from, file) == at - from && ok;
            ok = WriteJsonString(file, *values_.at(index)) && ok;
            from = end + 7;  // past \u0001"
        }
        ok = std::fwrite(dumped.data() + from, 1, dumped.size() - from, file) ==
                 dumped.size() - from &&
             ok;
        return ok;
    }

private:
    std::string prefix_;
    std::vector<const std::string*> values_;
};

struct InfoRun {
    TextSlots* textSlots = nullptr;  // null: text values are copied into the document
    const Input* input = nullptr;
    const Module* module = nullptr;
    const Session* session = nullptr;
    XmpMode xmp = XmpMode::Import;
    std::vector<std::string> warnings;
    ChunkReport chunks;         // pnghost's own walk of the chunks
    bool chunkList = false;     // text: list every chunk (JSON always does)
    std::string afterEnd;       // data after IEND: a warning, a failure with --strict
    std::string status = "ok";  // ok, ended_early or failed, as batch reports say
    std::string error;          // when failed: the one line stderr shows
};

// The run's status and, for a failure, its reason: the cycle's verdict, then --strict's
// data after IEND, then rows that stopped short.
void Judge(bool strict, InfoRun* run) {
    const Session& s = *run->session;
    JudgeOptions judge;
    judge.need = CycleNeed::Report;
    judge.strict = strict;
    Verdict verdict = JudgeCycle(s, judge);
    if (verdict.failed) {
        run->status = "failed";
        run->error = verdict.message;
    } else if (strict && !run->afterEnd.empty()) {
        run->status = "failed";
        run->error = StrictFailure({run->afterEnd});
    } else if (s.EndedEarly()) {
        run->status = "ended_early";
    }
}

// Which chunks a text property can come from, as its calls tell (TextProperty).
const char* TextKind(const TextProperty& t) {
    return t.international ? "iTXt" : "tEXt, zTXt or iTXt";
}

// Only fields the calls tell apart get their own names; the rest are named for what they are.
json TextJson(const TextProperty& t, TextSlots* slots) {
    auto value = [slots](const std::string& v) { return slots ? slots->Slot(v) : v; };
    json j = {{"tag_id", t.tagId}, {"keyword", t.keyword}, {"kind", TextKind(t)}};
    if (!t.international) {
        j["latin1"] = value(t.latin1);  // tEXt or zTXt text, or an iTXt language tag alone
    } else {
        j["language"] = t.latin1;
        if (t.divided) {
            j["translated_keyword"] = t.translatedKeyword;
            j["text"] = value(t.text);
        } else {
            j["translated_keyword_and_text"] = value(t.utf8);
        }
    }
    if (!t.nameClosed) j["keyword_unterminated"] = true;
    return j;
}

// A value in quotes, escaped as it is written: a text may be as large as --max-text.
void PrintQuoted(const std::string& s) {
    std::fputc('"', stdout);
    WriteEscaped(stdout, s);
    std::fputc('"', stdout);
}

// One text property's line after its "text N (kind): ".
void PrintTextLine(const TextProperty& t) {
    PrintQuoted(t.keyword);
    if (!t.international) {
        std::fputs(" = ", stdout);
        PrintQuoted(t.latin1);
        std::fputs(" [Latin-1: the text, or an iTXt's language tag alone]", stdout);
        return;
    }
    std::fputs(" [language ", stdout);
    PrintQuoted(t.latin1);
    std::fputs("]", stdout);
    if (t.divided) {
        std::fputs(" [translated keyword ", stdout);
        PrintQuoted(t.translatedKeyword);
        std::fputs("] = ", stdout);
        PrintQuoted(t.text);
        return;
    }
    std::fputs(" = ", stdout);
    PrintQuoted(t.utf8);
    std::fputs(" [translated keyword and text, not told apart]", stdout);
}

json HostJson(const Input& input) {
    const Identification& id = input.id();
    return {{"source", "pnghost, from the IHDR, before the module"},
            {"width", id.width},
            {"height", id.height},
            {"bit_depth", id.bitDepth},
            {"colour_type", id.colorType},
            {"colour_type_name", ColorTypeName(id.colorType)},
            {"compression", id.compression},
            {"filter", id.filter},
            {"interlace", id.interlace},
            {"interlace_name", InterlaceName(id.interlace)},
            {"ihdr_crc_ok", id.crcOk}};
}

std::string TypeName(const FileInfo& info) {
    char typeName[5] = {};
    for (int i = 0; i < 4; ++i) typeName[i] = info.typeName[i];
    return typeName;
}

json OpenJson(const InfoRun& run) {
    const Session& s = *run.session;
    return {{"status", s.openStatus},
            {"status_name", OpenStatusName(s.openStatus)},
            {"xmp_mode", XmpModeName(run.xmp)},
            {"file_info",
             {{"word0", s.fileInfo.flags},
              {"word1", s.fileInfo.format},
              {"type_name", SanitizeUtf8(TypeName(s.fileInfo))}}}};
}

json BitmapHeaderJson(const Session& s) {
    const uint32_t* w = s.header.word;
    return {{"size", w[0]},
            {"kind", w[1]},
            {"kind_name", ImageKindName(w[1])},
            {"width", w[3]},
            {"height", w[4]},
            {"bits_per_pixel", w[7]},
            {"resolution_x", w[9]},
            {"resolution_y", w[10]},
            {"flags", w[11]},
            {"flags_name", ImageFlagsName(w[11])},
            {"transparent_color", w[12]},
            {"transparent_gray", w[13]}};
}

json XmpJson(const InfoRun& run) {
    const Session& s = *run.session;
    json xmp = {{"mode", XmpModeName(run.xmp)}};
    if (run.xmp == XmpMode::Import) {
        json xp = json::array();
        for (const TextProperty& t : s.xmpProperties) {
            xp.push_back({{"tag_id", t.tagId}, {"name", t.keyword}, {"value", t.Value()}});
        }
        xmp["import_tags"] = s.xmpImportTags;
        xmp["properties"] = xp;
        if (!s.xmpLooseText.empty()) xmp["text"] = s.xmpLooseText;
    } else if (run.xmp == XmpMode::Range) {
        json ranges = json::array();
        for (const EmbedRange& e : s.embeds) {
            json r = {{"handle", e.handle},
                      {"kind", e.eight},
                      {"offset", e.offset},
                      {"length", e.length},
                      {"ended", e.ended},
                      {"finished", e.finished},
                      {"finish_handle", e.finishHandle},
                      {"packet", e.packet}};
            if (e.packetTruncated) r["packet_truncated"] = true;
            ranges.push_back(r);
        }
        xmp["ranges"] = ranges;
    }
    return xmp;
}

// OutError calls of one phase: section start and the chunk scan, or the reads.
json ErrorsJson(const Session& s, bool reads) {
    json errors = json::array();
    for (const ErrorReport& e : s.errors) {
        if ((e.phase == Phase::Read) != reads) continue;
        json je = {{"code", e.code}, {"phase", PhaseName(e.phase)}};
        if (reads) je["after_rows"] = e.rowsBefore;
        errors.push_back(je);
    }
    return errors;
}

json SectionJson(const InfoRun& run) {
    const Session& s = *run.session;
    json section;
    section["status"] = s.sectionStatus;
    section["section_flags"] = s.sectionFlags;
    section["breaks"] = s.sectionBreaks;
    json props = json::array();
    for (const NumericProperty& p : s.properties) {
        props.push_back({{"tag_id", p.tagId},
                         {"id", p.propertyId},
                         {"name", PropertyIdName(p.propertyId)},
                         {"value", p.value}});
    }
    section["properties"] = props;
    if (s.headerCount > 0) section["bitmap_header"] = BitmapHeaderJson(s);
    section["palette_entries"] = s.palette.size();
    section["transparency_entries"] = s.transPalette.size();
    json texts = json::array();
    for (const TextProperty& t : s.texts) texts.push_back(TextJson(t, run.textSlots));
    section["texts"] = texts;
    section["xmp"] = XmpJson(run);
    section["errors"] = ErrorsJson(s, false);
    return section;
}

json RowsJson(const Session& s) {
    json rows = {{"delivered", s.rowsDelivered},
                 {"height", s.header.word[BitmapImageHeight]},
                 {"reads", s.reads},
                 {"complete", s.RowsComplete()},
                 {"ended_early", s.EndedEarly()},
                 {"errors", ErrorsJson(s, true)}};
    if (s.rowsBeyondHeight) rows["beyond_height"] = s.rowsBeyondHeight;
    return rows;
}

json BuildJson(const InfoRun& run) {
    const Input& input = *run.input;
    const Session& s = *run.session;
    json doc;
    doc["schema"] = kReportSchema;
    doc["file"] = EscapeName(input.name());
    doc["status"] = run.status;
    if (!run.error.empty()) doc["error"] = EscapeName(run.error);
    doc["file_bytes"] = input.size();
    doc["host"] = HostJson(input);
    doc["module"] = {{"path", SanitizeUtf8(run.module->path())},
                     {"entry_table_version", kEntryTableVersion}};
    doc["png"] = ChunkReportJson(run.chunks, true);
    doc["open"] = OpenJson(run);
    // A part the cycle never reached is left out, never null.
    if (s.sectionRan) doc["section"] = SectionJson(run);
    if (s.sectionRan && (s.reads > 0 || s.sectionStatus == 0)) doc["rows"] = RowsJson(s);
    json warnings = json::array();
    for (const std::string& w : run.warnings) warnings.push_back(SanitizeUtf8(w));
    doc["warnings"] = warnings;
    doc["limits"] = s.limits;
    doc["notes"] = s.notes;
    doc["host_failures"] = s.hostFailures;
    return doc;
}

void PrintHost(const InfoRun& run) {
    const Input& input = *run.input;
    const Session& s = *run.session;
    const Identification& id = input.id();
    std::printf("file: %s (%" PRIu64 " bytes)\n", EscapeName(input.name()).c_str(), input.size());
    std::printf("host identification (read by pnghost from the IHDR, before the module):\n");
    std::printf(
        "  size %u x %u, colour type %u (%s), bit depth %u, interlace %u (%s), "
        "IHDR CRC %s\n",
        id.width, id.height, id.colorType, ColorTypeName(id.colorType), id.bitDepth, id.interlace,
        InterlaceName(id.interlace), id.crcOk ? "ok" : "mismatch");
    std::printf("module: %s (entry table version %u)\n",
                EscapeForDisplay(SanitizeUtf8(run.module->path())).c_str(), kEntryTableVersion);
    std::printf("open: status %d (%s); file info word 0 = %u, word 1 = %s, type name %s\n",
                s.openStatus, OpenStatusName(s.openStatus), s.fileInfo.flags,
                Hex(s.fileInfo.format).c_str(), Quoted(SanitizeUtf8(TypeName(s.fileInfo))).c_str());
}

void PrintXmp(const InfoRun& run) {
    const Session& s = *run.session;
    if (run.xmp == XmpMode::Import && (s.xmpImportTags > 0 || !s.xmpProperties.empty())) {
        std::printf("  xmp (imported): %s\n",
                    Counted(s.xmpProperties.size(), "property", "properties").c_str());
        for (const TextProperty& t : s.xmpProperties) {
            std::printf("    %s = %s\n", Quoted(t.keyword).c_str(), Quoted(t.Value()).c_str());
        }
        if (!s.xmpLooseText.empty()) std::printf("    text %s\n", Quoted(s.xmpLooseText).c_str());
    }
    if (run.xmp == XmpMode::Range) {
        for (const EmbedRange& e : s.embeds) {
            std::printf("  xmp (byte range): handle %u, kind %u, offset %u, length %u%s%s\n",
                        e.handle, e.eight, e.offset, e.length, e.ended ? ", ended" : "",
                        e.finished ? ", finished" : "");
            if (!e.packet.empty()) {
                std::printf("    packet %s%s\n", Quoted(e.packet).c_str(),
                            e.packetTruncated ? " (cut short)" : "");
            }
        }
    }
}

void PrintSection(const InfoRun& run) {
    const Session& s = *run.session;
    std::printf("section start: status %d (%s)\n", s.sectionStatus,
                OpenStatusName(s.sectionStatus));
    for (const NumericProperty& p : s.properties) {
        std::printf("  property %u: %s (%u) = %u\n", p.tagId, PropertyIdName(p.propertyId),
                    p.propertyId, p.value);
    }
    if (s.headerCount > 0) {
        const uint32_t* w = s.header.word;
        std::printf(
            "  bitmap header: size %u, kind %u (%s), %u x %u, %u bits per pixel, "
            "resolution %u x %u, flags %s (%s), transparent colour 0x%06X, "
            "transparent grey %u\n",
            w[0], w[1], ImageKindName(w[1]), w[3], w[4], w[7], w[9], w[10], Hex(w[11]).c_str(),
            ImageFlagsName(w[11]).c_str(), w[12], w[13]);
    } else {
        std::printf("  bitmap header: none reported\n");
    }
    std::printf("  palette: %s; transparency palette: %s\n",
                Counted(s.palette.size(), "entry", "entries").c_str(),
                Counted(s.transPalette.size(), "entry", "entries").c_str());
    for (const TextProperty& t : s.texts) {
        std::printf("  text %u (%s): ", t.tagId, TextKind(t));
        PrintTextLine(t);
        std::printf("%s\n", t.nameClosed ? "" : " [keyword not ended]");
    }
    PrintXmp(run);
    for (const ErrorReport& e : s.errors) {
        if (e.phase != Phase::Read)
            std::printf("  OutError(%u) during %s\n", e.code, PhaseName(e.phase));
    }
    if (s.sectionBreaks > 0) std::printf("  section start ended with a break (end after header)\n");
}

void PrintRows(const Session& s) {
    if (s.sectionStatus != 0 && s.reads == 0) return;
    uint32_t height = s.header.word[BitmapImageHeight];
    std::printf("rows: %" PRIu64 " of %u delivered in %u read%s; %s\n", s.rowsDelivered, height,
                s.reads, s.reads == 1 ? "" : "s",
                s.RowsComplete()                      ? "complete"
                : s.readEnded && s.rowsDelivered == 0 ? "no image data (ended early)"
                                                      : "the data ended early");
    for (const ErrorReport& e : s.errors) {
        if (e.phase == Phase::Read) {
            std::printf("  OutError(%u) during read, after %" PRIu64 " rows\n", e.code,
                        e.rowsBefore);
        }
    }
}

void PrintText(const InfoRun& run) {
    const Session& s = *run.session;
    PrintHost(run);
    PrintChunkReport(run.chunks, run.chunkList);
    if (!s.sectionRan) return;
    PrintSection(run);
    PrintRows(s);
    for (const std::string& w : run.warnings) {
        std::printf("warning: %s\n", EscapeForDisplay(SanitizeUtf8(w)).c_str());
    }
    for (const std::string& l : s.limits) std::printf("limit: %s\n", l.c_str());
    for (const std::string& n : s.notes) std::printf("note: %s\n", n.c_str());
    for (const std::string& f : s.hostFailures) std::printf("host failure: %s\n", f.c_str());
}

// info's cycle: every row read, the platform's warnings and the host's damage findings
// collected, and the chunk report from the cycle's own chunk walk. Null with *error when the
// host itself could not run it.
std::unique_ptr<Session> RunInfoSession(const Options& options, const Module& module,
                                        uint32_t optionSet, const Input& input, XmpMode xmp,
                                        std::vector<std::string>* warnings, ChunkReport* chunks,
                                        std::string* error) {
    ChunkReportBuilder builder(input.id());
    SessionConfig config;
    config.chunkVisitor = &builder;
    config.textBudgetBytes = TextBudget(options.limits.maxTextBytes);
    config.openFlags = XmpOpenFlags(xmp, XmpMode::Import);
    config.optionSet = optionSet;
    config.xmpReadBackBytes = options.limits.maxXmpBytes ? options.limits.maxXmpBytes : UINT32_MAX;
    config.maxXmpBytes = options.limits.maxXmpBytes;
    auto session = std::make_unique<Session>(config);
    if (!session->Run(module, input, error)) return nullptr;
    *warnings = session->Warnings(false);
    *chunks = builder.report();
    return session;
}

// The document of an input that no cycle ran for: not found, not a PNG file, refused by
// the host before the module, or a cycle the host could not run.
void PrintFailureJson(const std::string& file, const std::string& error) {
    json doc = {{"schema", kReportSchema},
                {"file", EscapeName(file)},
                {"status", "failed"},
                {"error", EscapeName(error)},
                {"warnings", json::array()}};
    std::printf("%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

}  // namespace

bool InfoJson(const Options& options, const Module& module, uint32_t optionSet, const Input& input,
              std::string* text, std::string* error) {
    InfoRun run;
    run.input = &input;
    run.module = &module;
    run.xmp = options.xmp == XmpMode::Default ? XmpMode::Import : options.xmp;
    std::unique_ptr<Session> session = RunInfoSession(options, module, optionSet, input, run.xmp,
                                                      &run.warnings, &run.chunks, error);
    if (!session) return false;
    run.session = session.get();
    Judge(options.strict, &run);
    *text = BuildJson(run).dump(2, ' ', false, json::error_handler_t::replace);
    return true;
}

int RunInfo(const Options& options) {
    if (options.args.size() != 1) {
        std::fprintf(stderr, "pnghost: info wants one FILE (see pnghost info --help)\n");
        return kExitUsage;
    }
    const std::string& path = options.args[0];
    std::string subject, error;
    std::unique_ptr<RunContext> context = RunContext::Build(options, &path, &subject, &error);
    if (!context) {
        if (options.json) PrintFailureJson(subject, error);
        return Fail(subject, error);
    }
    const Input* input = &context->input();

    InfoRun run;
    run.input = input;
    run.module = &context->module();
    run.xmp = options.xmp == XmpMode::Default ? XmpMode::Import : options.xmp;
    std::unique_ptr<Session> owned =
        RunInfoSession(options, context->module(), context->optionSet(), *input, run.xmp,
                       &run.warnings, &run.chunks, &error);
    if (!owned) {
        if (options.json) PrintFailureJson(input->name(), error);
        return Fail(input->name(), error);
    }
    const Session& session = *owned;
    run.session = &session;
    run.chunkList = options.chunks;
    // The report is incomplete when a limit cut something short.
    Judge(options.strict, &run);

    if (options.json) {
        TextSlots slots;
        run.textSlots = &slots;
        slots.Write(stdout, BuildJson(run).dump(2, ' ', false, json::error_handler_t::replace));
        std::fputc('\n', stdout);
    } else {
        PrintText(run);
    }
    std::fflush(stdout);
    if (run.status == "failed") return Fail(input->name(), run.error);
    return kExitOk;
}

}  // namespace pnghost
