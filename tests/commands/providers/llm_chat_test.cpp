// The chat commands through the command table against a loopback vendor (and, for the local
// provider, the fake llama-server): stream payloads, tool rounds, cancellation and agent chat.
#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "coach/chat.hpp"
#include "coach/turn.hpp"
#include "connectors/skills/skills.hpp"
#include "library/videos.hpp"
#include "providers/config.hpp"
#include "providers/llm/local_server.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_llama_server.hpp"
#include "support/fake_llm_server.hpp"
#include "support/memory_keychain.hpp"
#include "support/provider_fixture.hpp"
#include "support/waits.hpp"

namespace lumora::commands {
namespace {

using namespace std::chrono_literals;
using llm_provider::Provider;
using nlohmann::json;
namespace reply = test::llm_reply;

// A streamed reply whose only content is tool calls.
test::LlmReply stream_calls(const std::vector<llm::ToolCallEntry> &calls,
                            const std::string &text = "") {
    // Optional text goes out before the calls, as a model does that speaks and then asks for a
    // tool.
    std::vector<std::string> pieces;
    if (!text.empty())
        pieces.push_back(reply::openai_delta(text));
    // Each call arrives whole in a single delta. Its index tells the reader which call a fragment
    // belongs to when a round makes several.
    json list = json::array();
    for (std::size_t i = 0; i < calls.size(); ++i)
        list.push_back(
            {{"index", i},
             {"id", calls[i].id},
             {"type", "function"},
             {"function",
              {{"name", calls[i].function.name}, {"arguments", calls[i].function.arguments}}}});
    // The calls come first, then the finish reason, then the end marker, which is the order the
    // stream reader meets them in from an OpenAI-style vendor.
    pieces.push_back(
        reply::sse({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", list}}}}}}}));
    pieces.push_back(reply::openai_finish("tool_calls"));
    pieces.push_back("data: [DONE]\n\n");
    return reply::stream_of(std::move(pieces), 1ms);
}

llm::ToolCallEntry call_of(std::string id, std::string name, std::string args) {
    // The inner braces build the nested function part, name first and then the arguments as raw
    // text, which lets tests pass text that is not JSON.
    return {std::move(id), "function", {std::move(name), std::move(args)}};
}

json chat(const std::string &system = "Be brief.") {
    // The system message is at index 0 and the user message at index 1. Later checks count on
    // this: in a second round the assistant's calls are at 2 and the first tool result is at 3.
    return json::array(
        {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", "hello"}}});
}

// Sets up an app whose active provider is OpenAI, with its base URL redirected to the loopback
// vendor. A test queues replies on vendor_, runs a command, then reads the recorded request bodies
// and the events sent for its request id.
class LlmChatTest : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        llm::LlmState::Options o;
        // A free port is taken for each test so that local servers of different runs do not meet.
        o.port = static_cast<std::uint16_t>(test::free_port());
        o.log_file = home_.path() / "llama.log";
        // The app holds the state; the pointer is kept so that tests can ask for its base URL and
        // set its selected model.
        server_ = &app_.app.states().manage(std::make_shared<llm::LlmState>(o));
        app_.app.states().manage(std::make_shared<skills::SkillsState>(home_.path() / "skills",
                                                                       std::nullopt, std::nullopt));
        // The selection and the key are stored as the program would store them, so commands
        // resolve them by the usual path. Tests for the local provider or a missing key change
        // them afterwards.
        select("openai", "gpt-4o");
        llm_provider::config::set_provider_key("provider_key_openai", "sk-test");
    }
    void select(const std::string &provider, std::optional<std::string> model) {
        llm_provider::config::ActiveSelection s;
        s.provider = provider;
        s.model_id = std::move(model);
        llm_provider::config::save_active_selection(s);
    }
    // The payloads of one stream, in order.
    std::vector<json> stream(const std::string &id) {
        // Events of all streams land in one list, so they are picked by name; the order of sending
        // is kept.
        std::vector<json> out;
        for (const auto &[name, payload] : app_.events.events())
            if (name == "llm-stream-" + id)
                out.push_back(payload);
        return out;
    }
    // Waits until the stream has sent `n` payloads.
    bool wait_stream(const std::string &id, std::size_t n) {
        // Counts payloads of this id alone and returns false if the time runs out, so callers can
        // release a held server before they fail.
        return app_.events.wait_until(
            [&](const auto &events) {
                return std::count_if(events.begin(), events.end(), [&](const auto &e) {
                           return e.first == "llm-stream-" + id;
                       }) >= static_cast<std::ptrdiff_t>(n);
            },
            test::scaled(30s));
    }
    static std::vector<std::string> types(const std::vector<json> &payloads) {
        std::vector<std::string> out;
        for (const auto &p : payloads)
            out.push_back(p["type"]);
        return out;
    }
    json stream_args(const std::string &id, bool tools = false) {
        return {{"requestId", id}, {"messages", chat()}, {"libraryTools", tools}};
    }

    // The order of these members matters: openai_ asks vendor_ for its address while it is
    // constructed, so vendor_ must be declared earlier, and it also outlives the override on the
    // way down.
    test::MemoryKeychain keychain_;
    test::FakeLlmServer vendor_;
    test::ScopedBaseUrl openai_{Provider::OpenAi, vendor_.base_url()};
    llm::LlmState *server_ = nullptr;
};

TEST_F(LlmChatTest, LocalStreamSendsMetaChunksAndDoneWithThinkingSplitOff) {
    test::FakeLlamaServer fake;
    // The overrides must be in place before llm_start_server below, since they decide which
    // program is started and how it behaves.
    test::ScopedEnv bin(std::string(llm::kLlamaServerBinEnv), fake.path().string());
    test::ScopedEnv args("FAKE_LLAMA_ARGS", fake.args_file().string());
    test::ScopedEnv health("FAKE_LLAMA_HEALTH", "ready");
    test::ScopedBaseUrl local(Provider::Local, server_->base_url() + "/v1");
    const auto model = home_.path() / "Qwen3-4B.gguf";
    test::write_file(model, "GGUF");
    ok("llm_switch_model", {{"modelPath", model.string()}});
    select("local", std::nullopt);
    ok("llm_start_server");

    json messages = chat();
    // The fake server echoes the user's text, which is how the thinking tags get into the reply.
    // The chunk carries them as they came; the final payload splits them into answer "echo: hi"
    // and thinking "hmm".
    messages[1]["content"] = "<think>hmm</think>hi";
    EXPECT_EQ(ok("llm_chat_stream", {{"requestId", "l1"}, {"messages", messages}}), json());
    EXPECT_EQ(stream("l1"),
              (std::vector<json>{{{"type", "meta"}, {"thinking", true}},
                                 {{"type", "chunk"}, {"delta", "echo: <think>hmm</think>hi"}},
                                 {{"type", "done"}, {"answer", "echo: hi"}, {"thinking", "hmm"}}}));
    // The cancel token lives as long as the call. One left behind would keep an id that no running
    // stream answers to.
    EXPECT_FALSE(llm::cancel_tokens().contains("l1"));
    // The same reply without streaming is split in the same way and also gives its finish reason.
    const auto plain = ok("llm_chat", {{"messages", messages}});
    EXPECT_EQ(plain,
              (json{{"answer", "echo: hi"}, {"thinking", "hmm"}, {"finish_reason", "stop"}}));
}

TEST_F(LlmChatTest, FailuresBeforeTheCallSendErrorBeforeMeta) {
    llm_provider::config::clear_provider_key("provider_key_openai");
    // The expected text is taken from the resolver itself, so the test checks that it is passed on
    // unchanged, both as the result and as the single event.
    const std::string no_key =
        test::error_of([] { llm_provider::config::resolve_active_config(); });
    auto o = call("llm_chat_stream", stream_args("e1"));
    EXPECT_EQ(o.value, no_key);
    EXPECT_EQ(stream("e1"), (std::vector<json>{{{"type", "error"}, {"message", no_key}}}));

    select("local", std::nullopt); // no server this state started
    o = call("llm_chat_stream", stream_args("e2"));
    EXPECT_EQ(o.value, std::string(llm::kServerUnreachableChat));
    EXPECT_EQ(types(stream("e2")), std::vector<std::string>{"error"});
    // The agent command has its own text for an unreachable server, so the two are compared with
    // different constants.
    EXPECT_EQ(call("llm_agent_chat", json{{"messages", chat()}}).value,
              std::string(llm::kServerUnreachableAgent));
    EXPECT_FALSE(llm::cancel_tokens().contains("e1"));
    // Neither failure got as far as a request.
    EXPECT_EQ(vendor_.count(), 0u);
}

TEST_F(LlmChatTest, ToolRoundsThenAThirdRoundWithoutTools) {
    // One video in the library gives list_videos something to print in the second round.
    db::upsert_video(db(), "/v/a.mp4", "Alpha");
    vendor_.push(
        stream_calls({call_of("c1", "search_library", R"({"query":"x"})")}, "Let me look. "));
    // Arguments that are not JSON do not stop list_videos, which still reports ok, while an
    // unknown tool becomes an error result and the turn goes on.
    vendor_.push(
        stream_calls({call_of("c2", "list_videos", "not json"), call_of("c3", "bogus", "{}")}));
    vendor_.push(stream_calls({call_of("c4", "search_library", "{}")}, "Done."));
    ok("llm_chat_stream", stream_args("t1", true));

    const auto payloads = stream("t1");
    // The third round offers no tools: the call it still makes is not run.
    EXPECT_EQ(types(payloads),
              (std::vector<std::string>{"meta", "chunk", "tool", "tool", "tool", "chunk", "done"}));
    // Payloads 0 and 1 are the meta and the first text. The tools follow in the order they were
    // called: c1 at 2, c2 at 3 and c3 at 4.
    EXPECT_EQ(payloads[2], (json{{"type", "tool"},
                                 {"tool", "search_library"},
                                 {"input", R"({"query":"x"})"},
                                 {"output", "No results found in media library."},
                                 {"ok", true}}));
    EXPECT_EQ(utf8::length(payloads[3]["output"].get<std::string>()), 300u); // cut for show
    EXPECT_TRUE(payloads[3]["ok"]);
    EXPECT_EQ(payloads[4]["output"], "Error: unknown tool: bogus");
    EXPECT_FALSE(payloads[4]["ok"]);
    // The final answer joins the text of all rounds. The second round had none, so "Let me look. "
    // and "Done." meet directly.
    EXPECT_EQ(payloads.back()["answer"], "Let me look. Done.");

    ASSERT_EQ(vendor_.count(), 3u);
    EXPECT_TRUE(vendor_.body(0).contains("tools"));
    EXPECT_TRUE(vendor_.body(1).contains("tools"));
    EXPECT_FALSE(vendor_.body(2).contains("tools"));
    const auto system = vendor_.body(0)["messages"][0]["content"].get<std::string>();
    // Offering tools also adds the library guidance to the caller's system message; the next test
    // shows that it is absent otherwise.
    EXPECT_EQ(system, "Be brief." + std::string(llm::kLibraryGuidance));
    const auto second = vendor_.body(1)["messages"];
    // The result goes back under the id of its call, which is how the model matches results to
    // calls.
    EXPECT_EQ(second[3]["role"], "tool");
    EXPECT_EQ(second[3]["tool_call_id"], "c1");
}

TEST_F(LlmChatTest, NoToolsUnlessAsked) {
    // The finish reason "length" means the reply was cut by the token limit, so a notice is added
    // after the joined pieces "a" and "b".
    vendor_.push(reply::openai_stream({"a", "b"}, "length"));
    ok("llm_chat_stream", stream_args("n1", false));
    EXPECT_FALSE(vendor_.body(0).contains("tools"));
    EXPECT_EQ(vendor_.body(0)["messages"][0]["content"], "Be brief.");
    EXPECT_EQ(vendor_.body(0)["max_tokens"], 1024);
    EXPECT_EQ(stream("n1").back()["answer"], "ab" + std::string(llm::kLengthNotice));
}

TEST_F(LlmChatTest, AStreamWithoutTextIsAnError) {
    // The vendor finishes normally but sends no text. That must end in an error event and not in a
    // "done" with an empty answer.
    vendor_.push(reply::openai_stream({}, "stop"));
    const auto outcome = call("llm_chat_stream", stream_args("z1"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.value, std::string(llm::kEmptyResponse));
    EXPECT_EQ(stream("z1").back(),
              (json{{"type", "error"}, {"message", std::string(llm::kEmptyResponse)}}));
}

// A model that answers only calls, every round: the answer-only round says no tool can be called
// now, and the turn ends with the loop's limit notice instead of a server error.
TEST_F(LlmChatTest, CallsInEveryRoundEndWithTheLimitNotice) {
    for (const char *id : {"c1", "c2", "c3"})
        vendor_.push(stream_calls({call_of(id, "list_videos", "{}")}));
    const auto outcome = call("llm_chat_stream", stream_args("k1", true));
    ASSERT_TRUE(outcome.ok) << outcome.value;
    const auto payloads = stream("k1");
    // There is no text in front of the notice, so the expected answer is built by the same helper
    // from an empty string.
    const std::string notice = llm::with_notice("", llm::iteration_limit_notice(3));
    EXPECT_EQ(payloads.back(), (json{{"type", "done"}, {"answer", notice}, {"thinking", nullptr}}))
        << payloads.back();
    ASSERT_EQ(vendor_.count(), 3u);
    EXPECT_FALSE(vendor_.body(2).contains("tools"));
    const auto last_system = vendor_.body(2)["messages"][0]["content"].get<std::string>();
    // The last request must carry one message about tools, not both: the hint that a last round
    // remains would contradict the absence of tools.
    EXPECT_NE(last_system.find("No tool can be called now"), std::string::npos) << last_system;
    EXPECT_EQ(last_system.find("last round that can call"), std::string::npos) << last_system;
}

// A vendor that ignores "stream" and answers one whole JSON body: that body is the answer.
TEST_F(LlmChatTest, AWholeJsonReplyToAStreamIsTheAnswer) {
    vendor_.push(reply::openai_text("A whole answer."));
    ok("llm_chat_stream", stream_args("w1"));
    // The reader still sees the usual sequence, with the whole answer in a single chunk.
    EXPECT_EQ(types(stream("w1")), (std::vector<std::string>{"meta", "chunk", "done"}));
    EXPECT_EQ(stream("w1").back()["answer"], "A whole answer.");
}

TEST_F(LlmChatTest, CancellingEndsTheStreamAndUnknownIdsAreHarmless) {
    // A cancel for an id that is not running succeeds with null, so a cancel that arrives after
    // the end does no harm.
    EXPECT_EQ(ok("llm_cancel_stream", {{"requestId", "nobody"}}), json());
    // The second piece is written only once the cancel has been asked for.
    std::promise<void> cancelled;
    auto streamed = reply::openai_stream({"first ", "second"}, "length", 0ms);
    // The future is shared because the callback is copied along with the reply, and a plain future
    // cannot be copied. The wait has an end, so a failed test does not hold the server for good.
    streamed.before_write = [after = cancelled.get_future().share()](std::size_t i) {
        if (i == 1)
            after.wait_for(test::scaled(30s));
    };
    vendor_.push(streamed);
    auto running =
        std::async(std::launch::async, [&] { return call("llm_chat_stream", stream_args("c1")); });
    // Two payloads are the meta and the first chunk, so the cancel falls between the first and
    // second piece.
    const bool chunked = wait_stream("c1", 2);
    if (chunked)
        ok("llm_cancel_stream", {{"requestId", "c1"}});
    // The server is released before the assertion. If the assertion left the test first, the
    // destructor of `running` would wait for a call whose server was still holding its piece.
    cancelled.set_value();
    ASSERT_TRUE(chunked);
    const auto outcome = running.get();
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.value, json());
    // A cancelled stream is not a failure: it returns null and its last payload keeps the text so
    // far, trimmed, so "first " becomes "first". The "length" notice is not added, since that
    // finish was not reached.
    EXPECT_EQ(stream("c1").back(),
              (json{{"type", "cancelled"}, {"answer", "first"}, {"thinking", nullptr}}));
    EXPECT_EQ(types(stream("c1")), (std::vector<std::string>{"meta", "chunk", "cancelled"}));
    EXPECT_FALSE(llm::cancel_tokens().contains("c1"));
}

// A round whose server has gone quiet ends after the cancel, without waiting for more data (the
// server stays silent until the test ends; the speed is the completion benchmark's).
TEST_F(LlmChatTest, CancelInAStalledRoundEndsItPromptly) {
    auto quiet = reply::openai_stream({"first "}, std::nullopt, 0ms);
    quiet.pieces.pop_back(); // no "[DONE]"
    quiet.stall = test::LlmReply::Stall::AfterPieces;
    vendor_.push(quiet);
    auto running =
        std::async(std::launch::async, [&] { return call("llm_chat_stream", stream_args("s1")); });
    // Meta and the first chunk must have arrived, so the cancel meets a round that has begun and
    // is now waiting for data.
    ASSERT_TRUE(wait_stream("s1", 2));
    ok("llm_cancel_stream", {{"requestId", "s1"}});
    ASSERT_EQ(running.wait_for(test::scaled(20s)), std::future_status::ready)
        << "the cancel was not heard while the round waited";
    EXPECT_TRUE(running.get().ok);
    EXPECT_EQ(stream("s1").back()["type"], "cancelled");
}

TEST_F(LlmChatTest, AgentAnswersAtOnce) {
    // The answer is trimmed at both ends, and a reply without calls ends the turn after one
    // request.
    vendor_.push(reply::openai_text("  Hi there. "));
    EXPECT_EQ(ok("llm_agent_chat", {{"messages", chat()}}),
              (json{{"answer", "Hi there."}, {"thinking", nullptr}, {"tool_log", json::array()}}));
    EXPECT_EQ(vendor_.count(), 1u);
    // The agent offers tools without being asked, unlike the stream command, and leaves the choice
    // to the model.
    EXPECT_EQ(vendor_.body(0)["tool_choice"], "auto");
    EXPECT_EQ(vendor_.body(0)["messages"][0]["content"],
              "Be brief." + std::string(llm::kLibraryGuidance));
    // No local model known: 0.6, whichever provider is active.
    EXPECT_DOUBLE_EQ(vendor_.body(0)["temperature"].get<double>(), 0.6);
    // The temperature follows the file name of the selected local model, even though the request
    // still goes to OpenAI: once this file is selected, 0.6 becomes 0.8.
    const auto hermes = home_.path() / "hermes-3.gguf";
    test::write_file(hermes, "GGUF");
    server_->set_selected_model(hermes.string());
    vendor_.push(reply::openai_text("ok"));
    ok("llm_agent_chat", {{"messages", chat()}});
    EXPECT_DOUBLE_EQ(vendor_.body(1)["temperature"].get<double>(), 0.8);
}

TEST_F(LlmChatTest, AgentRefusesUnknownToolsAndReportsProviderFailures) {
    // A failure in the first round has no work to save, so the call itself fails. Its text is kept
    // to compare with the later case.
    vendor_.push(reply::status(400, R"({"error":{"message":"bad request"}})"));
    const auto round0 = call("llm_agent_chat", json{{"messages", chat()}});
    ASSERT_FALSE(round0.ok);
    const std::string provider_text = round0.value.get<std::string>();

    // Three rounds succeed as replies, though each asks for an unknown tool, and only the second
    // brings text. When the fourth request fails, the turn still returns ok, with "partial", the
    // count of 3 rounds and the provider's text.
    for (int i = 0; i < 3; ++i)
        vendor_.push(reply::openai_text(i == 1 ? "partial" : "", "tool_calls",
                                        {call_of("k" + std::to_string(i), "bogus", "{}")}));
    vendor_.push(reply::status(400, R"({"error":{"message":"bad request"}})"));
    const auto out = ok("llm_agent_chat", {{"messages", chat()}});
    EXPECT_EQ(out["answer"], "partial\n\n[The provider failed after 3 tool rounds, so this turn "
                             "stopped early: " +
                                 provider_text + " The steps that did run are listed above.]");
    ASSERT_EQ(out["tool_log"].size(), 3u);
    EXPECT_EQ(out["tool_log"][0], (json{{"tool", "bogus"},
                                        {"input", "{}"},
                                        {"output", "Denied: unknown tool: bogus"},
                                        {"ok", false}}));
    // Body 0 belongs to the failed turn above, so body 2 is the second round of this one. The
    // model is told of the refusal in other words than the log shown to the user.
    const auto sent = vendor_.body(2)["messages"];
    EXPECT_EQ(sent[3]["content"], "Error: permission denied — unknown tool: bogus");
}

TEST_F(LlmChatTest, AgentRoundLimitBudgetAndEmptyToolCalls) {
    // Eight replies, each with a call and no text, use up the round limit. The arguments are empty
    // strings, which list_videos accepts.
    for (int i = 0; i < 8; ++i)
        vendor_.push(reply::openai_text(std::nullopt, "tool_calls",
                                        {call_of("r" + std::to_string(i), "list_videos", "")}));
    const auto out = ok("llm_agent_chat", {{"messages", chat()}, {"maxTokens", 50}});
    // No round gave any text, so the notice stands alone, without the two characters that set it
    // apart from an answer before it.
    EXPECT_EQ(out["answer"], llm::iteration_limit_notice(8).substr(2));
    // The last round offers no tools, and the call it still makes is not run.
    EXPECT_EQ(out["tool_log"].size(), 7u);
    EXPECT_EQ(out["tool_log"][0]["output"], "No videos in library.");
    ASSERT_EQ(vendor_.count(), 8u);
    EXPECT_TRUE(vendor_.body(6).contains("tools"));
    EXPECT_FALSE(vendor_.body(7).contains("tools"));
    EXPECT_FALSE(vendor_.body(7).contains("tool_choice"));
    EXPECT_EQ(vendor_.body(0)["max_tokens"], 50);
    // Request i goes out after i rounds, so body 4 says "4 of 8". The budget line is absent at 3,
    // asks to wind down at 4, announces the last tool round at 6 and says that no tool can be
    // called at 7.
    auto system_of = [&](int i) {
        return vendor_.body(i)["messages"][0]["content"].get<std::string>();
    };
    EXPECT_EQ(system_of(3).find("[Turn budget"), std::string::npos);
    EXPECT_NE(system_of(4).find("[Turn budget: 4 of 8 tool rounds used. Wind down"),
              std::string::npos);
    EXPECT_NE(system_of(6).find("[Turn budget: 6 of 8 tool rounds used. This is the last round"),
              std::string::npos);
    EXPECT_NE(system_of(7).find("[Turn budget: 7 of 8 tool rounds used. No tool can be called"),
              std::string::npos);

    // The finish reason promises calls but none are there. The turn ends with the text and a
    // notice instead of running another round with nothing to answer.
    vendor_.push(reply::openai_text("Trying.", "tool_calls"));
    EXPECT_EQ(ok("llm_agent_chat", {{"messages", chat()}})["answer"],
              "Trying." + std::string(llm::kNoCallableToolNotice));
}

test::LlmReply stalled() {
    // The request is accepted and then nothing is sent, not even headers, so the caller is stuck
    // before it has any reply to read.
    test::LlmReply r;
    r.stall = test::LlmReply::Stall::BeforeHeaders;
    return r;
}

// A vendor that takes the request and never answers. A cancel through the request id ends the
// one-shot call with nothing received, and the agent turn with what its earlier rounds gave; the
// call limit (shortened here) ends both with its own text. The bounds only catch a hang.
TEST_F(LlmChatTest, StalledOneShotCallsEndOnCancelAndAtTheLimit) {
    struct Case {
        std::string command;
        std::vector<test::LlmReply> before; // rounds answered before the stalled one
        json cancelled;
    };
    // The one-shot call has received nothing when it is cancelled, so its answer is empty. The
    // agent has finished one round, so its text and tool log must survive the cancel.
    const Case cases[] = {
        {"llm_chat", {}, {{"answer", ""}, {"thinking", nullptr}, {"finish_reason", "cancelled"}}},
        {"llm_agent_chat",
         {reply::openai_text("Looking.", "tool_calls", {call_of("v", "list_videos", "{}")})},
         {{"answer", "Looking."},
          {"thinking", nullptr},
          {"tool_log",
           {{{"tool", "list_videos"},
             {"input", "{}"},
             {"output", "No videos in library."},
             {"ok", true}}}}}},
    };
    for (const auto &c : cases) {
        for (const auto &r : c.before)
            vendor_.push(r);
        vendor_.push(stalled());
        const std::string id = "q-" + c.command;
        // The request count to wait for: those already received, the answered rounds of this case
        // and the stalled one. For the first case that is 0 + 0 + 1 = 1, for the second 1 + 1 + 1
        // = 3.
        const std::size_t seen = vendor_.count() + c.before.size() + 1;
        auto running = std::async(std::launch::async, [&] {
            return call(c.command, json{{"requestId", id}, {"messages", chat()}});
        });
        // The cancel is sent only when the stalled request has reached the vendor; an earlier one
        // would test a call that had not begun to wait.
        ASSERT_TRUE(vendor_.wait_for(seen)) << c.command;
        const auto cancelled_at = std::chrono::steady_clock::now();
        ok("llm_cancel_stream", {{"requestId", id}});
        const auto outcome = running.get();
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 20s) << c.command;
        EXPECT_TRUE(outcome.ok) << outcome.value;
        EXPECT_EQ(json(outcome.value), c.cancelled);
        EXPECT_FALSE(llm::cancel_tokens().contains(id));
        EXPECT_EQ(vendor_.count(), seen) << "a cancelled call is not repeated";
    }

    // The limit is shared by the whole process, so the destructor puts the normal value back even
    // if an assertion leaves the test early. It is declared after the cancel cases, which must end
    // by the cancel and not by a short limit.
    struct Limit {
        Limit() { llm::set_chat_call_limit(300ms); }
        ~Limit() { llm::set_chat_call_limit(llm::kChatCallLimit); }
    } limit;
    const std::string timed_out = llm::chat_timeout_text(300ms);
    EXPECT_EQ(timed_out, "The model gave no answer within 0.3 seconds, so the request was "
                         "stopped. Try again, or choose a faster model.");
    // Only the stalled reply is queued this time. The agent therefore times out in its first
    // round, with nothing gathered, and fails with the same text as the one-shot call.
    for (const auto &c : cases) {
        vendor_.push(stalled());
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = call(c.command, json{{"messages", chat()}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.command;
        EXPECT_FALSE(outcome.ok) << c.command;
        EXPECT_EQ(outcome.value, timed_out);
    }
}

} // namespace
} // namespace lumora::commands
