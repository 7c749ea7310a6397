// The card-content prompts as texts, and the reading of model replies.
#include "words/prompt.hpp"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "support/test_support.hpp"

namespace lumora::vocabulary::prompt {
namespace {

using card::LlmAnswer;
using card::Verdict;
using card::VerdictKind;
using Strings = std::vector<std::string>;

// Starts from the source directory, so the tests do not depend on where they are run.
std::string golden(const std::string &name) {
    return test::read_file(std::filesystem::path(LUMORA_SOURCE_DIR) / "tests/words" /
                           "prompt_golden" / name);
}

// Each prompt is compared in full with its golden file; an edit to a template, even of a blank,
// needs the same edit there.
TEST(CardPrompts, TemplatesAsSent) {
    EXPECT_EQ(build_system_prompt("pipe dream", 42, "That plan is a pipe dream.", 1500, 3250),
              golden("answer.txt"));
    EXPECT_EQ(build_verdict_prompt("verdict", "The jury reached a verdict.", "A decision.",
                                   "The jury's decision."),
              golden("verdict.txt"));
    EXPECT_EQ(build_examples_prompt("struggle with", "struggles with", "He struggles with math.",
                                    "To find something hard."),
              golden("examples.txt"));
    EXPECT_EQ(build_categories_prompt("toxic", "Sugar can be toxic."), golden("categories.txt"));
    EXPECT_EQ(build_ipa_prompt("about"), golden("ipa.txt"));
    EXPECT_EQ(build_grammar_prompt("run", "ran", "She ran home."), golden("grammar.txt"));
    // Inserted values are taken as they are: a placeholder-like value is not filled again.
    EXPECT_NE(build_ipa_prompt("⟦target word⟧").find("WORD: \"⟦target word⟧\""), std::string::npos);
}

// An attempt of nothing but blanks counts as no attempt. Otherwise it is trimmed and put between
// quotes without escaping, so quotes inside it stay as they are.
TEST(CardPrompts, AttemptLine) {
    EXPECT_EQ(build_user_message(std::nullopt), kNoAttempt);
    EXPECT_EQ(build_user_message(std::string(" \t\n")), kNoAttempt);
    EXPECT_EQ(build_user_message(std::string("  a hope \"never\" met ")),
              "The student's spoken attempt (transcribed): \"a hope \"never\" met\"");
}

// The golden files fix the full and the bare prompt; the checks after them look at when each
// optional piece appears.
TEST(CardPrompts, SentencePromptPieces) {
    EXPECT_EQ(build_sentence_prompt(
                  {"nasa", "NASA launched it", "NASA", " a space agency\n", "Old one."}),
              golden("sentence_full.txt"));
    EXPECT_EQ(build_sentence_prompt({"sail", "the ship sails", "sail", std::nullopt, std::nullopt}),
              golden("sentence_bare.txt"));

    // These are headings from the template. Searching for them shows whether a piece is there
    // without comparing the whole prompt again.
    const std::string spelling = "Spelling used in the source:";
    const std::string sense = "Sense this card teaches:";
    const std::string previous = "\n\nPrevious sentence (choose";
    auto has = [](const std::string &text, const std::string &piece) {
        return text.find(piece) != std::string::npos;
    };
    // A surface that differs only in letter case is still shown; a blank sense is not.
    const auto cased = build_sentence_prompt({"nasa", "c", "Nasa", " \t ", std::nullopt});
    EXPECT_TRUE(has(cased, spelling));
    EXPECT_FALSE(has(cased, sense));
    EXPECT_FALSE(has(cased, previous));
    // An empty previous sentence still asks for a different one.
    const auto empty_previous = build_sentence_prompt({"sail", "c", std::nullopt, "", ""});
    // The optional pieces treat emptiness differently: a blank sense is dropped like an absent
    // one, but a previous sentence counts as given as soon as it has a value, even an empty one.
    EXPECT_FALSE(has(empty_previous, spelling));
    EXPECT_FALSE(has(empty_previous, sense));
    EXPECT_TRUE(empty_previous.ends_with(
        "\n\nPrevious sentence (choose a different situation, but do NOT change the sense of the "
        "target word):\n\"\""));
}

// The configured value is used up to a ceiling of 0.4, so 0.25 passes and 0.8 is lowered.
TEST(CardPrompts, CardContentTemperature) {
    EXPECT_FLOAT_EQ(card_content_temperature(0.6f), 0.4f);
    EXPECT_FLOAT_EQ(card_content_temperature(0.8f), 0.4f);
    EXPECT_FLOAT_EQ(card_content_temperature(0.25f), 0.25f);
    // Comparisons with NaN are false, so the way the minimum is written decides whether NaN or the
    // ceiling comes out. It has to be the ceiling.
    EXPECT_FLOAT_EQ(card_content_temperature(std::nanf("")), 0.4f);
}

// Closed blocks are removed together with the blanks beside them, which is why "X Y" has one
// space. A closing tag without an opening one cuts everything before it, but only if no closed
// block was found: in the fifth case the later "</think>" stays. A block that is never closed is
// left alone, so no text is lost.
TEST(ReplyReading, StripThinking) {
    const std::pair<const char *, const char *> cases[] = {
        {"<think>plan</think>  {}", "{}"},
        {"  I should answer briefly.\n</think>\n\nThe answer", "The answer"},
        {"<think>a</think> X <think>b</think> Y", "X Y"},
        {"Before <think>never closed", "Before <think>never closed"},
        {"<think>x</think> y </think> z", "y </think> z"},
        {"  no blocks at all \n", "no blocks at all"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(strip_thinking(in), out) << in;
}

// A fence loses its marks and the label "json", and the blanks around it are trimmed.
TEST(ReplyReading, FencesAndTheFirstObject) {
    EXPECT_EQ(strip_fence("  ```json\n{\"a\":1}\n```  "), "{\"a\":1}");
    EXPECT_EQ(strip_fence("```\n{}\n```"), "{}");
    EXPECT_EQ(strip_fence("```JSON\n{}\n```"), "JSON\n{}"); // only a lower-case label goes

    // The object runs from the first "{" to the brace that balances it. Braces inside strings do
    // not count, and an escaped quote does not end a string, whereas in `\\"` the backslash is the
    // escaped character and the quote does end it. If the first brace is never balanced there is
    // no result, even when an inner object is complete.
    const std::pair<const char *, std::optional<std::string>> objects[] = {
        {"Here you go: {\"a\": {\"b\": 1}} and more {\"c\": 2}", "{\"a\": {\"b\": 1}}"},
        {R"(x {"s": "a } brace and \" quote {", "t": 1} y)",
         R"({"s": "a } brace and \" quote {", "t": 1})"},
        {R"({"s": "ends with a backslash \\"} tail)", R"({"s": "ends with a backslash \\"})"},
        {"no object here", std::nullopt},
        {"{\"open\": {\"never\": 1}", std::nullopt},
    };
    for (const auto &[in, out] : objects) {
        // The result is copied into an optional string so that both sides of the comparison have
        // the same type.
        const auto got = extract_json_object(in);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, out) << in;
    }
}

TEST(ReplyReading, Answers) {
    // The reply's categories "Business" and "x" become just "business": names are lowered and
    // unknown ones dropped.
    const LlmAnswer expected{
        "An unrealistic hope.", "Mocks the plan.", {"Her plan was a pipe dream."},
        {"business"},           std::nullopt,      "pipe dream: An unrealistic hope."};
    const std::string object =
        R"({"definition":"An unrealistic hope.","contextual_meaning":"Mocks the plan.",)"
        R"("example_sentences":["Her plan was a pipe dream."],"categories":["Business","x"],)"
        R"("verdict":null,"spoken_answer":"pipe dream: An unrealistic hope."})";
    // The fenced reply and the one wrapped in chatter must read the same. The stray "{" at the end
    // of the second does no harm, because extraction stops at the first balanced object.
    EXPECT_EQ(parse_answer("```json\n" + object + "\n```"), expected);
    EXPECT_EQ(parse_answer("Sure! Here it is:\n" + object + "\nHope that helps {"), expected);

    // The verdict's grade is free text here, unlike the stored form.
    auto with_grade = [](const std::string &grade) {
        // Leaves out the categories key on purpose, so each grade case also checks that an answer
        // without it falls back to "general".
        return R"({"definition":"d","contextual_meaning":"c","example_sentences":[],)"
               R"("spoken_answer":"s","verdict":{"judgment":")" +
               grade + R"(","rationale":"r","suggested_correction":"fix"}})";
    };
    // Grades are trimmed and compared without regard to case, but as a whole: "mostly correct"
    // contains "correct" and still counts as incorrect, as does an empty grade.
    const std::pair<const char *, VerdictKind> grades[] = {
        {" Partial ", VerdictKind::Partial},
        {"CORRECT", VerdictKind::Correct},
        {"mostly correct", VerdictKind::Incorrect},
        {"", VerdictKind::Incorrect}};
    for (const auto &[grade, kind] : grades) {
        const auto a = parse_answer(with_grade(grade));
        // ASSERT and not EXPECT, since the next line dereferences the verdict.
        ASSERT_TRUE(a.verdict) << grade;
        EXPECT_EQ(*a.verdict, (Verdict{kind, "r", "fix"})) << grade;
        EXPECT_EQ(a.categories, Strings{"general"});
    }

    try {
        parse_answer(R"({"definition":"d"})");
        ADD_FAILURE() << "read an answer without its required keys";
    } catch (const Error &e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse LLM JSON answer: "))
            << e.what();
        // The message has to name the absent key, so that a log line tells what the model left
        // out.
        EXPECT_NE(std::string(e.what()).find("contextual_meaning"), std::string::npos) << e.what();
    }
}

// The reply has a definition of the wrong type, so it fails both as a whole and as the extracted
// object, and each failure must leave a line in the log.
TEST(ReplyReading, AnswerReadingLogsTheReplyAndEachFailedCandidate) {
    // Declared before logging starts, so the directory outlives the log file written into it.
    const test::TempDir logs("lumora-log");
    logging::init({.log_dir = logs.path(), .console = nullptr});
    auto logger = logging::logger("lumora_lib::vocabulary::prompt");
    // The raw reply is logged at debug level, which has to be enabled for this one call.
    logger->set_level(spdlog::level::debug);
    EXPECT_ANY_THROW(parse_answer("Note: {\"definition\": 1}"));
    logger->set_level(spdlog::level::info);
    // Shutting down before reading makes sure that lines still buffered have reached the file.
    logging::shutdown();
    const std::string log = test::read_file(logs.path() / logging::kLogFileName);
    EXPECT_NE(log.find("[lumora_lib::vocabulary::prompt][DEBUG] LLM raw response: Note: "
                       "{\"definition\": 1}"),
              std::string::npos)
        << log;
    // The de-fenced reply and the object fail; the trimmed reply equals the first and is not
    // tried again.
    std::size_t failures = 0;
    // Each search starts one character past the last hit; starting at the hit itself would find it
    // again without end.
    for (auto at = log.find("][WARN] JSON parse attempt failed: "); at != std::string::npos;
         at = log.find("][WARN] JSON parse attempt failed: ", at + 1))
        ++failures;
    EXPECT_EQ(failures, 2u) << log;
    // The text that failed is logged on a line of its own after the warning.
    EXPECT_NE(log.find("\ncandidate: {\"definition\": 1}"), std::string::npos) << log;
}

// A verdict may be wrapped in chatter and may leave out the suggested correction, which then stays
// empty.
TEST(ReplyReading, Verdicts) {
    EXPECT_EQ(parse_verdict("Verdict follows {\"judgment\":\" Partial \",\"rationale\":\"close\"}"),
              (Verdict{VerdictKind::Partial, "close", std::nullopt}));
    // An array is accepted too and is read by position: judgment, rationale, suggested correction.
    EXPECT_EQ(parse_verdict(R"(["mostly correct","r",null])"),
              (Verdict{VerdictKind::Incorrect, "r", std::nullopt}));
    try {
        // The rationale is required, so its absence is an error and not an empty text.
        parse_verdict("{\"judgment\":\"Correct\"}");
        ADD_FAILURE();
    } catch (const Error &e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse verdict JSON: "));
    }
}

TEST(ReplyReading, ExamplesCategoriesIpaGrammar) {
    // Quotes and blanks go, examples without the target are dropped, reasoning is ignored.
    EXPECT_EQ(parse_examples_only(
                  "<think>{\"example_sentences\":[\"x\"]}</think>```json\n"
                  R"({"example_sentences":[" \"She struggles with math.\" ","  ",)"
                  R"("Many children find it hard to grasp math.","They struggled with it."]})"
                  "\n```",
                  "struggle with", std::string("struggle with")),
              (Strings{"She struggles with math.", "They struggled with it."}));
    // Examples are optional extras: an unreadable reply gives an empty list and does not throw,
    // unlike parse_answer and parse_verdict.
    EXPECT_EQ(parse_examples_only("nothing", "run", std::nullopt), Strings{});

    // Here too an unreadable reply has a fallback, the single category "general".
    EXPECT_EQ(parse_categories_only("no JSON at all"), Strings{"general"});
    EXPECT_EQ(parse_categories_only(R"(Topic: {"categories":["LAW"," crime "]})"),
              (Strings{"law", "crime"}));

    using Pair = std::pair<std::string, std::string>;
    // Slashes, brackets and outer blanks are removed, and the run of blanks inside the second
    // value shrinks to one.
    EXPECT_EQ(parse_ipa_response(R"(ok {"ipa_us": " /əˈbaʊt/ ", "ipa_uk": "[ə  ˈbaʊt]"})"),
              (Pair{"əˈbaʊt", "ə ˈbaʊt"}));
    // Both pronunciations are needed; one alone gives no result.
    EXPECT_EQ(parse_ipa_response(R"({"ipa_us": "əˈbaʊt"})"), std::nullopt);
    // "//" passes as a string but is empty once its slashes are gone, and so the whole pair is
    // rejected.
    EXPECT_EQ(parse_ipa_response(R"({"ipa_us": "əˈbaʊt", "ipa_uk": "//"})"), std::nullopt);
    // 41 characters are too many for a pronunciation. The first value is short and fine, so the
    // refusal comes from the second.
    EXPECT_EQ(parse_ipa_response(R"({"ipa_us": "a", "ipa_uk": ")" + std::string(41, 'b') + "\"}"),
              std::nullopt);

    using grammar::GrammarReading;
    // Part of speech and form are trimmed and lowered before they are checked. A reading that is
    // not accepted is dropped alone and the others stay; if none is left, the result is an empty
    // list and not an error.
    EXPECT_EQ(parse_grammar_response("<think>hm</think>"
                                     R"({"readings":[{"pos":" Verb","form":"PAST"},)"
                                     R"({"pos":"verb","form":"past_participle"},)"
                                     R"({"pos":"noun","form":"plural"}]})"),
              (std::vector<GrammarReading>{{"verb", "past"}, {"verb", "past_participle"}}));
    EXPECT_TRUE(
        parse_grammar_response(R"({"readings":[{"pos":"particle","form":"base"}]})").empty());
}

// Names are lowered, unknown ones dropped and repeats removed, with the order of first appearance
// kept. "general" is a filler: it goes when another category remains and is put in when none does.
TEST(ReplyReading, CategoryNormalisation) {
    const std::pair<Strings, Strings> cases[] = {
        {{"General", "LAW", "law", "Crime", "food"}, {"law", "crime"}},
        {{"general"}, {"general"}},
        {{"weather"}, {"general"}},
        {{}, {"general"}},
        {{"general", "arts"}, {"arts"}},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(normalize_categories(in), out);
}

TEST(ExampleTest, TokensAndStems) {
    // Digits and dashes separate words, so "9am" leaves "am", while a straight apostrophe inside a
    // word belongs to it.
    EXPECT_EQ(word_tokens("Don't stop—it's 9am!"), (Strings{"don't", "stop", "it's", "am"}));
    // Apostrophes at the edges are cut, and the typographic one separates, so "ÉCOLE’s" gives two
    // tokens.
    EXPECT_EQ(word_tokens("'quoted' well-known ÉCOLE’s"),
              (Strings{"quoted", "well", "known", "école", "s"}));
    // Stems only need to agree with each other, not to be words: "struggl" and "stud" will do.
    // "books" loses its s and keeps four letters, but "cats" would keep three and is left whole.
    // "running" also loses its doubled n, "reportedly" loses two endings in turn, and the
    // irregular "ran" maps to "run".
    const std::pair<const char *, const char *> stems[] = {
        {"jumping", "jump"},      {"studies", "stud"},
        {"books", "book"},        {"walked", "walk"},
        {"quickly", "quick"},     {"cats", "cats"},
        {"running", "run"},       {"struggles", "struggl"},
        {"reportedly", "report"}, {"", ""},
        {"ran", "run"},
    };
    for (const auto &[token, stem] : stems)
        EXPECT_EQ(match_stem(token), stem) << token;
}

TEST(ExampleTest, UsesTheTarget) {
    // "struggles" is stemmed to "struggl", which fits "struggle". The stop word "with" is not what
    // decides the match.
    EXPECT_TRUE(example_uses_target("She struggles with math.", "struggle with", std::nullopt));
    EXPECT_FALSE(example_uses_target("Many children find it hard to grasp math.", "struggle with",
                                     std::nullopt));
    // A surface form that differs beyond letter case is looked for too.
    EXPECT_TRUE(example_uses_target("We went home.", "go", std::string("went")));
    EXPECT_FALSE(example_uses_target("Hello there.", "nasa", std::string("NASA")));
    // Stop words alone are the form; a form without words always counts as used.
    EXPECT_TRUE(example_uses_target("It is what it is.", "is", std::nullopt));
    EXPECT_TRUE(example_uses_target("Anything.", "—", std::nullopt));
    // Either stem may begin the other: the example's "a" matches a stem beginning with "a".
    EXPECT_TRUE(example_uses_target("Take a seat.", "absolutely", std::nullopt));
    // An example without words cannot use a target that has some.
    EXPECT_FALSE(example_uses_target("", "run", std::nullopt));

    EXPECT_FALSE(examples_need_repair({}, "run", std::nullopt));
    EXPECT_FALSE(examples_need_repair({"I ran.", "She runs."}, "run", std::nullopt));
    EXPECT_TRUE(examples_need_repair({"I ran.", "She walks."}, "run", std::nullopt));

    // Each flag says whether the value in the same position still has to be filled; a blank text
    // counts as absent, just like a null.
    EXPECT_EQ(columns_to_fill(std::string("  "), std::nullopt), std::pair(true, true));
    EXPECT_EQ(columns_to_fill(std::string("ræn"), std::string(" ")), std::pair(false, true));
}

} // namespace
} // namespace lumora::vocabulary::prompt
