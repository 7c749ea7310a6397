/*
 * Runs the vocabulary card queries against a test database: which cards are due and in what order,
 * what inserts, edits and manual additions change or leave alone, and how rows become records. The
 * fixture adds one video that the stored cards belong to. Tests store cards through the helpers,
 * set further columns with plain SQL, and read back through the functions under test or straight
 * from a column. The last test uses no rows and checks that ids made on several threads stay
 * distinct.
 */
#include "cards/vocab_rows.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cards/due_conditions.hpp"
#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"
#include "support/test_support.hpp"

namespace lumora::db {
namespace {
namespace fs = std::filesystem;
using vocabulary::card::VocabCard;

class VocabRecords : public test::DatabaseTest {
  protected:
    VocabRecords() : DatabaseTest("lumora-vocab") {}
    void SetUp() override {
        // The base set-up has to run first, because add_video dereferences db_.
        DatabaseTest::SetUp();
        video_ = test::add_video(*db_, "/media/talk.mp4", "Talk");
    }
    const Database &db() const { return *db_; }
    void sql(const std::string &text) { db_->locked_conn()->execute_batch(text); }
    template <typename... A> void exec(const std::string &text, A &&...args) {
        db_->locked_conn()->execute(text, std::forward<A>(args)...);
    }
    // The column name is pasted into the SQL, so it must be a plain column name written in the
    // test; the card id is bound. A missing row and a NULL column both come back as nullopt, so
    // this helper cannot tell them apart.
    std::optional<std::string> text(const std::string &column, const std::string &card_id) {
        auto v = db_->locked_conn()->query_optional_text(
            "SELECT " + column + " FROM vocab_cards WHERE card_id = ?1", card_id);
        return v ? *v : std::nullopt;
    }
    // Keeps the order of the cards, so comparing its result checks the sorting as well as the
    // selection.
    std::vector<std::string> ids(const std::vector<VocabCard> &cards) {
        std::vector<std::string> out;
        for (const auto &c : cards)
            out.push_back(c.card_id);
        return out;
    }

    std::int64_t video_ = 0;
};

// The due predicate itself, at a fixed "now", as every due list and total applies it.
TEST_F(VocabRecords, DuePredicateTable) {
    const std::int64_t now = 5'000'000;
    struct Case {
        const char *word;
        const char *state;
        std::optional<std::int64_t> due;
        bool suspended;
        bool expect_due;
    };
    // Only the Review rows depend on the clock: due at now counts, one millisecond later does not,
    // and no due time counts as due. New, Learning and Relearning cards count even with a due time
    // ahead, here up to a day (86,400,000 ms). Suspension overrides all of this, also for a review
    // that is already past due.
    const Case cases[] = {
        {"new-future", "New", now + 86'400'000, false, true},
        {"learning-10min", "Learning", now + 600'000, false, true},
        {"relearning-future", "Relearning", now + 1, false, true},
        {"review-1ms-after", "Review", now + 1, false, false},
        {"review-at-now", "Review", now, false, true},
        {"review-no-due", "Review", std::nullopt, false, true},
        {"suspended-new", "New", std::nullopt, true, false},
        {"suspended-review-past", "Review", now - 1, true, false},
    };
    for (const auto &c : cases) {
        auto card = test::new_card(video_, c.word);
        card.learning_state = c.state;
        card.due_at_ms = c.due;
        test::store(db(), card);
        if (c.suspended)
            exec("UPDATE vocab_cards SET suspended_at = 1 WHERE card_id = ?1", card.card_id);
    }
    auto conn = db_->locked_conn();
    // The condition is a piece of SQL placed after WHERE, with its ?1 bound to now. Binding the
    // fixed value is what makes the one-millisecond cases exact.
    auto st = conn->prepare(std::string("SELECT target_word FROM vocab_cards vc WHERE ") +
                            vocabulary::kVocabDueCondition);
    st.bind(1, now);
    // A set is enough because order is not checked here; each case has its own word, so the word
    // identifies the case.
    std::set<std::string> due;
    while (st.step())
        due.insert(st.get_text(0));
    for (const auto &c : cases)
        EXPECT_EQ(due.count(c.word) == 1, c.expect_due) << c.word;
}

TEST_F(VocabRecords, DueListFiltersAndOrder) {
    // The due list takes no time argument, so the test has to work from the real clock. The past
    // times stay past while the test runs, and the "future" card is an hour ahead, far more than
    // the run takes.
    const std::int64_t now = chrono_now_ms();
    auto at = [&](const char *word, const char *state, std::optional<std::int64_t> due,
                  std::optional<std::int64_t> last_review) {
        auto c = test::new_card(video_, word);
        c.learning_state = state;
        c.due_at_ms = due;
        c.last_review_ms = last_review;
        return test::store(db(), c);
    };
    // The cards are stored in a different order from the expected list, so insertion order alone
    // would not pass. Their sort keys are now - 10 for late, now - 500 for early, now - 300 for
    // by-review through its last review, and 0 for zero.
    auto late = at("late", "Learning", now - 10, std::nullopt);
    auto early = at("early", "Review", now - 500, std::nullopt);
    auto by_review = at("by-review", "New", std::nullopt, now - 300);
    auto zero = at("zero", "New", std::nullopt, std::nullopt);
    at("future", "Review", now + 3'600'000, std::nullopt);
    exec("UPDATE vocab_cards SET deck_id = 'd1' WHERE card_id IN (?1, ?2)", late, zero);

    // Key 0 (neither due time nor last review) first, then by due time or last review.
    EXPECT_EQ(ids(vocab_get_all_due_cards(db(), std::nullopt, false)),
              (std::vector<std::string>{zero, early, by_review, late}));
    EXPECT_EQ(ids(vocab_get_all_due_cards(db(), std::string("d1"), false)),
              (std::vector<std::string>{zero, late}));
    // Default-only wins over a deck id given with it.
    EXPECT_EQ(ids(vocab_get_all_due_cards(db(), std::string("d1"), true)),
              (std::vector<std::string>{early, by_review}));
}

TEST_F(VocabRecords, WritesKeepOneCardPerWordAndCue) {
    auto first = test::new_card(video_, "running");
    EXPECT_TRUE(vocab_insert_card(db(), first));
    // A duplicate by (media, word, cue) under a new id changes nothing and is no failure.
    auto twin = test::new_card(video_, "running");
    twin.user_note = "other";
    EXPECT_FALSE(vocab_insert_card(db(), twin));
    EXPECT_EQ(vocab_count_all_cards(db()), 1);
    // The lookup by word is case-sensitive: "Running" does not find the card stored as "running".
    EXPECT_EQ(vocab_existing_card_id(db(), video_, "running", 1), first.card_id);
    EXPECT_EQ(vocab_existing_card_id(db(), video_, "Running", 1), std::nullopt);

    auto other = test::store(db(), test::new_card(video_, "late"));
    // There is no WHERE clause, so both cards get these values. They give the edits below
    // something to clear and a schedule to keep.
    exec("UPDATE vocab_cards SET cached_answer = 'a', generated_sentence = 'g', audio_path = 'p', "
         "audio_generated_at = 5, learning_state = 'Review', interval_days = 4");

    // Editing one card to the other's word fails and writes nothing.
    EXPECT_EQ(test::error_of([&] {
                  vocab_update_card_fields(db(), other, "running", "running", "new", 0, 7, "n");
              }),
              vocab::kDuplicateWord);
    // The old sentence and cached answer are still there, so the refused edit stopped before any
    // of its changes, including the clearing of generated content, took effect.
    EXPECT_EQ(text("sentence", other), "I was late late");
    EXPECT_EQ(text("cached_answer", other), "a");

    // Its own word succeeds and still clears the generated content; the schedule stays.
    vocab_update_card_fields(db(), other, "late", "Late", "Late again", 0, 4, std::nullopt);
    auto card = vocab_get_card(db(), other);
    EXPECT_EQ(card.surface_form, "Late");
    EXPECT_EQ(card.sentence, "Late again");
    EXPECT_EQ(card.cached_answer, std::nullopt);
    EXPECT_EQ(card.generated_sentence, std::nullopt);
    EXPECT_EQ(card.audio_path, std::nullopt);
    EXPECT_EQ(card.audio_generated_at, std::nullopt);
    EXPECT_EQ(card.learning_state, "Review");
    EXPECT_EQ(card.interval_days, 4u);

    // Reading or editing an unknown id is an error, whereas deleting one passes silently. Of the
    // two cards, deleting the known one leaves a count of 1.
    EXPECT_EQ(test::error_of([&] { vocab_get_card(db(), "vc_missing"); }),
              "Query returned no rows");
    EXPECT_EQ(test::error_of(
                  [&] { vocab_update_card_fields(db(), "vc_missing", "x", "x", "", 0, 0, {}); }),
              "Query returned no rows");
    vocab_delete_card(db(), "vc_missing");
    vocab_delete_card(db(), other);
    EXPECT_EQ(vocab_count_all_cards(db()), 1);

    // The result is the number of rows changed, so an unknown id shows up as 0 and not as an
    // error.
    EXPECT_EQ(vocab_stamp_origin_job(db(), first.card_id, "job-1"), 1);
    EXPECT_EQ(vocab_stamp_origin_job(db(), "vc_missing", "job-1"), 0);
    EXPECT_EQ(text("origin_job_id", first.card_id), "job-1");
}

TEST_F(VocabRecords, ManualCards) {
    vocabulary::extractor::CardEdit edit{"running", "running", 6, 13};
    auto [id, created] =
        vocab_add_manual_card(db(), edit, " I was running late ", std::string("  \t "),
                              std::string("d1"), std::string("classic"));
    EXPECT_TRUE(created);
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test.
    EXPECT_EQ(id.rfind("vc_", 0), 0u);
    auto card = vocab_get_card(db(), id);
    EXPECT_EQ(card.sentence, " I was running late "); // as passed
    EXPECT_EQ(card.user_note, std::nullopt);          // blank note
    EXPECT_EQ(card.card_type_id, std::nullopt);       // "classic" is no type
    EXPECT_EQ(card.media_title, "My Words");
    EXPECT_EQ(card.subtitle_id, 0);
    EXPECT_EQ(text("deck_id", id), "d1");

    // The same word again answers the existing card, leaving its deck and note alone.
    auto again = vocab_add_manual_card(db(), edit, "other", std::string("note"), std::string("d2"),
                                       std::string("typein"));
    // The second call passes another sentence, note, deck and type, yet answers the first id with
    // false. A caller must look at the flag to know that none of its values were stored.
    EXPECT_EQ(again, std::make_pair(id, false));
    EXPECT_EQ(text("deck_id", id), "d1");
    EXPECT_EQ(text("user_note", id), std::nullopt);

    auto [typed, made] =
        vocab_add_manual_card(db(), {"late", "late", 0, 0}, "late", std::string(" keep "),
                              std::nullopt, std::string("typein"));
    EXPECT_TRUE(made);
    // A blank note is dropped, but a note with any text keeps its outer spaces; blankness is
    // tested without trimming what is stored.
    EXPECT_EQ(text("user_note", typed), " keep ");
    EXPECT_EQ(text("card_type_id", typed), "typein");
    EXPECT_EQ(text("deck_id", typed), std::nullopt);
}

TEST_F(VocabRecords, RowForms) {
    // One card has no title of its own and the other carries "Old title". While the video is still
    // called "Talk" that name is used; emptying it below makes the two cards differ.
    auto titled = test::store(db(), test::new_card(video_, "titled"));
    auto from_card = test::new_card(video_, "stored");
    from_card.source_title = "Old title";
    auto stored_title = test::store(db(), from_card);
    EXPECT_EQ(vocab_get_card(db(), titled).media_title, "Talk");
    // An empty media title falls back to the card's own, then to "".
    exec("UPDATE videos SET title = '' WHERE id = ?1", video_);
    EXPECT_EQ(vocab_get_card(db(), stored_title).media_title, "Old title");
    EXPECT_EQ(vocab_get_card(db(), titled).media_title, "");

    // A NULL learning state reads as New (the column forbids it, so a literal row shows it).
    {
        // The mapper reads columns by position, so this literal row has to follow its column order
        // exactly. Counting from zero, the NULL learning state is at index 11 and the difficulty
        // 2.5 at index 12. The inner block ends the statements and the connection handle before
        // exec asks for a connection again.
        auto conn = db_->locked_conn();
        auto st = conn->prepare(
            "SELECT 'vc_x', 1, '', 0, 's', 'w', 'w', 0, 0, 0, 0, NULL, 2.5, 3, NULL, NULL, 1, "
            "NULL, NULL, NULL, 7, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'u', "
            "NULL, NULL");
        ASSERT_TRUE(st.step());
        auto c = vocab::map_vocab_card_row(st);
        EXPECT_EQ(c.learning_state, "New");
        EXPECT_EQ(c.difficulty, 2.5f);
        EXPECT_EQ(c.audio_uk_file, "u");
        // A required column holding another type fails the row.
        auto bad = conn->prepare("SELECT 'vc_x', 'one'");
        // Two columns are enough, since mapping already fails at index 1, where text stands in
        // place of a number.
        ASSERT_TRUE(bad.step());
        EXPECT_NE(test::error_of([&] {
                      vocab::map_vocab_card_row(bad);
                  }).find("Invalid column type Text at index: 1"),
                  std::string::npos);
    }

    // The tags are valid JSON but an object instead of an array, and the grammar is not JSON at
    // all. Both have to read as empty lists without failing the whole listing.
    exec("UPDATE vocab_cards SET tags = '{\"a\":1}', grammar = 'not json', deck_id = 'gone' "
         "WHERE card_id = ?1",
         titled);
    exec("UPDATE vocab_cards SET tags = '[\"b\",\"a\"]', grammar = "
         "'[{\"pos\":\"Verb\",\"form\":\"PAST\"}]', deck_id = 'd1' WHERE card_id = ?1",
         stored_title);
    exec("INSERT INTO vocab_decks (id, name, position, created_at) VALUES ('d1', 'Deck', 1, 1)");

    // The per-video list shows no deck and no tags; unreadable text reads as [].
    for (const auto &item : vocab_list_all_cards(db(), video_)) {
        EXPECT_EQ(item.deck_id, std::nullopt);
        EXPECT_EQ(item.deck_name, std::nullopt);
        EXPECT_TRUE(item.tags.empty());
    }
    auto global = vocab_list_all_cards_global(db());
    // This must be an ASSERT: the find helper below dereferences its search result without
    // comparing it to end(), so it may be called only with ids that are in the list.
    ASSERT_EQ(global.size(), 2u);
    auto find = [&](const std::string &id) {
        return *std::find_if(global.begin(), global.end(),
                             [&](const auto &i) { return i.card_id == id; });
    };
    auto gone = find(titled);
    EXPECT_EQ(gone.deck_id, "gone"); // the deck row does not exist
    EXPECT_EQ(gone.deck_name, std::nullopt);
    EXPECT_TRUE(gone.tags.empty());
    EXPECT_TRUE(gone.grammar.empty());
    auto kept = find(stored_title);
    EXPECT_EQ(kept.deck_name, "Deck");
    // Tags keep their stored order, "b" before "a", and are not sorted. Grammar readings come back
    // in lower case, so the stored "Verb" and "PAST" match "verb" and "past".
    EXPECT_EQ(kept.tags, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(kept.grammar, (std::vector<vocabulary::grammar::GrammarReading>{{"verb", "past"}}));
}

TEST_F(VocabRecords, CardIdsFromManyThreadsNeverCollide) {
    constexpr int kThreads = 8;
    constexpr int kEach = 10'000;
    // The outer vector gets its full size before any thread starts. Each thread appends only to
    // its own inner vector, so the threads need no lock and nothing moves the inner vectors under
    // them.
    std::vector<std::vector<std::string>> made(kThreads);
    {
        // A jthread joins when destroyed, so the closing brace of this block waits for all eight.
        // The lists are read only after that.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&made, t] {
                for (int i = 0; i < kEach; ++i)
                    made[t].push_back(vocabulary::card::gen_card_id());
            });
    }
    std::set<std::string> all;
    for (const auto &list : made)
        for (const auto &id : list) {
            EXPECT_EQ(id.rfind("vc_", 0), 0u);
            // The "vc_" prefix takes three characters, which leaves at least 20 for the part that
            // tells ids apart.
            EXPECT_GE(id.size(), 23u);
            all.insert(id);
        }
    // A set drops repeats, so one collision among the 8 × 10,000 ids would leave fewer than
    // 80,000.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

} // namespace
} // namespace lumora::db
