// The built-in actions' records and reports: their JSON, the Markdown texts and the figures
// they are filled with.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "scheduler/actions.hpp"
#include "scheduler/run.hpp"
#include "support/progress_fixture.hpp"
#include "support/recording_app.hpp"

using namespace lumora;
using namespace lumora::scheduler::actions;

// Every action is written to its exact text and read back as an equal value. The count of -2
// survives both ways: reading checks the type but not the range, and the limits are applied by
// clamp_subtitle_items.
TEST(ActionSpec, WritesAndReads) {
    const std::pair<AppAction, const char *> written[] = {
        {ReviewDueReport{}, R"({"action":"review_due_report"})"},
        {WeeklySummary{7}, R"({"action":"weekly_summary","range_days":7})"},
        {DbBackup{}, R"({"action":"db_backup"})"},
        {GenerateMissingSubtitles{-2}, R"({"action":"generate_missing_subtitles","max_items":-2})"},
    };
    for (const auto &[action, text] : written) {
        EXPECT_EQ(to_json_text(action), text);
        EXPECT_EQ(parse_action(text), action) << text;
    }
    // Members may come in another order, the unknown note is skipped whatever its type, and a
    // range of 0 is a valid value.
    EXPECT_EQ(parse_action(R"({"range_days":0,"note":[1],"action":"weekly_summary"})"),
              AppAction(WeeklySummary{0}));

    // Covers a missing member, a fraction where a whole number belongs, an unknown action,
    // repeated members and text after the end of the object. Only part of each message is
    // compared, so the wording around it may change.
    const std::pair<const char *, const char *> refused[] = {
        {R"({"action":"weekly_summary"})", "missing field `range_days`"},
        {R"({"action":"generate_missing_subtitles","max_items":1.5})", "floating point"},
        {R"({"range_days":7})", "missing field `action`"},
        {R"({"action":"index_library"})", "unknown variant `index_library`"},
        {R"({"action":"db_backup","action":"db_backup"})", "duplicate field `action`"},
        {R"({"action":"weekly_summary","range_days":1,"range_days":2})", "duplicate field"},
        {R"({"action":"db_backup"} {})", "line 1, column"},
    };
    for (const auto &[text, part] : refused) {
        try {
            parse_action(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const Error &e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    }
}

// Zero has a sentence of its own, one takes the singular and two the plural, in both the title and
// the body.
TEST(ActionReports, DueCountWords) {
    EXPECT_EQ(render_due_report(0),
              (ActionOutcome{"Nothing due", "# Review queue\n\nNothing is due right now."}));
    EXPECT_EQ(render_due_report(1),
              (ActionOutcome{"1 card due", "# Review queue\n\n1 card waiting for review."}));
    EXPECT_EQ(render_due_report(2),
              (ActionOutcome{"2 cards due", "# Review queue\n\n2 cards waiting for review."}));
}

TEST(ActionReports, StudySummaryTextAndRounding) {
    // The pronunciation score is left alone at first, and the first report must then have no line
    // for it. The loop below sets it and expects the line.
    db::models::DashboardData f;
    f.streak_days = 1;
    f.best_streak = 9;
    f.vocab_review_count = 12;
    f.shadow_review_count = 3;
    f.dictation_count = 4;
    // One millisecond short of a minute. Watch time counts whole minutes only, so the report says
    // 0.
    f.watch_total_ms = 59'999;
    const auto none = render_weekly_summary(f, 0);
    EXPECT_EQ(none.title, "Study summary — 1 day streak");
    EXPECT_EQ(none.body, "# Study summary — last 0 days\n\n"
                         "- Current streak: 1 days\n"
                         "- Best streak: 9 days\n"
                         "- Vocabulary reviews: 12\n"
                         "- Vuverodiv reviews: 3\n"
                         "- Dictation attempts: 4\n"
                         "- Active watch time: 0 minutes\n");
    // Scores are rounded to whole numbers, and a half goes to the even neighbour: 72.5 shows as 72
    // but 73.5 as 74. A score that rounds to 0 still gets its line.
    const std::pair<double, const char *> scores[] = {
        {71.6, "72"}, {72.5, "72"}, {73.5, "74"}, {0.4, "0"}, {100.0, "100"}};
    for (auto [score, shown] : scores) {
        f.avg_pron_score = score;
        f.watch_total_ms = 120'000;
        const auto body = render_weekly_summary(f, 7).body;
        EXPECT_NE(body.find("- Active watch time: 2 minutes\n- Average pronunciation score: " +
                            std::string(shown) + "\n"),
                  std::string::npos)
            << body;
    }
    // The number of items is held between 1 and 3; the extremes of the 64-bit range land on those
    // bounds without overflowing.
    EXPECT_EQ(clamp_subtitle_items(std::numeric_limits<std::int64_t>::min()), 1);
    EXPECT_EQ(clamp_subtitle_items(2), 2);
    EXPECT_EQ(clamp_subtitle_items(std::numeric_limits<std::int64_t>::max()), 3);
}

// The report names just the file and not its folder. A path that ends in a slash has no file name,
// and the byte \xff is not valid UTF-8; both fall back to the word backup.
TEST(ActionReports, BackupOutcomes) {
    EXPECT_EQ(
        render_backup(backup::Created{std::filesystem::path("/d/auto/vuverodiv-auto-5.zip")}).body,
        "# Backup\n\nWrote `vuverodiv-auto-5.zip`.");
    EXPECT_EQ(render_backup(backup::Created{std::filesystem::path("/d/auto/")}).body,
              "# Backup\n\nWrote `backup`.");
    EXPECT_EQ(render_backup(backup::Created{std::filesystem::path("/d/\xff.zip")}).body,
              "# Backup\n\nWrote `backup`.");
    try {
        // A backup that was asked for directly must never come back as not due, so this outcome is
        // an error and not a report.
        render_backup(backup::NotDue{});
        ADD_FAILURE();
    } catch (const Error &e) {
        EXPECT_STREQ(e.what(), "backup reported NotDue from a direct request");
    }
}

namespace {

// Runs an action through run_action against the test database, so the figures in a report come
// from stored records and not from a struct filled by hand as above.
struct ActionFigures : test::ProgressTest {
    test::RecordingApp rec;
    ActionOutcome run(const AppAction &a) {
        return scheduler::run::run_action(rec.app, *db_, a, nullptr);
    }
};

} // namespace

TEST_F(ActionFigures, ReportsReadTheDatabase) {
    // Fixes today's date, from which the ranges are counted; otherwise the result would depend on
    // the day the test runs.
    now_at("2024-05-15");
    EXPECT_EQ(run(ReviewDueReport{}).title, "Nothing due");
    // A month-old dictation and watch time count with range 0 (all time).
    dict("2024-04-10");
    dict("2024-05-15");
    watch("2024-04-10", 150'000);
    // Both dictations count, though one is 35 days old. The 150,000 ms of watch time are two and a
    // half minutes, shown as 2.
    const auto out = run(WeeklySummary{0});
    EXPECT_EQ(out.body.rfind("# Study summary — last 0 days\n\n", 0), 0u) << out.body;
    EXPECT_NE(out.body.find("- Dictation attempts: 2\n"), std::string::npos) << out.body;
    EXPECT_NE(out.body.find("- Active watch time: 2 minutes\n"), std::string::npos) << out.body;
    // No pronunciation has been recorded yet, so the line is left out and does not show a score of
    // 0.
    EXPECT_EQ(out.body.find("Average pronunciation"), std::string::npos);
    pron("2024-05-15", 80.0);
    EXPECT_NE(run(WeeklySummary{7}).body.find("- Average pronunciation score: 80\n"),
              std::string::npos);
}
