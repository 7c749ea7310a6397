/*
 * Lets a test lay out a learner's history day by day and then choose the moment from which it is
 * looked at. The filing helpers turn a local day and hour into an instant through at() and store
 * it beside the day text, while now_at() moves the clock without touching any row. Rows go
 * straight into the tables, so filing practice adds no reward by itself in this code; a test files
 * rewards separately.
 */
#pragma once
// A fresh database with three videos, the learner's zone fixed to Berlin and the clock and draws
// chosen by the test, with helpers that file practice rows, watch time and rewards under a local
// day and hour directly, as the inserts would have filed them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

#include "db/database.hpp"
#include "db/day_range.hpp"
#include "support/database_fixture.hpp"
#include "support/reward_sources.hpp"
#include "support/scoped_env.hpp"

namespace lumora::test {

class ProgressTest : public DatabaseTest {
  protected:
    ProgressTest() : DatabaseTest("lumora-progress") {}
    // The base set-up comes first because the insert goes through db_. The helpers' default video
    // 1 counts on these rows being the first in the table.
    void SetUp() override {
        DatabaseTest::SetUp();
        sql("INSERT INTO videos (path, title) VALUES ('/a.mp4', 'a'), ('/b.mp4', 'b'), "
            "('/c.mp4', 'c')");
    }

    void sql(const std::string &text) { db_->locked_conn()->execute_batch(text); }
    std::int64_t count(const std::string &query) { return db_->locked_conn()->query_int(query); }

    // The instant of a local time of `day` (Berlin), counted from the day's first instant.
    static std::int64_t at(std::string_view day, int hour = 12, int minute = 0) {
        // Noon is 43,200,000 ms after the day's start. This is elapsed time, so on 2026-03-29,
        // when Berlin skips an hour, hour 12 falls at 13:00 on the wall clock. A day without
        // bounds fails the test but lets it run on with 0.
        auto span = db::day_range::bounds(day);
        EXPECT_TRUE(span) << day;
        return span ? span->first + (hour * 60LL + minute) * 60'000 : 0;
    }
    static std::int64_t epoch(std::string_view day) {
        return db::date_str_to_epoch_days(day).value_or(-1);
    }
    // The day `n` days after `day`.
    static std::string plus(std::string_view day, int n) {
        // Counting in whole days keeps clock changes out of it; a negative `n` goes back.
        return db::rewards::epoch_days_to_date_str(epoch(day) + n);
    }
    void now_at(std::string_view day, int hour = 12, int minute = 0) {
        clock_.now = at(day, hour, minute);
    }

    // The day is stored as given, not worked out from the instant: hour 30 would put created_at on
    // the next day but leave the row under `day`.
    void pron(std::string_view day, std::optional<double> score = std::nullopt,
              std::optional<double> composite = std::nullopt, std::int64_t video = 1,
              int hour = 12) {
        db_->locked_conn()->execute(
            "INSERT INTO pronunciation_attempts (subtitle_id, video_id, created_at, language, "
            "reference_text, raw_json, pron_score, composite_score, day) "
            "VALUES (1, ?1, ?2, 'en', 'x', '{}', ?3, ?4, ?5)",
            video, at(day, hour), score, composite, day);
    }
    void dict(std::string_view day, std::int64_t video = 1, int hour = 12) {
        db_->locked_conn()->execute(
            "INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, reference_text, "
            "typed_text, accuracy_score, word_diff_json, day) "
            "VALUES (1, ?1, ?2, 'x', 'x', 100, '{}', ?3)",
            video, at(day, hour), day);
    }
    // Both tables take the same columns. The table name is joined into the text because SQL
    // parameters can stand for values only.
    void review(std::string_view day, bool sentence = false, int hour = 12) {
        db_->locked_conn()->execute(std::string("INSERT INTO ") +
                                        (sentence ? "sentence_review_logs" : "review_logs") +
                                        " (card_id, rating, learning_state, created_at, day) "
                                        "VALUES ('c', 'Good', 'Review', ?1, ?2)",
                                    at(day, hour), day);
    }
    void instant(std::string_view day, std::int64_t subtitle = 1, int hour = 12) {
        db_->locked_conn()->execute(
            "INSERT INTO instant_shadow_attempts (subtitle_id, video_id, created_at, "
            "accuracy_score, transcript, day) VALUES (?1, 1, ?2, 0.5, 'x', ?3)",
            subtitle, at(day, hour), day);
    }
    void watch(std::string_view day, std::int64_t ms, int hour = 12, int minute = 0) {
        db_->locked_conn()->execute(
            "INSERT INTO watch_chunks (video_id, active_ms, created_at, day) "
            "VALUES (1, ?1, ?2, ?3)",
            ms, at(day, hour, minute), day);
    }
    // A `ts` of 0 means noon of `day`, so an event at instant 0 itself cannot be filed.
    void reward(std::string_view day, std::string_view kind, std::string_view ref = "",
                std::int64_t xp = 0, std::int64_t ts = 0) {
        db_->locked_conn()->execute("INSERT INTO reward_events (ts, day, kind, ref, xp_delta) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                                    ts ? ts : at(day), day, kind, ref, xp);
    }

    // Set during construction, so the zone is in place before SetUp() and the test body work out
    // any instant.
    ScopedEnv tz_{"TZ", "Europe/Berlin"};
    ChosenSources clock_{0};
};

} // namespace lumora::test
