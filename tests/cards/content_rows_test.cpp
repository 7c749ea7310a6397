#include "cards/content_rows.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "cards/media_rows.hpp"
#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"
#include "support/test_support.hpp"

namespace lumora::db {
namespace {
namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

class CardContent : public test::DatabaseTest {
  protected:
    CardContent() : DatabaseTest("lumora-card-content") {}
    void SetUp() override {
        DatabaseTest::SetUp();
        video_ = test::add_video(*db_, "/media/talk.mp4");
    }
    const Database &db() const { return *db_; }
    std::string card(const std::string &id, const char *word, std::int64_t created_at = 1) {
        auto c = test::new_card(video_, word, 1, created_at);
        c.card_id = id;
        return test::store(db(), c);
    }
    std::int64_t queued() {
        return db_->locked_conn()->query_int("SELECT COUNT(*) FROM vocab_example_queue");
    }

    std::int64_t video_ = 0;
};

TEST_F(CardContent, ExampleQueue) {
    card("vc_c", "c");
    card("vc_a", "a");
    card("vc_b", "b");

    // An id naming no card fails the push as a whole.
    EXPECT_NE(test::error_of([&] {
                  vocab_example_queue_push(db(), video_, {"vc_a", "vc_nothing"}, 10);
              }).find("FOREIGN KEY"),
              std::string::npos);
    EXPECT_EQ(queued(), 0);

    // One push is taken in ascending id order; a repeat keeps its first time.
    EXPECT_EQ(vocab_example_queue_push(db(), video_, {"vc_c", "vc_a", "vc_b", "vc_a"}, 10), 3u);
    EXPECT_EQ(vocab_example_queue_push(db(), video_, {"vc_a"}, 5), 0u);
    EXPECT_EQ(vocab_example_queue_take(db(), video_), (Ids{"vc_a", "vc_b", "vc_c"}));
    EXPECT_EQ(vocab_example_queue_take(db(), video_), (Ids{"vc_a", "vc_b", "vc_c"}));
    EXPECT_EQ(vocab_example_queue_take(db(), video_ + 1), Ids{});

    vocab_example_queue_resolve(db(), "vc_b");
    vocab_example_queue_resolve(db(), "vc_b");
    // Deleting a card takes its entry with it.
    vocab_delete_card(db(), "vc_c");
    EXPECT_EQ(vocab_example_queue_take(db(), video_), Ids{"vc_a"});
}

TEST_F(CardContent, WritersChangeTheirOwnColumns) {
    card("vc_old", "old", 1);
    card("vc_new", "new", 2);
    vocab_set_cached_answer(db(), "vc_old", "{}");
    vocab_set_ipa(db(), "vc_old", "uk", std::string("/əʊld/"));
    vocab_set_grammar(db(), "vc_old", std::string("[]"));
    EXPECT_EQ(test::error_of([&] { vocab_set_ipa(db(), "vc_old", "US", std::nullopt); }),
              "unknown accent: US");

    auto before = vocab_get_card(db(), "vc_old");
    EXPECT_EQ(before.cached_answer, "{}");
    EXPECT_EQ(before.ipa_uk, "/əʊld/");
    EXPECT_EQ(before.ipa_us, std::nullopt);

    // Storing an example sentence clears the cached answer; the time is kept without audio.
    vocab_set_generated_sentence(db(), "vc_old", "", std::nullopt, 77);
    auto after = vocab_get_card(db(), "vc_old");
    EXPECT_EQ(after.cached_answer, std::nullopt);
    EXPECT_EQ(after.generated_sentence, "");
    EXPECT_EQ(after.audio_generated_at, 77);
    EXPECT_EQ(after.grammar, "[]");
    // An empty sentence is a sentence: only the NULL one is missing.
    EXPECT_EQ(vocab_cards_missing_example(db(), video_), Ids{"vc_new"});

    vocab_set_audio_path(db(), "vc_new", "/clips/x.wav", 9);
    EXPECT_EQ(vocab_get_card(db(), "vc_new").audio_path, "/clips/x.wav");
}

} // namespace
} // namespace lumora::db
