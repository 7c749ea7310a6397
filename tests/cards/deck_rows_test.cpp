/*
 * Checks how decks are listed, renamed and deleted, and how their cards are counted. Vocabulary
 * and sentence cards share one set of decks, so a deck made, renamed or deleted through the
 * vocab_deck functions shows up in both lists. The fixture adds one video for the cards to belong
 * to, and its helpers put cards straight into a chosen deck and state with SQL.
 */
#include "cards/deck_rows.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"
#include "support/test_support.hpp"

namespace lumora::db {
namespace {
namespace fs = std::filesystem;
using vocabulary::DeckInfo;

class Decks : public test::DatabaseTest {
  protected:
    Decks() : DatabaseTest("lumora-decks") {}
    void SetUp() override {
        // The base class goes first, because the next line already needs the open database.
        DatabaseTest::SetUp();
        video_ = test::add_video(*db_, "/media/talk.mp4");
    }
    const Database &db() const { return *db_; }
    std::string vocab(const char *word, std::optional<std::string> deck, bool suspended = false) {
        auto c = test::new_card(video_, word);
        auto id = test::store(db(), c);
        // The card is stored first and then moved by a direct update, which lets a test name a
        // deck that does not exist or mark the card as suspended.
        db_->locked_conn()->execute("UPDATE vocab_cards SET deck_id = ?1, suspended_at = ?2 "
                                    "WHERE card_id = ?3",
                                    deck, suspended ? std::optional<std::int64_t>(1) : std::nullopt,
                                    id);
        return id;
    }
    void sentence(const char *id, std::optional<std::string> deck, const char *status,
                  bool suspended = false) {
        db_->locked_conn()->execute(
            "INSERT INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, end_ms, "
            "created_at, status, deck_id, suspended_at) VALUES (?1, ?2, 1, 't', 0, 1, 1, ?3, ?4, "
            "?5)",
            id, video_, status, deck, suspended ? std::optional<std::int64_t>(1) : std::nullopt);
    }
    // Tells a missing row from a NULL deck inside, but returns nullopt for both, so an empty
    // result alone does not prove that the card still exists. The table name is joined into the
    // text because SQL cannot bind a name as a parameter.
    std::optional<std::string> deck_of(const char *table, const std::string &id) {
        auto v = db_->locked_conn()->query_optional_text(
            std::string("SELECT deck_id FROM ") + table + " WHERE card_id = ?1", id);
        return v ? *v : std::nullopt;
    }

    std::int64_t video_ = 0;
};

TEST_F(Decks, ListsCountCardsWhereTheyBelong) {
    // The default deck has no id and an empty name, and is listed even before any deck is created.
    const DeckInfo empty_default{std::nullopt, "", 0, 0};
    EXPECT_EQ(vocab_deck_list(db()), std::vector<DeckInfo>{empty_default});
    EXPECT_EQ(sentence_deck_list(db()), std::vector<DeckInfo>{empty_default});

    vocab_deck_create(db(), "vd_b", "Second", 20);
    vocab_deck_create(db(), "vd_a", "First", 10);
    // Creation order decides, not the creation time: positions grow.
    vocab("n1", std::nullopt);
    vocab("n2", std::nullopt, true); // suspended: in the total only
    vocab("b1", std::string("vd_b"));
    vocab("x1", std::string("vd_nowhere")); // a deck that does not exist counts nowhere
    sentence("s1", std::nullopt, "ready");
    sentence("s2", std::nullopt, "ready", true);
    sentence("s3", std::nullopt, "pending"); // not ready: counts nowhere
    sentence("s4", std::string("vd_a"), "pending");
    sentence("s5", std::string("vd_a"), "ready");

    // The last two numbers are the total and the cards not suspended: n1 and n2 give 2 and 1, b1
    // gives 1 and 1.
    EXPECT_EQ(vocab_deck_list(db()),
              (std::vector<DeckInfo>{
                  {std::nullopt, "", 2, 1}, {"vd_b", "Second", 1, 1}, {"vd_a", "First", 0, 0}}));
    EXPECT_EQ(sentence_deck_list(db()),
              (std::vector<DeckInfo>{
                  {std::nullopt, "", 2, 1}, {"vd_b", "Second", 0, 0}, {"vd_a", "First", 1, 1}}));

    vocab_deck_rename(db(), "vd_b", "Renamed");
    // Renaming or deleting an unknown id changes nothing and raises no error.
    vocab_deck_rename(db(), "vd_nowhere", "x");
    vocab_deck_delete(db(), "vd_nowhere");
    vocab_deck_delete(db(), "vd_a");
    // Deleting vd_a hands s5 to the default deck, so its counts go from 2 and 1 to 3 and 2. The
    // pending s4 still counts nowhere.
    EXPECT_EQ(sentence_deck_list(db()),
              (std::vector<DeckInfo>{{std::nullopt, "", 3, 2}, {"vd_b", "Renamed", 0, 0}}));
}

TEST_F(Decks, DeletionIsAllOrNothing) {
    vocab_deck_create(db(), "vd_1", "One", 1);
    auto card = vocab("w", std::string("vd_1"));
    sentence("s1", std::string("vd_1"), "ready");
    // The trigger makes removal of the deck row fail, so both cards must still be in the deck
    // after the error.
    db_->locked_conn()->execute_batch("CREATE TRIGGER keep_decks BEFORE DELETE ON vocab_decks "
                                      "BEGIN SELECT RAISE(ABORT, 'decks stay'); END;");
    EXPECT_EQ(test::error_of([&] { vocab_deck_delete(db(), "vd_1"); }), "decks stay");
    EXPECT_EQ(deck_of("vocab_cards", card), "vd_1");
    EXPECT_EQ(deck_of("sentence_cards", "s1"), "vd_1");

    db_->locked_conn()->execute_batch("DROP TRIGGER keep_decks;");
    vocab_deck_delete(db(), "vd_1");
    EXPECT_EQ(deck_of("vocab_cards", card), std::nullopt);
    EXPECT_EQ(deck_of("sentence_cards", "s1"), std::nullopt);
    // One entry remains, the default deck.
    EXPECT_EQ(vocab_deck_list(db()).size(), 1u);
}

} // namespace
} // namespace lumora::db
