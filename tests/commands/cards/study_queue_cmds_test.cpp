/*
 * Checks the study queue, which joins vocabulary and sentence cards into one due list with shared
 * counts and decks. The helpers write cards of either kind directly, choosing due time, last
 * review and deck, and the tests then compare the commands' answers. The due list, the counts and
 * the deck rows must agree on which cards are due, so several tests ask more than one of them
 * about the same cards. Count pairs are written as due first, then total.
 */
#include "commands/cards/study_queue_cmds.hpp"

#include <gtest/gtest.h>

#include "cards/deck_rows.hpp"
#include "cards/sentence_srs/build.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"

namespace lumora::commands {
namespace {
using json = nlohmann::json;

class StudyQueueCommands : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        video_ = test::add_video(db(), "/media/talk.mp4", "Talk");
    }
    std::string vocab(const char *word, std::optional<std::int64_t> due,
                      std::optional<std::string> deck = std::nullopt) {
        // Without a due time the card keeps the state new_card gives it, and so is a new one. With
        // one it becomes a Review card due at that moment.
        auto c = test::new_card(video_, word);
        if (due) {
            c.learning_state = "Review";
            c.due_at_ms = *due;
        }
        const auto id = test::store(db(), c);
        // The deck is set by a plain UPDATE, so the deck id need not belong to an existing deck.
        if (deck)
            db().locked_conn()->execute("UPDATE vocab_cards SET deck_id = ?1 WHERE card_id = ?2",
                                        *deck, id);
        return id;
    }
    std::string sentence(const char *kind, std::optional<std::int64_t> due,
                         std::optional<std::int64_t> last_review = std::nullopt,
                         std::optional<std::string> deck = std::nullopt) {
        auto c = sentence_srs::build_card(video_, 1, "Line", 0, 1, "manual", std::nullopt, "ready",
                                          std::nullopt, kind);
        // A last review alone also makes a Review card, leaving its due time empty. That case
        // needs the fallback key tested in the merge below.
        if (due || last_review) {
            c.learning_state = "Review";
            c.due_at_ms = due;
            c.last_review_ms = last_review;
        }
        db::sentence_insert_card(db(), c);
        if (deck)
            db().locked_conn()->execute("UPDATE sentence_cards SET deck_id = ?1 WHERE card_id = ?2",
                                        *deck, c.card_id);
        return c.card_id;
    }
    std::vector<std::string> order(const json &items) {
        std::vector<std::string> out;
        // Joining kind and id, as in "vocab:" plus the card id, lets one comparison check both the
        // order and the kind each item is shown as.
        for (const auto &i : items)
            out.push_back(i["kind"].get<std::string>() + ":" +
                          i["card"]["cardId"].get<std::string>());
        return out;
    }

    std::int64_t video_ = 0;
};

TEST_F(StudyQueueCommands, EmptyStore) {
    // A deck without cards must still get a row with zeros, next to the default deck.
    db::vocab_deck_create(db(), "vd_1", "One", 1);
    EXPECT_EQ(ok("study_queue_counts"), json::parse("[0,0]"));
    EXPECT_EQ(ok("study_queue_deck_list"), json::parse(R"([{"id":null,"name":"","total":0,"due":0},
                              {"id":"vd_1","name":"One","total":0,"due":0}])"));
    EXPECT_EQ(ok("study_queue_due"), json::array());
    EXPECT_EQ(ok("srs_due_total"), 0);
}

TEST_F(StudyQueueCommands, DueListMergesBothKindsByKey) {
    const auto v0 = vocab("zero", std::nullopt); // New: key 0
    const auto v5 = vocab("five", 5);
    const auto s0 = sentence("vuverodiv", std::nullopt);    // New: key 0
    const auto s3 = sentence("dictation", std::nullopt, 3); // placed by its last review
    // A kind of "drill" is stored as given, but the queue answers it as "vuverodiv".
    const auto s_other = sentence("drill", 4);
    // The keys run 0, 0, 3, 4, 5. At the tie on 0 the vocabulary card comes before the sentence
    // card.
    EXPECT_EQ(order(ok("study_queue_due")),
              (std::vector<std::string>{"vocab:" + v0, "vuverodiv:" + s0, "dictation:" + s3,
                                        "vuverodiv:" + s_other, "vocab:" + v5}));
    EXPECT_EQ(ok("study_queue_counts"), json::parse("[5,5]"));
    EXPECT_EQ(ok("srs_due_total"), 5);
}

TEST_F(StudyQueueCommands, DeckFilterAndDeckCounts) {
    db::vocab_deck_create(db(), "vd_1", "One", 1);
    db::vocab_deck_create(db(), "vd_2", "Two", 2);
    vocab("a", std::nullopt, "vd_1");
    vocab("b", std::nullopt);
    const auto s1 = sentence("vuverodiv", std::nullopt, std::nullopt, "vd_1");
    const auto s_free = sentence("vuverodiv", std::nullopt);
    // This deck does not exist. The card is counted neither there nor in the default deck, so the
    // rows below add up to 4 of the 5 cards.
    sentence("vuverodiv", std::nullopt, std::nullopt, "vd_missing");
    EXPECT_EQ(ok("study_queue_deck_list"), json::parse(R"([{"id":null,"name":"","total":2,"due":2},
                              {"id":"vd_1","name":"One","total":2,"due":2},
                              {"id":"vd_2","name":"Two","total":0,"due":0}])"));
    EXPECT_EQ(ok("study_queue_due", {{"deckId", "vd_1"}}).size(), 2u);
    // The default deck wins over a deck id.
    const auto free = ok("study_queue_due", {{"deckId", "vd_1"}, {"defaultOnly", true}});
    // Both cards are new and tie on key 0, so the vocabulary card is first and the sentence card
    // sits at index 1.
    ASSERT_EQ(free.size(), 2u);
    EXPECT_EQ(free[1]["card"]["cardId"], s_free);
    (void)s1;
}

TEST_F(StudyQueueCommands, CountsMatchTheDueList) {
    vocab("now", std::nullopt);
    vocab("past", 5);
    // In milliseconds this lies in the year 2286, so the card is not due while the test runs.
    vocab("later", 9'999'999'999'999);
    const auto away = vocab("paused", std::nullopt);
    // The card is new and would be due. Being suspended is all that keeps it out of the queue.
    db().locked_conn()->execute("UPDATE vocab_cards SET suspended_at = 1 WHERE card_id = ?1", away);
    sentence("vuverodiv", std::nullopt);
    sentence("dictation", 9'999'999'999'999);
    EXPECT_EQ(ok("study_queue_due").size(), 3u);
    // Three are due: "now", "past" and the new sentence. The total of 6 also takes in the two
    // later cards and the paused one.
    EXPECT_EQ(ok("study_queue_counts"), json::parse("[3,6]"));
}

TEST_F(StudyQueueCommands, FailingCounts) {
    // With one readable sentence card, an answer that skipped the broken half would be [1,1]
    // instead of an error.
    sentence("vuverodiv", std::nullopt);
    // Either half that cannot be read fails the counts: no queue is shown smaller than it is.
    // The vocabulary command alone still answers its zeros.
    db().locked_conn()->execute_batch("ALTER TABLE vocab_cards RENAME TO vocab_cards_away");
    auto o = call("study_queue_counts");
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.value.get<std::string>().find("no such table"), std::string::npos);
    EXPECT_EQ(ok("vocab_count_all"), json::parse("[0,0]"));
    db().locked_conn()->execute_batch("ALTER TABLE vocab_cards_away RENAME TO vocab_cards");
    // The counts recover once the table is back, which shows that the error came from the rename
    // alone.
    EXPECT_EQ(ok("study_queue_counts"), json::parse("[1,1]"));
    db().locked_conn()->execute_batch("ALTER TABLE sentence_cards RENAME TO sentence_cards_away");
    o = call("study_queue_counts");
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.value.get<std::string>().find("no such table"), std::string::npos);
    o = call("srs_due_total");
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.value.get<std::string>().find("no such table"), std::string::npos);
}

} // namespace
} // namespace lumora::commands
