// The shipped word data as a learner meets it: levels of everyday and rare words, coverage of an
// everyday text, parts of speech and lemmas in running text, and cues with styling tags.
#include <set>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "cards/sentence_srs/build.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/dictionary_fixture.hpp"
#include "words/academic.hpp"
#include "words/dict_setup.hpp"

namespace lumora::commands {
namespace {

using json = nlohmann::json;

// Ten everyday lines and one rare word.
const char *const kEverydayText[] = {
    "Where are you going? I have to come home now.",
    "Yes, we can listen to the music together tonight.",
    "My uncle is the president of a small company.",
    "Perhaps they will call us when the train arrives.",
    "Nobody knows what happened to the old dog.",
    "She said that her mother was very tired after work.",
    "Do you want some coffee or a glass of water?",
    "We should leave early because the weather is bad.",
    "He told me his brother lives near the school and the sarcophagus.",
    "Thank you for your help, I really appreciate it.",
};

class WordData : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The dictionary the build made, placed and migrated as the first start does it.
        namespace ds = vocabulary::dict_setup;
        ASSERT_TRUE(ds::place_shipped_dictionary(paths::app_data_dir(), ds::shipped_dictionary()));
        ds::migrate_dictionary(test::app_dictionary(), ds::embedded_lists());
        vocabulary::nlp::testing::reset_cache();
        video_ = test::add_video(db(), "/media/a.mp4", "a");
    }
    void TearDown() override {
        vocabulary::nlp::testing::reset_cache();
        CommandTest::TearDown();
    }
    std::int64_t cue(double start, const std::string &text) {
        auto c = db().locked_conn();
        c->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (?1, ?2, "
                   "?3, ?4)",
                   video_, start, start + 1, text);
        return c->last_insert_rowid();
    }
    // surface -> (lemma, part of speech) of the video's word rows.
    std::map<std::string, std::pair<std::string, std::string>> word_rows() {
        auto c = db().locked_conn();
        auto st = c->prepare("SELECT surface, lemma, COALESCE(pos, '') FROM lemma_tokens "
                             "WHERE video_id = ?1 AND is_phrase = 0");
        st.bind_all(video_);
        std::map<std::string, std::pair<std::string, std::string>> out;
        while (st.step())
            out[st.get_text(0)] = {st.get_text(1), st.get_text(2)};
        return out;
    }
    std::optional<std::string> level_of(const std::string &word) {
        const auto r = ok("lookup_cefr_with_pos", {{"pairs", json::array({{word, nullptr}})}});
        if (!r.contains(word))
            return std::nullopt;
        return r[word]["cefr"].get<std::string>();
    }
    std::int64_t video_ = 0;
};

TEST_F(WordData, EverydayWordsAreEasyAndRareWordsAreNot) {
    for (const char *w : {"the", "to", "and", "you", "come", "where", "yes", "perhaps", "uncle",
                          "president", "listen", "it", "of", "for", "they", "we", "nobody"}) {
        const auto level = level_of(w);
        ASSERT_TRUE(level) << w << " has no level";
        const auto rank = vocabulary::academic::cefr_rank(*level);
        EXPECT_GE(rank, 1) << w;
        EXPECT_LE(rank, 3) << w << " is " << *level;
    }
    for (const char *w : {"the", "and", "you", "to"})
        EXPECT_EQ(level_of(w), "a1") << w;
    for (const char *w : {"sarcophagus", "photosynthesis", "ubiquitous", "archipelago", "quark",
                          "lugubrious", "espionage"}) {
        const auto level = level_of(w);
        EXPECT_NE(level, "a1") << w;
        EXPECT_NE(level, "a2") << w;
    }
}

TEST_F(WordData, EverydayTextIsCoveredAtC2AndItsRareWordsShowAtA1) {
    double start = 0;
    for (const char *line : kEverydayText)
        cue(start += 2, line);

    ok("vocab_set_level", {{"level", "c2"}});
    const auto c2 = ok("vocab_coverage", {{"videoId", video_}});
    std::vector<std::string> unknown_c2;
    for (const auto &w : c2["unknown"])
        unknown_c2.push_back(w["lemma"]);
    EXPECT_GE(c2["token_pct"].get<double>(), 97.0) << json(unknown_c2).dump();

    ok("vocab_set_level", {{"level", "a1"}});
    const auto a1 = ok("vocab_coverage", {{"videoId", video_}});
    std::set<std::string> unknown;
    for (const auto &w : a1["unknown"])
        unknown.insert(w["lemma"]);
    EXPECT_TRUE(unknown.contains("sarcophagus")) << json(unknown).dump();
    for (const char *w :
         {"the",  "to",   "and",   "you", "for",  "they", "we", "come", "nobody", "of",
          "that", "when", "where", "be",  "have", "i",    "a",  "it",   "is",     "my"})
        EXPECT_FALSE(unknown.contains(w)) << w << " is unknown at a1";
}

TEST_F(WordData, PartsOfSpeechAndLemmasInRunningText) {
    cue(1, "It is part of the line to Boston, and his news came from James.");
    cue(3, "The species and the physics of gas are known.");
    ok("vocab_coverage", {{"videoId", video_}});
    const auto rows = word_rows();
    const std::map<std::string, std::pair<std::string, std::string>> expected{
        {"It", {"it", "pronoun"}},        {"part", {"part", "noun"}},
        {"line", {"line", "noun"}},       {"to", {"to", "infinitive marker"}},
        {"and", {"and", "conjunction"}},  {"his", {"his", "determiner"}},
        {"news", {"news", "noun"}},       {"species", {"species", "noun"}},
        {"physics", {"physics", "noun"}}, {"gas", {"gas", "noun"}},
        {"the", {"the", "determiner"}},   {"came", {"come", "verb"}},
        {"James", {"james", ""}},         {"of", {"of", "preposition"}},
    };
    for (const auto &[surface, want] : expected) {
        ASSERT_TRUE(rows.contains(surface)) << surface;
        EXPECT_EQ(rows.at(surface), want) << surface;
    }
}

TEST_F(WordData, StyledCuesAreReadForTheirWords) {
    const std::string styled = R"(<i>Well,</i> {\an8}I <font color="#ff0">know</font>.)";
    const auto id = cue(1, styled);
    ok("vocab_coverage", {{"videoId", video_}});
    std::vector<std::string> lemmas;
    for (const auto &[surface, row] : word_rows())
        lemmas.push_back(row.first);
    std::sort(lemmas.begin(), lemmas.end());
    EXPECT_EQ(lemmas, (std::vector<std::string>{"i", "know", "well"}));

    // The cue keeps its styling for the interface; the card made from it reads its words.
    {
        auto c = db().locked_conn();
        auto st = c->prepare("SELECT text FROM subtitles WHERE id = ?1");
        st.bind_all(id);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_text(0), styled);
    }
    const auto card_id = ok("sentence_srs_add", {{"subtitleId", id}}).get<std::string>();
    const auto check =
        ok("sentence_srs_dictation_check", {{"cardId", card_id}, {"typedText", "Well, I know."}});
    EXPECT_EQ(check["accuracyScore"], 100.0);
    EXPECT_EQ(check["suggestedRating"], "Easy");
    // A card stored with its cue's styling, before cards read words only, scores the same.
    EXPECT_EQ(sentence_srs::dictation_check_inner(styled, "Well, I know.").accuracy_score, 100.0f);
}

} // namespace
} // namespace lumora::commands
