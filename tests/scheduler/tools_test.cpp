// Capability grants, the tool list an unattended run is offered, and the five tools that exist
// only for such runs, over a real database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/unicode.hpp"
#include "cards/vocab_rows.hpp"
#include "scheduler/records.hpp"
#include "scheduler/tools.hpp"
#include "subtitles/cue_store.hpp"
#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"

using namespace lumora;
using namespace lumora::scheduler::tools;
using lumora::scheduler::capability::Capability;
using lumora::scheduler::capability::grant_to_json;
using lumora::scheduler::capability::parse_grant;
using nlohmann::json;

namespace {

// Names come back in array order, so comparing the result with an expected vector checks both
// which tools are offered and their order. Each entry must have function.name as a string.
std::vector<std::string> names_of(const json &specs) {
    std::vector<std::string> out;
    for (const auto &s : specs)
        out.push_back(s["function"]["name"].get<std::string>());
    return out;
}

// Reading matches names by exact case: "Read_library" is dropped without failing the rest, and the
// two exact matches both stay. Neither reading nor writing removes duplicates.
TEST(CapabilityGrant, ReadsAndWritesTheStoredForm) {
    const struct {
        const char *text;
        std::vector<Capability> grant;
    } cases[] = {
        // Elevated names, numbers and text that is not JSON are covered with the approval request.
        {R"(["read_library","Read_library","read_library"])",
         {Capability::ReadLibrary, Capability::ReadLibrary}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_grant(c.text), c.grant) << c.text;
    // Writing keeps the caller's order and its repeats, so Notify given twice is written twice.
    EXPECT_EQ(grant_to_json({Capability::Notify, Capability::WebCrawl, Capability::Notify}),
              R"(["notify","web_crawl","notify"])");
    EXPECT_EQ(grant_to_json({}), "[]");
}

// The list follows the catalogue's order, not the grant's: the last case names its capabilities in
// a scrambled order and still gets web_search first. A capability repeated in the grant adds its
// tools once. read_tool_result is appended last when some other tool is offered, so Notify alone,
// or the four elevated capabilities, give an empty list.
TEST(ToolsForGrant, CatalogueOrderEachOnceAndReadToolResultOnlyWithSomething) {
    using C = Capability;
    const struct {
        std::vector<Capability> grant;
        std::vector<std::string> tools;
    } cases[] = {
        {{C::ReadLibrary, C::ReadLibrary}, {"search_library", "list_videos", "read_tool_result"}},
        {{C::Notify}, {}},
        {{C::Shell, C::WriteFile, C::WriteSkill, C::DeleteUserData}, {}},
        {{C::WriteArtifact}, {"save_artifact", "read_tool_result"}},
        {{C::ReadLearnerData, C::ReadLibrary},
         {"search_library", "list_videos", "learner_stats", "due_review_counts",
          "read_tool_result"}},
        {{C::WriteStudyData, C::UseSkill, C::WriteArtifact, C::Notify, C::ReadLearnerData,
          C::ReadLibrary, C::WebCrawl, C::WebFetch, C::WebSearch},
         {"web_search", "web_fetch", "web_crawl", "search_library", "list_videos", "use_skill",
          "learner_stats", "due_review_counts", "save_artifact", "create_vocab_cards",
          "create_study_note", "read_tool_result"}},
    };
    for (const auto &c : cases) {
        const json list = tools_for_grant(c.grant);
        EXPECT_EQ(names_of(list), c.tools) << grant_to_json(c.grant);
        // The offered list and the check made at call time must agree. This includes
        // read_tool_result, which has no capability of its own in these cases yet is allowed
        // whenever it is listed.
        for (const auto &tool : c.tools)
            EXPECT_TRUE(grant_allows(c.grant, tool)) << tool;
    }
    // Entries are the catalogue's own; the scheduler's follow the coach's, chat tools left out.
    const json all = all_specs();
    const auto all_names = names_of(all);
    for (const char *absent :
         {"list_schedules", "create_schedule", "pause_schedule", "delete_schedule", "play_at"})
        EXPECT_EQ(std::count(all_names.begin(), all_names.end(), absent), 0) << absent;
    // The last entry of the whole catalogue equals the last scheduler spec, which shows that the
    // scheduler's specs are placed at the end and copied unchanged.
    EXPECT_EQ(all.back(), scheduler_tool_specs().back());
    // A grant covers its own tools and does not spread to others with similar names. Tool names
    // are matched by exact case too, so "Web_search" is refused even though web_search is granted.
    EXPECT_FALSE(grant_allows({Capability::WebSearch}, "search_library"));
    EXPECT_FALSE(grant_allows({Capability::WebSearch}, "Web_search"));
}

TEST(SchedulerToolSpecs, NamesAndShapes) {
    const json specs = scheduler_tool_specs();
    EXPECT_EQ(names_of(specs),
              (std::vector<std::string>{"learner_stats", "due_review_counts", "save_artifact",
                                        "create_vocab_cards", "create_study_note"}));
    // learner_stats carries a "required" key holding an empty array, whereas due_review_counts
    // below has no such key at all. The dump comparison pins that difference; its keys appear in
    // alphabetical order because nlohmann::json sorts object keys.
    EXPECT_EQ(specs[0]["function"]["parameters"]["required"], json::array());
    EXPECT_EQ(specs[1]["function"]["parameters"].dump(), R"({"properties":{},"type":"object"})");
    EXPECT_EQ(specs[2]["function"]["parameters"]["properties"]["title"]["description"],
              "Short title shown in the list (default \"Untitled\")");
    // Two plain strings in braces become a JSON array here. The library builds an object only when
    // each element is itself a pair starting with a string.
    EXPECT_EQ(specs[3]["function"]["parameters"]["properties"]["cards"]["items"]["required"],
              json({"subtitle_id", "target_word"}));
    EXPECT_EQ(specs[4]["function"]["parameters"]["required"], json({"video_id", "content"}));
    EXPECT_EQ(classify_scheduler_tool("save_artifact"), "save_artifact");
    // A chat tool such as list_schedules is not recognised as a scheduler tool, and the answer is
    // an empty optional rather than an error.
    EXPECT_EQ(classify_scheduler_tool("list_schedules"), std::nullopt);
}

// Together these three capabilities cover the five scheduler tools: learner_stats and
// due_review_counts, then save_artifact, then create_vocab_cards and create_study_note. Tests
// using this default therefore exercise the tools and not the grant check.
const std::vector<Capability> kAll = {Capability::ReadLearnerData, Capability::WriteArtifact,
                                      Capability::WriteStudyData};

// Gives each test a database holding one job and one started run. Tools are called through run(),
// which supplies the job and run ids that artifacts and cards are stored under.
struct SchedulerTools : test::DatabaseTest {
    SchedulerTools() : DatabaseTest("sched-tools") {}
    const db::Database &db() { return *db_; }

    void SetUp() override {
        DatabaseTest::SetUp();
        db::scheduler_insert_job(db(), {"job-1", "Nightly", "agent", R"({"prompt":"x"})",
                                        R"({"kind":"every","minutes":30})", "[]", "[]", 0, true,
                                        "active", 100, std::nullopt, 1, 1});
        // The job is inserted first because the run is started under its id. The returned run id
        // is what execute_scheduler_tool receives and what saved artifacts must carry.
        run_ = db::scheduler_start_run(db(), "job-1", 50);
    }
    std::string run(const std::string &tool, const json &args,
                    const std::vector<Capability> &grant = kAll) {
        return execute_scheduler_tool(tool, args, db(), "job-1", grant, run_);
    }
    // Runs with the full grant, so the message returned comes from the tool's handling of its
    // arguments and not from a refusal.
    std::string error(const std::string &tool, const json &args) {
        return test::error_of([&] { run(tool, args); });
    }
    // The table name is joined into the SQL because SQLite cannot bind an identifier as a
    // parameter. Pass literals only.
    std::int64_t count(const char *table) {
        return db().locked_conn()->query_int(std::string("SELECT COUNT(*) FROM ") + table);
    }
    std::int64_t run_ = 0;
};

// The empty grant overrides kAll. The arguments are valid, so the refusal can come only from the
// grant, and the zero count shows that it happens before anything is stored.
TEST_F(SchedulerTools, ToolsOutsideTheGrantAreRefused) {
    EXPECT_EQ(test::error_of([&] {
                  run("save_artifact", {{"body_md", "x"}}, {});
              }),
              not_in_grant("save_artifact"));
    EXPECT_EQ(count("scheduled_artifacts"), 0);
}

// Integers are clamped to 1 through 90: -5 becomes 1 and 365 becomes 90. A missing or unusable
// value falls back to 7 instead. The last case, 2^64 - 1, does not fit a signed 64-bit integer and
// gets the default, neither wrapping to -1 (which would clamp to 1) nor clamping to 90.
TEST_F(SchedulerTools, LearnerStatsClampsItsRange) {
    const struct {
        json args;
        int days;
    } cases[] = {
        {{{"range_days", 0}}, 1},
        {{{"range_days", -5}}, 1},
        {{{"range_days", 1}}, 1},
        {{{"range_days", 365}}, 90},
        {{{"range_days", 7.0}}, 7},
        {{{"range_days", "x"}}, 7},
        {json::object(), 7},
        {nullptr, 7},
        {{{"range_days", 18446744073709551615ull}}, 7},
    };
    for (const auto &c : cases) {
        const auto text = run("learner_stats", c.args);
        // rfind with position 0 can match only at the start of the text, so this is a prefix test.
        // The figures after the heading are left out of the comparison.
        EXPECT_EQ(text.rfind("Study stats for the last " + std::to_string(c.days) + " days:\n", 0),
                  0u)
            << c.args.dump() << ": " << text;
    }
    EXPECT_NE(run("learner_stats", nullptr).find("- vuverodiv reviews: 0\n"), std::string::npos);
}

TEST(SchedulerToolTexts, LearnerStatsAndDueCounts) {
    db::models::DashboardData d;
    d.streak_days = 3;
    d.best_streak = 9;
    d.vocab_review_count = 12;
    d.shadow_review_count = 4;
    d.dictation_count = 2;
    // avg_pron_score is still unset here, and the exact comparison shows that its line is then
    // left out altogether rather than printed as zero.
    EXPECT_EQ(render_learner_stats(d, 7), "Study stats for the last 7 days:\n"
                                          "- current streak: 3 days\n"
                                          "- best streak: 9 days\n"
                                          "- vocabulary reviews: 12\n"
                                          "- vuverodiv reviews: 4\n"
                                          "- dictation attempts: 2\n");
    // Once set, the score is rounded to a whole number, not cut off: 81.6 prints as 82.
    d.avg_pron_score = 81.6;
    EXPECT_NE(render_learner_stats(d, 7).find("- average pronunciation score: 82\n"),
              std::string::npos);
    EXPECT_EQ(render_due_counts(3), "3 card(s) are due for review right now.");
}

TEST_F(SchedulerTools, DueReviewCounts) {
    EXPECT_EQ(run("due_review_counts", nullptr), "0 card(s) are due for review right now.");
}

TEST_F(SchedulerTools, SaveArtifactStoresUnderTheRunWithItsDefaults) {
    EXPECT_EQ(run("save_artifact", {{"body_md", "# Plan"}}), "Saved artifact \"Untitled\".");
    // The kind is stored as given, with no fixed list to match, so "poem" is kept. Leaving out
    // kind and title, as the call above does, gives "report" and "Untitled".
    EXPECT_EQ(run("save_artifact", {{"body_md", "*"}, {"kind", "poem"}, {"title", "Ode"}}),
              "Saved artifact \"Ode\".");
    auto stored = db::scheduler_list_artifacts(db(), "job-1", -1);
    ASSERT_EQ(stored.size(), 2u);
    // Sorting by descending title puts "Untitled" before "Ode", so the indexes below do not depend
    // on the order in which the database lists the two artifacts.
    std::sort(stored.begin(), stored.end(),
              [](const auto &a, const auto &b) { return a.title > b.title; });
    EXPECT_EQ(stored[0].title, "Untitled");
    EXPECT_EQ(stored[0].kind, "report");
    EXPECT_EQ(stored[0].body_md, "# Plan");
    EXPECT_EQ(stored[0].run_id, run_);
    EXPECT_EQ(stored[0].id.size(), 36u);
    EXPECT_EQ(stored[0].read_at, std::nullopt);
    EXPECT_EQ(stored[1].kind, "poem");

    // A title that is present but null is rejected, unlike a missing one, which gets the default.
    // Null arguments fail with the same prefix, and the cause follows in the parenthesis.
    for (const json &bad :
         {json{{"body_md", "x"}, {"title", nullptr}}, json{{"title", "t"}}, json(nullptr)}) {
        const auto e = error("save_artifact", bad);
        EXPECT_EQ(e.rfind("save_artifact: body_md is required (", 0), 0u) << bad.dump() << e;
    }
    EXPECT_NE(error("save_artifact", {{"title", "t"}}).find("body_md"), std::string::npos);
    // Still the two artifacts saved above: none of the rejected calls left a row behind.
    EXPECT_EQ(count("scheduled_artifacts"), 2);
}

TEST_F(SchedulerTools, CreateStudyNote) {
    const auto video = test::add_video(db(), "/media/a.mp4");
    EXPECT_EQ(run("create_study_note", {{"video_id", video}, {"content", "## Notes"}}),
              "Saved the study note for video " + std::to_string(video) + ".");
    EXPECT_EQ(db::get_study_note(db(), video), "## Notes");
    // An id with no video row gets the same success text. The note is not stored and no video is
    // created for it, so the count below stays at 1.
    EXPECT_EQ(run("create_study_note", {{"video_id", video + 50}, {"content", "lost"}}),
              "Saved the study note for video " + std::to_string(video + 50) + ".");
    EXPECT_EQ(db().locked_conn()->query_int("SELECT COUNT(*) FROM videos WHERE study_note != ''"),
              1);
    // A numeric string is not converted: video_id must be a JSON number.
    EXPECT_EQ(error("create_study_note", {{"video_id", "1"}, {"content", "x"}})
                  .rfind("create_study_note: video_id is required (", 0),
              0u);
}

// Adds a video and one cue on top of the job and run. The base SetUp must go first, since it opens
// the database these inserts use.
struct VocabCards : SchedulerTools {
    void SetUp() override {
        SchedulerTools::SetUp();
        video_ = test::add_video(db(), "/media/a.mp4");
        // The times have digits beyond the millisecond so that tests can tell truncation from
        // rounding: 2.9999 s must become 2999 ms, where rounding would give 3000.
        cue_ = db::insert_subtitle(db(), video_, 1.2345, 2.9999, "The cat sat", std::nullopt).id;
    }
    std::vector<vocabulary::card::CardListItem> cards() {
        return db::vocab_list_all_cards(db(), video_);
    }
    std::int64_t video_ = 0;
    std::int64_t cue_ = 0;
};

TEST_F(VocabCards, BatchLimitAndArgumentShape) {
    json many = json::array();
    for (int i = 0; i < 51; ++i)
        many.push_back({{"subtitle_id", cue_}, {"target_word", "cat"}});
    // A batch over the limit is refused as a whole, not cut to its first 50 items, so no card
    // exists afterwards.
    EXPECT_EQ(error("create_vocab_cards", {{"cards", many}}),
              "too many cards: 51 requested, 50 is the per-run maximum");
    EXPECT_TRUE(cards().empty());
    EXPECT_EQ(error("create_vocab_cards", {{"cards", "cat"}}),
              "create_vocab_cards: cards must be an array");

    // Fifty items are all looked at: one card, then 49 repeats.
    many.erase(many.begin());
    const auto text = run("create_vocab_cards", {{"cards", many}});
    EXPECT_EQ(text.rfind("Created 1 card(s); 49 skipped: ", 0), 0u) << text;
    EXPECT_EQ(cards().size(), 1u);
}

TEST_F(VocabCards, ItemsAreSkippedWithTheirReasonsAndCardsCarryTheJob) {
    // Only the first item and "at" become cards. The word is trimmed and lower-cased before
    // storing, so " Cat " is saved as "cat" and the later "CAT" counts as a duplicate of it. A bad
    // item does not stop those after it, and the reasons are listed in item order, quoting the
    // word as it was given.
    const json items = json::array({
        {{"subtitle_id", cue_}, {"target_word", " Cat "}},
        {{"subtitle_id", std::to_string(cue_)}, {"target_word", "cat"}},
        {{"subtitle_id", cue_}},
        {{"subtitle_id", cue_ + 99}, {"target_word", "cat"}},
        {{"subtitle_id", cue_}, {"target_word", "dog"}},
        {{"subtitle_id", cue_}, {"target_word", "CAT"}},
        {{"subtitle_id", cue_}, {"target_word", "at"}},
        "not an object",
    });
    const auto id = std::to_string(cue_);
    EXPECT_EQ(run("create_vocab_cards", {{"cards", items}}),
              "Created 2 card(s); 6 skipped: missing subtitle_id; target_word is empty; subtitle " +
                  std::to_string(cue_ + 99) +
                  ": Query returned no rows; 'dog' not found in "
                  "subtitle " +
                  id + "; subtitle " + id +
                  ": 'CAT' is already a card, not duplicated; missing subtitle_id");

    auto list = cards();
    ASSERT_EQ(list.size(), 2u);
    for (const auto &item : list) {
        const auto card = db::vocab_get_card(db(), item.card_id);
        // The outer optional says whether a row was found and the inner one whether the column is
        // non-null, so this fails both for a missing card and for one without a job id.
        EXPECT_EQ(db().locked_conn()->query_optional_text(
                      "SELECT origin_job_id FROM vocab_cards WHERE card_id = ?1", card.card_id),
                  std::optional<std::optional<std::string>>(std::string("job-1")));
        EXPECT_EQ(card.sentence, "The cat sat");
        EXPECT_EQ(card.start_ms, 1234);
        EXPECT_EQ(card.end_ms, 2999);
        EXPECT_EQ(card.learning_state, "New");
        if (card.target_word == "cat") {
            EXPECT_EQ(card.surface_form, "cat");
            EXPECT_EQ(card.target_start, 4);
            EXPECT_EQ(card.target_end, 7);
        } else {
            EXPECT_EQ(card.target_word, "at");
            // Matching works on substrings, not whole words: "at" is first found inside "cat", at
            // byte 5 of "The cat sat", rather than in "sat" at byte 9.
            EXPECT_EQ(card.target_start, 5);
        }
    }
}

// Lower-casing "İ" gives three bytes for its two, so offsets found in the lowered text would point
// one byte too far into the stored one.
TEST_F(VocabCards, OffsetsReferToTheStoredTextWhereCaseChangesLength) {
    // Offsets are in bytes. "İ" fills 0 and 1, so "stan" starts at 2; "Café" starts at 10 and ends
    // at 15 because "é" takes two bytes. In the lowered text "café" would start at 11.
    const auto cue = db::insert_subtitle(db(), video_, 0, 1, "İstanbul Café", std::nullopt);
    const struct {
        const char *word;
        std::string surface;
        std::int64_t start, end;
    } cases[] = {
        {"café", "Café", 10, 15},
        {"İstanbul", "İstanbul", 0, 9},
        {"stan", "stan", 2, 6},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(insert_card_for_job(db(), cue, c.word, "job-1", 1000)) << c.word;
        const auto list = cards();
        // Cards from earlier cases stay in the list and share this sentence, so the word is needed
        // to pick the right one. It is compared in lower case because that is how target_word is
        // stored, while surface_form keeps the cue's own spelling.
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto &item) {
            return item.sentence == cue.text && item.target_word == unicode::to_lower(c.word);
        });
        ASSERT_NE(it, list.end()) << c.word;
        const auto card = db::vocab_get_card(db(), it->card_id);
        EXPECT_EQ(card.surface_form, c.surface) << c.word;
        EXPECT_EQ(card.target_start, c.start) << c.word;
        EXPECT_EQ(card.target_end, c.end) << c.word;
        // Ties the expected numbers to the text itself: the end is exclusive, and cutting the
        // stored cue at these offsets must give the surface form exactly.
        EXPECT_EQ(cue.text.substr(c.start, c.end - c.start), c.surface);
    }
}

} // namespace
