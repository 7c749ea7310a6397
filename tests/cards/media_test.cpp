/*
 * These tests drive the calls that tie a card row to a file in the media directory: checking a
 * reference, attaching or clearing it, reclaiming the file, and resolving a stored name to a path.
 * A cleared or replaced name comes back from attach_card_media and is then handed to
 * reclaim_media_file, which deletes the file when no card names it any more. The fixture gives
 * each test a temporary home holding the database and one video for its cards. The last test
 * covers a separate rule: which derived texts an edit of the word or sentence wipes.
 */
#include "cards/media.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "cards/card_media.hpp"
#include "cards/content_rows.hpp"
#include "cards/media_rows.hpp"
#include "support/card_fixture.hpp"
#include "support/test_support.hpp"

namespace lumora::vocabulary {
namespace {
namespace fs = std::filesystem;

class CardMediaRefs : public ::testing::Test {
  protected:
    void SetUp() override {
        db_.emplace(db::Database::open((home_.path() / "vuverodiv.db").string()));
        video_ = test::add_video(*db_, "/media/talk.mp4");
    }
    // Closes the database while home_ still exists, so its file is released before the directory
    // holding it goes away.
    void TearDown() override { db_.reset(); }
    const db::Database &db() const { return *db_; }
    std::string stored(const std::string &content) {
        return card_media::save_image_bytes(
            std::vector<std::uint8_t>(content.begin(), content.end()));
    }
    bool present(const std::string &name) { return fs::exists(card_media::media_dir() / name); }

    test::TempHome home_;
    std::optional<db::Database> db_;
    std::int64_t video_ = 0;
};

TEST_F(CardMediaRefs, ReferenceChecks) {
    auto name = stored("pic");
    // A directory inside the media directory lets the last case tell "exists" from "is a file".
    fs::create_directories(card_media::media_dir() / "sub");
    struct Case {
        std::string name;
        std::string kind;
        std::string error;
    };
    const Case cases[] = {
        {name, "image", ""},
        {name, "video", ""}, // the extension is not compared with the kind
        {name, "Image", "unknown media kind: Image"},
        {"../x.png", "audio", "unknown media kind: audio"}, // the kind is checked first
        {"../x.png", "image", "invalid media filename"},
        {"a\\b.png", "image", "invalid media filename"},
        {"..", "image", "invalid media filename"},
        {".", "video", "invalid media filename"},
        {"", "image", "invalid media filename"},
        {"0000000000000000.jpg", "image", "media file not found"},
        {"sub", "image", "media file not found"}, // only files are card media
    };
    // error_of yields the empty string when nothing is thrown, so an empty expected error means
    // the reference is accepted.
    for (const auto &c : cases)
        EXPECT_EQ(test::error_of([&] { validate_media_ref(c.name, c.kind); }, ""), c.error)
            << c.name << " " << c.kind;
}

TEST_F(CardMediaRefs, ReclaimKeepsWhatAnyCardStillNames) {
    auto shared = stored("shared");
    auto first = test::store(db(), test::new_card(video_, "one"));
    auto second = test::store(db(), test::new_card(video_, "two"));
    // The return value is the name the card held before the call: nothing here, and the shared
    // name when the same card is cleared below.
    EXPECT_EQ(attach_card_media(db(), first, shared, std::string("image")), std::nullopt);
    db::vocab_set_audio_file(db(), second, "uk", shared);

    // Cleared from the first card, the file is still the second card's UK clip.
    EXPECT_EQ(attach_card_media(db(), first, std::nullopt, std::nullopt), shared);
    reclaim_media_file(db(), shared);
    EXPECT_TRUE(present(shared));
    EXPECT_EQ(db::vocab_all_media_files(db()), std::vector<std::string>{shared});

    // This was the last reference, so the same reclaim call that spared the file above now deletes
    // it.
    db::vocab_set_audio_file(db(), second, "uk", std::nullopt);
    reclaim_media_file(db(), shared);
    EXPECT_FALSE(present(shared));
    EXPECT_EQ(test::error_of([&] { attach_card_media(db(), first, shared, std::string("image")); }),
              "media file not found");
    // The refused attach must leave the row untouched, or the card would name a deleted file.
    EXPECT_EQ(db::vocab_card_media_file(db(), first), std::nullopt);
}

// One card gives a picture back while another takes the same content: whatever the interleaving,
// a card never ends up naming a file that is gone.
TEST_F(CardMediaRefs, ReclaimNeverTakesAFileACardIsTaking) {
    auto giver = test::store(db(), test::new_card(video_, "giver"));
    auto taker = test::store(db(), test::new_card(video_, "taker"));
    for (int round = 0; round < 100; ++round) {
        // Stored anew in each round, because the previous round may have ended with the file
        // deleted.
        auto name = stored("shared picture");
        attach_card_media(db(), giver, name, std::string("image"));
        std::jthread give([&] {
            reclaim_media_file(db(), attach_card_media(db(), giver, std::nullopt, std::nullopt));
        });
        std::jthread take([&] {
            // An exception leaving a thread's function would terminate the process, so the refusal
            // is caught here.
            try {
                attach_card_media(db(), taker, name, std::string("image"));
            } catch (const Error &) {
                // Gone before the check: refused, and the card names nothing.
            }
        });
        // Both threads must finish before the row and the file are compared; left to their
        // destructors, they would join only at the end of the round, after the check.
        give.join();
        take.join();
        if (auto held = db::vocab_card_media_file(db(), taker))
            ASSERT_TRUE(present(*held)) << "round " << round;
        // The taker starts the next round without a picture, so a name found there comes from that
        // round.
        attach_card_media(db(), taker, std::nullopt, std::nullopt);
    }
}

TEST_F(CardMediaRefs, ARowNamingAPathOutsideReachesNothing) {
    auto outside = card_media::media_dir().parent_path() / "x";
    test::write_file(outside, "not card media");
    auto card = test::store(db(), test::new_card(video_, "w"));
    // Written by SQL because validate_media_ref refuses such a name.
    db_->locked_conn()->execute("UPDATE vocab_cards SET media_file = '../x' WHERE card_id = ?1",
                                card);
    EXPECT_EQ(resolved_media_path(previous_media_file(db(), card)), std::nullopt);
    // With no card naming it, a reference can no longer be what spares the file; the name itself
    // has to be turned down.
    db_->locked_conn()->execute("UPDATE vocab_cards SET media_file = NULL");
    reclaim_media_file(db(), std::string("../x"));
    EXPECT_TRUE(fs::exists(outside));

    // No a.jpg was stored, so resolving checks the shape of the name and not whether the file
    // exists.
    EXPECT_EQ(resolved_media_path(std::string("a.jpg")),
              (card_media::media_dir() / "a.jpg").string());
    EXPECT_EQ(resolved_media_path(std::nullopt), std::nullopt);
}

TEST_F(CardMediaRefs, EditsClearWhatTheyMakeStale) {
    auto card = test::store(db(), test::new_card(video_, "run"));
    auto fill = [&] {
        db::vocab_set_grammar(db(), card, std::string("[]"));
        db::vocab_set_ipa(db(), card, "us", std::string("u"));
        db::vocab_set_ipa(db(), card, "uk", std::string("k"));
    };
    fill();
    // Word and sentence are each passed as old and new; equal pairs must clear nothing.
    reset_grammar_after_edit(db(), card, "run", "run", "s", "s");
    reset_pronunciation_after_edit(db(), card, "run", "run");
    EXPECT_EQ(db::vocab_get_card(db(), card).grammar, "[]");
    // Only the sentence changed: grammar goes, transcriptions stay.
    reset_grammar_after_edit(db(), card, "run", "run", "s", "t");
    reset_pronunciation_after_edit(db(), card, "run", "run");
    auto c = db::vocab_get_card(db(), card);
    EXPECT_EQ(c.grammar, std::nullopt);
    EXPECT_EQ(c.ipa_us, "u");
    // The transcriptions depend on the word alone, and a changed word clears both accents at once.
    reset_pronunciation_after_edit(db(), card, "run", "ran");
    c = db::vocab_get_card(db(), card);
    EXPECT_EQ(c.ipa_us, std::nullopt);
    EXPECT_EQ(c.ipa_uk, std::nullopt);
}

} // namespace
} // namespace lumora::vocabulary
