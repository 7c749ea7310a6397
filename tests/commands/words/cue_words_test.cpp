// A cue's words as every reader takes them, through the commands that read them: the card's
// sentence and span, the word list, the word analysis, both dictation checks and search.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subtitles/cue_store.hpp"
#include "support/command_fixture.hpp"
#include "support/dictionary_fixture.hpp"
#include "support/library_rows.hpp"
#include "words/sentence_gen.hpp"

namespace lumora::commands {
namespace {
using json = nlohmann::json;

// The dictionary the join ruling asks: the pieces below, "said" by its lemma "say", "are" by "be".
const std::vector<test::DictRow> kWords{
    {"he", "a1", "pronoun"},
    {"say", "a1", "verb"},
    {"no", "a1", "determiner"},
    {"to", "a1", "preposition"},
    {"me", "a1", "pronoun"},
    {"i", "a1", "pronoun"},
    {"really", "a1", "adverb"},
    {"love", "a1", "verb"},
    {"this", "a1", "determiner"},
    {"song", "a1", "noun"},
    {"where", "a1", "adverb"},
    {"be", "a1", "verb"},
    {"you", "a1", "pronoun"},
    {"go", "a1", "verb"},
    {"un", "c2", "noun"},
    {"able", "a2", "adjective"},
    {"unbelievable", "b1", "adjective"},
    {"hello", "a1", "exclamation"},
    {"world", "a1", "noun"},
    {"music", "a1", "noun"},
    {"okay", "a1", "adverb"},
    {"let", "a1", "verb"},
    {"lait", std::nullopt, "noun"},
};

class CueWords : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        test::write_dictionary(test::app_dictionary(), kWords);
        video_ = test::add_video(db(), "Talk");
        // Cards start no background example sentence here.
        watch_.emplace([](const vocabulary::SentenceGenStart &) {});
    }
    void TearDown() override {
        watch_.reset();
        CommandTest::TearDown();
    }
    std::int64_t cue(const std::string &text) {
        return db::insert_subtitle(db(), video_, static_cast<double>(++cues_), cues_ + 0.5, text,
                                   std::nullopt)
            .id;
    }
    float submitted(std::int64_t cue_id, const std::string &reference, const std::string &typed) {
        return ok("dictation_submit", {{"subtitleId", cue_id},
                                       {"videoId", video_},
                                       {"referenceText", reference},
                                       {"typedText", typed}})["accuracy_score"]
            .get<float>();
    }
    float checked(const std::string &card, const std::string &typed) {
        return ok("sentence_srs_dictation_check",
                  {{"cardId", card}, {"typedText", typed}})["accuracyScore"]
            .get<float>();
    }
    std::vector<std::string> word_list() {
        std::vector<std::string> out;
        for (const auto &e : ok("get_vocabulary", {{"videoId", video_}}))
            out.push_back(e["text"]);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::int64_t video_ = 0;
    int cues_ = 0;
    std::optional<vocabulary::ScopedSentenceGenWatch> watch_;
};

TEST_F(CueWords, EveryReaderTakesOneDecision) {
    const struct {
        const char *cue;
        const char *sentence;           // the card's sentence, as search shows it too
        const char *target;             // a word of the cue made a card
        std::vector<int> span;          // where the card finds it in its sentence
        std::vector<std::string> words; // the cue's word list, sorted
        const char *typed;              // typed right
        const char *other;              // typed with the other split, or with its annotations
        const char *query;              // what search finds the line by
    } cases[] = {
        {"He said<i>no</i> to me.",
         "He said no to me.",
         "no",
         {8, 10},
         {"he", "me", "no", "said", "to"},
         "He said no to me.",
         "He saidno to me.",
         "said"},
        {"I <b>really</b>love<i>this</i>song.",
         "I really love this song.",
         "love",
         {9, 13},
         {"i", "love", "really", "song", "this"},
         "I really love this song",
         "I reallylovethissong",
         "love"},
        {R"(<font color="#ff0000">Where</font><font color="#00ff00">are you going?</font>)",
         "Where are you going?",
         "going",
         {14, 19},
         {"are", "going", "where", "you"},
         "Where are you going?",
         "Whereare you going?",
         "going"},
        // Inside one word, and karaoke syllables: whole words, typed whole or split there.
        {"It is un<i>believ</i>able.",
         "It is unbelievable.",
         "unbelievable",
         {6, 18},
         {"is", "it", "unbelievable"},
         "It is unbelievable.",
         "it is un believ able",
         "It is"},
        {R"({\k20}Hel{\k35}lo {\kf40}world)",
         "Hello world",
         "hello",
         {0, 5},
         {"hello", "world"},
         "Hello world",
         "hel lo world",
         "world"},
        // Angle brackets that are no markup are text.
        {"Press <Enter> if x<y and y>z then",
         "Press <Enter> if x<y and y>z then",
         "enter",
         {7, 12},
         {"and", "enter", "if", "press", "then", "x<y", "y>z"},
         "press enter if x<y and y>z then",
         "press enter if xy and yz then",
         "Enter"},
        {"<<Bonjour>>",
         "<<Bonjour>>",
         "bonjour",
         {2, 9},
         {"bonjour"},
         "Bonjour",
         "<<Bonjour>>",
         "Bonjour"},
        // Any named entity of HTML's list.
        {"Caf&eacute; au lait &amp; cr&egrave;me br&ucirc;l&eacute;e",
         "Caf\u00e9 au lait & cr\u00e8me br\u00fbl\u00e9e",
         "cr\u00e8me",
         {15, 20},
         {"au", "br\u00fbl\u00e9e", "caf\u00e9", "cr\u00e8me", "lait"},
         "Caf\u00e9 au lait & cr\u00e8me br\u00fbl\u00e9e",
         "cafe au lait creme brulee",
         "lait"},
        // Sound annotations may be typed or not, and are nobody's words.
        {"[Music] (laughs) Okay, let's go. \u266a",
         "[Music] (laughs) Okay, let's go. \u266a",
         "okay",
         {17, 21},
         {"go", "let's", "okay"},
         "Okay, let's go.",
         "[Music] (laughs) Okay, let's go.",
         "Okay"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cue);
        db().locked_conn()->execute("DELETE FROM subtitles");
        const auto id = cue(c.cue);

        const std::string card =
            ok("vocab_add_card", {{"subtitleId", id}, {"targetWord", c.target}})["cardId"];
        const auto study = ok("vocab_get_study_card", {{"cardId", card}});
        EXPECT_EQ(study["subtitleText"], c.sentence);
        EXPECT_EQ(study["targetSpan"], json(c.span));
        EXPECT_EQ(word_list(), c.words);

        const std::string sentence_card = ok("sentence_srs_add", {{"subtitleId", id}});
        EXPECT_EQ(ok("sentence_srs_list")[0]["text"], c.sentence);
        EXPECT_EQ(checked(sentence_card, c.typed), 100.0f);
        EXPECT_EQ(submitted(id, c.cue, c.typed), 100.0f);
        // The two checks answer alike: the other split is right in both.
        const float other = submitted(id, c.cue, c.other);
        EXPECT_EQ(checked(sentence_card, c.other), other);
        if (std::string_view(c.cue).find("&") == std::string_view::npos)
            EXPECT_EQ(other, 100.0f) << c.other;

        const auto hits = ok("search_global", {{"query", c.query}});
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0]["primary"], c.sentence);

        ok("sentence_srs_delete", {{"cardId", sentence_card}});
        db().locked_conn()->execute("DELETE FROM vocab_cards");
    }
}

TEST_F(CueWords, AnnotationsAreNoWordsOfTheAnalysis) {
    cue("[Music] (laughs) Okay, let's go.");
    ok("vocab_run_nlp", {{"videoId", video_}});
    const auto lemmas = db().locked_conn()->query_int(
        "SELECT COUNT(*) FROM lemma_tokens WHERE lemma IN ('music', 'laugh', 'laughs')");
    EXPECT_EQ(lemmas, 0);
    EXPECT_GT(db().locked_conn()->query_int("SELECT COUNT(*) FROM lemma_tokens"), 0);
}

TEST_F(CueWords, WithoutTheDictionaryOrInAnotherLanguageTheWordsStayJoined) {
    const auto id = cue("He said<i>no</i> to me.");
    ok("video_set_study_lang", {{"videoId", video_}, {"lang", "fr"}});
    const std::string card = ok("sentence_srs_add", {{"subtitleId", id}});
    EXPECT_EQ(ok("sentence_srs_list")[0]["text"], "He saidno to me.");
    // Either split is still right.
    EXPECT_EQ(checked(card, "He said no to me"), 100.0f);
    EXPECT_EQ(submitted(id, "He said<i>no</i> to me.", "He saidno to me"), 100.0f);
}

TEST_F(CueWords, SearchShowsTheWordsOfALineFoundThroughItsTags) {
    cue(R"({\i1}ask not{\i0} what your <font face="Arial">country</font> can do)");
    const auto hits = ok("search_global", {{"query", "font"}});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["primary"], "ask not what your country can do");
}

} // namespace
} // namespace lumora::commands
