// Dictation scoring and the practice-attempt commands, through the command table.
#include "commands/progress/learner.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/command_fixture.hpp"
#include "support/reward_sources.hpp"
#include "support/scoped_env.hpp"

namespace lumora::commands::learner {
namespace {

using S = TokenStatus;

// An empty side means the word was not there: no typed word for Missing, no reference word for
// Extra.
DictationToken tok(std::optional<std::string> ref, std::optional<std::string> typed, S status) {
    return {std::move(ref), std::move(typed), status};
}

TEST(DictationScoring, AlignmentTable) {
    // A correct token carries the same text on both sides. Where the typed form differs, as "do
    // not" for "don't", the reference's form is given for both.
    const auto c = [](const char *w) { return tok(w, w, S::Correct); };
    struct Case {
        const char *reference;
        const char *typed;
        std::vector<DictationToken> tokens;
        float accuracy;
    };
    // The accuracy is the share of listed reference words that are correct. Extra words cost
    // nothing, so "hello there" for "hello" scores 100, and with no reference word the result is 0
    // rather than a division by zero. Words are compared in lower case. Hyphens, en dashes and em
    // dashes split a word, while a figure dash and the dots of U.S. are dropped and join its
    // parts; apostrophes around a word stay and make it a different one.
    const Case cases[] = {
        // The substitution is taken before the deletion at the last word, at equal cost.
        {"The cat sat",
         "the bat",
         {c("the"), tok("cat", {}, S::Missing), tok("sat", "bat", S::Wrong)},
         1.0f / 3.0f * 100.0f},
        {"Don't stop", "do not stop", {c("don't"), c("stop")}, 100},
        {"I am here", "I'm here", {c("i"), c("am"), c("here")}, 100},
        {"We'll see what's left",
         "we will see what is left",
         {c("we'll"), c("see"), c("what's"), c("left")},
         100},
        {"Hello, World!", "hello world", {c("hello"), c("world")}, 100},
        {"I\u2019m late", "i'm LATE", {c("i'm"), c("late")}, 100},
        {"it\u02BCs", "it's", {c("it's")}, 100},
        {"well-known", "well known", {c("well"), c("known")}, 100},
        {"well\u2014known", "well\u2013known", {c("well"), c("known")}, 100},
        {"well\u2010known", "well known", {c("well"), c("known")}, 100},
        {"well known", "well\u2011known", {c("well"), c("known")}, 100},
        {"well\u2012known", "wellknown", {c("wellknown")}, 100},
        {"The U.S. team", "the us team", {c("the"), c("us"), c("team")}, 100},
        // The reference is read without its styling tags; a tag between words keeps them apart.
        {"He said<i>no</i>", "He said no", {c("he"), c("said"), c("no")}, 100},
        // A sound annotation may be typed or left out; left out, it is not listed.
        {"[Music] (laughs) Okay \u266a", "okay", {c("okay")}, 100},
        {"[Music] (laughs) Okay", "music laughs okay", {c("music"), c("laughs"), c("okay")}, 100},
        {"[Music] Okay", "okey", {tok("okay", "okey", S::Wrong)}, 0},
        // Lower-casing maps a word's last capital sigma to the final form.
        {"\u039F\u0394\u039F\u03A3",
         "\u03BF\u03B4\u03BF\u03C2",
         {c("\u03BF\u03B4\u03BF\u03C2")},
         100},
        {"hello", "hello there", {c("hello"), tok({}, "there", S::Extra)}, 100},
        {"", "a b", {tok({}, "a", S::Extra), tok({}, "b", S::Extra)}, 0},
        {"", "", {}, 0},
        {"?!", "...", {}, 0},
        {"hello", "'hello'", {tok("hello", "'hello'", S::Wrong)}, 0},
        {"one two", "", {tok("one", {}, S::Missing), tok("two", {}, S::Missing)}, 0},
    };
    for (const auto &k : cases) {
        const auto got = score_dictation(k.reference, k.typed);
        EXPECT_EQ(got, k.tokens) << k.reference << " / " << k.typed;
        EXPECT_EQ(dictation_accuracy(got), k.accuracy) << k.reference << " / " << k.typed;
    }
    // Dividing before multiplying gives this float: 1 / 3 rounded and then times 100 is 33.333336,
    // while 100 / 3 would be 33.333332. The submit reply prints the same value.
    EXPECT_EQ(dictation_accuracy(score_dictation("The cat sat", "the bat")), 33.333336f);
    EXPECT_EQ(normalize_word("«U.S.»"), "us");
}

TEST(DictationScoring, TextIdIgnoresCaseAndOuterSpace) {
    // The ideographic space U+3000 is trimmed like an ASCII one; a doubled space between words is
    // kept and gives another id.
    EXPECT_EQ(text_id("spk", "  Hello World\u3000"), text_id("spk", "hello world"));
    EXPECT_NE(text_id("spk", "hello world"), text_id("spk", "hello  world"));
    // With nothing left after trimming no byte is hashed, so the FNV-1a hash stays at its start
    // value.
    EXPECT_EQ(text_id("spk", " \t"), "spk:cbf29ce484222325"); // the offset basis
    // One byte: the start value xor 0x61, times the 64-bit FNV prime.
    EXPECT_EQ(text_id("p", "a"), "p:af63dc4c8601ec8c");
}

// Each test starts with one video, id 1, holding cues 1, 2 and 7. The clock stands at 04:30 UTC on
// 10 March while New York is still on the 9th, so a day taken from UTC would show up as wrong.
class LearnerCommands : public test::CommandTest {
  protected:
    void SetUp() override {
        test::CommandTest::SetUp();
        db().locked_conn()->execute_batch(
            "INSERT INTO videos (path, title) VALUES ('/v', 'v');"
            "INSERT INTO subtitles (id, video_id, start_time, end_time, text) VALUES "
            "(1, 1, 0, 1, 'a'), (2, 1, 1, 2, 'b'), (7, 1, 2, 3, 'c');");
    }
    std::int64_t count(const char *table) {
        return db().locked_conn()->query_int(std::string("SELECT COUNT(*) FROM ") + table);
    }
    // Fills in cue 7, which belongs to video 1; another video id makes a request the insert must
    // refuse.
    nlohmann::json submit(const std::string &reference, const std::string &typed,
                          std::int64_t video = 1) {
        return nlohmann::json{{"subtitleId", 7},
                              {"videoId", video},
                              {"referenceText", reference},
                              {"typedText", typed}};
    }
    test::ScopedEnv tz_{"TZ", "America/New_York"};
    test::ChosenSources clock_{1'710'045'000'000}; // 2024-03-09 23:30 in New York
};

TEST_F(LearnerCommands, SubmitAnswersInFieldOrderAndStoresKeysAlphabetically) {
    auto out = call("dictation_submit", submit("The cat sat", "the bat"));
    ASSERT_TRUE(out.ok) << out.value.dump();
    // Comparing the dump fixes the field order and how the score is printed: as the float
    // 33.333336, without the further digits of a double.
    EXPECT_EQ(out.value.dump(), "{\"id\":1,\"accuracy_score\":33.333336,\"tokens\":["
                                "{\"ref\":\"the\",\"typed\":\"the\",\"status\":\"correct\"},"
                                "{\"ref\":\"cat\",\"typed\":null,\"status\":\"missing\"},"
                                "{\"ref\":\"sat\",\"typed\":\"bat\",\"status\":\"wrong\"}]}");
    auto rows = ok("dictation_list_attempts", {{"subtitleId", 7}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["reference_text"], "The cat sat");
    EXPECT_EQ(rows[0]["typed_text"], "the bat");
    // The stored copy has the same tokens, but with "status" before "typed" and without id and
    // score.
    EXPECT_EQ(rows[0]["word_diff_json"],
              "{\"tokens\":["
              "{\"ref\":\"the\",\"status\":\"correct\",\"typed\":\"the\"},"
              "{\"ref\":\"cat\",\"status\":\"missing\",\"typed\":null},"
              "{\"ref\":\"sat\",\"status\":\"wrong\",\"typed\":\"bat\"}]}");
}

TEST_F(LearnerCommands, ListLimits) {
    // Two more than the default limit of 20, so ids 1 and 2 fall off the end.
    for (int i = 0; i < 22; ++i)
        ok("dictation_submit", submit("a", "a"));
    auto rows = ok("dictation_list_attempts", {{"subtitleId", 7}});
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0]["id"], 22); // newest first
    EXPECT_TRUE(ok("dictation_list_attempts", {{"subtitleId", 7}, {"limit", 0}}).empty());
    // A null limit counts as absent, zero asks for an empty list, and a negative one is refused.
    EXPECT_EQ(ok("dictation_list_attempts", {{"subtitleId", 7}, {"limit", nullptr}}).size(), 20u);
    EXPECT_FALSE(
        call("dictation_list_attempts", nlohmann::json{{"subtitleId", 7}, {"limit", -1}}).ok);
}

TEST_F(LearnerCommands, InstantShadowCountsTheFirstAttemptOfACuePerLocalDay) {
    auto attempt = [&](std::int64_t cue) {
        return ok("instant_shadow_record_attempt",
                  {{"subtitleId", cue}, {"videoId", 1}, {"accuracy", 0.75}, {"transcript", "hi"}});
    };
    auto answer = [](std::int64_t id, bool granted) {
        return nlohmann::json{{"id", id}, {"xpGranted", granted}, {"xpDelta", granted ? 2 : 0}};
    };
    EXPECT_EQ(attempt(1), answer(1, true));
    // Stored under a new id but worth nothing: cue 1 already had its 2 XP today. Another cue still
    // earns its own.
    EXPECT_EQ(attempt(1), answer(2, false));
    EXPECT_EQ(attempt(2), answer(3, true));
    // 00:30 in New York: a new local day, while UTC is still on the same date.
    clock_.now = 1'710'048'600'000;
    EXPECT_EQ(attempt(1), answer(4, true));
    EXPECT_EQ(count("instant_shadow_attempts"), 4);
    // Only the last attempt is on the 10th; the three made at 23:30 belong to the 9th.
    EXPECT_EQ(db().locked_conn()->query_int(
                  "SELECT COUNT(*) FROM instant_shadow_attempts WHERE day = '2024-03-10'"),
              1);
}

TEST_F(LearnerCommands, OverlongTextsAndFailedInsertsStoreNothing) {
    // The trailing space of at_bound adds no word, so it has exactly kMaxDictationTokens; the
    // hyphenated addition splits into two more.
    std::string at_bound, over_bound;
    for (std::size_t i = 0; i < kMaxDictationTokens; ++i)
        at_bound += "w" + std::to_string(i) + " ";
    over_bound = at_bound + "one-more";

    auto refused = call("dictation_submit", submit(over_bound, "w0"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "reference text too long to score: more than 2000 words");
    // Each text is checked for itself, so a long typed text is refused even against a one-word
    // reference.
    refused = call("dictation_submit", submit("w0", over_bound));
    EXPECT_EQ(refused.value, "typed text too long to score: more than 2000 words");
    // One word longer than any line is refused as it is decoded, like every other long text.
    const std::string huge(kMaxTypedTextBytes + 1, 'w');
    // Either text can be too long in bytes while being a single word, which the word limit would
    // let through.
    for (const auto &args : {submit("w", huge), submit(huge, "w")}) {
        refused = call("dictation_submit", args);
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.value.get<std::string>().find("expected at most 65536 bytes"),
                  std::string::npos)
            << refused.value.get<std::string>().substr(0, 300);
    }
    EXPECT_EQ(count("dictation_attempts"), 0);

    // The limit itself is allowed and is scored in full.
    auto scored = ok("dictation_submit", submit(at_bound, at_bound));
    EXPECT_EQ(scored["accuracy_score"], 100);
    EXPECT_EQ(scored["tokens"].size(), kMaxDictationTokens);

    // Cue 7 exists but in video 1, so the insert fails; the one row counted below is the attempt
    // scored above.
    auto failed = call("dictation_submit", submit("a", "a", 404));
    EXPECT_EQ(failed.value, "db insert: cue 7 is not in item 404");
    failed = call(
        "instant_shadow_record_attempt",
        nlohmann::json{{"subtitleId", 1}, {"videoId", 404}, {"accuracy", 1}, {"transcript", ""}});
    EXPECT_EQ(failed.value, "db insert: cue 1 is not in item 404");
    EXPECT_EQ(count("dictation_attempts"), 1);
    EXPECT_EQ(count("instant_shadow_attempts"), 0);
}

// An attempt with a score that is no number would count XP for nothing: refused, and nothing
// stored. One of a line that is gone (a card's cue deleted) is stored and counts.
TEST_F(LearnerCommands, AttemptsWithNoNumberAreRefused) {
    const auto shadow = [](std::int64_t cue, double accuracy) {
        return nlohmann::json{
            {"subtitleId", cue}, {"videoId", 1}, {"accuracy", accuracy}, {"transcript", "hi"}};
    };
    struct Case {
        const char *command;
        nlohmann::json args;
        const char *error;
    };
    // 1e308 is a valid double, so it passes through JSON, but it is beyond the float range of
    // about 3.4e38 and is no longer finite when narrowed.
    const Case cases[] = {
        {"instant_shadow_record_attempt", shadow(1, 1e308),
         "db insert: accuracy is not a finite number"},
        {"instant_shadow_record_attempt", shadow(1, -1e308),
         "db insert: accuracy is not a finite number"},
    };
    for (const auto &c : cases) {
        const auto out = call(c.command, c.args);
        EXPECT_FALSE(out.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(out.value, c.error) << c.command << " " << c.args.dump();
    }
    EXPECT_EQ(count("instant_shadow_attempts"), 0);
    EXPECT_EQ(count("dictation_attempts"), 0);
    // No reward event either: XP must not be granted for a refused attempt.
    EXPECT_EQ(count("reward_events"), 0);
    // The cue's first real attempt of the day still counts.
    EXPECT_EQ(ok("instant_shadow_record_attempt", shadow(1, 0.5))["xpGranted"], true);
    // Cue 999 has no row and is accepted, unlike an existing cue named with the wrong video, which
    // the test above sees refused.
    EXPECT_EQ(ok("instant_shadow_record_attempt", shadow(999, 0.5))["xpGranted"], true);
    ok("dictation_submit",
       {{"subtitleId", 999}, {"videoId", 1}, {"referenceText", "a"}, {"typedText", "a"}});
    EXPECT_EQ(count("dictation_attempts"), 1);
}

} // namespace
} // namespace lumora::commands::learner
