// The LLM-written content of vocabulary cards through the command table, against a loopback vendor
// that records every request: answer cards with their repairs and verdicts, the IPA and grammar
// fill, and example sentences, in the foreground and in the background.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "cards/card.hpp"
#include "cards/vocab_rows.hpp"
#include "providers/config.hpp"
#include "providers/llm/local_server.hpp"
#include "subtitles/cue_store.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_llama_server.hpp"
#include "support/fake_llm_server.hpp"
#include "support/memory_keychain.hpp"
#include "support/provider_fixture.hpp"
#include "voice/speech.hpp"
#include "words/prompt.hpp"
#include "words/sentence_gen.hpp"

namespace lumora::commands {
namespace {

using json = nlohmann::json;
using llm_provider::Provider;
using vocabulary::card::LlmAnswer;
namespace reply = test::llm_reply;
namespace fs = std::filesystem;

// Text of the cue and of the cards made from it. It contains the target "pipe dream", and the
// prompt checks expect it as the context line.
const char *kLine = "That plan is a pipe dream.";

// A full answer as a model writes it (snake_case keys), with a verdict it was not asked for.
std::string model_answer(const std::string &definition = "An unrealistic hope.") {
    // Two of the categories need cleaning: "Business" is expected back in lower case and "money"
    // is expected to be dropped.
    return json{
        {"definition", definition},
        {"contextual_meaning", "Mocks the plan."},
        {"example_sentences", {"Her plan was a pipe dream.", "Peace felt like a pipe dream."}},
        {"categories", {"Business", "daily", "money"}},
        {"verdict", {{"judgment", "Correct"}, {"rationale", "r"}}},
        {"spoken_answer", "pipe dream: An unrealistic hope."}}
        .dump();
}

// An answer in the form the card stores it. Passing no categories, or examples without the target
// word, picks the repair that the command has to make.
LlmAnswer stored_answer(std::vector<std::string> categories,
                        std::vector<std::string> examples = {"Her plan was a pipe dream."}) {
    return {"An unrealistic hope.", "Mocks the plan.", std::move(examples),
            std::move(categories),  std::nullopt,      "pipe dream: An unrealistic hope."};
}

// Sends the OpenAI provider to a local vendor whose replies are queued by the test and whose
// requests are kept, so a test can check what was asked, in which order, and that no call was made
// when the card already had the data.
class VocabContent : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        llm::LlmState::Options o;
        // The local model state gets its own port and a log below the test's home directory.
        o.port = static_cast<std::uint16_t>(test::free_port());
        o.log_file = home_.path() / "llama.log";
        app_.app.states().manage(std::make_shared<llm::LlmState>(o));
        llm_provider::config::ActiveSelection s;
        s.provider = "openai";
        s.model_id = "gpt-4o";
        llm_provider::config::save_active_selection(s);
        // Both the selection and this key are needed to resolve a provider. Tests of the
        // unconfigured case clear the key again.
        llm_provider::config::set_provider_key("provider_key_openai", "sk-test");
        video_ = test::add_video(db(), "/media/talk.mp4");
        // The cue's 1.5 and 3.25 seconds are the 1500 and 3250 milliseconds that card() writes, so
        // cue and card describe the same moment.
        cue_ = db::insert_subtitle(db(), video_, 1.5, 3.25, kLine, std::nullopt).id;
    }

    // A card of "pipe dream", the first one on the cue, the others on cues of their own (one
    // word per cue), with `set` applied before it is stored.
    std::string card(const std::function<void(vocabulary::card::VocabCard &)> &set = {}) {
        // Counts the cards of one test. With cue_ at 1 the first card sits on cue 1 and the second
        // on 1 + 1000 + 1 = 1002, an id for which the fixture inserts no subtitle.
        const std::int64_t n = cards_++;
        auto c = test::new_card(video_, "pipe dream", n == 0 ? cue_ : cue_ + 1000 + n);
        c.sentence = kLine;
        c.surface_form = "pipe dream";
        c.start_ms = 1500;
        c.end_ms = 3250;
        // Runs last, so a test can override any of the defaults above. Without a function the card
        // is stored as it stands, with no answer, IPA, grammar or sentence set here.
        if (set)
            set(c);
        return test::store(db(), c);
    }
    std::optional<std::string> column(const std::string &col, const std::string &id) {
        // The cast lets text and numeric columns be read alike. The column name is joined into the
        // statement because SQLite cannot bind a name, so it must be a literal from the test.
        auto v = db().locked_conn()->query_optional_text(
            "SELECT CAST(" + col + " AS TEXT) FROM vocab_cards WHERE card_id = ?1", id);
        // The outer optional is empty when there is no such row, the inner one when the column is
        // NULL. Both become nullopt, so this result alone does not tell a deleted card from an
        // empty column.
        return v ? *v : std::nullopt;
    }
    void sql(const std::string &statement, const std::string &id) {
        // The statement must take the card id as its single parameter, ?1.
        db().locked_conn()->execute(statement, id);
    }
    std::string failure(const std::string &name, json args) {
        // The opposite of ok(): the command has to fail. An error that is not a string is returned
        // as JSON text, so the comparison still prints something readable.
        auto o = call(name, std::move(args));
        EXPECT_FALSE(o.ok) << name << ": " << o.value.dump();
        return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
    }
    // Requests are numbered from 0 over the whole test. The first message is the system prompt
    // except in sentence requests, which send a single user message.
    json system_of(std::size_t i) { return vendor_.body(i)["messages"][0]; }
    std::string user_text(std::size_t i) { return reply::last_user_text(vendor_.body(i)); }
    // While `during` runs the vendor answers `text` after running `edit` (the learner editing the
    // card while the model writes).
    void answer_after(std::string text, std::function<void()> edit) {
        // The edit finishes before the reply is returned, so the command is sure to find the
        // changed card when it comes to store. The edits use the database themselves, so a command
        // that kept the connection locked while waiting for the model would block here.
        vendor_.set_fallback([text = std::move(text), edit = std::move(edit)](const auto &) {
            edit();
            return reply::openai_text(text);
        });
    }

    test::MemoryKeychain keychain_;
    test::FakeLlmServer vendor_;
    // Declared after vendor_ because it needs the vendor's address, and therefore destroyed before
    // it. All three are built before SetUp runs, so they are in place when the key is saved.
    test::ScopedBaseUrl openai_{Provider::OpenAi, vendor_.base_url()};
    std::int64_t video_ = 0;
    std::int64_t cue_ = 0;
    std::int64_t cards_ = 0;
};

// ---- answer cards --------------------------------------------------------------------------

TEST_F(VocabContent, FreshAnswerIsStoredWithoutItsVerdict) {
    const auto id = card();
    // The reply is wrapped in a Markdown code fence, which has to come off before the JSON can be
    // parsed.
    vendor_.push(reply::openai_text("```json\n" + model_answer() + "\n```"));
    // An attempt of blanks counts as no attempt, so there is no second call for a verdict.
    const auto got = ok("vocab_generate_answer", {{"cardId", id}, {"userInput", "   "}});
    EXPECT_EQ(got["definition"], "An unrealistic hope.");
    EXPECT_EQ(got["categories"], json::array({"business", "daily"}));
    // The model sent a verdict of its own accord, and it is dropped from the returned answer as
    // well as from the stored one.
    EXPECT_EQ(got["verdict"], nullptr);
    EXPECT_EQ(vocabulary::card::llm_answer_from_text(*column("cached_answer", id)),
              (LlmAnswer{"An unrealistic hope.",
                         "Mocks the plan.",
                         {"Her plan was a pipe dream.", "Peace felt like a pipe dream."},
                         {"business", "daily"},
                         std::nullopt,
                         "pipe dream: An unrealistic hope."}));

    ASSERT_EQ(vendor_.count(), 1u);
    const auto body = vendor_.body(0);
    EXPECT_EQ(body["max_tokens"], 1024);
    EXPECT_NEAR(body["temperature"].get<double>(), 0.4, 1e-6); // min(0.6, 0.4)
    EXPECT_EQ(body["response_format"], (json{{"type", "json_object"}}));
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(system_of(0)["role"], "system");
    // The expected prompt comes from the same builder the command uses, so this checks the values
    // passed in, not the wording.
    EXPECT_EQ(system_of(0)["content"],
              vocabulary::prompt::build_system_prompt("pipe dream", video_, kLine, 1500, 3250));
    EXPECT_EQ(user_text(0), vocabulary::prompt::kNoAttempt);

    // Stored and usable: the next request makes no call at all.
    EXPECT_EQ(ok("vocab_generate_answer", {{"cardId", id}}), got);
    EXPECT_EQ(vendor_.count(), 1u);
}

TEST_F(VocabContent, AttemptIsJudgedButTheVerdictNeverStored) {
    const auto id = card();
    // The replies are queued in the order of the calls: the full answer comes first because the
    // verdict prompt quotes its definition and contextual meaning.
    vendor_.push(reply::openai_text(model_answer()));
    vendor_.push(reply::openai_text(
        R"({"judgment":" partial ","rationale":"close","suggested_correction":"say unrealistic"})"));
    const auto got =
        ok("vocab_generate_answer", {{"cardId", id}, {"userInput", "  a dream that fails  "}});
    // The judgment is trimmed and capitalized, " partial " to "Partial", and the model's
    // snake_case key comes back in camelCase.
    EXPECT_EQ(got["verdict"], (json{{"judgment", "Partial"},
                                    {"rationale", "close"},
                                    {"suggestedCorrection", "say unrealistic"}}));
    ASSERT_EQ(vendor_.count(), 2u);
    EXPECT_EQ(user_text(0), vocabulary::prompt::kNoAttempt); // the full answer never sees it
    // The blanks around the attempt are gone before it is quoted.
    EXPECT_EQ(user_text(1), "The student's spoken attempt (transcribed): \"a dream that fails\"");
    EXPECT_EQ(system_of(1)["content"],
              vocabulary::prompt::build_verdict_prompt("pipe dream", kLine, "An unrealistic hope.",
                                                       "Mocks the plan."));
    EXPECT_EQ(vendor_.body(1)["max_tokens"], 256);
    EXPECT_NE(column("cached_answer", id)->find("\"verdict\":null"), std::string::npos);

    // Without an attempt the answer has no verdict, whatever was stored.
    sql("UPDATE vocab_cards SET cached_answer = json_set(cached_answer, '$.verdict', "
        "json('{\"judgment\":\"Correct\",\"rationale\":\"old\"}')) WHERE card_id = ?1",
        id);
    // The verdict planted in the column does not show up, and since the rest of the stored answer
    // is usable the vendor still counts two calls.
    EXPECT_EQ(ok("vocab_generate_answer", {{"cardId", id}})["verdict"], nullptr);
    EXPECT_EQ(vendor_.count(), 2u);
}

TEST_F(VocabContent, CategoriesRepairedOnlyWhenEmpty) {
    const auto id =
        card([](auto &c) { c.cached_answer = vocabulary::card::to_text(stored_answer({})); });
    // The JSON follows some prose and names no known category. The repair then falls back to
    // "general" instead of failing.
    vendor_.push(reply::openai_text("Topic: {\"categories\": [\"nonsense\"]}"));
    EXPECT_EQ(ok("vocab_generate_answer", {{"cardId", id}})["categories"],
              json::array({"general"}));
    ASSERT_EQ(vendor_.count(), 1u);
    // A short request for the categories alone, with 64 tokens where the full answer asks for
    // 1024.
    EXPECT_EQ(vendor_.body(0)["max_tokens"], 64);
    EXPECT_EQ(system_of(0)["content"],
              vocabulary::prompt::build_categories_prompt("pipe dream", kLine));
    EXPECT_EQ(user_text(0), "Return the categories as JSON.");
    // Comparing the whole text shows that the repair changed the categories and left the other
    // fields as they were.
    EXPECT_EQ(*column("cached_answer", id), vocabulary::card::to_text(stored_answer({"general"})));
    // Once filled, no more calls.
    ok("vocab_generate_answer", {{"cardId", id}});
    EXPECT_EQ(vendor_.count(), 1u);
}

TEST_F(VocabContent, ExamplesRepairKeepingOneSentenceFailsAndWarns) {
    // The stored example lacks "pipe dream", which is what sets off the repair. The categories are
    // filled, so no other call is due.
    const auto cached = stored_answer({"business"}, {"An unrealistic hope of peace."});
    const auto id = card([&](auto &c) { c.cached_answer = vocabulary::card::to_text(cached); });
    // Of these three sentences only the first uses the target, and one is too few to replace the
    // stored examples.
    vendor_.push(reply::openai_text(
        R"({"example_sentences":["It was a pipe dream.","He hoped in vain.","She sighed."]})"));

    const test::TempDir logs("lumora-log");
    // Logging goes to a temporary directory and is shut down before the file is read, so the
    // warning has been written out by then.
    logging::init({.log_dir = logs.path(), .console = nullptr});
    const auto got = ok("vocab_generate_answer", {{"cardId", id}});
    logging::shutdown();
    // Unlike a failed verdict, a failed example repair does not fail the command: the learner gets
    // the cached answer and the reason goes to the log.
    EXPECT_EQ(got["exampleSentences"], json::array({"An unrealistic hope of peace."}));
    EXPECT_EQ(*column("cached_answer", id), vocabulary::card::to_text(cached));
    ASSERT_EQ(vendor_.count(), 1u);
    EXPECT_EQ(vendor_.body(0)["max_tokens"], 320);
    EXPECT_EQ(system_of(0)["content"],
              vocabulary::prompt::build_examples_prompt("pipe dream", "pipe dream", kLine,
                                                        "An unrealistic hope."));
    const std::string log = test::read_file(logs.path() / logging::kLogFileName);
    EXPECT_NE(log.find("[lumora_lib::vocabulary][WARN] [vocab] example repair for " + id +
                       " (pipe dream) failed, keeping cached examples: " +
                       vocabulary::prompt::kExamplesUnusable),
              std::string::npos)
        << log;

    // Two sentences that use the target replace the stored ones.
    vendor_.push(reply::openai_text(
        R"({"example_sentences":["\"It was a pipe dream.\"","Pipe dreams cost nothing."]})"));
    // Because the failed repair stored nothing, the next request tries again. The quotes around
    // the first sentence are removed, and "Pipe dreams" counts as a use of the target despite its
    // capital and plural.
    EXPECT_EQ(ok("vocab_generate_answer", {{"cardId", id}})["exampleSentences"],
              json::array({"It was a pipe dream.", "Pipe dreams cost nothing."}));
    EXPECT_NE(column("cached_answer", id)->find("Pipe dreams cost nothing."), std::string::npos);
}

TEST_F(VocabContent, FailedVerdictFailsTheCommandButRepairsStay) {
    const auto id =
        card([](auto &c) { c.cached_answer = vocabulary::card::to_text(stored_answer({})); });
    // The empty categories are repaired first and the attempt is judged second, so the queue holds
    // the categories and then a verdict that is not JSON.
    vendor_.push(reply::openai_text(R"({"categories":["law"]})"));
    vendor_.push(reply::openai_text("I cannot judge that."));
    const auto message = failure("vocab_generate_answer", {{"cardId", id}, {"userInput", "hope"}});
    EXPECT_TRUE(message.starts_with("Failed to parse verdict JSON: ")) << message;
    // The repaired "law" is in the database although the command returned an error, so a retry
    // does not have to pay for it again.
    EXPECT_EQ(*column("cached_answer", id), vocabulary::card::to_text(stored_answer({"law"})));

    // A reply without text has its own message, apart from text that cannot be parsed. One reply
    // is enough now, because the categories no longer need repair.
    vendor_.push(reply::openai_text(std::nullopt));
    EXPECT_EQ(failure("vocab_generate_answer", {{"cardId", id}, {"userInput", "hope"}}),
              vocabulary::prompt::kEmptyVerdict);
}

TEST_F(VocabContent, UnknownCardOrNoProviderMakesNoCall) {
    // The provider is configured at this point, so these errors come from the missing row.
    // SQLite's message is passed through unchanged for all four commands.
    EXPECT_EQ(failure("vocab_generate_answer", {{"cardId", "vc_missing"}}),
              "Query returned no rows");
    EXPECT_EQ(failure("vocab_fill_card_ipa", {{"cardId", "vc_missing"}}), "Query returned no rows");
    EXPECT_EQ(failure("vocab_fill_card_grammar", {{"cardId", "vc_missing"}}),
              "Query returned no rows");
    EXPECT_EQ(failure("vocab_regen_sentence", {{"cardId", "vc_missing"}}),
              "Query returned no rows");

    const auto id = card();
    llm_provider::config::clear_provider_key("provider_key_openai");
    // The expected message is taken from the resolver itself, so the test holds whatever its
    // wording is.
    const std::string no_key =
        test::error_of([] { llm_provider::config::resolve_active_config(); });
    EXPECT_EQ(failure("vocab_generate_answer", {{"cardId", id}}), no_key);
    // Covers the four unknown cards above as well as the card without a provider.
    EXPECT_EQ(vendor_.count(), 0u);
    EXPECT_EQ(column("cached_answer", id), std::nullopt);
}

TEST_F(VocabContent, AnEditDuringTheAnswerCallStoresNothing) {
    const auto id = card();
    // The edit also clears the cached answer, so a value found in the column afterwards could only
    // have been written by the command.
    answer_after(model_answer(), [&] {
        sql("UPDATE vocab_cards SET target_word = 'daydream', cached_answer = NULL "
            "WHERE card_id = ?1",
            id);
    });
    // The caller still receives the answer it asked for; only the write is skipped, because the
    // answer belongs to the old word.
    EXPECT_EQ(ok("vocab_generate_answer", {{"cardId", id}})["definition"], "An unrealistic hope.");
    EXPECT_EQ(column("cached_answer", id), std::nullopt);

    // Nor is a repair written over an edited card.
    const auto cached = vocabulary::card::to_text(stored_answer({}));
    const auto other = card([&](auto &c) { c.cached_answer = cached; });
    // Here the sentence changes and not the word, which is enough to hold back the store.
    answer_after(R"({"categories":["law"]})", [&] {
        sql("UPDATE vocab_cards SET sentence = 'Another line.' WHERE card_id = ?1", other);
    });
    EXPECT_EQ(ok("vocab_generate_answer", {{"cardId", other}})["categories"], json::array({"law"}));
    // The caller saw "law", while the column keeps the text it had before the call, empty
    // categories included.
    EXPECT_EQ(column("cached_answer", other), cached);
}

// ---- IPA and grammar ----------------------------------------------------------------------

TEST_F(VocabContent, IpaFill) {
    const auto both = card([](auto &c) {
        c.ipa_us = "ˈpaɪp driːm";
        c.ipa_uk = "ˈpaɪp driːm";
    });
    EXPECT_EQ(ok("vocab_fill_card_ipa", {{"cardId", both}}),
              (json{{"ipaUs", "ˈpaɪp driːm"}, {"ipaUk", "ˈpaɪp driːm"}}));
    // With both transcriptions present the card answers by itself.
    EXPECT_EQ(vendor_.count(), 0u);

    // Only the British one missing: one call asks for both, only ipa_uk is written.
    const auto only_us = card([](auto &c) {
        // "US" is a marker the model would not send, so overwriting it would show. The blanks in
        // the British field count as missing.
        c.ipa_us = "US";
        c.ipa_uk = "  ";
    });
    // The slashes, the brackets and the doubled space are all cleaned away before storing.
    vendor_.push(reply::openai_text(R"({"ipa_us":"/ˈpaɪp drim/","ipa_uk":"[ˈpaɪp  driːm]"})"));
    EXPECT_EQ(ok("vocab_fill_card_ipa", {{"cardId", only_us}}),
              (json{{"ipaUs", "US"}, {"ipaUk", "ˈpaɪp driːm"}}));
    ASSERT_EQ(vendor_.count(), 1u);
    EXPECT_EQ(vendor_.body(0)["max_tokens"], 64);
    EXPECT_EQ(system_of(0)["content"], vocabulary::prompt::build_ipa_prompt("pipe dream"));
    EXPECT_EQ(user_text(0), "Return the transcriptions as JSON.");
    EXPECT_EQ(column("ipa_us", only_us), "US");
    EXPECT_EQ(column("ipa_uk", only_us), "ˈpaɪp driːm");
}

TEST_F(VocabContent, IpaFillFailuresAndEdits) {
    const auto id = card();
    // Half a reply is refused as a whole: the American form is neither returned nor stored, as the
    // two column checks below confirm.
    vendor_.push(reply::openai_text(R"({"ipa_us":"ˈpaɪp driːm"})"));
    EXPECT_EQ(failure("vocab_fill_card_ipa", {{"cardId", id}}), vocabulary::prompt::kIpaUnusable);
    vendor_.push(reply::openai_text(std::nullopt));
    EXPECT_EQ(failure("vocab_fill_card_ipa", {{"cardId", id}}), vocabulary::prompt::kEmptyIpa);
    EXPECT_EQ(column("ipa_us", id), std::nullopt);
    EXPECT_EQ(column("ipa_uk", id), std::nullopt);

    // The word edited during the call: the card's values after the edit, nothing written.
    answer_after(R"({"ipa_us":"a","ipa_uk":"b"})", [&] {
        // The edit sets an American form of its own, so the result shows whether the card was read
        // again after the call.
        sql("UPDATE vocab_cards SET target_word = 'daydream', ipa_us = 'ˈdeɪ' WHERE card_id = ?1",
            id);
    });
    // Neither "a" nor "b" appears: the American value is the one from the edit, and the British
    // one is null because the edited card has none.
    EXPECT_EQ(ok("vocab_fill_card_ipa", {{"cardId", id}}),
              (json{{"ipaUs", "ˈdeɪ"}, {"ipaUk", nullptr}}));
    EXPECT_EQ(column("ipa_uk", id), std::nullopt);
}

TEST_F(VocabContent, GrammarFill) {
    // Stored grammar that is cut off in the middle of its JSON counts as missing and is filled
    // afresh.
    const auto id = card([](auto &c) { c.grammar = "[{\"pos\":"; });
    // The reasoning block in front is ignored, "Noun" is lowered to "noun", and the array is
    // stored without its "readings" wrapper.
    vendor_.push(reply::openai_text(
        R"(<think>it is a noun</think>{"readings":[{"pos":"Noun","form":"singular"}]})"));
    EXPECT_EQ(ok("vocab_fill_card_grammar", {{"cardId", id}}),
              json::parse(R"([{"pos":"noun","form":"singular"}])"));
    EXPECT_EQ(column("grammar", id), R"([{"pos":"noun","form":"singular"}])");
    ASSERT_EQ(vendor_.count(), 1u);
    EXPECT_EQ(vendor_.body(0)["max_tokens"], 96);
    EXPECT_EQ(system_of(0)["content"],
              vocabulary::prompt::build_grammar_prompt("pipe dream", "pipe dream", kLine));
    EXPECT_EQ(user_text(0), "Return the readings as JSON.");
    // Filled: answered from the card.
    ok("vocab_fill_card_grammar", {{"cardId", id}});
    EXPECT_EQ(vendor_.count(), 1u);
}

TEST_F(VocabContent, GrammarFillFailuresAndEdits) {
    const auto id = card();
    // The only reading offered is not accepted, which leaves none, so the fill fails and the
    // column stays NULL.
    vendor_.push(reply::openai_text(R"({"readings":[{"pos":"particle","form":"base"}]})"));
    EXPECT_EQ(failure("vocab_fill_card_grammar", {{"cardId", id}}),
              vocabulary::prompt::kGrammarUnusable);
    EXPECT_EQ(column("grammar", id), std::nullopt);

    // The edit brings its own grammar, with one valid reading and one bad one, to show what is
    // returned and what is kept when the model's result is dropped.
    answer_after(R"({"readings":[{"pos":"noun","form":"singular"}]})", [&] {
        sql("UPDATE vocab_cards SET sentence = 'A new line.', "
            "grammar = '[{\"pos\":\"verb\",\"form\":\"past\"},{\"pos\":\"bad\",\"form\":\"x\"}]' "
            "WHERE card_id = ?1",
            id);
    });
    EXPECT_EQ(ok("vocab_fill_card_grammar", {{"cardId", id}}),
              json::parse(R"([{"pos":"verb","form":"past"}])"));
    // The bad reading is filtered out of the reply but not out of the column: reading a card does
    // not rewrite it.
    EXPECT_EQ(column("grammar", id), R"([{"pos":"verb","form":"past"},{"pos":"bad","form":"x"}])");
}

// ---- example sentences -------------------------------------------------------------------

// The voice, stood in for: every clip is "/clips/" and the sentence, or no voice at all.
voice_chat::SpeechStandIns voice_of(bool available) {
    voice_chat::SpeechStandIns s;
    // The clip path carries the sentence, so a test can tell which sentence a recording belongs
    // to. The flag is captured by value because the function outlives this call.
    s.synthesize = [available](const std::string &text, const std::string &) -> std::string {
        if (!available)
            throw Error("Kokoro model not found");
        return "/clips/" + text;
    };
    return s;
}

TEST_F(VocabContent, RegeneratedSentenceReplacesTheOldOne) {
    const voice_chat::ScopedSpeechStandIns no_voice(voice_of(false));
    const auto id = card([](auto &c) {
        // A card with an old sentence, its recording and a cached answer, all of which have to be
        // replaced or cleared together.
        c.generated_sentence = "Old one.";
        c.audio_path = "/clips/Old one.";
        c.cached_answer = vocabulary::card::to_text(stored_answer({"law"}));
    });
    db::delete_subtitle_by_id(db(), cue_); // the cue is gone: the card's own line is the context
    // The noise around the sentence is uneven on purpose: blank lines, two quotes in front and one
    // behind. All of it has to go.
    vendor_.push(reply::openai_text("\n\n  \"\"Her hope was a pipe dream.\"  \n\n"));
    EXPECT_EQ(ok("vocab_regen_sentence", {{"cardId", id}}), "Her hope was a pipe dream.");

    ASSERT_EQ(vendor_.count(), 1u);
    const auto body = vendor_.body(0);
    EXPECT_EQ(body["max_tokens"], 150);
    EXPECT_NEAR(body["temperature"].get<double>(), 0.6, 1e-6); // the model's, unchanged
    // The sentence is plain text, so no JSON format is requested, and the prompt travels as one
    // user message without a system prompt.
    EXPECT_FALSE(body.contains("response_format"));
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    // The prompt draws on the card: "Mocks the plan." is the contextual meaning of its cached
    // answer, and the old sentence is passed along with it.
    EXPECT_EQ(user_text(0),
              vocabulary::prompt::build_sentence_prompt(
                  {"pipe dream", kLine, "pipe dream", "Mocks the plan.", "Old one."}));
    EXPECT_EQ(column("generated_sentence", id), "Her hope was a pipe dream.");
    EXPECT_EQ(column("audio_path", id), std::nullopt); // no voice, no recording
    // The time is set even though there is no clip, so a card whose recording failed differs from
    // one that was not processed.
    EXPECT_NE(column("audio_generated_at", id), std::nullopt);
    // The cached answer is cleared along with the old sentence, so the next answer request writes
    // a new one.
    EXPECT_EQ(column("cached_answer", id), std::nullopt);

    // Quotes only (also with a blank between them that trimming leaves one quote of), signs
    // without a letter, or reasoning only, leave nothing to store.
    for (const char *text : {" \"\" \n \" ", "\"\" \" \"", "... --"}) {
        // What is left after trimming must contain a letter; "... --" is not empty but still
        // fails.
        vendor_.push(reply::openai_text(text));
        EXPECT_EQ(failure("vocab_regen_sentence", {{"cardId", id}}),
                  vocabulary::prompt::kEmptySentence)
            << text;
    }
    // A failed regeneration leaves the previous sentence in place, so the learner does not lose it
    // to a bad reply.
    EXPECT_EQ(column("generated_sentence", id), "Her hope was a pipe dream.");
    vendor_.push(reply::openai_text("<think>Something short.</think>"));
    EXPECT_EQ(failure("vocab_regen_sentence", {{"cardId", id}}),
              vocabulary::prompt::kEmptySentence);
    // No text at all gives a different message from text that cleans down to nothing.
    vendor_.push(reply::openai_text(std::nullopt));
    EXPECT_EQ(failure("vocab_regen_sentence", {{"cardId", id}}),
              vocabulary::prompt::kEmptySentenceReply);
    EXPECT_EQ(column("generated_sentence", id), "Her hope was a pipe dream.");
}

TEST_F(VocabContent, RegenerationFailsWhenTheRecordingJobBreaksDown) {
    voice_chat::SpeechStandIns broken;
    // Throws an int, which is no std::exception. The missing voice in voice_of(false) throws an
    // Error and merely costs the recording, whereas this counts as a breakdown of the job and
    // fails the command.
    broken.synthesize = [](const std::string &, const std::string &) -> std::string { throw 42; };
    const voice_chat::ScopedSpeechStandIns voice(std::move(broken));
    const auto id = card();
    vendor_.push(reply::openai_text("A new one."));
    EXPECT_TRUE(failure("vocab_regen_sentence", {{"cardId", id}}).starts_with("TTS thread: "));
    // The sentence itself was fine, but it is not stored when the recording job breaks down.
    EXPECT_EQ(column("generated_sentence", id), std::nullopt);
}

TEST_F(VocabContent, BackgroundSentenceIsStoredOnlyOnAnUnchangedCard) {
    const voice_chat::ScopedSpeechStandIns voice(voice_of(true));
    // The word and the line match what card() stores, so the card counts as unchanged. The context
    // differs from the line, so the prompt check below shows which of the two is sent.
    const vocabulary::SentenceGenOrigin origin{"pipe dream", kLine, "the context", std::nullopt};
    const auto id = card();
    vendor_.push(reply::openai_text("It was a pipe dream."));
    vocabulary::generate_and_store_sentence(db(), id, origin, std::string("pipe dream"),
                                            std::string("a vain hope"), 0.7f);
    EXPECT_EQ(column("generated_sentence", id), "It was a pipe dream.");
    // Sentence and clip are stored together, and the path repeats the sentence it was made from.
    EXPECT_EQ(column("audio_path", id), "/clips/It was a pipe dream.");
    EXPECT_EQ(user_text(0), vocabulary::prompt::build_sentence_prompt(
                                {"pipe dream", "the context", "pipe dream", "a vain hope", {}}));
    // The temperature passed in reaches the request as it is, where the answer cards would lower
    // it to 0.4.
    EXPECT_NEAR(vendor_.body(0)["temperature"].get<double>(), 0.7, 1e-6);

    // An edit of the word while the sentence is written: the result is dropped.
    const auto edited = card();
    answer_after("Stale.", [&] {
        sql("UPDATE vocab_cards SET target_word = 'daydream' WHERE card_id = ?1", edited);
    });
    // Returns normally: an outdated result is no error for the background routine.
    vocabulary::generate_and_store_sentence(db(), edited, origin, std::nullopt, std::nullopt, 0.6f);
    EXPECT_EQ(column("generated_sentence", edited), std::nullopt);
    EXPECT_EQ(column("audio_generated_at", edited), std::nullopt);
}

TEST_F(VocabContent, OfTwoGenerationsOnlyTheFirstStores) {
    const vocabulary::SentenceGenOrigin origin{"pipe dream", kLine, kLine, std::nullopt};
    // The final column value cannot show whether a second write took place, so a trigger logs a
    // row for each update of the sentence.
    db().locked_conn()->execute_batch(
        "CREATE TABLE stores (card_id TEXT);"
        "CREATE TRIGGER count_stores AFTER UPDATE OF generated_sentence ON vocab_cards "
        "BEGIN INSERT INTO stores VALUES (NEW.card_id); END;");
    auto stores = [&](const std::string &id) {
        return db().locked_conn()->query_int("SELECT COUNT(*) FROM stores WHERE card_id = ?1", id);
    };

    // One after the other: the second finds the first one's sentence.
    {
        const voice_chat::ScopedSpeechStandIns voice(voice_of(true));
        const auto id = card();
        vendor_.push(reply::openai_text("First."));
        vendor_.push(reply::openai_text("Second."));
        vocabulary::generate_and_store_sentence(db(), id, origin, {}, {}, 0.6f);
        vocabulary::generate_and_store_sentence(db(), id, origin, {}, {}, 0.6f);
        // "Second." is dropped although word and line are unchanged, because the card already has
        // a sentence by then. The trigger's single row confirms that it was not written and then
        // put back.
        EXPECT_EQ(column("generated_sentence", id), "First.");
        EXPECT_EQ(stores(id), 1);
    }

    // Both finish together: they wait for each other at the voice, then store at once.
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu. These three are captured by reference in the voice below, so they are
    // declared first and outlive the two threads.
    int arrived = 0;
    voice_chat::SpeechStandIns together;
    together.synthesize = [&](const std::string &text, const std::string &) -> std::string {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // Waiting releases the lock, so the other thread can enter and raise the count to 2. The
        // limit of ten seconds keeps the test from hanging if only one generation gets this far;
        // the check of arrived then fails.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; });
        return "/clips/" + text;
    };
    const voice_chat::ScopedSpeechStandIns voice(std::move(together));
    const auto id = card();
    vendor_.push(reply::openai_text("One."));
    vendor_.push(reply::openai_text("Two."));
    // Both threads run the same generation on one card. Which of them gets which reply is open, so
    // the checks below accept either sentence.
    auto run = [&] { vocabulary::generate_and_store_sentence(db(), id, origin, {}, {}, 0.6f); };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_EQ(arrived, 2);
    // Both had finished their sentence and clip before either could store, so a check made before
    // the voice would let two writes through. The decision has to be made with the write itself.
    EXPECT_EQ(stores(id), 1);
    const auto stored = column("generated_sentence", id);
    // An assertion and not an expectation, because the next line dereferences the value and an
    // empty one must stop the test here.
    ASSERT_TRUE(stored == "One." || stored == "Two.") << stored.value_or("<none>");
    // The clip must belong to the sentence that won: "One." with the path of "Two." would mean
    // that the two results were mixed.
    EXPECT_EQ(column("audio_path", id), "/clips/" + *stored);
}

TEST_F(VocabContent, AFailedStoreFailsTheRoutine) {
    const voice_chat::ScopedSpeechStandIns voice(voice_of(true));
    // The trigger aborts the update and supplies the error text, standing in for a database that
    // cannot write.
    db().locked_conn()->execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE OF generated_sentence ON vocab_cards "
        "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;");
    const auto id = card();
    vendor_.push(reply::openai_text("Never stored."));
    // A changed card is passed over quietly, but a database error has to reach the caller with its
    // message intact.
    EXPECT_EQ(test::error_of([&] {
                  vocabulary::generate_and_store_sentence(
                      db(), id, {"pipe dream", kLine, kLine, std::nullopt}, {}, {}, 0.6f);
              }),
              "the disk is full");
}

TEST_F(VocabContent, BackgroundTaskOfANewCard) {
    const voice_chat::ScopedSpeechStandIns voice(voice_of(false));
    // With Mode::Run the spawned generations really run, and wait_idle() holds the test until they
    // are done. Without that wait the checks below would race with the background work.
    vocabulary::ScopedSentenceGenWatch watch([](const auto &) {},
                                             vocabulary::ScopedSentenceGenWatch::Mode::Run);

    // A card deleted while its sentence is written: nothing stored, nothing said.
    const auto doomed = card();
    answer_after("Gone.", [&] { sql("DELETE FROM vocab_cards WHERE card_id = ?1", doomed); });
    // The capture starts before the task is spawned and is read after wait_idle(), so a message
    // from the task cannot slip past it.
    testing::internal::CaptureStderr();
    vocabulary::spawn_sentence_generation(app_.app.work(), db(), doomed, std::nullopt, std::nullopt,
                                          {"pipe dream", kLine, kLine, std::nullopt}, 0.6f);
    watch.wait_idle();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("[vocab]"), std::string::npos);
    // The one request shows that the generation did reach the model, so the silence is not that of
    // a task that ended early.
    EXPECT_EQ(vendor_.count(), 1u);

    // Added through the command: the sentence comes in the background, without a recording.
    vendor_.set_fallback([](const auto &) { return reply::openai_text("A shiny new sentence."); });
    const std::string added =
        ok("vocab_add_card", {{"subtitleId", cue_}, {"targetWord", "plan"}})["cardId"];
    watch.wait_idle();
    EXPECT_EQ(column("generated_sentence", added), "A shiny new sentence.");
    EXPECT_EQ(column("audio_path", added), std::nullopt);
    EXPECT_NE(column("audio_generated_at", added), std::nullopt);

    // Without a provider the card is still added; the task says why it has no sentence.
    llm_provider::config::clear_provider_key("provider_key_openai");
    const std::string no_key =
        test::error_of([] { llm_provider::config::resolve_active_config(); });
    testing::internal::CaptureStderr();
    // ok() requires the command itself to succeed: the missing provider is the background task's
    // concern and not a reason to refuse the card.
    const std::string lonely =
        ok("vocab_add_card", {{"subtitleId", cue_}, {"targetWord", "dream"}})["cardId"];
    watch.wait_idle();
    const std::string err = testing::internal::GetCapturedStderr();
    // The line names the card and repeats the resolver's own message, so the cause can be found
    // although the command reported success.
    EXPECT_NE(err.find("[vocab] sentence gen failed for " + lonely + ": " + no_key + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(column("generated_sentence", lonely), std::nullopt);
}

} // namespace
} // namespace lumora::commands
