// Attempt rows: their lists and orders, the newest scored attempt per cue, late updates, strict
// reading and the cascade from the video.
#include "progress/practice.hpp"

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "library/deletion.hpp"
#include "progress/rewards.hpp"
#include "support/database_fixture.hpp"
#include "support/reward_sources.hpp"
#include "support/test_support.hpp"

namespace lumora::db {
namespace {
namespace fs = std::filesystem;

// Seeds two videos, which the cues refer to as 1 and 2: cues 1, 2, 5, 10 and 11 belong to the
// first, 3 and 9 to the second. The tests rely on this split to tell a cue of the right video from
// one of the other.
class Practice : public test::DatabaseTest {
  protected:
    Practice() : DatabaseTest("lumora-practice") {}
    void SetUp() override {
        // The base set-up has to run first, because the inserts below go through db_.
        DatabaseTest::SetUp();
        sql("INSERT INTO videos (path, title) VALUES ('/a.mp4', 'a'), ('/b.mp4', 'b');"
            "INSERT INTO subtitles (id, video_id, start_time, end_time, text) VALUES "
            "(1, 1, 0, 1, 'a'), (2, 1, 1, 2, 'b'), (5, 1, 2, 3, 'c'), (10, 1, 3, 4, 'd'), "
            "(11, 1, 4, 5, 'e'), (3, 2, 0, 1, 'f'), (9, 2, 1, 2, 'g');");
    }
    // The table name is pasted into the statement, so pass only fixed names.
    std::int64_t rows_of(const char *table) {
        return db_->locked_conn()->query_int(std::string("SELECT COUNT(*) FROM ") + table);
    }
    void sql(const std::string &text) { db_->locked_conn()->execute_batch(text); }
    // The score is stored twice, as accuracy and as pronunciation score, so nullopt gives an
    // attempt unscored in both.
    std::int64_t pron(std::int64_t cue, std::int64_t video, std::optional<float> score) {
        return insert_pronunciation_attempt(*db_,
                                            {cue, video, "en", "ref", std::nullopt, score,
                                             std::nullopt, std::nullopt, score, "{\"raw\":1}"});
    }
    // The video is fixed at 1, so a cue of video 2 makes this call fail.
    std::int64_t dict(std::int64_t cue) {
        return insert_dictation_attempt(*db_, cue, 1, "ref", "typed", 50.0f, "{\"tokens\":[]}");
    }
    // Keeps the order of the list, so comparing the ids checks sorting and selection together.
    template <typename Row> static std::vector<std::int64_t> ids(const std::vector<Row> &rows) {
        std::vector<std::int64_t> out;
        for (const auto &r : rows)
            out.push_back(r.id);
        return out;
    }

    // Tests set now, in milliseconds, to move time forward. Attempts inserted without a change
    // between them share one created_at.
    test::ChosenSources clock_{1'000};
};

TEST_F(Practice, ListsOrderTiesByIdInTheirDirection) {
    // Ids 1..3 share one instant, 4 is later.
    const auto p1 = pron(10, 1, 80.0f), p2 = pron(10, 1, 70.0f), p3 = pron(11, 1, 60.0f);
    // The dictation rows repeat the pattern of the pronunciation rows: two attempts on cue 10, one
    // on cue 11, then a later one on cue 10.
    const auto d1 = dict(10), d2 = dict(10), d3 = dict(11);
    clock_.now = 2'000;
    const auto p4 = pron(10, 1, 90.0f);
    const auto d4 = dict(10);

    using V = std::vector<std::int64_t>;
    // The later attempt leads, and the three of one instant follow by falling id. The oldest-first
    // list is the exact reverse, with ties by rising id.
    EXPECT_EQ(ids(list_recent_pronunciation_attempts(*db_, 10)), (V{p4, p3, p2, p1}));
    EXPECT_EQ(ids(list_oldest_pronunciation_attempts(*db_, 10)), (V{p1, p2, p3, p4}));
    EXPECT_EQ(ids(list_recent_dictation_attempts(*db_, 3)), (V{d4, d3, d2}));
    EXPECT_EQ(ids(list_oldest_dictation_attempts(*db_, 2)), (V{d1, d2}));
    // The per-cue list takes cue 10 only, so p3, made on cue 11, is absent.
    EXPECT_EQ(ids(list_pronunciation_attempts(*db_, 10, 10)), (V{p4, p2, p1}));
    EXPECT_EQ(ids(list_dictation_attempts(*db_, 10, 10)), (V{d4, d2, d1}));
    // A limit of 0 means no rows, not no limit.
    EXPECT_TRUE(list_recent_pronunciation_attempts(*db_, 0).empty());
    EXPECT_TRUE(list_oldest_dictation_attempts(*db_, 0).empty());
    EXPECT_TRUE(list_dictation_attempts(*db_, 10, 0).empty());
}

TEST_F(Practice, RowsReadBackWithTheirFieldsAndDay) {
    clock_.now = 1'710'045'000'000;
    const auto id = pron(5, 1, 87.5f);
    set_fidelity_json(*db_, id, "{\"f\":1}");
    set_composite_score(*db_, id, 0.9f);
    // Late updates of an id that does not exist change nothing and succeed.
    set_composite_score(*db_, 999, 1.0f);
    set_fidelity_json(*db_, 999, "{}");
    auto rows = list_pronunciation_attempts(*db_, 5, 20);
    ASSERT_EQ(rows.size(), 1u);
    // The text fixes key order, explicit nulls and number form: the float 0.9 must be written as
    // 0.9, not as the longer decimal it has when widened to double.
    EXPECT_EQ(models::to_text(rows[0]),
              "{\"id\":1,\"subtitle_id\":5,\"video_id\":1,\"created_at\":1710045000000,"
              "\"language\":\"en\",\"reference_text\":\"ref\",\"audio_path\":null,"
              "\"accuracy_score\":87.5,\"fluency_score\":null,\"completeness_score\":null,"
              "\"pron_score\":87.5,\"raw_json\":\"{\\\"raw\\\":1}\",\"fidelity_json\":"
              "\"{\\\"f\\\":1}\",\"composite_score\":0.9}");
    // The day column must hold the local day of the same instant that created_at records.
    EXPECT_EQ(db_->locked_conn()->query_int("SELECT COUNT(*) FROM pronunciation_attempts "
                                            "WHERE day = '" +
                                            rewards::local_day_of(clock_.now) + "'"),
              1);
}

TEST_F(Practice, LatestScoresSkipUnscoredAttemptsUntilACompositeArrives) {
    pron(1, 1, 50.0f);
    clock_.now = 2'000;
    const auto newest_scored = pron(1, 1, 60.0f);
    clock_.now = 3'000;
    const auto unscored = pron(1, 1, std::nullopt);
    pron(2, 1, std::nullopt); // a cue with only an unscored attempt
    pron(3, 2, 40.0f);        // another video

    using V = std::vector<std::int64_t>;
    // For cue 1 the score at 2'000 wins: it is newer than the 50, and the attempt at 3'000 has no
    // score yet. Cue 2 has nothing to show, and cue 3 belongs to video 2.
    EXPECT_EQ(ids(latest_pronunciation_scores(*db_, 1)), (V{newest_scored}));
    // A composite score alone makes the attempt count as scored, although its pronunciation score
    // stays null, so it now takes over as the newest.
    set_composite_score(*db_, unscored, 75.0f);
    EXPECT_EQ(ids(latest_pronunciation_scores(*db_, 1)), (V{unscored}));
    EXPECT_TRUE(latest_pronunciation_scores(*db_, 99).empty());
}

TEST_F(Practice, AValueOfTheWrongKindFailsTheWholeList) {
    dict(1);
    dict(1);
    // REAL affinity keeps text that does not look like a number as text.
    sql("UPDATE dictation_attempts SET accuracy_score = 'high' WHERE id = 2");
    // The row with id 1 is still readable, but no partial list is returned. The error names the
    // column by its position in the result, counted from 0.
    EXPECT_EQ(test::error_of([&] { list_dictation_attempts(*db_, 1, 20); }),
              "Invalid column type Text at index: 6, name: accuracy_score");
}

// An attempt naming a cue of another item, or with a score that is no number, stores nothing
// (and so counts no XP).
TEST_F(Practice, AttemptsOfAnotherItemsCueOrWithNoNumberStoreNothing) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each entry pairs a call with its exact error. The three kinds of attempt share the same
    // wording for a foreign cue and for a score that is not finite.
    const std::vector<std::pair<std::function<void()>, std::string>> refused = {
        {[&] { pron(9, 1, 50.0f); }, "cue 9 is not in item 1"},
        {[&] { pron(1, 1, inf); }, "accuracy is not a finite number"},
        {[&] { pron(1, 1, nan); }, "accuracy is not a finite number"},
        {[&] { dict(3); }, "cue 3 is not in item 1"},
        {[&] { insert_dictation_attempt(*db_, 1, 1, "r", "t", nan, "{}"); },
         "accuracy is not a finite number"},
        {[&] { insert_instant_shadow_attempt(*db_, 9, 1, "hi", 0.5f); }, "cue 9 is not in item 1"},
        {[&] { insert_instant_shadow_attempt(*db_, 1, 1, "hi", -inf); },
         "accuracy is not a finite number"},
    };
    for (const auto &[attempt, error] : refused)
        EXPECT_EQ(test::error_of(attempt), error);
    EXPECT_EQ(rows_of("pronunciation_attempts"), 0);
    EXPECT_EQ(rows_of("dictation_attempts"), 0);
    EXPECT_EQ(rows_of("instant_shadow_attempts"), 0);
    // No reward event may remain either, or a refused attempt would still earn XP.
    EXPECT_EQ(rows_of("reward_events"), 0);

    // A missing score is accepted, unlike one that is not finite. The refused composite must then
    // leave the column null.
    const auto id = pron(1, 1, std::nullopt);
    EXPECT_EQ(test::error_of([&] { set_composite_score(*db_, id, inf); }),
              "composite score is not a finite number");
    EXPECT_EQ(list_pronunciation_attempts(*db_, 1, 1)[0].composite_score, std::nullopt);
}

// The ids are stored as given: a card whose line was deleted still practises, and earns.
TEST_F(Practice, AttemptsOfALineThatIsGoneAreStoredAndCount) {
    sql("DELETE FROM subtitles WHERE id = 5");
    // A cue that no longer exists passes the check that refuses cue 9 in the test above, since it
    // belongs to no other video.
    EXPECT_GT(pron(5, 1, 50.0f), 0);
    EXPECT_GT(dict(5), 0);
    EXPECT_TRUE(insert_instant_shadow_attempt(*db_, 5, 1, "hi", 0.5f).counted);
    EXPECT_EQ(list_pronunciation_attempts(*db_, 5, 10).size(), 1u);
    EXPECT_EQ(list_dictation_attempts(*db_, 5, 10).size(), 1u);
    auto conn = db_->locked_conn();
    // One attempt of each kind was made, so the day's total is the sum of the three rewards. The
    // day comes from clock_, the same time the attempts were stored under.
    EXPECT_EQ(rewards::daily_activity_xp(*conn, rewards::local_day_of(clock_.now)).today_xp,
              rewards::kXpPron + rewards::kXpDict + rewards::kXpInstantShadowCue);
}

TEST_F(Practice, DeletingAVideoRemovesItsAttemptsOnly) {
    pron(1, 1, 50.0f);
    dict(1);
    insert_instant_shadow_attempt(*db_, 1, 1, "hi", 0.5f);
    pron(9, 2, 50.0f);
    sql("DELETE FROM subtitles"); // cues have no hold on attempts
    // With the cues already gone, the attempts of video 1 can only be found through their video
    // id.
    delete_video(*db_, 1);
    auto conn = db_->locked_conn();
    // The one row left is the attempt on cue 9 of video 2, which shows that the removal is limited
    // to the deleted video.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM pronunciation_attempts"), 1);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM dictation_attempts"), 0);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM instant_shadow_attempts"), 0);
}

} // namespace
} // namespace lumora::db
