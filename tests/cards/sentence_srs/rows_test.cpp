/*
 * Exercises the database functions for sentence cards: insert, read, list, due selection, counts,
 * edits, deletion and the review log. The fixture's card helper builds a card and inserts it at
 * once, and tests then bend the row with raw SQL where the normal functions would not write such a
 * value. Reading joins in the video title and deck name and replaces unusable values with
 * defaults. The second fixture adds fixed reward draws, so that the bonus rolled with a logged
 * review is known.
 */
#include "cards/sentence_srs/rows.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cards/deck_rows.hpp"
#include "cards/sentence_srs/build.hpp"
#include "progress/rewards.hpp"
#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"
#include "support/reward_sources.hpp"

namespace lumora::db {
namespace {

using sentence_srs::SentenceCard;

class SentenceRecords : public test::DatabaseTest {
  protected:
    SentenceRecords() : DatabaseTest("lumora-sentence-records") {}
    void SetUp() override {
        DatabaseTest::SetUp();
        video_ = test::add_video(*db_, "/m.mp4", "Talk");
    }

    SentenceCard card(std::int64_t subtitle_id, std::string_view status = "ready",
                      std::string_view source = "manual") {
        // Returns the card as built, not as read back, so tests can compare the stored row with
        // it.
        auto c = sentence_srs::build_card(video_, subtitle_id, "Hello there", 1000, 2000, source,
                                          std::nullopt, status, std::nullopt, "vuverodiv");
        sentence_insert_card(*db_, c);
        return c;
    }
    // Applies to all cards unless the text has a WHERE clause.
    void sql(const std::string &text) { db_->locked_conn()->execute_batch(text); }
    std::vector<std::string> ids(const std::vector<SentenceCard> &cards) {
        std::vector<std::string> out;
        for (const auto &c : cards)
            out.push_back(c.card_id);
        return out;
    }

    std::int64_t video_ = 0;
};

TEST_F(SentenceRecords, StoredCardReadsBackWithJoinsAndDefaults) {
    auto c = card(7);
    auto got = sentence_get_card(*db_, c.card_id);
    EXPECT_EQ(got.media_title, "Talk");
    EXPECT_EQ(got.video_id, video_);
    EXPECT_EQ(got.text, "Hello there");
    EXPECT_EQ(got.learning_state, "New");
    EXPECT_EQ(got.tags, std::vector<std::string>{});
    EXPECT_EQ(got.deck_id, std::nullopt);
    EXPECT_EQ(got.created_at, c.created_at);

    // No video: an empty title. A deck id without its row: the id stays, the name is null.
    // Tags that are not an array of texts.
    sql("UPDATE sentence_cards SET video_id = NULL, deck_id = 'vd_gone', tags = '[1,2]'");
    got = sentence_get_card(*db_, c.card_id);
    EXPECT_EQ(got.video_id, std::nullopt);
    EXPECT_EQ(got.media_title, "");
    EXPECT_EQ(got.deck_id, "vd_gone");
    EXPECT_EQ(got.deck_name, std::nullopt);
    EXPECT_EQ(got.tags, std::vector<std::string>{});
    // Text that is not JSON, JSON that is no array, and a bare number must each read as no tags,
    // so one bad column does not make a card unreadable.
    for (const char *tags : {"'not json'", "'{\"a\":1}'", "7"}) {
        sql(std::string("UPDATE sentence_cards SET tags = ") + tags);
        EXPECT_EQ(sentence_get_card(*db_, c.card_id).tags, std::vector<std::string>{}) << tags;
    }

    EXPECT_THROW(
        {
            try {
                sentence_get_card(*db_, "sc_none");
            } catch (const Error &e) {
                EXPECT_STREQ(e.what(), "Query returned no rows");
                throw;
            }
        },
        Error);
}

// The table refuses NULL in these columns; rows from elsewhere may still hold it.
TEST_F(SentenceRecords, NullTextsReadAsTheirDefaultsAndRequiredOnesFail) {
    auto conn = db_->locked_conn();
    // The literals stand in for the columns in the order map_sentence_card reads them, 29 in all,
    // without the table's constraints. Reading goes by position, so a change in the column order
    // has to be repeated here.
    auto st = conn->prepare("SELECT 'sc_x', NULL, '', 1, '', 0, 1, 'manual', NULL, NULL, NULL, 0, "
                            "NULL, NULL, 0, NULL, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                            "NULL, NULL, NULL, NULL, NULL");
    ASSERT_TRUE(st.step());
    auto c = map_sentence_card(st);
    EXPECT_EQ(c.learning_state, "New");
    EXPECT_EQ(c.status, "ready");
    EXPECT_EQ(c.card_kind, "vuverodiv");
    EXPECT_EQ(c.text, ""); // an empty text stays empty
    EXPECT_EQ(c.tags, std::vector<std::string>{});
    // Differs from the row above only in the fifth column, the text, which is now NULL instead of
    // empty. It has no default, so the mapping throws.
    st = conn->prepare("SELECT 'sc_x', NULL, '', 1, NULL, 0, 1, 'manual', NULL, NULL, NULL, 0, "
                       "NULL, NULL, 0, NULL, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                       "NULL, NULL, NULL, NULL, NULL");
    ASSERT_TRUE(st.step());
    EXPECT_THROW(map_sentence_card(st), Error);
}

TEST_F(SentenceRecords, DraftsAndSuspendedCardsInListsDueAndCounts) {
    auto ready = card(1);
    auto draft = card(2, "pending", "mined");
    auto suspended = card(3);
    // Suspension is marked by a time in suspended_at; it being set at all is what takes the card
    // out of the due list.
    sql("UPDATE sentence_cards SET suspended_at = 5 WHERE card_id = '" + suspended.card_id + "'");

    // A draft can still be fetched by its id, although the lists and counts below leave it out.
    EXPECT_EQ(sentence_get_card(*db_, draft.card_id).status, "pending");
    auto listed = ids(sentence_list_cards(*db_));
    // Both sides are sorted by id because the order of the list is not what is tested here.
    std::sort(listed.begin(), listed.end());
    auto expected = std::vector<std::string>{ready.card_id, suspended.card_id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(ids(sentence_get_all_due_cards(*db_, std::nullopt, false)),
              std::vector<std::string>{ready.card_id});
    // Due cards first, then the total: one ready card is due, and the suspended one raises only
    // the total.
    EXPECT_EQ(sentence_count_all(*db_), (std::pair<std::int64_t, std::int64_t>{1, 2}));
}

TEST_F(SentenceRecords, DueByStateTimeAndDeck) {
    const std::int64_t future = chrono_now_ms() + 3'600'000;
    auto new_future = card(1);   // New with a due time ahead: due
    auto review_none = card(2);  // Review without a due time: due
    auto review_later = card(3); // Review due ahead: not due
    auto in_deck = card(4);
    // A new card is due whatever its due time says; that time only moves it back in the queue.
    sentence_update_card_state(*db_, new_future.card_id, std::nullopt, std::nullopt, 0, 50, "New",
                               0, future);
    sentence_update_card_state(*db_, review_none.card_id, 3.0f, 5.0f, 3, 40, "Review", 0, 0);
    // The update above wrote a due time of 0, which is replaced by NULL to reach the case of a
    // Review card without one.
    sql("UPDATE sentence_cards SET due_at_ms = NULL WHERE card_id = '" + review_none.card_id + "'");
    // A minute ahead leaves ample room for the queries to run before the card would fall due.
    sentence_update_card_state(*db_, review_later.card_id, 3.0f, 5.0f, 3, 40, "Review", 0,
                               chrono_now_ms() + 60'000);
    vocab_deck_create(*db_, "vd_1", "One", 1);
    sentence_update_card_fields(*db_, in_deck.card_id, "Hi", std::nullopt, "vd_1", "[]");

    // Keys: review_none by its last review (40), in_deck 0, new_future its due time.
    EXPECT_EQ(ids(sentence_get_all_due_cards(*db_, std::nullopt, false)),
              (std::vector<std::string>{in_deck.card_id, review_none.card_id, new_future.card_id}));
    EXPECT_EQ(ids(sentence_get_all_due_cards(*db_, std::string("vd_1"), false)),
              std::vector<std::string>{in_deck.card_id});
    // The default-deck flag wins over a deck id.
    EXPECT_EQ(ids(sentence_get_all_due_cards(*db_, std::string("vd_1"), true)),
              (std::vector<std::string>{review_none.card_id, new_future.card_id}));
    // The count agrees with the due list over all decks: three of the four cards.
    EXPECT_EQ(sentence_count_all(*db_).first, 3);
}

TEST_F(SentenceRecords, ExistsForManualAndMinedButNotDrill) {
    card(1, "ready", "manual");
    card(2, "ready", "mined");
    // A drill card refers to its subtitle too but does not count as a card for it, so the same
    // line can still be mined or added by hand.
    card(3, "ready", "drill");
    EXPECT_TRUE(sentence_card_exists(*db_, 1));
    EXPECT_TRUE(sentence_card_exists(*db_, 2));
    EXPECT_FALSE(sentence_card_exists(*db_, 3));
    EXPECT_FALSE(sentence_card_exists(*db_, 4));
}

TEST_F(SentenceRecords, InsertOfAKnownIdChangesNothingAndFieldsUpdate) {
    auto c = card(1);
    auto again = c;
    again.text = "Other";
    // A second insert under a known id is ignored without an error; the caller gets no sign that
    // its text was not stored.
    sentence_insert_card(*db_, again);
    EXPECT_EQ(sentence_get_card(*db_, c.card_id).text, "Hello there");

    sentence_update_card_fields(*db_, c.card_id, "New text", std::string("a note"), std::nullopt,
                                R"(["b","a"])");
    auto got = sentence_get_card(*db_, c.card_id);
    EXPECT_EQ(got.text, "New text");
    EXPECT_EQ(got.note, "a note");
    // Tags keep the order given; "b" before "a" would expose any sorting.
    EXPECT_EQ(got.tags, (std::vector<std::string>{"b", "a"}));

    sentence_log_review(*db_, c.card_id, "Good", "New", 1'000);
    sentence_delete_card(*db_, c.card_id);
    EXPECT_EQ(db_->locked_conn()->query_int("SELECT COUNT(*) FROM sentence_cards"), 0);
    // The log outlives its card.
    EXPECT_EQ(db_->locked_conn()->query_int("SELECT COUNT(*) FROM sentence_review_logs"), 1);
}

// Inherits the card helpers, and holds the fixed clock and draws for as long as a test runs.
class SentenceReviewLog : public SentenceRecords {
  protected:
    test::ChosenSources sources_{1'700'000'000'000};
};

TEST_F(SentenceReviewLog, LogAndRollCommitOrFailTogether) {
    auto c = card(1);
    sources_.draws({0.01, 0.5});
    const std::int64_t at = 1'700'000'123'456;
    sentence_log_review(*db_, c.card_id, "Hard", "Learning", at);
    {
        auto conn = db_->locked_conn();
        auto st = conn->prepare("SELECT l.id, l.day, l.rating, l.learning_state, r.ref, "
                                "r.xp_delta FROM sentence_review_logs l, reward_events r "
                                "WHERE r.kind = 'lucky'");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_text(1), rewards::local_day_of(at));
        EXPECT_EQ(st.get_text(2), "Hard");
        EXPECT_EQ(st.get_text(3), "Learning");
        // The prefix "srev:" sets these apart from vocabulary reviews, whose reward references
        // start with "rev:" before the log row's id.
        EXPECT_EQ(st.get_text(4), "srev:" + std::to_string(st.get_int(0)));
        EXPECT_EQ(st.get_int(5), 5);
    }

    // A winning roll that cannot be written takes its log row with it.
    sql("DROP TABLE reward_events");
    // The draws must win again: a losing roll would have no reward to write, so the missing table
    // would go unnoticed and the review would be logged.
    sources_.draws({0.01, 0.5});
    EXPECT_ANY_THROW(sentence_log_review(*db_, c.card_id, "Good", "Review", at + 1));
    // The one row left is the first review's; the second was rolled back with its failed reward.
    EXPECT_EQ(db_->locked_conn()->query_int("SELECT COUNT(*) FROM sentence_review_logs"), 1);
}

} // namespace
} // namespace lumora::db
