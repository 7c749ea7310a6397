/*
 * Checks the JSON shapes of a card and the stored text of a generated answer. The first test
 * compares key lists, order included, for the study and list forms. The others send an LlmAnswer
 * through to_text and back, then feed hand-written texts to the two readers: llm_answer_from_text
 * throws on a text it rejects, while usable_answer turns the same failure into an empty result.
 */
#include "cards/card.hpp"

#include <gtest/gtest.h>

namespace lumora::vocabulary::card {
namespace {
using Json = nlohmann::ordered_json;

// Returns the keys in the object's own order, which ordered_json keeps as insertion order.
// Comparing the whole vector therefore catches a missing, extra or moved key.
std::vector<std::string> keys(const Json &j) {
    std::vector<std::string> out;
    for (const auto &[k, v] : j.items())
        out.push_back(k);
    return out;
}

TEST(CardForms, StudyAndListKeysInOrder) {
    // Only some fields are set, so the checks below cover both filled and default values. With
    // just the UK audio file present, hasAudioUk must be true and hasAudioUs false, which shows
    // that the two flags are worked out separately.
    VocabCard c;
    c.card_id = "vc_1";
    c.target_start = 3;
    c.target_end = 8;
    c.audio_uk_file = "a.wav";
    // Unreadable grammar text must not break the card: it comes out as an empty array.
    c.grammar = "not json";
    c.media_file = "m.jpg";
    Json study = c.to_study_card();
    EXPECT_EQ(keys(study), (std::vector<std::string>{
                               "cardId", "mediaTitle", "subtitleText", "targetWord", "surfaceForm",
                               "targetSpan", "learningState", "currentStepIndex", "dueAtMs",
                               "generatedSentence", "audioPath", "mediaPath", "mediaKind", "ipaUs",
                               "ipaUk", "hasAudioUs", "hasAudioUk", "grammar", "cardTypeId"}));
    // The two separate offsets of the card are joined into one pair, start first.
    EXPECT_EQ(study["targetSpan"], Json::array({3, 8}));
    EXPECT_EQ(study["hasAudioUs"], false);
    EXPECT_EQ(study["hasAudioUk"], true);
    EXPECT_EQ(study["grammar"], Json::array());
    EXPECT_EQ(study["mediaPath"], "m.jpg");
    EXPECT_TRUE(study["dueAtMs"].is_null());

    // A default item still writes its full set of keys, so a reader can count on each being there
    // even when it has no value.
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

TEST(CardAnswer, WrittenCompactAndReadBack) {
    LlmAnswer a{"to move fast", "hurrying", {"She ran."}, {}, std::nullopt, "Run means..."};
    const std::string text = to_text(a);
    // The empty verdict is written as null and the empty categories as [], so neither key
    // disappears. The comparison is exact, so added white space would fail it too.
    EXPECT_EQ(text, R"({"definition":"to move fast","contextualMeaning":"hurrying",)"
                    R"("exampleSentences":["She ran."],"categories":[],"verdict":null,)"
                    R"("spokenAnswer":"Run means..."})");
    EXPECT_EQ(llm_answer_from_text(text), a);

    a.verdict = Verdict{VerdictKind::Partial, "close", std::nullopt};
    // The searched piece runs on into "spokenAnswer", which pins the verdict's place in the text
    // as well as its content.
    EXPECT_NE(to_text(a).find(R"("verdict":{"judgment":"Partial","rationale":"close",)"
                              R"("suggestedCorrection":null},"spokenAnswer")"),
              std::string::npos);
    EXPECT_EQ(llm_answer_from_text(to_text(a)), a);
}

// Strict means that missing required keys, wrong types and repeated keys fail the read, while
// extra keys and an absent categories or verdict are accepted.
TEST(CardAnswer, ReadingIsStrict) {
    const LlmAnswer plain{"d", "c", {}, {}, std::nullopt, "s"};
    struct Case {
        const char *why;
        const char *text;
        std::optional<LlmAnswer> read; // none: the read fails
    };
    // The second entry is used again by index after the loop, so it has to stay in that place.
    const Case cases[] = {
        {"no categories reads empty",
         R"({"definition":"d","contextualMeaning":"c","exampleSentences":[],"spokenAnswer":"s"})",
         plain},
        {"an extra key is skipped",
         R"({"definition":"d","contextualMeaning":"c","exampleSentences":[],"spokenAnswer":"s",)"
         R"("extra":{"x":1},"verdict":null})",
         plain},
        {"the positional form, all six values", R"(["d","c",[],[],["Correct","r",null],"s"])",
         LlmAnswer{"d", "c", {}, {}, Verdict{VerdictKind::Correct, "r", {}}, "s"}},
        {"the one-key form of a grade",
         R"({"definition":"d","contextualMeaning":"c","exampleSentences":[],"spokenAnswer":"s",)"
         R"("verdict":{"judgment":{"Partial":null},"rationale":"r"}})",
         LlmAnswer{"d", "c", {}, {}, Verdict{VerdictKind::Partial, "r", {}}, "s"}},
        {"no spokenAnswer",
         R"({"definition":"d","contextualMeaning":"c","exampleSentences":[],"categories":[]})",
         std::nullopt},
        {"snake_case keys are not the stored form",
         R"({"definition":"d","contextual_meaning":"c","example_sentences":[],)"
         R"("spoken_answer":"s"})",
         std::nullopt},
        {"a lower-case grade",
         R"({"definition":"d","contextualMeaning":"c","exampleSentences":[],"spokenAnswer":"s",)"
         R"("verdict":{"judgment":"partial","rationale":"r"}})",
         std::nullopt},
        {"a key given twice",
         R"({"definition":"d","definition":"e","contextualMeaning":"c","exampleSentences":[],)"
         R"("spokenAnswer":"s"})",
         std::nullopt},
        {"a wrong type",
         R"({"definition":"d","contextualMeaning":"c","exampleSentences":"x",)"
         R"("spokenAnswer":"s"})",
         std::nullopt},
        {"the positional form short of a value", R"(["d","c",[],[],null])", std::nullopt},
        {"not JSON", "not json", std::nullopt},
    };
    for (const auto &c : cases) {
        // Each text goes through both readers, so they cannot drift apart on what counts as
        // readable.
        if (c.read) {
            EXPECT_EQ(llm_answer_from_text(c.text), *c.read) << c.why;
            EXPECT_EQ(usable_answer(std::string(c.text)), c.read) << c.why;
        } else {
            EXPECT_ANY_THROW(llm_answer_from_text(c.text)) << c.why;
            EXPECT_EQ(usable_answer(std::string(c.text)), std::nullopt) << c.why;
        }
    }
    // Written again, the extra key is gone.
    EXPECT_EQ(to_text(llm_answer_from_text(cases[1].text)), to_text(plain));
    EXPECT_EQ(usable_answer(std::nullopt), std::nullopt);
    // This answer reads without error, yet a definition of only white space makes it unusable.
    LlmAnswer blank = plain;
    blank.definition = "  \t";
    EXPECT_EQ(usable_answer(to_text(blank)), std::nullopt);
}

} // namespace
} // namespace lumora::vocabulary::card
