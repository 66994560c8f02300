// The document cycle (pnghost/session) driven directly: its stop rules, positions saved between
// reads and the cycles that resume from them, and the one table of outcomes and their words.
#include "pnghost/session/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pnghost/session/identify.h"
#include "pnghost/session/module.h"
#include "pnghost/session/outcome.h"
#include "support/png_builder.h"

namespace {

namespace fs = std::filesystem;
using pnghost::CycleNeed;
using pnghost::Describe;
using pnghost::JudgeCycle;
using pnghost::JudgeOptions;
using pnghost::Outcome;
using pnghost::OutcomeFacts;
using pnghost::Session;
using pnghost::SessionConfig;
using testing_support::Bytes;
using testing_support::FilterRows;
using testing_support::PngBuilder;

// ---- The words -------------------------------------------------------------------------------

TEST(OutcomeTextTest, EveryOutcomeHasItsWordsWithEveryFactFilledIn) {
    // The facts get values that can be told apart, so a brace left in the text means the template
    // names a fact that Describe could not fill.
    OutcomeFacts f;
    f.status = 9;
    f.detail = "DETAIL";
    f.rows = 4;
    f.height = 8;
    f.count = 300;
    f.limit = 100;
    f.more = 2;
    f.fill = "black";
    // The casts walk the enumerators by number from 0 through Damage, both ends included. An
    // outcome in that range without an entry in the table comes back as "unknown outcome", which
    // the next check catches.
    for (int o = 0; o <= int(Outcome::Damage); ++o) {
        SCOPED_TRACE(o);
        EXPECT_STRNE(pnghost::OutcomeTemplate(Outcome(o)), "unknown outcome");
        std::string text = Describe(Outcome(o), f);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('{'), std::string::npos) << text;  // no fact left unnamed
    }
}

// The chunk findings (integrity.cpp) come after Damage in the table: each names its offset,
// and none leaves a fact unnamed.
TEST(OutcomeTextTest, EveryChunkFindingNamesWhereItIs) {
    OutcomeFacts f;
    f.detail = "DETAIL";
    f.rows = 4;
    f.count = 300;
    f.limit = 100;
    f.chunk = "0x61624364";
    // The offset's digits occur in none of the other facts, so finding 123456 in the text below
    // proves that the offset was printed and not a count or a limit.
    f.offset = 123456;
    // This range starts at InvalidChunkName and stops at ExcessImageData. The bounds are named
    // here by hand, so an outcome placed after ExcessImageData is not walked until the upper bound
    // moves.
    for (int o = int(Outcome::InvalidChunkName); o <= int(Outcome::ExcessImageData); ++o) {
        SCOPED_TRACE(o);
        EXPECT_STRNE(pnghost::OutcomeTemplate(Outcome(o)), "unknown outcome");
        std::string text = Describe(Outcome(o), f);
        EXPECT_EQ(text.find('{'), std::string::npos) << text;
        EXPECT_NE(text.find("123456"), std::string::npos) << text;
    }
}

// Whole sentences are compared here, character for character, so a change of wording in the table
// has to be made in this test too.
TEST(OutcomeTextTest, WordsAsTheyAreRead) {
    struct Case {
        Outcome outcome;
        OutcomeFacts facts;
        std::string text;
    };
    // Fills only the four facts that most of the cases need, and the others keep their defaults.
    // For example, facts(0, "", 4, 8) is the "4 of 8 rows" of an image that ended early.
    auto facts = [](int32_t status, std::string detail, uint64_t rows = 0, uint64_t height = 0) {
        OutcomeFacts f;
        f.status = status;
        f.detail = std::move(detail);
        f.rows = rows;
        f.height = height;
        return f;
    };
    OutcomeFacts more = facts(0, "chunk tEXt at offset 33 fails its CRC");
    // The number of further findings beyond the one in detail. With 2 the text ends in "(and 2
    // more)", while the case that leaves it at its default has no such ending.
    more.more = 2;
    OutcomeFacts filled = facts(0, "", 4, 8);
    filled.fill = "transparent";
    OutcomeFacts xmp;
    xmp.count = 5000;
    xmp.limit = 100;
    const Case cases[] = {
        {Outcome::OpenRefused, facts(9, ""),
         "the module refused the file: open status 9 (bad file)"},
        {Outcome::OpenRefused, facts(14, ""),
         "the module refused the file: open status 14 (unsupported)"},
        {Outcome::SectionFailed, facts(9, ""), "section start failed: status 9 (bad file)"},
        {Outcome::HostFailure, facts(0, "OutScanLine: out of memory"),
         "host routine failed: OutScanLine: out of memory"},
        {Outcome::LimitReached, facts(0, "text over 10 bytes (--max-text)"),
         "limit reached: text over 10 bytes (--max-text)"},
        {Outcome::NoRows, {}, "no image rows: the image data is missing or damaged"},
        {Outcome::NoRowsExplained, facts(0, "why"), "why"},
        {Outcome::StrictDamage, more,
         "damaged file (--strict): chunk tEXt at offset 33 fails its CRC (and 2 more)"},
        {Outcome::StrictDamage, facts(0, "x"), "damaged file (--strict): x"},
        {Outcome::EndedEarly, facts(0, "", 4, 8), "image data ended early: 4 of 8 rows"},
        {Outcome::EndedEarlyFilled, filled,
         "image data ended early: 4 of 8 rows; the rest written transparent"},
        {Outcome::XmpOverLimit, xmp,
         "XMP packet of 5000 bytes not imported: over the limit of 100 bytes (--max-xmp)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Describe(c.outcome, c.facts), c.text);
    // StrictFailure takes the whole list of findings, quotes the first and counts the rest: two
    // entries give "a" and "1 more".
    EXPECT_EQ(pnghost::StrictFailure({"a", "b"}), "damaged file (--strict): a (and 1 more)");
}

// ---- Judging a finished cycle ------------------------------------------------------------------

// A cycle that went well: what the checks start from.
void Finished(Session* s) {
    s->openStatus = 0;
    s->sectionStatus = 0;
    s->headerCount = 1;
    // The height equals the rows delivered below, 8 and 8, so the image counts as whole until a
    // case changes one of the two.
    s->header.word[BitmapImageHeight] = 8;
    s->rowsDelivered = 8;
    s->readEnded = true;
}

// Each case starts from the finished cycle and spoils one thing or several. Those that spoil
// several at once pin the order of the checks: the verdict must name the earliest failure,
// whatever else is wrong.
TEST(JudgeCycleTest, TheFirstFailureInOrderAndWhatEachNeedChecks) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything. All that
        // a case changes has to be in the session it is given.
        void (*change)(Session*);
        CycleNeed need;
        bool strict;
        bool failed;
        // Compared only when failed is true. The NoRows in the passing cases merely fills the
        // column.
        Outcome outcome;
    };
    const Case cases[] = {
        {"clean report", [](Session*) {}, CycleNeed::Report, false, false, Outcome::NoRows},
        {"clean image", [](Session*) {}, CycleNeed::Image, false, false, Outcome::NoRows},
        {"open before all else",
         [](Session* s) {
             // Three failures at once: the open status, the section status and a host routine.
             // OpenRefused must win, which shows that the open status is judged before the other
             // two.
             s->openStatus = 9;
             s->sectionStatus = -1;
             s->hostFailures.push_back("OutBreak: x");
         },
         CycleNeed::Image, false, true, Outcome::OpenRefused},
        {"section before our routines",
         [](Session* s) {
             // With the open status left at 0, the section's status 9 must win over the recorded
             // host failure.
             s->sectionStatus = 9;
             s->hostFailures.push_back("OutBreak: x");
         },
         CycleNeed::Report, false, true, Outcome::SectionFailed},
        {"a routine of ours", [](Session* s) { s->hostFailures.push_back("OutChars: x"); },
         CycleNeed::Report, false, true, Outcome::HostFailure},
        {"no header: an image fails", [](Session* s) { s->headerCount = 0; }, CycleNeed::Image,
         false, true, Outcome::NoBitmapHeader},
        {"no header: a report still tells", [](Session* s) { s->headerCount = 0; },
         CycleNeed::Report, false, false, Outcome::NoRows},
        {"a text limit fails a report",
         [](Session* s) { s->platformWarnings.push_back("text cut (--max-text)"); },
         CycleNeed::Report, false, true, Outcome::LimitReached},
        {"a text limit leaves an image whole",
         [](Session* s) { s->platformWarnings.push_back("text cut (--max-text)"); },
         CycleNeed::Image, false, false, Outcome::NoRows},
        {"the session's own limit fails a report",
         [](Session* s) { s->limits.push_back("XMP packet (--max-xmp)"); }, CycleNeed::Report,
         false, true, Outcome::LimitReached},
        {"an image-data limit fails an image",
         [](Session* s) { s->platformWarnings.push_back("data cut (--max-inflated)"); },
         CycleNeed::Image, false, true, Outcome::LimitReached},
        {"no rows, nothing said", [](Session* s) { s->rowsDelivered = 0; }, CycleNeed::Image, false,
         true, Outcome::NoRows},
        {"no rows, the platform said why",
         [](Session* s) {
             // With no rows, a platform warning changes the outcome from NoRows to
             // NoRowsExplained. The case before this one has no warning and gets the plain NoRows.
             s->rowsDelivered = 0;
             s->platformWarnings.push_back("the stream failed");
         },
         CycleNeed::Image, false, true, Outcome::NoRowsExplained},
        {"no rows in a report", [](Session* s) { s->rowsDelivered = 0; }, CycleNeed::Report, false,
         false, Outcome::NoRows},
        {"damage warns", [](Session* s) { s->damage.push_back("CRC"); }, CycleNeed::Report, false,
         false, Outcome::NoRows},
        {"damage fails --strict", [](Session* s) { s->damage.push_back("CRC"); }, CycleNeed::Image,
         true, true, Outcome::StrictDamage},
        {"a limit before damage",
         [](Session* s) {
             // Under strict either entry alone would fail the report. LimitReached is expected, so
             // limits are judged before damage.
             s->damage.push_back("CRC");
             s->limits.push_back("XMP (--max-xmp)");
         },
         CycleNeed::Report, true, true, Outcome::LimitReached},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, so that nothing a change pushed onto the lists reaches the
        // next one.
        Session s{SessionConfig{}};
        Finished(&s);
        c.change(&s);
        JudgeOptions options;
        options.need = c.need;
        options.strict = c.strict;
        pnghost::Verdict v = JudgeCycle(s, options);
        EXPECT_EQ(v.failed, c.failed);
        if (!c.failed) continue;
        EXPECT_EQ(v.outcome, c.outcome);
        EXPECT_FALSE(v.message.empty());
    }
}

// One session is judged again and again while the options change, so each step shows which single
// option or need made the difference.
TEST(JudgeCycleTest, RowsAndRestoreAreAskedForByTheirNeedsOnly) {
    Session s{SessionConfig{}};
    Finished(&s);
    JudgeOptions options;
    options.need = CycleNeed::Image;
    // Two obstacles are set together, a rows error and no way to restore. For an image the rows
    // error is the message.
    options.rowsError = "the row converter cannot take it";
    options.canRestore = false;
    EXPECT_EQ(JudgeCycle(s, options).message, "the row converter cannot take it");
    options.rowsError.clear();
    // canRestore is still false here, and the verdict passes: a need of Image does not ask for it.
    // The same options fail two lines further on, once the need is Restorable.
    EXPECT_FALSE(JudgeCycle(s, options).failed);
    options.need = CycleNeed::Restorable;
    EXPECT_EQ(JudgeCycle(s, options).outcome, Outcome::NoRestore);
    s.platformWarnings.push_back("data cut (--max-inflated)");
    EXPECT_EQ(JudgeCycle(s, options).outcome, Outcome::NoRestore);  // in order: restore first
    // Once the restore is possible, the limit that it hid comes out. The warning was there for the
    // previous check already.
    options.canRestore = true;
    EXPECT_EQ(JudgeCycle(s, options).message, "limit reached: data cut (--max-inflated)");
}

// ---- The cycle over the module ------------------------------------------------------------------

constexpr uint32_t kWidth = 20;
// Counts further down rest on this height: 10 rows in reads of 3 make 4 reads, and half the image
// is 5 rows. A change here means going through those numbers again.
constexpr uint32_t kHeight = 10;

// RGB rows that each depend on the one above (filter Up), so a wrong previous row after a
// restore shows in every byte.
std::vector<Bytes> PlainRows() {
    std::vector<Bytes> rows(kHeight, Bytes(kWidth * 3));
    for (uint32_t y = 0; y < kHeight; ++y) {
        // Byte i of a row differs from the one above it by 11 + i, from 11 to 70 over the 60 bytes
        // and so never by zero. For i = 2, row 0 holds 10 and row 1 holds 23, a difference of 13.
        // A row decoded against the wrong one above therefore cannot match by chance.
        for (uint32_t i = 0; i < kWidth * 3; ++i) rows[y][i] = uint8_t(i * 5 + y * 11 + y * i);
    }
    return rows;
}

// Loads the module anew for each test and keeps one temporary file, which Write fills and opens.
// Each Write replaces the contents of that same path, so a test that needs two files at once must
// make the second itself.
class CycleTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        module_ = pnghost::Module::Load(MODULE_PATH, &error);
        ASSERT_TRUE(module_) << error;
        // The process number keeps test processes that run side by side from writing over each
        // other's file.
        path_ = fs::temp_directory_path() / ("pnghost-session-test-" + std::to_string(getpid()));
    }
    void TearDown() override {
        // With an error code, remove reports a failure there instead of throwing out of TearDown.
        std::error_code ec;
        fs::remove(path_, ec);
    }

    std::unique_ptr<pnghost::Input> Write(const Bytes& png) {
        // The stream is a temporary that is destroyed at the end of this statement. The file is
        // thus flushed and closed before Input::Open reads it below.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
        std::string error;
        auto input = pnghost::Input::Open(path_.string(), &error);
        EXPECT_TRUE(input) << error;
        return input;
    }
    std::unique_ptr<pnghost::Input> Plain() {
        // Filter type 2 is Up, and 3 is the bytes per pixel of 8-bit RGB, colour type 2 in the
        // IHDR below.
        Bytes filtered = testing_support::FilterRows(PlainRows(), 2, 3);
        return Write(PngBuilder().Ihdr(kWidth, kHeight, 8, 2).ImageData(filtered).Iend().Build());
    }

    std::unique_ptr<pnghost::Module> module_;
    fs::path path_;
};

// Rows as a cycle hands them on, by row number.
struct Collected {
    // Row numbers in the order in which they came, so a repeated, missing or misplaced row shows
    // even when the pixels are right.
    std::vector<uint32_t> order;
    // One slot for each image row. A row that was never delivered stays empty and so cannot equal
    // the expected 60 bytes.
    std::vector<Bytes> rows = std::vector<Bytes>(kHeight);
};

void Collect(SessionConfig* config, Collected* out) {
    // The callback holds a bare pointer to the Collected, which must therefore live until the
    // cycle has run. The second pixel pointer and the last argument are ignored, as these images
    // have colour only.
    config->onRow = [out](uint32_t y, const uint8_t* colour, const uint8_t*, uint32_t) {
        out->order.push_back(y);
        // The number is noted before this bound check, so a row past the end shows up in the order
        // without being written outside the vector. The bytes are copied, as the row is compared
        // only after the run.
        if (y < kHeight) out->rows[y].assign(colour, colour + kWidth * 3);
    };
}

TEST_F(CycleTest, ARowBudgetEndsEachReadAndTheEndEndsTheCycle) {
    auto input = Plain();
    ASSERT_TRUE(input);
    SessionConfig config;
    config.rowsPerRead = 3;
    std::vector<uint64_t> between;
    // The callback receives the number of rows delivered so far.
    config.betweenReads = [&](uint64_t rows) { between.push_back(rows); };
    Collected got;
    Collect(&config, &got);
    Session s(config);
    std::string error;
    ASSERT_TRUE(s.Run(*module_, *input, &error)) << error;
    EXPECT_EQ(s.rowsDelivered, kHeight);
    EXPECT_EQ(s.reads, 4u);  // 3 + 3 + 3 + 1
    EXPECT_TRUE(s.RowsComplete());
    // A position is offered before every read, the first one included, hence the 0. Nothing
    // follows the 9, because the fourth read gives 1 row of the 3 allowed and meets the end.
    EXPECT_EQ(between, (std::vector<uint64_t>{0, 3, 6, 9}));
    EXPECT_EQ(got.rows, PlainRows());
}

TEST_F(CycleTest, AStopEndsTheCycleAtOnceOrWithWholeReadsAfterTheRead) {
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole);
        auto input = Plain();
        ASSERT_TRUE(input);
        // The row callback has to reach the session, but the session is built from the config that
        // holds the callback. The pointer is set after construction and before Run, the first time
        // it is used.
        Session* session = nullptr;
        SessionConfig config;
        config.rowsPerRead = 3;
        config.wholeReads = whole;
        std::vector<uint32_t> handed;
        config.onRow = [&](uint32_t y, const uint8_t*, const uint8_t*, uint32_t) {
            handed.push_back(y);
            // Row 4 is the middle row of the second read, which covers rows 3 to 5, so a stop in
            // the middle of a read can be told from one at its end.
            if (y == 4) session->Stop();
        };
        Session s(config);
        session = &s;
        std::string error;
        ASSERT_TRUE(s.Run(*module_, *input, &error));
        EXPECT_EQ(handed, (std::vector<uint32_t>{0, 1, 2, 3, 4}));  // none after the stop
        EXPECT_EQ(s.reads, 2u);
        // With whole reads the second read runs to its end and row 5 is counted, though it was not
        // handed on: 6 delivered, 5 handed. Otherwise the count stops with row 4, at 5.
        EXPECT_EQ(s.rowsDelivered, whole ? 6u : 5u);
        EXPECT_TRUE(s.EndedEarly());
    }
}

TEST_F(CycleTest, ImageDataThatEndsStopsTheReadsAtOnce) {
    Bytes filtered = testing_support::FilterRows(PlainRows(), 2, 3);
    // Each filtered row is 1 filter byte and 60 pixel bytes, 610 bytes in all. Half is 305,
    // exactly 5 rows, so the data ends on a row boundary and no row is left in part.
    filtered.resize(filtered.size() / 2);  // half the rows, then the zlib stream ends
    auto input = Write(PngBuilder().Ihdr(kWidth, kHeight, 8, 2).ImageData(filtered).Iend().Build());
    ASSERT_TRUE(input);
    SessionConfig config;
    config.rowsPerRead = 1;
    Session s(config);
    std::string error;
    ASSERT_TRUE(s.Run(*module_, *input, &error));
    EXPECT_EQ(s.rowsDelivered, kHeight / 2);
    // One row a read makes 5 reads for the 5 rows, and at most one more may be spent on finding
    // that nothing follows.
    EXPECT_LE(s.reads, kHeight / 2 + 1);  // no read after the one that found the end
    EXPECT_TRUE(s.EndedEarly());
    EXPECT_FALSE(s.damage.empty());  // the data is shorter than the IHDR says
    EXPECT_EQ(pnghost::EndedEarlyWarning(s), "image data ended early: 5 of 10 rows");
}

// Every rule that ends the reads, and those that leave none to make, a case each: what came,
// in how many reads, and what the cycle comes to for a command that needs the image.
TEST_F(CycleTest, EachStopRuleEndsTheReadsWhereItSays) {
    const Bytes plain = PngBuilder()
                            .Ihdr(kWidth, kHeight, 8, 2)
                            .ImageData(FilterRows(PlainRows(), 2, 3))
                            .Iend()
                            .Build();
    // 100 rows more than the module allows reads, so at one row a read the limit comes before the
    // end of the image. Rows of a single byte keep the file small.
    const std::vector<Bytes> tallRows(MaxReadCalls + 100, Bytes{7});
    struct Case {
        const char* name;
        Bytes png;
        uint32_t rowsPerRead;
        bool readRows;
        int failAtRow;  // a routine of ours fails as this row is handed on; -1: none
        uint64_t rows;  // delivered
        uint32_t reads;
        int between;  // positions offered between reads
        bool complete, failed;
        Outcome outcome;
    };
    // A budget of 0 gives all 10 rows in one read. When row 4 fails under a budget of 3, the
    // second read is running, so 5 rows, 2 reads and 2 positions (0 and 3) are expected. At the
    // read limit one position more than the reads is offered, since the position comes before the
    // limit is met. That case does not fail the image although it is incomplete, because rows did
    // arrive.
    const Case cases[] = {
        {"the end, found by the read that gives every row", plain, 0, true, -1, kHeight, 1, 1, true,
         false, Outcome::NoRows},
        {"no reads asked for", plain, 3, false, -1, 0, 0, 0, false, true, Outcome::NoRows},
        {"a routine of ours failed: nothing after its row", plain, 3, true, 4, 5, 2, 2, false, true,
         Outcome::HostFailure},
        {"the module's read limit, one row a read",
         PngBuilder()
             .Ihdr(1, uint32_t(tallRows.size()), 8, 0)
             .ImageData(FilterRows(tallRows, 0, 1))
             .Iend()
             .Build(),
         1, true, -1, MaxReadCalls, MaxReadCalls, MaxReadCalls + 1, false, false, Outcome::NoRows},
        {"an open the module refuses (compression method 1)",
         PngBuilder().Ihdr(kWidth, kHeight, 8, 2, 0, 1).Iend().Build(), 3, true, -1, 0, 0, 0, false,
         true, Outcome::OpenRefused},
        {"no image data: the first read finds the end",
         PngBuilder().Ihdr(kWidth, kHeight, 8, 2).Iend().Build(), 3, true, -1, 0, 1, 1, false, true,
         Outcome::NoRows},
        {"a section start that fails",
         PngBuilder()
             .Ihdr(0x7FFFFFFF, 1, 8, 0)
             .Idat(testing_support::ZlibCompress({0, 7}))
             .Iend()
             .Build(),
         3, true, -1, 0, 0, 0, false, true, Outcome::SectionFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's Input has gone out of scope by now, so the shared file is rewritten
        // with no Input open on it.
        auto input = Write(c.png);
        ASSERT_TRUE(input);
        Session* session = nullptr;
        SessionConfig config;
        config.rowsPerRead = c.rowsPerRead;
        config.readRows = c.readRows;
        int between = 0;
        config.betweenReads = [&](uint64_t) { ++between; };
        std::vector<uint32_t> handed;
        config.onRow = [&](uint32_t y, const uint8_t*, const uint8_t*, uint32_t) {
            handed.push_back(y);
            // The failure is recorded from inside the row callback, in the middle of a read. The
            // row itself still counts, which is why 5 rows are expected for a failure at row 4.
            if (int(y) == c.failAtRow) session->Failed("OutScanLine", "out of memory");
        };
        Session s(config);
        session = &s;
        std::string error;
        // Run returns true even when the module refuses the file or the section start fails. Those
        // outcomes are left in the session, and JudgeCycle turns them into a verdict.
        ASSERT_TRUE(s.Run(*module_, *input, &error)) << error;
        EXPECT_EQ(s.rowsDelivered, c.rows);
        EXPECT_EQ(handed.size(), c.rows);
        EXPECT_EQ(s.reads, c.reads);
        EXPECT_EQ(between, c.between);
        EXPECT_EQ(s.RowsComplete(), c.complete);
        // The failure is recorded once, and no further row is handed on that could add a second.
        EXPECT_EQ(s.hostFailures.size(), c.failAtRow >= 0 ? 1u : 0u);
        JudgeOptions options;
        options.need = CycleNeed::Image;
        pnghost::Verdict v = JudgeCycle(s, options);
        EXPECT_EQ(v.failed, c.failed);
        if (c.failed) {
            EXPECT_EQ(v.outcome, c.outcome) << v.message;
        }
    }
}

// Damaged files through a whole cycle, judged for each need: what a report, a report under
// --strict and an image come to, and where the finding went (a warning that --strict lets
// pass, or damage that fails it) in the words of the one table.
TEST_F(CycleTest, DamagedFilesComeToTheirOutcomeForEachNeed) {
    const Bytes filtered = FilterRows(PlainRows(), 2, 3);
    const Bytes clean = PngBuilder().Ihdr(kWidth, kHeight, 8, 2).ImageData(filtered).Iend().Build();
    Bytes ihdrCrc = clean;
    // The signature takes 8 bytes, the chunk's length and type 4 each and its data 13, so the CRC
    // begins at offset 29. One flipped bit leaves the IHDR's own fields intact.
    ihdrCrc[29] ^= 1;  // the IHDR's CRC
    Bytes half = filtered;
    // 305 of 610 bytes, which is 5 whole rows. The image still passes below without strict, as
    // some rows came.
    half.resize(half.size() / 2);
    Bytes adler = testing_support::ZlibCompress(filtered);
    // The last byte of a zlib stream belongs to its Adler-32 checksum, so the compressed pixels
    // stay intact and only the check at the end fails.
    adler.back() ^= 1;
    const Bytes grey = FilterRows(std::vector<Bytes>(kHeight, Bytes(kWidth, 9)), 0, 1);
    // Builds the facts for an expected finding. The offset 33 used below is where the first chunk
    // after the IHDR starts: 8 bytes of signature and 25 of IHDR chunk.
    auto at = [](uint64_t offset, uint64_t count = 0) {
        OutcomeFacts f;
        f.offset = offset;
        f.count = count;
        return f;
    };
    // An IEND chunk is 12 bytes, 4 each for length, type and CRC with no data, and it closes the
    // clean file. The finding about trailing bytes names this offset, not that of the first extra
    // byte.
    const uint64_t iendAt = clean.size() - 12;
    struct Case {
        const char* name;
        Bytes png;
        bool strictFails;  // a report and an image pass every one of these
        // Kept apart because only damage fails strict: the PLTE in a grey image warns and passes,
        // while the broken zlib checksum leaves an entry in both lists.
        bool warned, damaged;
        std::string finding;  // the first warning or damage line; empty: not checked
    };
    const Case cases[] = {
        {"a clean file", clean, false, false, false, ""},
        {"the IHDR's CRC", ihdrCrc, true, false, true, ""},
        {"image data that ends halfway",
         PngBuilder().Ihdr(kWidth, kHeight, 8, 2).ImageData(half).Iend().Build(), true, false, true,
         ""},
        {"the zlib checksum", PngBuilder().Ihdr(kWidth, kHeight, 8, 2).Idat(adler).Iend().Build(),
         true, true, true, ""},
        {"a PLTE in a grey image",
         PngBuilder()
             .Ihdr(kWidth, kHeight, 8, 0)
             .Chunk("PLTE", {1, 2, 3})
             .ImageData(grey)
             .Iend()
             .Build(),
         false, true, false, Describe(Outcome::PlteInGrey, at(33))},
        {"bytes after IEND",
         PngBuilder().Ihdr(kWidth, kHeight, 8, 2).ImageData(filtered).Iend().Raw({1, 2, 3}).Build(),
         true, false, true, Describe(Outcome::DataAfterIend, at(iendAt, 3))},
        {"a palette image without its PLTE",
         PngBuilder().Ihdr(kWidth, kHeight, 8, 3).ImageData(grey).Iend().Build(), true, false, true,
         Describe(Outcome::PlteMissing, at(33))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = Write(c.png);
        ASSERT_TRUE(input);
        Session s{SessionConfig{}};
        std::string error;
        ASSERT_TRUE(s.Run(*module_, *input, &error)) << error;
        EXPECT_EQ(!s.platformWarnings.empty(), c.warned);
        EXPECT_EQ(!s.damage.empty(), c.damaged);
        if (!c.finding.empty()) {
            // Damage takes precedence when a case has it, and only the first entry is compared, so
            // later findings in the same list do not matter here.
            EXPECT_EQ(c.damaged ? s.damage.front() : s.platformWarnings.front(), c.finding);
        }
        // One run is judged three times with different options, so a difference between the
        // verdicts can come only from the options.
        JudgeOptions report, strict, image;
        strict.strict = true;
        image.need = CycleNeed::Image;
        EXPECT_FALSE(JudgeCycle(s, report).failed) << JudgeCycle(s, report).message;
        EXPECT_FALSE(JudgeCycle(s, image).failed) << JudgeCycle(s, image).message;
        pnghost::Verdict v = JudgeCycle(s, strict);
        EXPECT_EQ(v.failed, c.strictFails) << v.message;
        if (c.strictFails) {
            EXPECT_EQ(v.outcome, Outcome::StrictDamage);
            // The message is made from the whole damage list, with its count of further findings,
            // while detail carries the first finding alone.
            EXPECT_EQ(v.message, pnghost::StrictFailure(s.damage));
            EXPECT_EQ(v.detail, s.damage.front());
        }
    }
}

TEST_F(CycleTest, WarningsAreThePlatformsThenTheLimitsThenTheDamageOnceEach) {
    Session s{SessionConfig{}};
    // The lists are filled by hand and no cycle is run, since only the merging is under test. "b"
    // stands in two of them and must appear once, at its first place. Passing false leaves out the
    // limits, here "c".
    s.platformWarnings = {"a", "b"};
    s.limits = {"c"};
    s.damage = {"b", "d"};
    EXPECT_EQ(s.Warnings(true), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(s.Warnings(false), (std::vector<std::string>{"a", "b", "d"}));
}

// A cycle that keeps the instance open saves a position between reads; a cycle resumed from
// any of them delivers the rows from there on exactly as the first did, whichever were read
// in between.
TEST_F(CycleTest, ResumedCyclesDeliverTheSameRowsFromEveryPosition) {
    for (uint8_t interlace : {0, 1}) {
        SCOPED_TRACE(int(interlace));
        Bytes png;
        if (interlace == 0) {
            png = PngBuilder()
                      .Ihdr(kWidth, kHeight, 8, 2)
                      .ImageData(testing_support::FilterRows(PlainRows(), 2, 3))
                      .Iend()
                      .Build();
        } else {
            // Adam7: the passes' rows, each pass filtered Up over its own rows.
            Bytes filtered;
            for (const pnghost::Adam7Pass& p : pnghost::kAdam7Passes) {
                // A pass without pixels has no rows and no filter bytes in a PNG. At 20 by 10
                // every pass has some, so this matters only if the test size shrinks: a width of 4
                // would leave the second pass empty.
                if (kWidth <= p.x0 || kHeight <= p.y0) continue;
                std::vector<Bytes> passRows;
                // Pass 1, for example, takes rows 0 and 8 and the columns 0, 8 and 16, which makes
                // two rows of three pixels.
                for (uint32_t y = p.y0; y < kHeight; y += p.dy) {
                    Bytes row;
                    for (uint32_t x = p.x0; x < kWidth; x += p.dx) {
                        for (int c = 0; c < 3; ++c) row.push_back(PlainRows()[y][x * 3 + c]);
                    }
                    passRows.push_back(row);
                }
                // Each pass is filtered by itself, because in a PNG the row above the first row of
                // a pass counts as zeros, not as the last row of the pass before.
                Bytes f = testing_support::FilterRows(passRows, 2, 3);
                filtered.insert(filtered.end(), f.begin(), f.end());
            }
            png = PngBuilder().Ihdr(kWidth, kHeight, 8, 2, 1).ImageData(filtered).Iend().Build();
        }
        auto input = Write(png);
        ASSERT_TRUE(input);
        // The test owns this instance, since the saved positions are used by further sessions
        // after the first is done. It must be closed and freed here, not by a session.
        FilterInstance* instance = module_->AllocProc();
        ASSERT_NE(instance, nullptr);

        struct Position {
            uint8_t block[SaveBlockBytes];
            uint32_t firstRow;
        };
        std::vector<Position> positions;
        SessionConfig config;
        config.instance = instance;
        // Keeps the stream open when the first cycle ends, as every resume below goes on in the
        // same instance.
        config.keepOpen = true;
        config.rowsPerRead = 2;
        config.betweenReads = [&](uint64_t rows) {
            Position p{};
            // StreamTell has to come before GetData, so that the block holds the position reached
            // now.
            module_->StreamTell(input->stream(), instance);
            module_->GetData(p.block, instance);
            // Rows count from 0, so the number delivered so far is also the number of the next row
            // to come.
            p.firstRow = uint32_t(rows);
            positions.push_back(p);
        };
        Collected first;
        Collect(&config, &first);
        Session once(config);
        std::string error;
        ASSERT_TRUE(once.Run(*module_, *input, &error));
        ASSERT_TRUE(once.RowsComplete());
        // Also after the read of the last rows: only the next read finds the end.
        ASSERT_EQ(positions.size(), kHeight / 2 + 1);
        // The positions are 0, 2, 4, 6, 8 and 10. The last has no rows after it: the fifth read
        // filled its budget, so the end was not yet known.
        for (size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i].firstRow, 2 * i);
        EXPECT_EQ(first.rows, PlainRows());

        // Backwards, so that each resume follows reads of later rows.
        for (size_t i = positions.size(); i-- > 0;) {
            SCOPED_TRACE(positions[i].firstRow);
            pnghost::ResumePoint from;
            // The cycles below save no positions, so the stored blocks stay as the first cycle
            // left them.
            from.block = positions[i].block;
            from.firstRow = positions[i].firstRow;
            from.header = once.header;
            SessionConfig again;
            again.instance = instance;
            again.resume = &from;
            again.rowsPerRead = 2;
            again.wholeReads = true;
            Collected got;
            Collect(&again, &got);
            Session resumed(again);
            ASSERT_TRUE(resumed.Run(*module_, *input, &error));
            EXPECT_TRUE(resumed.RowsComplete());
            // From position 10 this is 0 rows, and the cycle must still count as complete.
            ASSERT_EQ(got.order.size(), kHeight - from.firstRow);
            // front() on an empty vector is undefined, and resuming at the very end delivers
            // nothing.
            if (!got.order.empty()) {
                EXPECT_EQ(got.order.front(), from.firstRow);
            }
            // Rows before the resume point were not delivered to this collector and are empty, so
            // the comparison starts at firstRow.
            for (uint32_t y = from.firstRow; y < kHeight; ++y) {
                EXPECT_EQ(got.rows[y], PlainRows()[y]) << "row " << y;
            }
        }
        module_->StreamClose(input->stream(), instance);
        module_->FreeProc(instance);
    }
}

// The viewer's way: a cycle of a few rows a read stops early and keeps the instance open; later
// cycles resume from the last position it saved, as often as asked, and the rows from there on
// are the file's, whatever was read in between.
TEST_F(CycleTest, AStoppedCycleResumesFromItsLastPositionAsOftenAsAsked) {
    auto input = Plain();
    ASSERT_TRUE(input);
    FilterInstance* instance = module_->AllocProc();
    ASSERT_NE(instance, nullptr);
    uint8_t block[SaveBlockBytes] = {};
    uint64_t savedAt = 0;
    Session* session = nullptr;
    SessionConfig config;
    config.instance = instance;
    config.keepOpen = true;
    config.rowsPerRead = 2;
    config.wholeReads = true;
    // Each call overwrites the same block, so only the last position survives. The calls come at
    // rows 0, 2 and 4.
    config.betweenReads = [&](uint64_t rows) {
        module_->StreamTell(input->stream(), instance);
        module_->GetData(block, instance);
        savedAt = rows;
    };
    config.onRow = [&](uint32_t y, const uint8_t*, const uint8_t*, uint32_t) {
        // Row 5 is the last row of the third read, which covers rows 4 and 5. The stop leaves the
        // saved position at the start of that read, so both rows come again in every resume.
        if (y == 5) session->Stop();
    };
    Session first(config);
    session = &first;
    std::string error;
    ASSERT_TRUE(first.Run(*module_, *input, &error)) << error;
    EXPECT_EQ(first.rowsDelivered, 6u);  // the read of rows 4 and 5 ran whole
    EXPECT_EQ(savedAt, 4u);              // after a stop, no position is offered
    for (int again = 0; again < 3; ++again) {
        SCOPED_TRACE(again);
        pnghost::ResumePoint from;
        from.block = block;
        from.firstRow = uint32_t(savedAt);
        from.header = first.header;
        SessionConfig resume;
        resume.instance = instance;
        resume.resume = &from;
        // The middle round has no budget and takes the rest in one read. The others read rows 4 to
        // 6 and then 7 to 9.
        resume.rowsPerRead = again == 1 ? 0 : 3;  // any budget reads on from the same place
        Collected got;
        Collect(&resume, &got);
        Session s(resume);
        ASSERT_TRUE(s.Run(*module_, *input, &error)) << error;
        EXPECT_TRUE(s.RowsComplete());
        EXPECT_EQ(got.order, (std::vector<uint32_t>{4, 5, 6, 7, 8, 9}));
        for (uint32_t y = 4; y < kHeight; ++y) EXPECT_EQ(got.rows[y], PlainRows()[y]) << y;
    }
    // The stream is closed while its instance still exists, and the instance is freed after that.
    module_->StreamClose(input->stream(), instance);
    module_->FreeProc(instance);
}

// Batch and the viewer run cycles on several threads at once, one instance each: what one
// cycle collects, warns of and delivers is its own (the thread sanitizer tree runs this).
TEST_F(CycleTest, CyclesOnThreadsEachKeepTheirOwn) {
    // Writes the clean file that the threads open. Each thread opens an Input of its own, and this
    // one is not read by them.
    auto clean = Plain();
    ASSERT_TRUE(clean);
    Bytes zlibBroken =
        testing_support::ZlibCompress(testing_support::FilterRows(PlainRows(), 2, 3));
    zlibBroken.back() ^= 1;  // a checksum warning from the platform, for the broken ones
    // A second path, as both files must exist at once. TearDown removes only the first, so this
    // one is removed at the end of the test.
    const fs::path brokenPath = path_.string() + "-broken";
    Bytes broken = PngBuilder().Ihdr(kWidth, kHeight, 8, 2).Idat(zlibBroken).Iend().Build();
    std::ofstream(brokenPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(broken.data()), std::streamsize(broken.size()));
    constexpr int kThreads = 6, kCycles = 8;
    // One counter for each thread, so no two threads write the same element and no lock is needed.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, as the loop goes on changing it while the thread runs. The rest
        // is captured by reference and must outlive the joins below.
        threads.emplace_back([&, t] {
            FilterInstance* instance = module_->AllocProc();
            for (int c = 0; c < kCycles; ++c) {
                // Neighbouring threads read different files at the same cycle number, and each
                // thread switches file every cycle. Warnings that leaked between threads, or were
                // left over in a reused instance, would thus land in a clean cycle.
                const bool isBroken = (t + c) % 2 == 1;
                std::string error;
                auto input =
                    pnghost::Input::Open(isBroken ? brokenPath.string() : path_.string(), &error);
                if (!input || instance == nullptr) {
                    // A missing instance counts every cycle as wrong, so the thread still ends
                    // normally and the failure shows in the final comparison.
                    ++wrong[t];
                    continue;
                }
                SessionConfig config;
                config.instance = instance;
                // Budgets of 1, 2 and 3 rows in turn, so the threads do not all switch between
                // reads at the same rows.
                config.rowsPerRead = uint32_t(1 + c % 3);
                Collected got;
                Collect(&config, &got);
                Session s(config);
                // Broken files must still give the right rows, as only their checksum is off. A
                // clean file must leave both lists empty and a broken one must fill both; each
                // comparison is true when that does not hold.
                if (!s.Run(*module_, *input, &error) || got.rows != PlainRows() ||
                    s.damage.empty() != !isBroken || s.platformWarnings.empty() != !isBroken) {
                    ++wrong[t];
                }
            }
            if (instance != nullptr) module_->FreeProc(instance);
        });
    }
    // All threads must have ended before the counters are read and before the locals they refer to
    // go away.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    std::error_code ec;
    fs::remove(brokenPath, ec);
}

}  // namespace
