/*
 * Checks how the rows of timed words and lemma tokens are stored, replaced, edited and deleted for
 * one library item. Each test starts from a fresh database holding a single video, seeds rows by
 * plain SQL where it needs exact values, runs a replacement or command, then reads the rows back.
 * Replacements are held to be all or nothing: a refused row must leave the earlier rows in place.
 */
#include "subtitles/word_rows.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "commands/subtitles/subtitles.hpp"
#include "library/videos.hpp"
#include "support/command_fixture.hpp"

namespace lumora::db {
namespace {
namespace fs = std::filesystem;
using words::NewWord;

class Words : public test::CommandTest {
  protected:
    void SetUp() override {
        // The base fixture opens the database that db() reaches through state_, so it has to run
        // first.
        CommandTest::SetUp();
        video_ = upsert_video(db(), "/media/a.mp4", "a").id;
    }
    // Inserts a row directly, bypassing the replacement functions, so the tests can set up
    // overlapping words without triggering any removal.
    void stored(std::int64_t start_ms, std::int64_t end_ms, const std::string &text) {
        db().locked_conn()->execute(
            "INSERT INTO words (video_id, start_time, end_time, text) VALUES (?1, ?2, ?3, ?4)",
            video_, start_ms, end_ms, text);
    }
    // Keeps the order get_words returns, so comparisons check sorting by start time as well as
    // content.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto &w : get_words(db(), video_))
            out.push_back(w.text);
        return out;
    }

    std::int64_t video_ = 0;
};

TEST_F(Words, SpanReplacementRemovesOverlapsOnly) {
    stored(4000, 5000, "ends at span start");
    stored(4500, 5500, "reaches in");
    stored(7999, 9000, "reaches out");
    stored(8000, 8500, "starts at span end");
    stored(6000, 6500, "inside");
    // Both span ends are exclusive for overlap: 4000-5000 and 8000-8500 only touch 5000-8000 and
    // stay, while 4500-5500 and 7999-9000 cross an edge and go. The new words start at 2 ms and
    // 2000 ms, showing that they are not confined to the span.
    replace_words_in_span(db(), video_, 5000, 8000,
                          {{"new", 0.0015, 0.5, 0.75f, std::string("{\"p\":1}")},
                           {"late", 2.0004, 2.5, 0, std::nullopt}});
    EXPECT_EQ(texts(), (std::vector<std::string>{"new", "late", "ends at span start",
                                                 "starts at span end"}));
    auto w = get_words(db(), video_);
    // Seconds become whole milliseconds, halves away from zero.
    EXPECT_EQ(w[0].start_time, 2);
    EXPECT_EQ(w[0].end_time, 500);
    // 2.0004 s is 2000.4 ms, which rounds down to 2000.
    EXPECT_EQ(w[1].start_time, 2000);
    EXPECT_EQ(w[1].end_time, 2500);
    EXPECT_EQ(w[0].speaker, std::nullopt);
    EXPECT_FLOAT_EQ(w[0].confidence, 0.75f);
    EXPECT_EQ(w[0].prosody_json, "{\"p\":1}");
    EXPECT_TRUE(has_prosody_words(db(), video_));

    replace_words_in_span(db(), video_, 0, 1000, {}); // an empty list only clears the span
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"late", "ends at span start", "starts at span end"}));
    // The cleared word was the only one carrying prosody.
    EXPECT_FALSE(has_prosody_words(db(), video_));
    replace_words_with_prosody(db(), video_, {});
    EXPECT_TRUE(get_words(db(), video_).empty());
}

TEST_F(Words, AFailedReplacementKeepsThePreviousWords) {
    stored(0, 100, "kept");
    // The trigger refuses only the second new word, so finding just "kept" afterwards proves that
    // neither the removal nor the accepted "fine" survived.
    db().locked_conn()->execute_batch(
        "CREATE TRIGGER boom BEFORE INSERT ON words WHEN NEW.text = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;");
    EXPECT_THROW(replace_words_in_span(db(), video_, 0, 1000,
                                       {{"fine", 0, 0.1, 0, {}}, {"boom", 0.1, 0.2, 0, {}}}),
                 Error);
    EXPECT_EQ(texts(), std::vector<std::string>{"kept"});
    EXPECT_THROW(replace_words_with_prosody(db(), 999, {{"x", 0, 1, 0, {}}}), Error);
    replace_words_with_prosody(db(), 999, {}); // nothing to store for an unknown item
}

TEST_F(Words, CommandsEditAndDelete) {
    namespace cmd = commands::subtitles;
    stored(500, 900, "b");
    stored(100, 400, "a");
    db().locked_conn()->execute("UPDATE words SET start_time = 1500.9 WHERE text = 'b'");
    auto w = cmd::list_words(*state_, video_);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].text, "a");
    EXPECT_EQ(w[1].start_time, 1500);                    // an older real value comes back truncated
    cmd::update_word_timing(*state_, w[0].id, 300, 200); // stored as received
    // An unknown id is silently ignored here, whereas deleting one raises an error.
    cmd::update_word_timing(*state_, 999, 1, 2);
    EXPECT_EQ(cmd::list_words(*state_, video_)[0].end_time, 200);
    cmd::delete_word(*state_, w[0].id);
    try {
        cmd::delete_word(*state_, w[0].id);
        FAIL();
    } catch (const commands::CommandError &e) {
        EXPECT_EQ(e.display(), "Query returned no rows");
    }
    EXPECT_EQ(cmd::list_words(*state_, video_).size(), 1u);
    EXPECT_TRUE(cmd::list_words(*state_, 999).empty());
}

TEST_F(Words, LemmaTokensCarryTheirSourceTag) {
    EXPECT_EQ(lemma_token_source(db(), video_), std::nullopt);
    EXPECT_EQ(lemma_tokens_count(db(), video_), 0);
    words::LemmaTokenRow row;
    row.lemma = "go";
    row.surface = "went";
    row.start_ms = 10;
    row.is_phrase = true;
    row.source = "spacy-v2";
    // Identical rows are both stored, not merged, hence the count of 2.
    replace_lemma_tokens(db(), video_, {row, row});
    EXPECT_EQ(lemma_tokens_count(db(), video_), 2);
    EXPECT_EQ(lemma_token_source(db(), video_), "spacy-v2");
    row.subtitle_id = 12345; // no such cue: the whole replacement is refused
    EXPECT_THROW(replace_lemma_tokens(db(), video_, {row}), Error);
    EXPECT_EQ(lemma_tokens_count(db(), video_), 2);
    replace_lemma_tokens(db(), video_, {});
    EXPECT_EQ(lemma_tokens_count(db(), video_), 0);
}

} // namespace
} // namespace lumora::db
