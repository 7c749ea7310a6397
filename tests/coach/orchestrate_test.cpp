// The coach's tool-calling loop against a scripted provider at the completion seam: rounds,
// step reports, finish reasons, provider failures, routing and a scheduled run's grant.
#include <deque>
#include <variant>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "coach/orchestrate.hpp"
#include "connectors/mcp/state.hpp"
#include "library/videos.hpp"
#include "scheduler/records.hpp"
#include "scheduler/tools.hpp"
#include "support/test_support.hpp"

namespace lumora::llm {
namespace {

using llm_provider::CompletionOpts;
using llm_provider::CompletionResult;
using llm_provider::Provider;
using llm_provider::ProviderConfig;
using nlohmann::json;
using scheduler::capability::Capability;

// Keeps the payloads of step events and drops events of other names. Converting from ordered_json
// to json lets the tests compare payloads without depending on key order.
class Recorder final : public EventSink {
  public:
    std::vector<json> steps;
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override {
        if (name == kStepEvent)
            steps.push_back(json(payload));
    }
};

// The arguments stay raw text, as a provider sends them, so a test can pass text that is not valid
// JSON.
ToolCallEntry call_of(std::string id, std::string name, std::string args) {
    return {std::move(id), "function", {std::move(name), std::move(args)}};
}

CompletionResult reply(std::optional<std::string> text, std::string finish = "stop",
                       std::vector<ToolCallEntry> calls = {}) {
    return {std::move(text), std::move(calls), std::move(finish)};
}

// Sets the finish reason "tool_calls", on which the loop runs the calls. The same calls sent
// through reply() with "stop" are ignored.
CompletionResult calls(std::vector<ToolCallEntry> list, std::optional<std::string> text = {}) {
    return reply(std::move(text), "tool_calls", std::move(list));
}

// What the model is offered, not a list of what may run: an interactive turn given this set still
// runs list_schedules.
const json kTools = json::array({{{"type", "function"}, {"function", {{"name", "list_videos"}}}}});

// Runs orchestrate_core against a real database, skills state and permission store in a temporary
// home, with the provider replaced by a script. A test queues answers in script_, calls run(),
// then checks the response, the recorded steps and what each completion was sent.
class OrchestrateLoop : public ::testing::Test {
  protected:
    // Each completion takes the next scripted answer: a reply, or a failure's text.
    std::deque<std::variant<CompletionResult, std::string>> script_;
    // opts_ and sent_ get one entry per completion, at the same index. They are not cleared
    // between runs, so a second run in the same test appends after the first run's entries.
    std::vector<CompletionOpts> opts_;
    std::vector<std::vector<AgentMessage>> sent_;
    // The completion passed in run() ignores its config argument, so it makes no request to this
    // address.
    ProviderConfig config_{"http://127.0.0.1:9", "gpt-4.1", "sk", Provider::OpenAi};

    // Two messages open the history, so in the second completion the first round's assistant
    // message is at index 2 and its tool results start at index 3.
    std::vector<AgentMessage> chat(std::string user = "hello") {
        return {AgentMessage::system("Be brief."), AgentMessage::user(std::move(user))};
    }
    // Nobody answers approvals, and nobody waits for them.
    static Sink ui() {
        // Returning false tells the loop that no reply arrived, and the future is left unread. A
        // call that needs approval is therefore declined at once instead of blocking the test.
        return Sink::ui(
            [](std::future<ApprovalReply> &, std::chrono::milliseconds) { return false; });
    }
    // Runs one turn with the fixture's state. The context holds connectors_ as it stands at the
    // time of the call, so a test that needs connectors must set it beforehand.
    AgentChatResponse run(std::vector<AgentMessage> messages, const Sink &sink = ui(),
                          std::optional<json> tools = kTools) {
        OrchestrateContext ctx{db_, skills_, events_};
        ctx.connectors = connectors_;
        return orchestrate_core(std::move(messages), sink, std::move(tools), ctx, *permissions_,
                                config_, 0.5f, 300,
                                [this](const ProviderConfig &, const std::vector<AgentMessage> &m,
                                       const CompletionOpts &o) {
                                    // Recorded before the script is looked at, so a completion
                                    // that ends in a failure is counted as well.
                                    opts_.push_back(o);
                                    sent_.push_back(m);
                                    // A completion beyond the script fails like a provider error,
                                    // so an unexpected extra round shows up in the result.
                                    if (script_.empty())
                                        throw Error("script ran out");
                                    // The answer is taken off the queue before a failure is
                                    // thrown. Otherwise the next run in the same test would meet
                                    // that failure again.
                                    auto next = std::move(script_.front());
                                    script_.pop_front();
                                    if (auto *text = std::get_if<std::string>(&next))
                                        throw Error(*text);
                                    return std::get<CompletionResult>(std::move(next));
                                });
    }
    std::string error_of(std::vector<AgentMessage> messages, const Sink &sink) {
        return test::error_of([&] { run(std::move(messages), sink); });
    }

    // Must stay the first of these members: the database, skills and permission paths below are
    // built from it. Members are destroyed in reverse order, so the directory also outlives what
    // is opened inside it.
    test::TempHome home_;
    db::Database db_ = db::Database::open((home_.path() / "t.db").string());
    skills::SkillsState skills_{home_.path() / "skills", home_.path() / "builtin", std::nullopt};
    Recorder events_;
    std::shared_ptr<tool_permissions::PermissionStore> permissions_ =
        tool_permissions::PermissionStore::load(home_.path());
    // Not owned. A test that sets it must keep the state alive for as long as it calls run().
    mcp::state::McpState *connectors_ = nullptr;
};

// A sink for job j1 and run 7. No rows are created for either, so a test that stores something
// under its run builds its own sink with a real run id.
Sink job(std::vector<Capability> grant = {Capability::ReadLibrary}) {
    return Sink::job("j1", std::move(grant), 7);
}

TEST_F(OrchestrateLoop, ImmediateAnswerInOneCallWithThinkingSplitOff) {
    config_ = {"http://127.0.0.1:9", "Qwen3-4B.gguf", std::nullopt, Provider::Local};
    script_.push_back(reply("<think>plan</think>Hi there."));
    const auto out = run(chat());
    EXPECT_EQ(out.answer, "Hi there.");
    EXPECT_EQ(out.thinking, "plan");
    EXPECT_TRUE(out.tool_log.empty());
    EXPECT_TRUE(events_.steps.empty());
    ASSERT_EQ(opts_.size(), 1u);
    // The tool set, 300 tokens and temperature 0.5 given to orchestrate_core in run() must reach
    // the provider unchanged.
    EXPECT_EQ(opts_[0].tools, kTools);
    EXPECT_EQ(opts_[0].tool_choice, "auto");
    EXPECT_EQ(opts_[0].max_tokens, 300u);
    EXPECT_FLOAT_EQ(opts_[0].temperature, 0.5f);
}

TEST_F(OrchestrateLoop, ToolRoundReportsStepsAndKeepsMessages) {
    config_ = {"http://127.0.0.1:9", "Qwen3-4B.gguf", std::nullopt, Provider::Local};
    // The text is 8 + 150 + 2 = 160 characters long, past the 120 that a step shows. The preview
    // is cut in the middle of the padding, so it is no longer valid JSON.
    const std::string long_args = R"({"pad":")" + std::string(150, 'x') + R"("})";
    script_.push_back(
        calls({call_of("c1", "list_videos", long_args)}, "<think>hidden</think>Looking."));
    script_.push_back(reply("Done."));
    const auto out = run(chat());
    EXPECT_EQ(out.answer, "Done.");
    ASSERT_EQ(out.tool_log.size(), 1u);
    EXPECT_EQ(out.tool_log[0].tool, "list_videos");
    EXPECT_TRUE(out.tool_log[0].ok);
    // One call gives two events, a start and an end. The start already carries ok = true, before
    // the outcome is known, so ok means something only once done is true.
    ASSERT_EQ(events_.steps.size(), 2u);
    EXPECT_EQ(events_.steps[0], (json{{"tool", "list_videos"},
                                      {"input", long_args.substr(0, 120)},
                                      {"done", false},
                                      {"ok", true}}));
    EXPECT_EQ(events_.steps[1]["done"], true);
    EXPECT_EQ(events_.steps[1]["output"], "No videos in library.");
    // The second call saw the assistant message as received and the tool's answer.
    const auto &m = sent_.at(1);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[2].role, "assistant");
    EXPECT_EQ(m[2].content, "<think>hidden</think>Looking.");
    EXPECT_EQ(m[2].tool_calls->size(), 1u);
    // The result carries the id of the call it answers, which is how the provider matches the two.
    EXPECT_EQ(m[3], (AgentMessage{"tool", "No videos in library.", std::nullopt, "c1"}));
    // Thinking from a tool round stays in the history but is not reported with the turn, and the
    // final reply had none.
    EXPECT_FALSE(out.thinking);
}

TEST_F(OrchestrateLoop, StepOutputPreviewIsCutAt200) {
    // Thirty titles of more than 40 characters each make the listing far longer than the preview.
    for (int i = 0; i < 30; ++i)
        db::upsert_video(db_, (home_.path() / ("v" + std::to_string(i) + ".mp4")).string(),
                         "A video with a fairly long title number " + std::to_string(i));
    script_.push_back(calls({call_of("c1", "list_videos", "{}")}));
    script_.push_back(reply("ok"));
    run(chat());
    // Index 1 is the end event of the single call. The start event at index 0 comes before there
    // is any output.
    const std::string output = events_.steps.at(1)["output"];
    EXPECT_EQ(utf8::length(output), 200u);
}

// The dialects send the turn's tools along for the history, so a model may still call one in the
// answer-only round: nothing of it runs.
TEST_F(OrchestrateLoop, RoundFifteenOffersNoToolsAndItsCallsAreNotRun) {
    // Sixteen replies that all ask for a tool: rounds 0 to 14 run theirs, which makes 15 log
    // entries, and round 15 is the answer-only round. Text comes with round 3 alone.
    for (int i = 0; i < 16; ++i)
        script_.push_back(calls({call_of("c" + std::to_string(i), "list_videos", "{}")},
                                i == 3 ? std::optional<std::string>("Step three.") : std::nullopt));
    const auto out = run(chat());
    ASSERT_EQ(opts_.size(), 16u);
    EXPECT_TRUE(opts_[14].tools);
    EXPECT_FALSE(opts_[15].tools);
    EXPECT_FALSE(opts_[15].tool_choice);
    EXPECT_EQ(out.tool_log.size(), 15u);
    // With no final answer, the text from round 3 is kept as the answer and the limit notice
    // follows it.
    EXPECT_EQ(out.answer, "Step three." + iteration_limit_notice(16));
    EXPECT_FALSE(out.thinking);

    // For a job the same limit is an error instead of an answer. The count is x15 again because
    // the call in the last round is not run.
    for (int i = 0; i < 16; ++i)
        script_.push_back(calls({call_of("d" + std::to_string(i), "list_videos", "{}")}));
    EXPECT_EQ(error_of(chat(), job()),
              "Orchestrate loop hit its 16-round tool limit without a final answer. Tools run: "
              "list_videos x15");
}

TEST_F(OrchestrateLoop, FinishReasons) {
    const std::string cut = std::string(kLengthNotice);
    const std::string fetch = std::string(kNoFetchNotice);
    const std::string nocall = std::string(kNoCallableToolNotice);
    struct Case {
        std::string user;
        std::vector<CompletionResult> replies;
        std::string answer;
    };
    // A notice is appended to the answer text. When the text is missing or blank, the first two
    // characters of the notice are dropped, hence substr(2). When both apply, the length notice
    // comes before the fetch notice. A web_fetch call with unusable arguments fails, so the page
    // still counts as not fetched. An empty finish reason is treated as final.
    const std::vector<Case> cases = {
        {"hi", {reply("Answer.", "stop", {call_of("x", "list_videos", "{}")})}, "Answer."},
        {"hi", {reply("Hmm", "tool_calls")}, "Hmm" + nocall},
        {"hi", {reply(std::nullopt, "tool_calls")}, nocall.substr(2)},
        {"hi", {reply("Part", "length")}, "Part" + cut},
        {"hi", {reply("  ", "max_tokens")}, cut.substr(2)},
        {"hi", {reply("Fine", "")}, "Fine"},
        {"read https://a.example/x", {reply("Part", "length")}, "Part" + cut + fetch},
        {"read https://a.example/x",
         {calls({call_of("f", "web_fetch", "not json")}), reply("Said so.")},
         "Said so." + fetch},
        {"read HTTP://A.EXAMPLE/x", {reply("Fine")}, "Fine"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user + " / " + c.replies.back().finish_reason);
        // A reply left over from a case that ended early would otherwise answer the first
        // completion of the next one.
        script_.clear();
        for (const auto &r : c.replies)
            script_.push_back(r);
        const auto out = run(chat(c.user));
        EXPECT_EQ(out.answer, c.answer);
    }
    // A call given with a final reason is ignored.
    EXPECT_TRUE(
        run((script_.push_back(reply("A", "stop", {call_of("x", "list_videos", "{}")})), chat()))
            .tool_log.empty());
    // In an interactive turn this reply gives a notice, but in a job it is an error. Nothing ran
    // before it, so the list of tools reads "none".
    script_.push_back(reply(std::nullopt, "tool_calls"));
    EXPECT_EQ(error_of(chat(), job()), "Provider reported a tool call but returned none, so "
                                       "nothing ran. Tools run before that: none");
}

TEST_F(OrchestrateLoop, ProviderFailures) {
    // A failure in the first round has no earlier work to keep, so the provider's text comes
    // through unchanged for both kinds of sink.
    script_.push_back(std::string("boom"));
    EXPECT_EQ(error_of(chat(), ui()), "boom");
    script_.push_back(std::string("boom"));
    EXPECT_EQ(error_of(chat(), job()), "boom");

    // Once a tool round has finished, an interactive turn no longer throws. The text gathered so
    // far becomes the answer, with a notice that counts the finished rounds.
    script_.push_back(calls({call_of("a", "list_videos", "{}")}, "Working."));
    script_.push_back(std::string("boom"));
    EXPECT_NE(run(chat()).answer.find("Working.\n\n[The provider failed after 1 tool round, so"),
              std::string::npos);
    // Two finished rounds before the failure check both the count and the plural in the notice.
    script_.push_back(calls({call_of("a", "list_videos", "{}")}, "Working."));
    script_.push_back(calls({call_of("b", "list_videos", "{}")}));
    script_.push_back(std::string("boom"));
    EXPECT_NE(run(chat()).answer.find("after 2 tool rounds"), std::string::npos);

    // A job names what ran; web_search and web_fetch fail here (not granted), yet they ran.
    script_.push_back(calls({call_of("a", "web_search", "{}"), call_of("b", "web_search", "{}")}));
    script_.push_back(calls({call_of("c", "web_fetch", "{}")}));
    script_.push_back(std::string("boom"));
    // Tools are named in the order they first ran, and a count is added just for repeats: two
    // web_search calls give "x2", one web_fetch gives none.
    EXPECT_EQ(error_of(chat(), job()), "boom Tools run before it failed: web_search x2, web_fetch");
}

TEST_F(OrchestrateLoop, ReadToolResultIsAnsweredByTheLoop) {
    for (int i = 0; i < 40; ++i)
        db::upsert_video(db_, (home_.path() / ("v" + std::to_string(i) + ".mp4")).string(),
                         "Video " + std::to_string(i));
    // The result of this first call is what the next round refers to as "r1".
    script_.push_back(calls({call_of("a", "list_videos", "{}")}));
    // Four variants in one round: no id, an offset of the wrong type, no offset, and offset 0.
    script_.push_back(calls({call_of("b", "read_tool_result", R"({"offset":0})"),
                             call_of("c", "read_tool_result", R"({"id":"r1","offset":"x"})"),
                             call_of("d", "read_tool_result", R"({"id":"r1"})"),
                             call_of("e", "read_tool_result", R"({"id":"r1","offset":0})")}));
    script_.push_back(reply("ok"));
    const auto out = run(chat());
    ASSERT_EQ(out.tool_log.size(), 5u);
    EXPECT_EQ(out.tool_log[1].output, "Error: " + std::string(kMissingResultId));
    EXPECT_FALSE(out.tool_log[1].ok);
    // The third completion's history is system, user, assistant, result a, assistant, then results
    // b to e at indexes 5 to 8. The log holds results alone, so b to e are entries 1 to 4 there.
    const auto &m = sent_.at(2);
    EXPECT_EQ(m[5].content, "Error: " + std::string(kMissingResultId));
    // The failure is flagged for the dialects that carry a flag; a result is not.
    EXPECT_TRUE(m[5].is_error);
    EXPECT_FALSE(m[6].is_error);
    // A non-integer offset counts as none; offset 0 reads from the start, never capped.
    EXPECT_TRUE(out.tool_log[2].ok);
    EXPECT_EQ(m[6].content, m[7].content);
    EXPECT_NE(m[8].content->find("Video 0"), std::string::npos);
    // Offset 0 must not be treated like a missing offset: with the same id, the two give different
    // text.
    EXPECT_NE(m[8].content, m[7].content);
    EXPECT_TRUE(out.tool_log[4].ok);
}

TEST_F(OrchestrateLoop, ArgumentsThatAreNotJsonRunAsNullAndRefusalsEndNotOk) {
    permissions_->set("get_transcript", tool_permissions::PermissionLevel::NeverAllow);
    // list_videos succeeds without arguments, so the broken text does no harm here, and the log
    // keeps it exactly as received.
    script_.push_back(calls({call_of("a", "list_videos", "{not json"),
                             call_of("b", "get_transcript", R"({"video_id":1})")}));
    script_.push_back(reply("ok"));
    const auto out = run(chat());
    ASSERT_EQ(out.tool_log.size(), 2u);
    EXPECT_EQ(out.tool_log[0].input, "{not json");
    EXPECT_TRUE(out.tool_log[0].ok);
    EXPECT_FALSE(out.tool_log[1].ok);
    // Two calls with a start and an end each: indexes 0 and 1 belong to list_videos, 2 and 3 to
    // the refused get_transcript.
    ASSERT_EQ(events_.steps.size(), 4u);
    EXPECT_EQ(events_.steps[2]["done"], false); // the refused call was started
    EXPECT_EQ(events_.steps[3]["ok"], false);
    // The refusal reaches the model flagged as a failed call.
    EXPECT_FALSE(sent_.at(1)[3].is_error);
    EXPECT_TRUE(sent_.at(1)[4].is_error);

    // Arguments nested deeper than any record count as none, as text that does not parse does:
    // the query beside the nesting is never read.
    const std::string deep =
        R"({"query":"cats","pad":)" + std::string(200, '[') + std::string(200, ']') + "}";
    // The brackets are balanced, so this is valid JSON, and it is the 200 levels of nesting that
    // make the arguments count as none.
    script_.push_back(calls({call_of("c", "search_library", deep)}));
    script_.push_back(reply("ok"));
    const auto nested = run(chat());
    ASSERT_EQ(nested.tool_log.size(), 1u);
    EXPECT_FALSE(nested.tool_log[0].ok);
    // rfind with position 0 matches at the very start or not at all, so this is a prefix check.
    EXPECT_EQ(nested.tool_log[0].output.rfind("Error: missing query", 0), 0u)
        << nested.tool_log[0].output;
}

TEST_F(OrchestrateLoop, JobCallsOutsideTheGrantAreRefused) {
    // The default grant of job() is ReadLibrary, which covers list_videos but not get_transcript.
    // A refused call does not end the round: the calls after it are still handled and answered.
    script_.push_back(calls({call_of("a", "list_videos", "{}"), call_of("b", "web_search", "{}"),
                             call_of("c", "get_transcript", "{}")}));
    script_.push_back(reply("done"));
    const auto out = run(chat(), job());
    ASSERT_EQ(out.tool_log.size(), 3u);
    EXPECT_TRUE(out.tool_log[0].ok);
    // i is the position in the log. In the history the same result sits three places later, after
    // the system, user and assistant messages.
    for (int i : {1, 2}) {
        EXPECT_FALSE(out.tool_log[i].ok);
        EXPECT_TRUE(sent_.at(1)[3 + i].is_error);
        EXPECT_EQ(*sent_.at(1)[3 + i].content,
                  "Error: " + out.tool_log[i].tool +
                      " is not in this run's grant. Do not call it again; finish with the tools "
                      "you were given, or say what you could not do.");
    }
}

TEST_F(OrchestrateLoop, JobRunsRefuseEveryKindOfToolOutsideTheGrantAndRunGrantedOnes) {
    // The job and its run are real rows here because save_artifact stores its result under them,
    // and the run id is checked at the end.
    db::scheduler_insert_job(db_, {"j1", "Nightly", "agent", R"({"prompt":"x"})",
                                   R"({"kind":"every","minutes":30})", "[]", "[]", 0, true,
                                   "active", 100, std::nullopt, 1, 1});
    const auto run_id = db::scheduler_start_run(db_, "j1", 50);
    // A connector tool the learner always allows, so the gate lets it through; reaching it would
    // connect.
    int connects = 0;
    // The connect function counts its calls and then throws, so an attempt to reach the server
    // shows in the counter as well as in the result.
    mcp::state::McpState connectors(
        home_.path() / "connectors", mcp::state::Clock::now,
        [&](const mcp::store::ConnectorConfig &,
            const std::map<std::string, std::string> &) -> mcp::client::Connected {
            ++connects;
            throw Error("server not reachable");
        });
    // The allowance is stored under the tool's own name, "find", while the model calls it by its
    // exposed name, "notes_find".
    connectors.with_store([](mcp::store::Store &s) {
        s.configurations.push_back(
            {"notes", "Notes", {mcp::store::StdioTransport{"/bin/false", {}, {}}}, std::nullopt});
        s.states["notes"].enabled = true;
        s.states["notes"].always_allow = {"find"};
        mcp::store::ToolSnapshot tool;
        tool.exposed_name = "notes_find";
        tool.tool_name = "find";
        s.catalogues["notes"] = mcp::store::Catalog{"notes", "2026-01-01T00:00:00Z", {tool}};
    });
    connectors_ = &connectors;
    const std::vector<std::string> refused = {"search_library", "find_in_video", "play_at",
                                              "notes_find", "list_schedules"};
    std::vector<ToolCallEntry> list;
    for (std::size_t i = 0; i < refused.size(); ++i)
        list.push_back(call_of("c" + std::to_string(i), refused[i], R"({"name":"x"})"));
    // Needs approval: declined at the gate, with nobody to ask, before the grant is looked at.
    list.push_back(call_of("cs", "create_schedule", R"({"name":"x"})"));
    list.push_back(call_of("ok", "save_artifact", R"({"body_md":"# Done"})"));
    script_.push_back(calls(list));
    script_.push_back(reply("done"));
    // The grant and the offered tools come from the same two capabilities. The scripted model
    // calls other tools anyway, so the refusals come from the check at call time and not from the
    // tool list.
    const auto out =
        run(chat(), Sink::job("j1", {Capability::WebSearch, Capability::WriteArtifact}, run_id),
            scheduler::tools::tools_for_grant({Capability::WebSearch, Capability::WriteArtifact}));
    // Entries 0 to 4 are the refused tools, 5 is create_schedule and 6 is save_artifact.
    ASSERT_EQ(out.tool_log.size(), refused.size() + 2);
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_FALSE(out.tool_log[i].ok) << refused[i];
        EXPECT_EQ(*sent_.at(1)[3 + i].content,
                  "Error: " + scheduler::tools::not_in_grant(refused[i]));
    }
    EXPECT_EQ(connects, 0);
    EXPECT_FALSE(out.tool_log[refused.size()].ok);
    EXPECT_EQ(db::scheduler_list_jobs(db_).size(), 1u); // create_schedule did not run
    EXPECT_TRUE(out.tool_log.back().ok);
    // The call gives body_md and no title, so the artifact is saved as "Untitled".
    EXPECT_EQ(*sent_.at(1).back().content, "Saved artifact \"Untitled\".");
    const auto artifacts = db::scheduler_list_artifacts(db_, "j1", -1);
    ASSERT_EQ(artifacts.size(), 1u);
    // The run id comes from the sink, since the model's arguments do not contain one.
    EXPECT_EQ(artifacts[0].run_id, run_id);
}

// The learner's always-allow is for turns they watch: a job's grant unlocks the tool, not the
// allowance, so the call is declined at the gate before any request. So is a shell command the
// learner approved with "remember": the gate asks, and nobody is there to answer.
TEST_F(OrchestrateLoop, AJobDoesNotInheritTheLearnersAlwaysAllow) {
    // Both allowances are set up first: a standing one for web_fetch and a remembered command for
    // bash. If the command were not remembered, its refusal below would prove nothing.
    permissions_->set("web_fetch", tool_permissions::PermissionLevel::AlwaysAllow);
    ASSERT_EQ(permissions_->remember_call("bash", "ls"), std::nullopt);
    script_.push_back(calls({call_of("f", "web_fetch", R"({"url":"http://127.0.0.1:9/a"})"),
                             call_of("b", "bash", R"({"command":"ls"})")}));
    script_.push_back(reply("done"));
    // web_fetch is in the grant and bash is not, yet both end with the same text. It differs from
    // the "not in this run's grant" message, which shows that the gate decides before the grant is
    // looked at.
    const auto out = run(chat(), job({Capability::WebFetch}));
    ASSERT_EQ(out.tool_log.size(), 2u);
    for (const auto &entry : out.tool_log) {
        EXPECT_FALSE(entry.ok) << entry.tool;
        EXPECT_EQ(entry.output, "Not allowed in an unattended run.") << entry.tool;
    }
}

TEST_F(OrchestrateLoop, InteractiveTurnsRefuseRunToolsAndRunChatSchedulingTools) {
    // Neither tool is in the offered set. learner_stats is refused even in a turn with a learner
    // present, while list_schedules runs and finds an empty table.
    script_.push_back(
        calls({call_of("a", "learner_stats", "{}"), call_of("b", "list_schedules", "{}")}));
    script_.push_back(reply("ok"));
    const auto out = run(chat());
    ASSERT_EQ(out.tool_log.size(), 2u);
    EXPECT_EQ(*sent_.at(1)[3].content,
              "Error: learner_stats is not in this run's grant. Do not call it again; finish with "
              "the tools you were given, or say what you could not do.");
    EXPECT_TRUE(out.tool_log[1].ok);
    EXPECT_EQ(*sent_.at(1)[4].content, "No scheduled tasks.");
}

TEST(OrchestrateCaps, OnlyWebCrawlGetsTheLargeCap) {
    // The cap is chosen by exact, case-sensitive name. A connector tool whose exposed name merely
    // ends in web_crawl gets the ordinary 6000.
    EXPECT_EQ(result_cap("web_crawl"), 24000u);
    for (const auto *name : {"web_fetch", "Web_crawl", "list_videos", "mcp__x__web_crawl"})
        EXPECT_EQ(result_cap(name), 6000u) << name;
}

} // namespace
} // namespace lumora::llm

namespace lumora::scheduler::tools {
namespace {

using capability::Capability;

// Checks which tool names a grant lets through. Names must match exactly, so "List_videos" fails
// where "list_videos" passes.
TEST(GrantAllows, ToolsOfTheGrantAndReadToolResultOnlyWithSomethingGranted) {
    const std::vector<Capability> library{Capability::ReadLibrary, Capability::Notify};
    struct Case {
        std::vector<Capability> grant;
        const char *tool;
        bool allowed;
    };
    // Notify by itself does not unlock read_tool_result, while the library grant does. The Shell
    // capability does not let bash through, and an empty grant refuses list_videos.
    const std::vector<Case> cases = {
        {library, "list_videos", true},
        {library, "search_library", true},
        {library, "read_tool_result", true},
        {library, "get_transcript", false},
        {library, "web_search", false},
        {library, "List_videos", false},
        {{Capability::Notify}, "read_tool_result", false},
        {{Capability::WriteStudyData}, "create_study_note", true},
        {{Capability::Shell}, "bash", false},
        {{}, "list_videos", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(grant_allows(c.grant, c.tool), c.allowed) << c.tool;
}

} // namespace
} // namespace lumora::scheduler::tools
