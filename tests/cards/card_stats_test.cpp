/*
 * Checks the card statistics against rows whose figures can be worked out by hand. The fixture's
 * helpers store cards, overwrite their scheduling values and insert review logs by plain SQL,
 * which allows states and times that normal use would take weeks to reach. The figures are then
 * read from vocab_stat_data and sentence_stat_data, or through the command table where argument
 * handling matters. Days are local days, so the results depend on the time zone that the fixture
 * sets before each test and puts back afterwards.
 */
#include "cards/card_stats.hpp"

#include <algorithm>
#include <ctime>
#include <tuple>

#include <gtest/gtest.h>

#include "cards/sentence_srs/build.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/scoped_env.hpp"

namespace lumora::db {
namespace {
using json = nlohmann::json;

// Local days are SQLite's 'localtime' ones, so the zone is fixed (two hours east of UTC, no
// daylight saving) and made known to the C library.
class CardStats : public test::CommandTest {
  protected:
    // The variable was already set when tz_ was constructed; tzset makes the C library read it
    // before the database is first used.
    void SetUp() override {
        tzset();
        CommandTest::SetUp();
        video_ = test::add_video(db(), "/media/talk.mp4", "Talk");
    }
    // The order matters: tz_.reset() puts the variable back, and only a tzset after it returns the
    // C library to the former zone. The other way round, later tests in this process would keep
    // the fixed one.
    void TearDown() override {
        CommandTest::TearDown();
        tz_.reset();
        tzset();
    }
    // Unix ms of a local wall-clock time in the fixed zone.
    static std::int64_t local_ms(int y, int mo, int d, int h, int mi) {
        // timegm reads the fields as UTC, and the local clock is two hours ahead, so two hours
        // come off: 23:59 local is 21:59 UTC. In a tm, years count from 1900 and months from 0.
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        return (static_cast<std::int64_t>(timegm(&tm)) - 2 * 3600) * 1000;
    }
    // Stores a card with a word of its own (w1, w2 and so on). Difficulty and stability are set by
    // SQL afterwards, so an absent value becomes NULL.
    std::string vocab(const std::string &state, std::int64_t interval,
                      std::optional<double> difficulty, std::optional<double> stability,
                      std::int64_t created_at = 1000) {
        auto c = test::new_card(video_, "w" + std::to_string(next_++), 1, created_at);
        c.learning_state = state;
        c.interval_days = static_cast<std::uint32_t>(interval);
        test::store(db(), c);
        db().locked_conn()->execute(
            "UPDATE vocab_cards SET difficulty = ?1, stability = ?2 WHERE card_id = ?3", difficulty,
            stability, c.card_id);
        return c.card_id;
    }
    // The builder's scheduling values are replaced by fixed ones: a Review card with an interval
    // of 5 days. Tests that need others update the row by its returned id.
    std::string sentence(const std::string &status, const std::string &kind,
                         std::int64_t created_at) {
        auto c = sentence_srs::build_card(video_, next_++, "Line", 0, 1, "manual", std::nullopt,
                                          status, std::nullopt, kind);
        c.created_at = created_at;
        c.learning_state = "Review";
        c.interval_days = 5;
        c.difficulty = 5.0f;
        c.stability = 4.0f;
        sentence_insert_card(db(), c);
        return c.card_id;
    }
    // The table name is joined into the text because SQL parameters can stand only for values.
    // Card id and rating are not checked here, which lets tests log unknown ratings and cards that
    // do not exist.
    void log(const char *table, const std::string &card, std::int64_t at,
             const std::string &rating = "Good") {
        db().locked_conn()->execute(std::string("INSERT INTO ") + table +
                                        " (card_id, rating, learning_state, created_at) VALUES "
                                        "(?1, ?2, 'Review', ?3)",
                                    card, rating, at);
    }

    // Held by pointer so that TearDown can end it before the fixture is destroyed. The sign in
    // "Etc/GMT-2" is reversed by convention: it means two hours ahead of UTC.
    std::unique_ptr<test::ScopedEnv> tz_ = std::make_unique<test::ScopedEnv>("TZ", "Etc/GMT-2");
    std::int64_t video_ = 0;
    int next_ = 1;
};

// Flattens the bins to pairs, so that one comparison covers positions, counts and order.
std::vector<std::pair<double, std::int64_t>> bins(const std::vector<models::HistBin> &h) {
    std::vector<std::pair<double, std::int64_t>> out;
    for (const auto &b : h)
        out.emplace_back(b.x, b.count);
    return out;
}

TEST_F(CardStats, VocabularyCountsAndHistograms) {
    // The values sit on both sides of the limits. An interval of 20 days is young and 21 is
    // mature. Difficulty is binned in rounded tenths, so 4.25 gives 43 and 4.24 gives 42.
    // Stability falls to the lower edge of its bin: 6.99 to 3, 7.0 to 7, and 500 to 180. Missing
    // values and intervals of 0 appear in no bin.
    vocab("Review", 20, 4.25, 6.99);
    vocab("Review", 21, 4.24, 7.0);
    vocab("Review", 0, std::nullopt, 500.0);
    vocab("New", 0, std::nullopt, std::nullopt);
    const auto s = vocab_stat_data(db(), 0);
    EXPECT_EQ(s.total, 4);
    EXPECT_EQ(s.new_count, 1);
    EXPECT_EQ(s.young_count, 2); // interval 20 and the Review card with interval 0
    EXPECT_EQ(s.mature_count, 1);
    EXPECT_EQ(bins(s.interval_histogram),
              (std::vector<std::pair<double, std::int64_t>>{{20, 1}, {21, 1}}));
    EXPECT_EQ(bins(s.difficulty_histogram),
              (std::vector<std::pair<double, std::int64_t>>{{42, 1}, {43, 1}}));
    EXPECT_EQ(bins(s.stability_histogram),
              (std::vector<std::pair<double, std::int64_t>>{{3, 1}, {7, 1}, {180, 1}}));
    ASSERT_EQ(s.recent_cards.size(), 4u);
    EXPECT_EQ(s.recent_cards[0].media_title, "Talk");
    // The bins' positions are written as reals.
    const models::Json form = s;
    // The text is searched because the JSON library treats 42 and 42.0 as equal, so comparing
    // values would not show the difference.
    EXPECT_NE(form.dump().find(R"("difficultyHistogram":[{"x":42.0,"count":1})"), std::string::npos)
        << form.dump();
}

TEST_F(CardStats, LocalDaysAndRanges) {
    const auto card = vocab("Review", 3, std::nullopt, std::nullopt);
    // The two logs are two minutes apart across local midnight. In UTC they are at 21:59 and 22:01
    // of the same day, so grouping by UTC would give one day and not two.
    log("review_logs", card, local_ms(2024, 3, 5, 23, 59));
    log("review_logs", card, local_ms(2024, 3, 6, 0, 1));
    const auto all = vocab_stat_data(db(), 0);
    ASSERT_EQ(all.daily_reviews.size(), 2u);
    EXPECT_EQ(all.daily_reviews[0].day, "2024-03-05");
    EXPECT_EQ(all.daily_reviews[1].day, "2024-03-06");
    // The range of 0 covers the whole history, but the heat map keeps its own window before today,
    // and these logs of 2024 are older than that.
    EXPECT_TRUE(all.heatmap.empty());

    const auto now = chrono_now_ms();
    log("review_logs", card, now - 10 * 86'400'000LL);
    log("review_logs", card, now - 40 * 86'400'000LL);
    log("review_logs", card, now);
    // Sums the daily counts that the command returns. A null range leaves the argument out
    // altogether, to see the command's default.
    const auto days = [&](const json &range) {
        json args = json::object();
        if (!range.is_null())
            args["rangeDays"] = range;
        std::int64_t n = 0;
        const auto reply = ok("vocab_get_stats", args);
        for (const auto &d : reply["dailyReviews"])
            n += d["count"].get<std::int64_t>();
        return n;
    };
    // The default range takes in the logs of today and ten days ago but not that of forty days
    // ago. Zero and negative ranges both mean no limit: those three plus the two of 2024 make 5.
    EXPECT_EQ(days(nullptr), 2);
    EXPECT_EQ(days(0), 5);
    EXPECT_EQ(days(-3), 5);
    const auto s = vocab_stat_data(db(), 30);
    EXPECT_EQ(s.today_reviewed, 1);
    // Three days, including the one forty days back: the heat map does not follow the range of 30.
    EXPECT_EQ(s.heatmap.size(), 3u);
}

TEST_F(CardStats, SentenceKindsStatusAndRatings) {
    const auto now = chrono_now_ms();
    const auto ready = sentence("ready", "dictation", now);
    const auto pending = sentence("pending", "dictation", now);
    sentence("ready", "vuverodiv", now);
    log("sentence_review_logs", ready, now, "Good");
    log("sentence_review_logs", ready, now, "Meh");
    log("sentence_review_logs", ready, now, "again");
    log("sentence_review_logs", pending, now, "Easy");
    log("sentence_review_logs", "deleted-card", now, "Hard");

    const auto s = sentence_stat_data(db(), 30, "dictation");
    // The pending card and the card of the other kind are left out of the card figures.
    EXPECT_EQ(s.total, 1);
    EXPECT_EQ(s.young_count, 1);
    ASSERT_EQ(s.daily_added.size(), 1u);
    EXPECT_EQ(s.daily_added[0].count, 1);
    EXPECT_EQ(bins(s.interval_histogram), (std::vector<std::pair<double, std::int64_t>>{{5, 1}}));
    ASSERT_EQ(s.recent_cards.size(), 1u);
    EXPECT_EQ(s.recent_cards[0].card_id, ready);
    // Logs of the pending card count; those of a deleted card and unknown ratings do not.
    EXPECT_EQ(s.rating_counts.good, 1);
    EXPECT_EQ(s.rating_counts.easy, 1);
    // The lower-case "again" is not taken for "Again".
    EXPECT_EQ(s.rating_counts.again, 0);
    EXPECT_EQ(s.rating_counts.hard, 0);
    // This counts cards and not logs: the ready card has three logs today and the pending one has
    // one.
    EXPECT_EQ(s.today_reviewed, 2);

    // Without a kind both are counted, which here are the two ready cards.
    EXPECT_EQ(sentence_stat_data(db(), 30, std::nullopt).total, 2);
    auto o = call("sentence_get_stats", json{{"kind", "Dictation"}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "unknown card kind: Dictation");
    EXPECT_EQ(ok("sentence_get_stats", {{"kind", "vuverodiv"}})["total"], 1);
}

// Every figure of the sentence statistics over cards of both kinds in every state, with logs of
// ready, pending and deleted cards inside and outside the range and the heat map's twelve weeks.
TEST_F(CardStats, SentenceFiguresOverEveryStateAndKind) {
    constexpr std::int64_t day_ms = 86'400'000;
    const auto now = chrono_now_ms();
    // One row of the table below. The optional fields become NULL in the database when empty.
    struct Spec {
        const char *status;
        const char *kind;
        const char *state;
        std::int64_t interval;
        std::optional<double> difficulty, stability;
        std::optional<std::int64_t> due_at, suspended_at;
        std::int64_t created_at;
    };
    // sentence() gives its cards identical scheduling values, so each is overwritten here with
    // those of its row.
    const auto add = [&](const Spec &s) {
        const auto id = sentence(s.status, s.kind, s.created_at);
        db().locked_conn()->execute(
            "UPDATE sentence_cards SET learning_state = ?1, interval_days = ?2, difficulty = ?3, "
            "stability = ?4, due_at_ms = ?5, suspended_at = ?6 WHERE card_id = ?7",
            s.state, s.interval, s.difficulty, s.stability, s.due_at, s.suspended_at, id);
        return id;
    };
    const std::nullopt_t none = std::nullopt;
    // Never scheduled and so without a due time, which counts as due now.
    const auto c1 = add({"ready", "dictation", "New", 0, none, none, none, none, now});
    const auto c2 = add({"ready", "dictation", "Learning", 0, 4.25, 0.5, none, none, now - day_ms});
    // Suspended, so it is not counted as due although it has no due time either. It still counts
    // in the total and in the difficulty and stability bins.
    const auto c3 = add(
        {"ready", "dictation", "Relearning", 1, 4.24, 6.99, none, now - 1000, now - 60 * day_ms});
    // With the next card this marks the limit between young (20 days) and mature (21). It is due
    // in five days, the next one since a millisecond ago.
    const auto c4 = add(
        {"ready", "dictation", "Review", 20, 7.0, 7.0, now + 5 * day_ms, none, now - 60 * day_ms});
    const auto c5 =
        add({"ready", "dictation", "Review", 21, 7.0, 500.0, now - 1, none, now - 60 * day_ms});
    const auto c6 =
        add({"ready", "dictation", "Review", 0, none, none, none, none, now - 60 * day_ms});
    // Pending, so it enters none of the card figures, but its log of today does count as a review.
    const auto c7 = add({"pending", "dictation", "Review", 30, 1.0, 1.0, none, none, now});
    const auto c8 =
        add({"ready", "vuverodiv", "Review", 40, 2.0, 45.0, now - 1, none, now - 40 * day_ms});
    const auto c9 = add({"ready", "vuverodiv", "New", 0, none, none, none, none, now});
    std::vector<std::string> older; // newest first
    // One second apart, so their order by age is certain. They are older than the other cards and
    // fill the end of the recent list.
    for (int i = 0; i < 15; ++i)
        older.push_back(add({"ready", "vuverodiv", "New", 0, none, none, none, none,
                             now - 70 * day_ms - i * 1000}));

    // Today's four logs of one card include an unknown rating, which separates the three ways of
    // counting: it adds to the reviews of the day, not to the ratings, and the card itself counts
    // once.
    const char *logs = "sentence_review_logs";
    for (const char *rating : {"Good", "Good", "Again", "Meh"})
        log(logs, c1, now, rating);
    log(logs, c4, now - 2 * day_ms, "Hard");
    log(logs, c7, now, "Easy");
    log(logs, "deleted-card", now, "Hard");
    log(logs, c2, now - 3 * day_ms, "Again");
    log(logs, c6, now - 5 * day_ms, "Good");
    log(logs, c4, now - 50 * day_ms, "Good");
    log(logs, c5, now - 100 * day_ms, "Good");
    log(logs, c8, now - 10 * day_ms, "Good");
    log(logs, c8, now - 50 * day_ms, "Again");

    // The local date in the fixed zone, two hours east of UTC.
    const auto day = [](std::int64_t ms) {
        // Shifting by two hours and then formatting as UTC gives the local date without asking the
        // C library for its zone.
        const std::time_t secs = static_cast<std::time_t>(ms / 1000) + 2 * 3600;
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
        return std::string(text);
    };
    using Days = std::vector<std::pair<std::string, std::int64_t>>;
    using Bins = std::vector<std::pair<double, std::int64_t>>;
    const auto days = [](const std::vector<models::DayStat> &series) {
        Days out;
        for (const auto &d : series)
            out.emplace_back(d.day, d.count);
        return out;
    };
    const auto ids = [](const std::vector<models::SentenceStatCard> &cards) {
        std::vector<std::string> out;
        for (const auto &c : cards)
            out.push_back(c.card_id);
        return out;
    };
    const auto ratings = [](const models::RatingCounts &r) {
        return std::vector<std::int64_t>{r.again, r.hard, r.good, r.easy};
    };

    const auto d = sentence_stat_data(db(), 30, "dictation");
    // The total is c1 to c6. Young are c4 and c6, and mature is c5. Due are c1, c2, c5 and c6,
    // since c3 is suspended and c4 lies ahead. Reviewed today are the two cards c1 and c7,
    // whatever their number of logs.
    EXPECT_EQ((std::vector<std::int64_t>{d.total, d.new_count, d.learning_count, d.relearning_count,
                                         d.young_count, d.mature_count, d.due_now,
                                         d.suspended_count, d.today_reviewed}),
              (std::vector<std::int64_t>{6, 1, 1, 1, 2, 1, 4, 1, 2}));
    // Today's 5 are the four logs of c1, with the unknown rating, and the one of c7. Days without
    // a review are absent, and the oldest comes first.
    const Days reviews = {{day(now - 5 * day_ms), 1},
                          {day(now - 3 * day_ms), 1},
                          {day(now - 2 * day_ms), 1},
                          {day(now), 5}};
    EXPECT_EQ(days(d.daily_reviews), reviews);
    // The heat map reaches beyond the range of 30 days and adds the log of fifty days ago. The one
    // of a hundred days ago lies outside twelve weeks, which are 84 days.
    Days heat = reviews;
    heat.insert(heat.begin(), {day(now - 50 * day_ms), 1});
    EXPECT_EQ(days(d.heatmap), heat);
    EXPECT_EQ(days(d.daily_added), (Days{{day(now - day_ms), 1}, {day(now), 1}}));
    // Only c4 and c5 appear: c6 has an interval of 0, and c3, with 1 day, is in Relearning.
    EXPECT_EQ(bins(d.interval_histogram), (Bins{{20, 1}, {21, 1}}));
    EXPECT_EQ(bins(d.difficulty_histogram), (Bins{{42, 1}, {43, 1}, {70, 2}}));
    EXPECT_EQ(bins(d.stability_histogram), (Bins{{0, 1}, {3, 1}, {7, 1}, {180, 1}}));
    // In the order again, hard, good, easy. Again comes from c1 and c2, hard from c4, good twice
    // from c1 and once from c6, and easy from c7.
    EXPECT_EQ(ratings(d.rating_counts), (std::vector<std::int64_t>{2, 1, 3, 1}));
    // Newest first; cards made at the same time by id.
    std::vector<std::string> same_time = {c3, c4, c5, c6};
    std::sort(same_time.begin(), same_time.end());
    std::vector<std::string> recent = {c1, c2};
    recent.insert(recent.end(), same_time.begin(), same_time.end());
    EXPECT_EQ(ids(d.recent_cards), recent);
    ASSERT_FALSE(d.recent_cards.empty());
    const auto &first = d.recent_cards[0];
    EXPECT_EQ(std::tie(first.text, first.card_kind, first.media_title, first.learning_state),
              std::tie("Line", "dictation", "Talk", "New"));
    EXPECT_EQ(first.video_id, video_);
    EXPECT_EQ(first.created_at, now);

    // Both kinds: the twenty newest of 23 ready cards, and the vocabulary kind's log too.
    const auto both = sentence_stat_data(db(), 30, std::nullopt);
    // The total is 6 + 2 + 15 = 23. New are c1, c9 and the fifteen older ones, which makes 17. Due
    // are the 4 from before, c8, c9 and the fifteen, which makes 21.
    EXPECT_EQ((std::vector<std::int64_t>{both.total, both.new_count, both.mature_count,
                                         both.due_now, both.today_reviewed}),
              (std::vector<std::int64_t>{23, 17, 2, 21, 2}));
    // One more good than before, from c8 ten days ago; its "Again" of fifty days ago is outside
    // the range.
    EXPECT_EQ(ratings(both.rating_counts), (std::vector<std::int64_t>{2, 1, 4, 1}));
    std::vector<std::string> now_made = {c1, c9};
    std::sort(now_made.begin(), now_made.end());
    recent = now_made;
    // The list is filled in order of age: two cards of today, c2, c8, the four of sixty days ago,
    // and then twelve of the fifteen older ones, which makes 20.
    recent.push_back(c2);
    recent.push_back(c8);
    recent.insert(recent.end(), same_time.begin(), same_time.end());
    recent.insert(recent.end(), older.begin(), older.begin() + 12);
    EXPECT_EQ(ids(both.recent_cards), recent);

    // The whole history: every log of an existing card, every ready card's day.
    const auto all = sentence_stat_data(db(), 0, std::nullopt);
    // Without a limit the older logs of c4, c5 and c8 come in. The ratings add up to 11, one less
    // than the 12 reviews below, because the unknown rating is not among them.
    EXPECT_EQ(ratings(all.rating_counts), (std::vector<std::int64_t>{3, 1, 6, 1}));
    std::int64_t reviewed = 0, made = 0;
    for (const auto &x : all.daily_reviews)
        reviewed += x.count;
    for (const auto &x : all.daily_added)
        made += x.count;
    EXPECT_EQ(reviewed, 12);
    EXPECT_EQ(made, 23);
    // Range 0 and range 30 give the same heat map, so its window does not depend on the range.
    EXPECT_EQ(days(all.heatmap), days(both.heatmap));
}

TEST_F(CardStats, EmptyTablesGiveZeros) {
    // Looks at the JSON form, where an empty list must be written as an array and the rating
    // counts as zeros, not as null or left out.
    const auto v = json(vocab_stat_data(db(), 30));
    EXPECT_EQ(v["total"], 0);
    EXPECT_EQ(v["recentCards"], json::array());
    const auto s = json(sentence_stat_data(db(), 30, std::nullopt));
    EXPECT_EQ(s["ratingCounts"], json::parse(R"({"again":0,"hard":0,"good":0,"easy":0})"));
}

} // namespace
} // namespace lumora::db
