// Tracked speakers, analysis sources, the metrics batch, the metrics queries and the learner
// signals, through the command table where the interface reaches them.
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "progress/language/aggregator.hpp"
#include "progress/language/repo.hpp"
#include "progress/language/source.hpp"
#include "progress/language/speech_date.hpp"
#include "progress/language/tracked_speaker.hpp"
#include "progress/rewards.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/scoped_env.hpp"

namespace lumora::language {
namespace {

using nlohmann::json;

// Runs commands by name with JSON arguments and prepares rows with direct SQL. ok yields a
// command's value, while call returns a result whose flag and value a test can check for a
// failure.
class LanguageTest : public test::CommandTest {
  protected:
    void sql(const std::string &text) {
        db().with_conn([&](db::Connection &c) { c.execute_batch(text); });
    }
    std::int64_t scalar(const std::string &text) {
        return db().with_conn([&](db::Connection &c) { return c.query_int(text); });
    }
    void speaker(const std::string &id, const std::string &name = "") {
        db().with_conn([&](db::Connection &c) {
            c.execute("INSERT INTO speakers (id, name) VALUES (?1, ?2)", id,
                      name.empty() ? id : name);
        });
    }
    void video(std::int64_t id, const std::string &created_at) {
        db().with_conn([&](db::Connection &c) {
            c.execute("INSERT INTO videos (id, path, created_at) VALUES (?1, ?2, ?3)", id,
                      "/v/" + std::to_string(id), created_at);
        });
    }
    // The speaker's entity in the video, created on first use, and one cue of it.
    void cue(const std::string &speaker_id, std::int64_t video_id, double start,
             const std::string &text) {
        // The entity id is built from speaker and video, so later cues for the same pair hit
        // INSERT OR IGNORE and hang on the entity made first.
        const std::string entity = speaker_id + "@" + std::to_string(video_id);
        db().with_conn([&](db::Connection &c) {
            c.execute("INSERT OR IGNORE INTO media_entities (id, speaker_id, video_id, name) "
                      "VALUES (?1, ?2, ?3, ?2)",
                      entity, speaker_id, video_id);
            c.execute("INSERT INTO subtitles (video_id, start_time, end_time, text, entity_id) "
                      "VALUES (?1, ?2, ?2 + 1, ?3, ?4)",
                      video_id, start, text, entity);
        });
    }
    // The n words all differ, so a text of n words has n types; a different prefix gives a set
    // with no overlap.
    static std::string words(int n, const std::string &prefix = "w") {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += (i ? " " : "") + prefix + std::to_string(i);
        return s;
    }
    json batch() { return ok("lang_run_batch"); }
    // Holds the zone at UTC for the whole test, so a video's created_at and its local date agree;
    // SpeechDates overrides it in inner scopes.
    test::ScopedEnv utc_{"TZ", "UTC"};
};

TEST_F(LanguageTest, TrackedSpeakers) {
    speaker("A");
    speaker("B");
    EXPECT_EQ(ok("lang_list_tracked_speakers"), json::array());
    EXPECT_FALSE(tracked_speaker::self_speaker_id(db()));

    tracked_speaker::add(db(), "A", std::string("Al"), true, 1000);
    // Marking B as self takes the mark from A and also moves A's update time to B's, so the list
    // puts B first and shows A as changed.
    const auto b = tracked_speaker::add(db(), "B", std::nullopt, true, 2000);
    auto list = tracked_speaker::list(db());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].tracked.speaker_id, "B");
    EXPECT_FALSE(list[1].tracked.is_self);
    EXPECT_EQ(list[1].tracked.updated_at, b.updated_at);

    // Re-adding without a label keeps it and the creation time, resumes and sets the flag.
    tracked_speaker::set_active(db(), "A", false, 2500);
    const auto a = tracked_speaker::add(db(), "A", std::nullopt, false, 3000);
    EXPECT_EQ(a.display_label, "Al");
    EXPECT_EQ(a.created_at, 1000);
    EXPECT_EQ(a.updated_at, 3000);
    EXPECT_TRUE(a.is_active);
    EXPECT_FALSE(a.is_self);
    // An empty label is a value and replaces "Al", unlike the absent label above.
    auto added = ok("lang_add_tracked_speaker",
                    {{"speakerId", "A"}, {"displayLabel", ""}, {"isSelf", false}});
    EXPECT_EQ(added["displayLabel"], "");
    EXPECT_EQ(added.size(), 8u);

    // An unknown speaker fails and leaves the learner's own mark where it was.
    auto failed = call("lang_add_tracked_speaker", json{{"speakerId", "nobody"}, {"isSelf", true}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "FOREIGN KEY constraint failed");
    // B would have lost the mark if clearing it had outlived the failed insert, so both must stand
    // or fall together.
    EXPECT_EQ(tracked_speaker::self_speaker_id(db()), "B");

    // Paused, the self speaker is still listed first but is no one's self.
    ok("lang_set_tracked_speaker_active", {{"speakerId", "B"}, {"isActive", false}});
    EXPECT_FALSE(tracked_speaker::self_speaker_id(db()));
    auto listed = ok("lang_list_tracked_speakers");
    EXPECT_EQ(listed[0]["speakerId"], "B");
    EXPECT_EQ(listed[0]["speakerName"], "B");
    EXPECT_EQ(listed[0]["mediaCount"], 0);

    // Deleting the speaker takes its tracking row along, which leaves A's; removing a speaker that
    // is not tracked is no error.
    sql("DELETE FROM speakers WHERE id = 'B'");
    EXPECT_EQ(ok("lang_list_tracked_speakers").size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM language_tracked_speakers"), 1);
    EXPECT_TRUE(ok("lang_remove_tracked_speaker", {{"speakerId", "ghost"}}).is_null());
}

TEST_F(LanguageTest, SpeechDates) {
    {
        // In these zone names the sign is reversed, so GMT-9 lies ahead of UTC. 23:50 UTC is 08:50
        // the next day there, hence the 11th with or without the offset.
        test::ScopedEnv tz("TZ", "Etc/GMT-9"); // UTC+09:00
        EXPECT_EQ(speech_date::compute_speech_date("2024-03-10 23:50:00", 1200), "2024-03-11");
        EXPECT_EQ(speech_date::compute_speech_date("2024-03-10 23:50:00", 0), "2024-03-11");
    }
    {
        // Here the same instant is 18:50, and the date stays the 10th with the offset of 1200
        // added.
        test::ScopedEnv tz("TZ", "Etc/GMT+5"); // UTC-05:00
        EXPECT_EQ(speech_date::compute_speech_date("2024-03-10 23:50:00", 1200), "2024-03-10");
    }
    // A T separator, a fraction of a second, an empty text and a day that does not exist are not
    // accepted as times; the result is then today's local date.
    for (const char *bad :
         {"2024-03-10T23:50:00", "2024-03-10 23:50:00.5", "", "2024-02-30 00:00:00"})
        EXPECT_EQ(speech_date::compute_speech_date(bad, 0),
                  db::rewards::local_day_of(db::chrono_now_ms()))
            << bad;
}

TEST_F(LanguageTest, SourcesAndPreview) {
    speaker("A", "Anna");
    speaker("B", "Ben");
    speaker("C", "Cleo");
    video(1, "2024-05-01 10:00:00");
    video(2, "2024-05-02 10:00:00");
    cue("A", 1, 30.0, "hello there");
    cue("A", 1, 5.0, "hi  you");
    cue("A", 1, 40.0, "");
    cue("A", 1, 50.0, " lead");
    cue("B", 1, 7.0, "one");
    cue("A", 2, 1.0, "again");
    // An entity of C without cues.
    sql("INSERT INTO media_entities (id, speaker_id, video_id, name) VALUES ('c1', 'C', 2, 'C')");

    auto src =
        ok("lang_add_speaker_to_analysis",
           {{"speakerId", "A"}, {"videoId", 1}, {"context", "talk"}, {"mood", 3}, {"notes", "n"}});
    EXPECT_EQ(src["speechDate"], "2024-05-01");
    EXPECT_EQ(src["isDirty"], true);
    // Makes the row clean, wrongly dated and marked with an error. Adding it again without the
    // optional values must keep context, mood and notes, derive the date anew and set the dirty
    // flag, but leave the error text alone.
    sql("UPDATE language_sources SET is_dirty = 0, speech_date = '2000-01-01', "
        "last_error = 'x'");
    auto again = ok("lang_add_speaker_to_analysis", {{"speakerId", "A"}, {"videoId", 1}});
    EXPECT_EQ(again["context"], "talk");
    EXPECT_EQ(again["mood"], 3);
    EXPECT_EQ(again["notes"], "n");
    EXPECT_EQ(again["speechDate"], "2024-05-01");
    EXPECT_EQ(again["isDirty"], true);
    EXPECT_EQ(again["lastError"], "x");
    EXPECT_EQ(again.size(), 14u);

    // Every video of A: video 1 has a source already; C's entity has no cue.
    auto all = ok("lang_add_all_videos_for_speaker", {{"speakerId", "A"}});
    EXPECT_EQ(all, (json{{"added", 1}, {"speakerId", "A"}}));
    EXPECT_EQ(ok("lang_add_all_videos_for_speaker", {{"speakerId", "A"}})["added"], 0);
    EXPECT_EQ(ok("lang_add_all_videos_for_speaker", {{"speakerId", "C"}})["added"], 0);
    EXPECT_EQ(ok("lang_list_video_sources", {{"videoId", 2}}).size(), 1u);

    auto multi = ok("lang_add_multiple_to_analysis", {{"speakerIds", {"B", "B"}}, {"videoId", 1}});
    ASSERT_EQ(multi.size(), 2u);
    EXPECT_EQ(multi[0]["id"], multi[1]["id"]);
    EXPECT_EQ(call("lang_add_speaker_to_analysis", json{{"speakerId", "A"}, {"videoId", 99}}).value,
              "FOREIGN KEY constraint failed");

    // Preview: self first, the paused and the silent left out.
    tracked_speaker::add(db(), "B", std::nullopt, false, 1000);
    tracked_speaker::add(db(), "C", std::nullopt, false, 1500);
    tracked_speaker::add(db(), "A", std::string(""), true, 2000);
    speaker("D");
    tracked_speaker::add(db(), "D", std::nullopt, false, 2500);
    cue("D", 1, 1.0, "paused");
    tracked_speaker::set_active(db(), "D", false, 2600);
    auto preview = ok("lang_preview_video_speakers", {{"videoId", 1}});
    ASSERT_EQ(preview.size(), 2u);
    EXPECT_EQ(preview[0]["speakerId"], "A");
    // An empty label is shown as it is; a missing one, as for B, falls back to the speaker's name.
    EXPECT_EQ(preview[0]["displayLabel"], "");
    EXPECT_EQ(preview[0]["firstUtteranceOffsetSecs"], 5.0);
    // Cues are counted whatever their text, the empty one included. The token estimate that
    // follows is the number of spaces plus one per cue, which is why the double space gives 3 and
    // the empty cue 1.
    EXPECT_EQ(preview[0]["subtitleCount"], 4);
    // "hello there" 2, "hi  you" 3, "" 1, " lead" 2.
    EXPECT_EQ(preview[0]["estimatedTokenCount"], 8);
    EXPECT_EQ(preview[0]["isAlreadyAdded"], true);
    EXPECT_EQ(preview[1]["displayLabel"], "Ben");

    EXPECT_TRUE(
        ok("lang_remove_speaker_from_analysis", {{"speakerId", "C"}, {"videoId", 1}}).is_null());
}

// Weeks run from Monday to Sunday and are numbered as in ISO 8601, so a week's year can differ
// from the day's: 30 December 2024 is in 2025-W01. Month and year keys come from the calendar date
// itself.
TEST_F(LanguageTest, PeriodKeys) {
    const struct {
        const char *day, *week, *first, *last, *month, *year;
    } cases[] = {
        {"2021-01-01", "2020-W53", "2020-12-28", "2021-01-03", "2021-01", "2021"},
        {"2024-12-30", "2025-W01", "2024-12-30", "2025-01-05", "2024-12", "2024"},
    };
    for (const auto &c : cases) {
        auto keys = aggregator::period_keys(c.day);
        ASSERT_TRUE(keys);
        EXPECT_EQ(keys->week, c.week);
        EXPECT_EQ(keys->month, c.month);
        EXPECT_EQ(keys->year, c.year);
        auto week = aggregator::period_bounds("week", c.week);
        EXPECT_EQ(week.first, c.first);
        EXPECT_EQ(week.last, c.last);
    }
    EXPECT_EQ(aggregator::period_bounds("month", "2024-02").last, "2024-02-29");
    EXPECT_EQ(aggregator::period_bounds("year", "2024").last, "2024-12-31");
    // A day that does not exist gives an empty result, while a bad period key throws, so callers
    // must handle the two differently.
    EXPECT_FALSE(aggregator::period_keys("2024-13-01"));
    EXPECT_THROW(aggregator::period_bounds("week", "2021W01"), Error);
    EXPECT_THROW(aggregator::period_bounds("week", "2021-W54"), Error);
    EXPECT_THROW(aggregator::period_bounds("day", "2021"), Error);
}

TEST_F(LanguageTest, Batch) {
    const auto empty = batch();
    for (const char *key : {"processedCount", "errorCount", "affectedPeriods"})
        EXPECT_EQ(empty[key], 0) << key;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM language_metrics_aggregated"), 0);

    speaker("A");
    video(1, "2024-04-01 10:00:00");
    cue("A", 1, 0.0, words(60));
    source::add(db(), "A", 1, std::nullopt, std::nullopt, std::nullopt, 1);
    // The stored date is moved to Sunday 31 March; the batch derives 1 April again from the video.
    // The periods of both dates are affected: weeks W13 and W14, months 03 and 04, and the shared
    // year make 5. The old week and month have no source left, so 3 rows remain.
    sql("UPDATE language_sources SET speech_date = '2024-03-31'");
    auto summary = batch();
    EXPECT_EQ(summary["processedCount"], 1);
    EXPECT_EQ(summary["affectedPeriods"], 5);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM language_metrics_aggregated"), 3);
    // 60 tokens: not reliable, no MTLD, not offered to the learner signals.
    EXPECT_EQ(scalar("SELECT is_reliable FROM language_metrics_daily"), 0);
    EXPECT_EQ(scalar("SELECT mtld IS NULL AND vocd_d IS NULL FROM language_metrics_daily"), 1);
    EXPECT_TRUE(repo::fetch_recent_reliable_mtld(db(), "A", 50).empty());

    // A second source in the same month: one month row over the joined text.
    video(2, "2024-04-20 10:00:00");
    // Together there are 60 + 51 = 111 tokens, but w0 occurs in both videos, so the joined text
    // has 110 types; adding up the two sources' type counts would give 111.
    cue("A", 2, 0.0, words(50, "v") + " w0");
    source::add(db(), "A", 2, std::nullopt, std::nullopt, std::nullopt, 2);
    batch();
    EXPECT_EQ(scalar("SELECT source_count FROM language_metrics_aggregated WHERE period_key = "
                     "'2024-04'"),
              2);
    EXPECT_EQ(scalar("SELECT total_types FROM language_metrics_aggregated WHERE period_key = "
                     "'2024-04'"),
              110);
    EXPECT_EQ(scalar("SELECT mtld IS NOT NULL FROM language_metrics_aggregated WHERE "
                     "period_key = '2024-04'"),
              1);

    // No cue: an error with its text, no daily row, no longer dirty.
    speaker("S");
    source::add(db(), "S", 1, std::nullopt, std::nullopt, std::nullopt, 3);
    // Only an annotation: processed with 0 tokens.
    speaker("M");
    cue("M", 2, 0.0, "[Music]");
    source::add(db(), "M", 2, std::nullopt, std::nullopt, std::nullopt, 3);
    summary = batch();
    // The two sources of A are clean by now and are not processed again, so M gives the 1 and S
    // the error.
    EXPECT_EQ(summary["processedCount"], 1);
    EXPECT_EQ(summary["errorCount"], 1);
    EXPECT_EQ(db().with_conn([](db::Connection &c) {
        return *c.query_optional_text("SELECT last_error FROM language_sources WHERE "
                                      "speaker_id = 'S'");
    }),
              "no subtitles found for speaker S in video 1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM language_metrics_daily WHERE speaker_id = 'S'"), 0);
    EXPECT_EQ(scalar("SELECT is_dirty FROM language_sources WHERE speaker_id = 'S'"), 0);
    // With no tokens the ratio is stored as 0 while the averages stay NULL, so an empty text
    // cannot pass for a measured average.
    EXPECT_EQ(scalar("SELECT tokens = 0 AND ttr = 0.0 AND mattr IS NULL AND "
                     "avg_word_length IS NULL AND avg_sentence_length IS NULL FROM "
                     "language_metrics_daily WHERE speaker_id = 'M'"),
              1);
}

TEST_F(LanguageTest, BatchFailuresKeepSourcesQueued) {
    speaker("A");
    video(1, "2024-04-01 10:00:00");
    cue("A", 1, 0.0, words(120));
    source::add(db(), "A", 1, std::nullopt, std::nullopt, std::nullopt, 1);

    // A daily row that cannot be written: counted as an error, still dirty, nothing half-done.
    sql("CREATE TRIGGER no_daily BEFORE INSERT ON language_metrics_daily "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    auto summary = batch();
    EXPECT_EQ(summary["processedCount"], 0);
    EXPECT_EQ(summary["errorCount"], 1);
    EXPECT_EQ(summary["affectedPeriods"], 0);
    // Both flags are read as one number: 10 means dirty and not processed, so the source is still
    // queued for the next batch.
    EXPECT_EQ(scalar("SELECT is_dirty * 10 + is_processed FROM language_sources"), 10);
    sql("DROP TRIGGER no_daily;");

    // Periods that cannot be written: the command fails and the source waits again.
    sql("CREATE TRIGGER no_period BEFORE INSERT ON language_metrics_aggregated "
        "BEGIN SELECT RAISE(ABORT, 'periods refused'); END;");
    auto failed = call("lang_run_batch");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "periods refused");
    // 11 means processed and dirty: the daily step took hold, the period step failed, and the
    // source is queued so that the next batch writes the periods.
    EXPECT_EQ(scalar("SELECT is_dirty * 10 + is_processed FROM language_sources"), 11);
    sql("DROP TRIGGER no_period;");
    EXPECT_EQ(batch()["affectedPeriods"], 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM language_metrics_aggregated"), 3);
    EXPECT_EQ(repo::fetch_recent_reliable_mtld(db(), "A", 50).size(), 1u);
}

TEST_F(LanguageTest, Queries) {
    speaker("A");
    sql("INSERT INTO videos (id, path) VALUES (1, '/v/1'), (2, '/v/2'), (3, '/v/3'), "
        "(4, '/v/4');");
    const char *days[] = {"2024-03-01", "2024-03-02", "2024-03-03", "2024-03-04"};
    const char *mtld[] = {"10", "NULL", "20", "30"};
    // Row i has i + 1 tokens and the MTLD at its index; the second has none, and the moving
    // averages below must cope with that gap.
    for (int i = 0; i < 4; ++i) {
        sql(fmt::format("INSERT INTO language_sources (id, speaker_id, video_id, speech_date, "
                        "added_at) VALUES ({0}, 'A', {0}, '{1}', 0); INSERT INTO "
                        "language_metrics_daily (source_id, speaker_id, speech_date, tokens, "
                        "types, ttr, mtld, computed_at) VALUES ({0}, 'A', '{1}', {0}, 1, 0.5, "
                        "{2}, 0);",
                        i + 1, days[i], mtld[i]));
    }
    auto one = ok("lang_get_daily_metrics",
                  {{"speakerId", "A"}, {"startDate", "2024-03-02"}, {"endDate", "2024-03-02"}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["mtld"], nullptr);
    EXPECT_EQ(one[0]["isReliable"], false);
    EXPECT_EQ(one[0].size(), 14u);

    // A discarded JSON value stands for leaving the argument out, which is distinct from sending
    // null; both must be accepted.
    auto trend = [&](json window) {
        json args = {{"speakerId", "A"}, {"metric", "mtld"}, {"periodType", "day"}};
        if (!window.is_discarded())
            args["movingAvgWindow"] = window;
        json avgs = json::array();
        for (auto &p : ok("lang_get_trend", args))
            avgs.push_back(p["movingAvg"]);
        return avgs;
    };
    // A window spans rows, not values, and yields nothing until it is full; missing values are
    // then left out of the mean. With 2, the second row averages just 10 and the fourth (20 + 30)
    // / 2 = 25; with 3, the third row averages 10 and 20 to 15.
    EXPECT_EQ(trend(2), json::parse("[null, 10.0, 20.0, 25.0]"));
    EXPECT_EQ(trend(3), json::parse("[null, null, 15.0, 25.0]"));
    // Without a window, or with one of 1 or null, no moving average is given.
    EXPECT_EQ(trend(json(json::value_t::discarded)), json::parse("[null, null, null, null]"));
    EXPECT_EQ(trend(1), json::parse("[null, null, null, null]"));
    EXPECT_EQ(trend(nullptr), json::parse("[null, null, null, null]"));

    sql("INSERT INTO language_metrics_aggregated (speaker_id, period_type, period_key, "
        "period_start, period_end, source_count, total_tokens, total_types, ttr, computed_at) "
        "VALUES ('A', 'month', '2024-01', '2024-01-01', '2024-01-31', 1, 7, 1, 0.1, 0), "
        "('A', 'month', '2024-02', '2024-02-01', '2024-02-29', 1, 9, 1, 0.1, 0), "
        "('A', 'week', '2025-W01', '2024-12-30', '2025-01-05', 1, 3, 1, 0.1, 0);");
    // A period is returned only if it lies wholly inside the range: January starts before the 15th
    // and is dropped.
    auto months = ok("lang_get_aggregated_metrics", {{"speakerId", "A"},
                                                     {"periodType", "month"},
                                                     {"start", "2024-01-15"},
                                                     {"end", "2024-12-31"}});
    ASSERT_EQ(months.size(), 1u);
    EXPECT_EQ(months[0]["periodKey"], "2024-02");
    EXPECT_EQ(months[0].size(), 16u);
    // Varies the end alone: the week ending on 5 January 2025 is found with that end and not with
    // 31 December.
    auto weeks = [&](const char *end) {
        return ok("lang_get_aggregated_metrics", {{"speakerId", "A"},
                                                  {"periodType", "week"},
                                                  {"start", "2024-12-30"},
                                                  {"end", end}})
            .size();
    };
    EXPECT_EQ(weeks("2025-01-05"), 1u);
    EXPECT_EQ(weeks("2024-12-31"), 0u);

    auto tokens =
        ok("lang_get_trend", {{"speakerId", "A"}, {"metric", "tokens"}, {"periodType", "month"}});
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1], (json{{"date", "2024-02-01"}, {"value", 9.0}, {"movingAvg", nullptr}}));
    EXPECT_EQ(ok("lang_get_trend",
                 {{"speakerId", "A"}, {"metric", "tokens"}, {"periodType", "day"}})[3]["value"],
              4.0);
    // Being a stored column is not enough: types is refused, and so is ttr in capitals.
    for (const char *bad : {"types", "TTR"})
        EXPECT_EQ(
            call("lang_get_trend", json{{"speakerId", "A"}, {"metric", bad}, {"periodType", "day"}})
                .value,
            std::string("unknown metric: ") + bad);
}

TEST_F(LanguageTest, LearnerSignals) {
    EXPECT_EQ(ok("learner_signals_summary"), json::parse(R"({"vocab":null,"diversity":null})"));

    const auto media = test::add_video(db(), "/v/cards.mp4");
    for (int i = 0; i < 12; ++i) {
        auto c = test::new_card(media, "w" + std::to_string(i));
        c.learning_state = "Review";
        c.interval_days = 5;
        c.due_at_ms = db::chrono_now_ms() + 10 * 86'400'000LL;
        test::store(db(), c);
    }
    EXPECT_EQ(ok("learner_signals_summary")["vocab"],
              json::parse(R"({"total":12,"mature":0,"due_now":0,"reviewed_today":0})"));

    speaker("me");
    tracked_speaker::add(db(), "me", std::nullopt, true, 1);
    for (int i = 1; i <= 55; ++i)
        video(1000 + i, "2024-01-01 00:00:00");
    // Replaces the sources with n new ones whose MTLD equals their id, so the expected means can
    // be worked out by hand. The daily rows of the former fill must go with their sources, or
    // their values would mix into the next result.
    auto fill = [&](int n) {
        sql("DELETE FROM language_sources;");
        for (int i = 0; i < n; ++i)
            sql(fmt::format(
                "INSERT INTO language_sources (id, speaker_id, video_id, speech_date, "
                "added_at) VALUES ({0}, 'me', {0} + 1000, '2024-01-01', 0); INSERT INTO "
                "language_metrics_daily (source_id, speaker_id, speech_date, tokens, "
                "types, ttr, mtld, is_reliable, computed_at) VALUES ({0}, 'me', "
                "'2024-01-01', 100, 50, 0.5, {0}, 1, 0);",
                i + 1));
        return ok("learner_signals_summary")["diversity"];
    };
    // Same day: the newest row (highest id) first, so the values run n, n-1, ... 1.
    auto d = fill(19);
    // 1 to 19 average 10; with fewer than 20 rows there is no trend.
    EXPECT_EQ(d, json::parse(R"({"mtld":10.0,"trend":null,"days":19})"));
    d = fill(20);
    // 1 to 20 average 10.5. The trend is the mean of the newer ten minus that of the older ten:
    // 15.5 - 5.5 = 10.
    EXPECT_EQ(d["mtld"], 10.5);
    EXPECT_EQ(d["trend"], 10.0);
    d = fill(55);
    // The rows taken into account stop at 50, and the mean covers the newest 20 of them: 36 to 55
    // average 45.5.
    EXPECT_EQ(d["days"], 50);
    EXPECT_EQ(d["mtld"], 45.5);
}

} // namespace
} // namespace lumora::language
