// The chat tools and the turn helpers around them: which chats get the tools, argument reading,
// the texts the model reads, cutting, notices and the turn budget.
#include <gtest/gtest.h>

#include "base/error.hpp"

#include "coach/agent_history.hpp"
#include "coach/chat.hpp"
#include "coach/chat_tools.hpp"
#include "coach/library_tools.hpp"
#include "coach/tool_args.hpp"
#include "coach/turn.hpp"
#include "library/videos.hpp"
#include "search/memory/memory.hpp"
#include "support/database_fixture.hpp"
#include "support/library_rows.hpp"
#include "support/test_support.hpp"

namespace lumora::llm {
namespace {

using llm_provider::Provider;
using llm_provider::catalog::ModelCapabilities;
using nlohmann::json;

// Cloud use, a provider other than Local, and a model that both writes text and calls tools are
// each required. Every refusal below breaks one of them, so a check dropped from the function
// shows up as its own failing line.
TEST(ChatTools, LibraryToolsOnlyForCloudModelsThatCallTools) {
    ModelCapabilities all;
    ModelCapabilities no_tools;
    no_tools.tool_calling = false;
    ModelCapabilities no_text;
    no_text.text_generation = false;
    EXPECT_TRUE(offers_library_tools(true, Provider::OpenAi, all));
    EXPECT_FALSE(offers_library_tools(false, Provider::OpenAi, all));
    EXPECT_FALSE(offers_library_tools(true, Provider::Local, all));
    EXPECT_FALSE(offers_library_tools(true, Provider::Anthropic, no_tools));
    EXPECT_FALSE(offers_library_tools(true, Provider::Anthropic, no_text));

    // Local is refused although the flag passed is true, and the cloud config is refused when it
    // is false, so neither condition can stand in for the other.
    const llm_provider::ProviderConfig local{"http://x/v1", "/m/q.gguf", std::nullopt,
                                             Provider::Local};
    const llm_provider::ProviderConfig cloud{"http://x/v1", "gpt-4o", "k", Provider::OpenAi};
    EXPECT_EQ(library_tools_for(local, true), std::nullopt);
    EXPECT_EQ(library_tools_for(cloud, false), std::nullopt);
    const auto tools = library_tools_for(cloud, true);
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->size(), 3u);
    // The specs are compared by position, so adding or reordering a tool means updating these
    // indexes as well as the count.
    EXPECT_EQ((*tools)[0]["function"]["name"], "search_library");
    EXPECT_EQ((*tools)[1]["function"]["name"], "list_videos");
    EXPECT_EQ((*tools)[2], use_skill_spec());
    // The sizes count bytes of the text the model reads. Any rewording of a description, even by
    // one character, has to change the number here too, which keeps such edits deliberate.
    EXPECT_EQ((*tools)[0]["function"]["description"].get<std::string>().size(), 420u);
    EXPECT_EQ((*tools)[1]["function"]["description"].get<std::string>().size(), 434u);
    EXPECT_EQ((*tools)[0]["function"]["parameters"]["properties"]["source_types"]["description"]
                  .get<std::string>()
                  .size(),
              291u);
    EXPECT_EQ(kLibraryGuidance.size(), 865u);
}

TEST(ChatTools, SearchHitsAreWrittenWithTheirTimesAndLabels) {
    auto hit = [](std::string type, double start, std::string text) {
        memory::MemoryHit h;
        h.source_type = std::move(type);
        h.video_title = "Talk";
        h.start_time = start;
        h.text = std::move(text);
        return h;
    };
    // An empty result still gives the model a sentence, not an empty string.
    EXPECT_EQ(format_search_hits({}), "No results found in media library.");
    // Minutes are not rolled over into hours and the fraction is dropped: 3725.9 s is 62 whole
    // minutes and 5 s, written 62:05, and 59.99 s stays 00:59. A start of 0 writes no time, and
    // the study note shows none although its start is not zero. A type without a label of its own
    // appears under its raw name.
    EXPECT_EQ(format_search_hits({hit("subtitle_memory", 0, "first line"),
                                  hit("subtitle_note", 3725.9, "my note"),
                                  hit("study_note", 9999999, "summary"), hit("other", 59.99, "x")}),
              "[subtitle_memory] Talk — first line\n"
              "[note] Talk @62:05 — my note\n"
              "[study note] Talk — summary\n"
              "[other] Talk @00:59 — x");
}

TEST(ChatTools, SearchLibraryArgumentsAndSourceTypes) {
    // Runs the whole path from raw arguments to the types searched: parse the arguments, read the
    // requested types, then resolve them against the known ones.
    auto types = [](const json &args) {
        return resolve_rag_source_types(source_types_requested(
            from_args<SearchLibraryArgs>(args, "missing query").source_types));
    };
    const std::vector<std::string> all = {"subtitle_memory", "subtitle_note", "study_note"};
    // A plain string is accepted in place of a list, and the blanks around it are trimmed.
    EXPECT_EQ(types({{"query", "q"}, {"source_types", " study_note "}}),
              std::vector<std::string>{"study_note"});
    // The number in the list is skipped and the strings around it still count, so one bad element
    // does not lose the request.
    EXPECT_EQ(types({{"query", "q"}, {"source_types", {"subtitle_note", 5, "study_note"}}}),
              (std::vector<std::string>{"subtitle_note", "study_note"}));
    // A request that leaves no known type widens to all three, the same as leaving the field out,
    // so a model's malformed filter never turns into an empty search.
    for (const json &unrestricted :
         {json({"bogus"}), json("  "), json(5), json(nullptr), json::array()})
        EXPECT_EQ(types({{"query", "q"}, {"source_types", unrestricted}}), all)
            << unrestricted.dump();
    EXPECT_EQ(types({{"query", "q"}}), all);

    // The caller's text comes first and the parser's reason follows in parentheses, which tells
    // the model what to correct in its next call.
    EXPECT_EQ(test::error_of([] { from_args<SearchLibraryArgs>(json::object(), "missing query"); }),
              "missing query (missing field `query`)");
    EXPECT_EQ(test::error_of([] {
                  from_args<SearchLibraryArgs>({{"query", 3}}, "missing query");
              }),
              "missing query (invalid type: integer `3`, expected a string)");
    EXPECT_EQ(test::error_of([] { from_args<SearchLibraryArgs>(json(), "missing query"); }),
              "missing query (invalid type: null, expected struct SearchLibraryArgs)");
    // An array fills the fields in order, so its first element becomes the query.
    EXPECT_EQ(from_args<SearchLibraryArgs>(json::array({"by position"}), "c").query, "by position");
}

TEST(ChatTools, PermissionCheckAndExecutorRefuseInTheirOwnWords) {
    // The permission check gives the bare refusal, or nullopt to let the call through. The
    // executor parses the same arguments again and, for this tool, adds the reason, as the error
    // further down shows.
    EXPECT_EQ(permission_check("search_library", {{"query", 1}}), "missing query");
    EXPECT_EQ(permission_check("search_library", {{"query", "x"}}), std::nullopt);
    EXPECT_EQ(permission_check("list_videos", json::object()), std::nullopt);
    EXPECT_EQ(permission_check("use_skill", json::object()), "missing name");
    EXPECT_EQ(permission_check("web_fetch", json::object()), "unknown tool: web_fetch");

    test::TempHome home;
    auto db = db::Database::open((home.path() / "t.db").string());
    const skills::SkillsState skills(home.path() / "skills", std::nullopt, std::nullopt);
    auto run = [&](const std::string &tool, const json &args) {
        // The memory state is null here, and the search below must still answer with its ordinary
        // empty result.
        return execute_tool(tool, args, db, nullptr, skills);
    };
    EXPECT_EQ(test::error_of([&] {
                  run("search_library", {{"query", 1}});
              }),
              "missing query (invalid type: integer `1`, expected a string)");
    EXPECT_EQ(test::error_of([&] { run("use_skill", json::object()); }), "missing name");
    EXPECT_EQ(test::error_of([&] { run("bash", json::object()); }), "unknown tool: bash");
    EXPECT_EQ(run("search_library", {{"query", "anything"}}), "No results found in media library.");
    EXPECT_EQ(run("list_videos", json::object()), "No videos in library.");
    // The database is new, so this first row gets id 1, which the list line below relies on.
    db::upsert_video(db, "/v/a.mp4", "Alpha");
    const auto list = run("list_videos", json::object());
    // rfind with position 0 matches only at the very start, so the count and the titles warning
    // must open the text.
    EXPECT_EQ(list.rfind("1 videos in library. These are TITLES ONLY", 0), 0u) << list;
    EXPECT_NE(list.find("\n• [id 1] Alpha (0 subtitles)"), std::string::npos) << list;
}

// An embedder with no model: nothing may be embedded, and it says why.
struct NoModel final : vector_db::Embedder {
    // Both embedding calls throw, so a search that tried to embed despite the missing model would
    // fail the test instead of passing quietly.
    std::vector<float> embed_query(const std::string &) override { throw Error("embedded"); }
    std::vector<std::vector<float>> embed_passages(const std::vector<std::string> &) override {
        throw Error("embedded");
    }
    std::optional<std::string> missing_model() override { return "no model"; }
};

TEST(ChatTools, WithoutTheEmbeddingModelSearchLibraryAnswersFromKeywords) {
    test::TempHome home;
    auto db = db::Database::open((home.path() / "t.db").string());
    const skills::SkillsState skills(home.path() / "skills", std::nullopt, std::nullopt);
    NoModel embedder;
    memory::MemoryState memory;
    memory.db_path = (home.path() / "memory_lancedb").string();
    // The state only points at the embedder, which is declared before it and therefore outlives
    // it.
    memory.embedder = &embedder;
    const auto v = test::add_video(db, "Trip");
    // The cue starts at 61 s, which the expected line shows as 01:01.
    test::add_cue(db, v, 61, "We drank coffee at the station.");
    auto run = [&](const std::string &query) {
        return execute_tool("search_library", {{"query", query}}, db, &memory, skills);
    };
    EXPECT_EQ(run("coffee"),
              std::string(kKeywordFallbackNote) +
                  "\n[subtitle_memory] Trip @01:01 — We drank coffee at the station.");
    // The note stays even when no keyword matches, so the model can tell a limited search from a
    // full one that found nothing.
    EXPECT_EQ(run("bicycle"),
              std::string(kKeywordFallbackNote) + "\n" + std::string(kNoKeywordResults));
}

TEST(ChatTools, DeletedVideosAreLeftOutOfTheList) {
    db::models::VideoInfo kept, gone;
    kept.id = 2;
    kept.title = "Kept";
    kept.subtitle_count = 7;
    gone.id = 3;
    // A set deletion time alone is enough to leave the row out.
    gone.deleted_at = 1;
    EXPECT_EQ(video_list_rows({kept, gone}), (std::vector<VideoListRow>{{"Kept", 2, 7}}));
}

TEST(ChatTools, ResultsAreCutByCharacters) {
    // Five characters but six bytes in UTF-8: a limit counted in bytes would cut this text.
    EXPECT_EQ(truncate_tool_output("héllo", 5), "héllo");
    // The marker comes on top of the limit, so a cut result is longer than the number given.
    EXPECT_EQ(truncate_tool_output("héllo", 2), "hé\n[truncated — this result is incomplete]");
    EXPECT_EQ(truncate_tool_output("한국어", 1), "한\n[truncated — this result is incomplete]");
    EXPECT_EQ(result_limit("web_crawl"), 24000u);
    EXPECT_EQ(result_limit("search_library"), 6000u);
    // Arguments that do not parse become an empty object, not an error, so the tool's own check
    // reports what is missing.
    EXPECT_EQ(parse_tool_arguments("{not json"), json::object());
    // A model's arguments nested far deeper than any record count as no arguments: kept, they
    // overflowed the stack once copied or written out.
    EXPECT_EQ(
        parse_tool_arguments("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"),
        json::object());
}

TEST(ChatTools, ToolRoundIsWrittenBack) {
    std::vector<AgentMessage> messages;
    const std::vector<ToolCallEntry> calls = {{"c1", "function", {"list_videos", "{}"}},
                                              {"c2", "function", {"use_skill", "{}"}}};
    // Results pair with calls by position: r2 answers the second call and carries its id, c2. The
    // assistant message holding the calls comes first, and its empty text is stored as no content.
    push_tool_round(messages, "", calls, {"r1", "r2"});
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], (AgentMessage{"assistant", std::nullopt, calls, std::nullopt}));
    EXPECT_EQ(messages[2], (AgentMessage{"tool", "r2", std::nullopt, "c2"}));
}

TEST(TurnNotices, NoticesAndOutcomes) {
    EXPECT_EQ(with_notice("Answer", kLengthNotice), "Answer" + std::string(kLengthNotice));
    // A blank answer is dropped and the notice loses its first two characters, so it stands alone
    // as the answer.
    EXPECT_EQ(with_notice(" \n ", kLengthNotice), std::string(kLengthNotice.substr(2)));
    EXPECT_EQ(kLengthNotice.size(), 168u);
    EXPECT_EQ(kNoCallableToolNotice.size(), 154u);
    // Both "max_tokens" and "length" mean the answer was cut short, as the cases below confirm for
    // the second.
    EXPECT_EQ(final_answer("a", "max_tokens"), "a" + std::string(kLengthNotice));
    EXPECT_EQ(final_answer("a", "stop"), "a");
    struct End {
        bool cancelled;
        std::string answer, finish, type, sent;
    };
    // In the third case cancelling wins over the finish reason: the answer was cut by the user, so
    // it gets no length notice.
    for (const auto &e :
         std::vector<End>{{false, "a", "length", "done", "a" + std::string(kLengthNotice)},
                          {false, "", "length", "done", std::string(kLengthNotice.substr(2))},
                          {true, "a", "length", "cancelled", "a"},
                          {false, "a", "stop", "done", "a"}}) {
        const auto p = stream_end_payload(e.cancelled, e.answer, std::nullopt, e.finish);
        // Comparing the written text also fixes the key order, and requires thinking to be present
        // as null.
        EXPECT_EQ(p.dump(), nlohmann::ordered_json(
                                {{"type", e.type}, {"answer", e.sent}, {"thinking", nullptr}})
                                .dump());
    }

    const json tools = json::array({1});
    // Rounds count from 0, so of three rounds the one numbered 2 is the last. It gets no tools,
    // which forces the model to answer.
    EXPECT_EQ(tools_for_round(tools, 1, 3), tools);
    EXPECT_EQ(tools_for_round(tools, 2, 3), std::nullopt);
    EXPECT_EQ(tools_for_round(std::nullopt, 0, 3), std::nullopt);

    // With no tool round behind it the failure is simply thrown again, since there is no work to
    // keep.
    EXPECT_EQ(test::error_of([] { provider_failure_outcome("boom", 0, "", {}, true); }), "boom");
    const std::vector<ToolLog> log = {
        {"web_search", "", "", true}, {"web_fetch", "", "", true}, {"web_search", "", "", false}};
    // Calls are grouped by name in order of first appearance, even when another tool ran between
    // them.
    EXPECT_EQ(tool_log_summary(log), "web_search x2, web_fetch");
    EXPECT_EQ(tool_log_summary({}), "none");
    // After one round the same flag yields an answer that keeps the log. With the flag false,
    // below, the error is thrown with the tool summary added.
    const auto kept = provider_failure_outcome("boom", 1, "", log, true);
    EXPECT_EQ(kept.answer, "[The provider failed after 1 tool round, so this turn stopped early: "
                           "boom The steps that did run are listed above.]");
    EXPECT_EQ(kept.tool_log, log);
    EXPECT_EQ(test::error_of([&] { provider_failure_outcome("boom", 2, "p", log, false); }),
              "boom Tools run before it failed: web_search x2, web_fetch");
    EXPECT_EQ(iteration_limit_notice(8).substr(0, 37), "\n\n[This turn used all 8 tool rounds w");
}

TEST(TurnBudget, SentenceFromHalfTheRoundsOn) {
    std::vector<AgentMessage> messages = {AgentMessage::user("u"), AgentMessage::system("base"),
                                          AgentMessage::system("second")};
    const std::string base = agent_history::base_system_prompt(messages);
    EXPECT_EQ(base, "base");
    auto at = [&](std::size_t round, std::size_t rounds) {
        // The messages are reused from call to call, while the base prompt is passed in fresh each
        // time. The budget sentence therefore replaces the previous one and does not pile up.
        agent_history::apply_turn_budget(messages, base, round, rounds);
        return *messages[1].content;
    };
    // Half of 8 is 4, so round 3 still shows the plain prompt and round 4 is the first to carry
    // the sentence.
    EXPECT_EQ(at(3, 8), "base");
    EXPECT_EQ(at(4, 8), "base\n\n[Turn budget: 4 of 8 tool rounds used. Wind down: batch the calls "
                        "you still need, assume rather than check, and get to an answer. The final "
                        "round offers no tools at all.]");
    EXPECT_NE(at(5, 8).find("Wind down"), std::string::npos);
    // Round 6 of 8 can still call tools and round 7 cannot, matching the rule in tools_for_round.
    EXPECT_NE(at(6, 8).find(" This is the last round that can call a tool"), std::string::npos);
    EXPECT_NE(at(7, 8).find(" No tool can be called now"), std::string::npos);
    // Zero rounds means no budget to report, and the prompt returns to its base text after the
    // earlier sentences.
    EXPECT_EQ(at(15, 0), "base");
    EXPECT_EQ(*messages[2].content, "second");
    // Without a system message there is nothing to extend, and none is inserted.
    std::vector<AgentMessage> none = {AgentMessage::user("u")};
    agent_history::apply_turn_budget(none, "x", 7, 8);
    EXPECT_EQ(none[0], AgentMessage::user("u"));
}

} // namespace
} // namespace lumora::llm
