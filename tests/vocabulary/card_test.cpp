/*
 * Checks how a vocabulary card is turned into JSON for the study view and the list, and how a
 * model's answer goes to text and back. The first test fills only a few fields, so the rest show
 * their defaults, and it compares key order as well as values. The second writes an answer, reads
 * it back, then feeds the reader older and malformed texts. The throwing reader and the
 * optional-returning one get the same bad inputs, so both must refuse them.
 */
#include "vocabulary/card.hpp"

#include <gtest/gtest.h>

namespace lumora::vocabulary::card {
namespace {
using Json = nlohmann::ordered_json;

// ordered_json keeps insertion order, so comparing this vector checks the order of the keys too.
std::vector<std::string> keys(const Json &j) {
    std::vector<std::string> out;
    for (const auto &[k, v] : j.items())
        out.push_back(k);
    return out;
}

TEST(CardForms, StudyAndListKeysInOrder) {
    VocabCard c;
    c.card_id = "vc_1";
    c.target_start = 3;
    c.target_end = 8;
    c.audio_uk_file = "a.wav";
    // Grammar text that does not parse must yield an empty array rather than an error.
    c.grammar = "not json";
    c.media_file = "m.jpg";
    Json study = c.to_study_card();
    EXPECT_EQ(keys(study), (std::vector<std::string>{
                               "cardId", "mediaTitle", "subtitleText", "targetWord", "surfaceForm",
                               "targetSpan", "learningState", "currentStepIndex", "dueAtMs",
                               "generatedSentence", "audioPath", "mediaPath", "mediaKind", "ipaUs",
                               "ipaUk", "hasAudioUs", "hasAudioUk", "grammar", "cardTypeId"}));
    EXPECT_EQ(study["targetSpan"], Json::array({3, 8}));
    EXPECT_EQ(study["hasAudioUs"], false);
    // The flags follow the file names: only audio_uk_file is set, so UK is true and US false.
    EXPECT_EQ(study["hasAudioUk"], true);
    EXPECT_EQ(study["grammar"], Json::array());
    EXPECT_EQ(study["mediaPath"], "m.jpg");
    EXPECT_TRUE(study["dueAtMs"].is_null());

    Json item = CardListItem{};
    EXPECT_EQ(keys(item),
              (std::vector<std::string>{
                  "cardId",       "targetWord",   "sentence",   "generatedSentence", "userNote",
                  "intervalDays", "lastReviewMs", "createdAt",  "hasAudio",          "deckId",
                  "deckName",     "tags",         "mediaPath",  "mediaKind",         "ipaUs",
                  "ipaUk",        "hasAudioUs",   "hasAudioUk", "grammar",           "cardTypeId",
                  "suspendedAt"}));
    EXPECT_EQ(item["tags"], Json::array());
}

TEST(CardAnswer, WrittenAndReadBack) {
    LlmAnswer a{"to move fast", "hurrying", {"She ran."}, {}, std::nullopt, "Run means..."};
    const std::string text = to_text(a);
    EXPECT_EQ(text, R"({"definition":"to move fast","contextualMeaning":"hurrying",)"
                    R"("exampleSentences":["She ran."],"categories":[],"verdict":null,)"
                    R"("spokenAnswer":"Run means..."})");
    EXPECT_EQ(llm_answer_from_text(text), a);

    a.verdict = Verdict{VerdictKind::Partial, "close", std::nullopt};
    EXPECT_EQ(llm_answer_from_text(to_text(a)), a);
    // Older snake_case keys, a missing category list and unknown keys read too.
    EXPECT_EQ(llm_answer_from_text(
                  R"({"definition":"d","contextual_meaning":"c","example_sentences":[],)"
                  R"("spoken_answer":"s","extra":1,"verdict":{"judgment":{"Correct":null},)"
                  R"("rationale":"r"}})"),
              (LlmAnswer{"d", "c", {}, {}, Verdict{VerdictKind::Correct, "r", {}}, "s"}));

    // In order: spokenAnswer missing, a lower-case judgment, definition given twice, and text that
    // is no JSON at all.
    for (const char *bad :
         {R"({"definition":"d","contextualMeaning":"c","exampleSentences":[]})",
          R"({"definition":"d","contextualMeaning":"c","exampleSentences":[],"spokenAnswer":"s",)"
          R"("verdict":{"judgment":"partial","rationale":"r"}})",
          R"({"definition":"d","definition":"e","contextualMeaning":"c","exampleSentences":[],)"
          R"("spokenAnswer":"s"})",
          "not json"}) {
        EXPECT_ANY_THROW(llm_answer_from_text(bad)) << bad;
        EXPECT_EQ(usable_answer(std::string(bad)), std::nullopt) << bad;
    }
    EXPECT_EQ(usable_answer(std::nullopt), std::nullopt);
    // A definition of blanks alone still writes as JSON, but usable_answer treats it as no answer.
    a.definition = "  \t";
    EXPECT_EQ(usable_answer(to_text(a)), std::nullopt);
}

} // namespace
} // namespace lumora::vocabulary::card
