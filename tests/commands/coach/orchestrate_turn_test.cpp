// An orchestrate turn through the command table against a loopback vendor: the prepared system
// message, the token limit, the steps reported, connector failures and the local server check.
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/app_lifecycle.hpp"
#include "coach/chat.hpp"
#include "coach/local_tools.hpp"
#include "coach/orchestrate.hpp"
#include "coach/tool_permissions.hpp"
#include "connectors/mcp/state.hpp"
#include "connectors/skills/skills.hpp"
#include "platform/process.hpp"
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

using llm_provider::Provider;
using nlohmann::json;
namespace reply = test::llm_reply;

const json kChat = json::array(
    {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "hello"}}});

// However a test ends, nothing is left running for ten minutes: declared after the turn's future,
// it kills the command first, so nothing holds the turn's end (which the future waits for).
struct KillLeft {
    std::string command;
    ~KillLeft() {
        for (int pid : test::processes_running(command))
            ::kill(pid, SIGKILL);
    }
};

class OrchestrateTurn : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        llm::LlmState::Options o;
        o.port = static_cast<std::uint16_t>(test::free_port());
        o.log_file = home_.path() / "llama.log";
        app_.app.states().manage(std::make_shared<llm::LlmState>(o));
        app_.app.states().manage(std::make_shared<skills::SkillsState>(home_.path() / "skills",
                                                                       std::nullopt, std::nullopt));
        app_.app.states().manage(tool_permissions::PermissionStore::load(home_.path()));
        select("openai", "gpt-4.1");
        llm_provider::config::set_provider_key("provider_key_openai", "sk-test");
    }
    void select(const std::string &provider, std::optional<std::string> model) {
        llm_provider::config::ActiveSelection s;
        s.provider = provider;
        s.model_id = std::move(model);
        llm_provider::config::save_active_selection(s);
    }
    // A turn, on a thread of its own, whose model asks to run `command` by the shell (allowed
    // always) and then says "done".
    std::future<commands::Outcome> shell_turn(const std::string &command,
                                              const std::string &request_id) {
        app_.app.states().try_get<tool_permissions::PermissionStore>()->set(
            "bash", tool_permissions::PermissionLevel::AlwaysAllow);
        vendor_.push(
            reply::openai_text("Waiting.", "tool_calls",
                               {{"c1", "function", {"bash", json{{"command", command}}.dump()}}}));
        vendor_.push(reply::openai_text("done"));
        return std::async(std::launch::async, [this, request_id] {
            return call("mandrel_orchestrate",
                        json{{"messages", kChat}, {"requestId", request_id}});
        });
    }
    static bool command_started(const std::string &command) {
        return test::eventually([&] { return !test::processes_running(command).empty(); },
                                std::chrono::seconds(20));
    }
    std::size_t steps() {
        std::size_t n = 0;
        for (const auto &[name, payload] : app_.events.events())
            n += name == llm::kStepEvent;
        return n;
    }

    test::MemoryKeychain keychain_;
    test::FakeLlmServer vendor_;
    test::ScopedBaseUrl openai_{Provider::OpenAi, vendor_.base_url()};
};

TEST_F(OrchestrateTurn, OneTurnEndToEndWithTheLocalServerDown) {
    vendor_.push(
        reply::openai_text("Looking.", "tool_calls", {{"c1", "function", {"list_videos", "{}"}}}));
    vendor_.push(reply::openai_text(" Nothing there. "));
    const auto out = ok("mandrel_orchestrate", {{"messages", kChat}});
    EXPECT_EQ(out["answer"], "Nothing there.");
    EXPECT_EQ(out["thinking"], nullptr);
    ASSERT_EQ(out["tool_log"].size(), 1u);
    EXPECT_EQ(out["tool_log"][0]["tool"], "list_videos");
    EXPECT_EQ(steps(), 2u);
    ASSERT_EQ(vendor_.count(), 2u);
    const auto body = vendor_.body(0);
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.6);
    EXPECT_EQ(llm::kOrchestrateInstructions.size(), 1321u);
    EXPECT_EQ(body["messages"][0]["content"],
              "Be brief." + std::string(llm::kOrchestrateInstructions));
    EXPECT_EQ(body["messages"][1]["content"], "hello");
    EXPECT_EQ(body["tool_choice"], "auto");

    vendor_.push(reply::openai_text("ok"));
    ok("mandrel_orchestrate", {{"messages", kChat}, {"maxTokens", 77}});
    EXPECT_EQ(vendor_.body(2)["max_tokens"], 77);
}

// The vendor takes the second round's request and never answers: a cancel through the turn's
// request id ends it with what the first round gave. The bound only catches a hang.
TEST_F(OrchestrateTurn, ACancelledTurnAnswersWhatItHas) {
    vendor_.push(
        reply::openai_text("Looking.", "tool_calls", {{"c1", "function", {"list_videos", "{}"}}}));
    test::LlmReply stalled;
    stalled.stall = test::LlmReply::Stall::BeforeHeaders;
    vendor_.push(stalled);
    auto running = std::async(std::launch::async, [&] {
        return call("mandrel_orchestrate", json{{"messages", kChat}, {"requestId", "turn-1"}});
    });
    ASSERT_TRUE(vendor_.wait_for(2));
    ok("llm_cancel_stream", {{"requestId", "turn-1"}});
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto outcome = running.get();
    ASSERT_TRUE(outcome.ok) << outcome.value;
    EXPECT_EQ(outcome.value["answer"], "Looking.");
    ASSERT_EQ(outcome.value["tool_log"].size(), 1u);
    EXPECT_EQ(outcome.value["tool_log"][0]["tool"], "list_videos");
    EXPECT_FALSE(llm::cancel_tokens().contains("turn-1"));
}

// A shell command that would run on for ten minutes: cancelling the turn kills it at once,
// instead of the turn answering while the command goes on.
TEST_F(OrchestrateTurn, ACancelledTurnKillsTheRunningCommand) {
    // A length no other test's sleep has, so the process can be found.
    const std::string command = "sleep 600.4711";
    auto running = shell_turn(command, "turn-2");
    const KillLeft kill_left{command};
    ASSERT_TRUE(command_started(command)) << "the command never started";

    ok("llm_cancel_stream", {{"requestId", "turn-2"}});
    const bool ended = running.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const auto left = test::processes_running(command);
    ASSERT_TRUE(ended) << "the turn waited for the command";
    EXPECT_TRUE(left.empty()) << "the command outlived the cancelled turn";
    const auto outcome = running.get();
    ASSERT_TRUE(outcome.ok) << outcome.value;
    ASSERT_EQ(outcome.value["tool_log"].size(), 1u);
    EXPECT_EQ(outcome.value["tool_log"][0]["ok"], false);
    EXPECT_EQ(outcome.value["tool_log"][0]["output"], "Error: " + std::string(llm::kBashStopped));
    EXPECT_EQ(vendor_.count(), 1u);
}

// The program's exit kills every child with its group while the turn's command runs: the turn
// records the command as failed, with the reason, not as an empty success.
TEST_F(OrchestrateTurn, ACommandKilledAtTheExitIsAFailureInTheTurnRecord) {
    const std::string command = "sleep 600.4713";
    auto running = shell_turn(command, "turn-3");
    const KillLeft kill_left{command}; // quitting is put back after every test
    ASSERT_TRUE(command_started(command)) << "the command never started";

    // What the exit's stop does to the children.
    quitting().store(true);
    process::kill_all_children();
    ASSERT_EQ(running.wait_for(test::scaled(std::chrono::seconds(20))), std::future_status::ready);
    const auto outcome = running.get();
    ASSERT_TRUE(outcome.ok) << outcome.value;
    ASSERT_EQ(outcome.value["tool_log"].size(), 1u);
    EXPECT_EQ(outcome.value["tool_log"][0]["ok"], false);
    EXPECT_EQ(outcome.value["tool_log"][0]["output"], "Error: " + std::string(llm::kBashClosing));
}

TEST_F(OrchestrateTurn, LocalServerDownIsRefusedWithoutAnEvent) {
    select("local", std::nullopt);
    const auto o = call("mandrel_orchestrate", json{{"messages", kChat}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "LLM server is not reachable.");
    EXPECT_TRUE(app_.events.events().empty());
    EXPECT_EQ(vendor_.count(), 0u);
}

TEST_F(OrchestrateTurn, ConnectorFailuresGoToTheFirstSystemMessageFound) {
    auto &mcp = app_.app.states().manage(
        std::make_shared<mcp::state::McpState>(home_.path() / "connectors"));
    mcp.mark_failed("a", "down");
    mcp.mark_failed("b", "gone");
    const std::string lines =
        "\n\nConnector \"a\" is unavailable: down\nConnector \"b\" is unavailable: gone";

    vendor_.push(reply::openai_text("ok"));
    ok("mandrel_orchestrate", {{"messages", kChat}});
    EXPECT_EQ(vendor_.body(0)["messages"][0]["content"],
              "Be brief." + std::string(llm::kOrchestrateInstructions) + lines);

    // No system message first: no instructions; the notices go to a later one, or nowhere.
    vendor_.push(reply::openai_text("ok"));
    ok("mandrel_orchestrate",
       {{"messages", json::array({{{"role", "user"}, {"content", "hi"}},
                                  {{"role", "system"}, {"content", "S"}}})}});
    EXPECT_EQ(vendor_.body(1)["messages"][0]["content"], "hi");
    EXPECT_EQ(vendor_.body(1)["messages"][1]["content"], "S" + lines);
    vendor_.push(reply::openai_text("ok"));
    ok("mandrel_orchestrate", {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
    EXPECT_EQ(vendor_.body(2)["messages"], json::array({{{"role", "user"}, {"content", "hi"}}}));
}

TEST_F(OrchestrateTurn, OnlyTheNewestLearnerMessageIsExpanded) {
    const auto notes = home_.path() / "notes.txt";
    test::write_file(notes, "Line one\n");
    const std::string attached = "File attached: " + notes.string();
    const std::string skill = "Skill invoked: nope";
    const json chat = json::array({{{"role", "system"}, {"content", "S"}},
                                   {{"role", "user"}, {"content", skill}},
                                   {{"role", "user"}, {"content", attached}},
                                   {{"role", "assistant"}, {"content", "ok"}},
                                   {{"role", "user"}, {"content", attached}}});
    vendor_.push(reply::openai_text("ok"));
    ok("mandrel_orchestrate", {{"messages", chat}});
    const auto sent = vendor_.body(0)["messages"];
    EXPECT_EQ(sent[1]["content"], skill);
    EXPECT_EQ(sent[2]["content"], attached);
    const std::string newest = sent[4]["content"];
    EXPECT_NE(newest.find("Line one"), std::string::npos);

    auto last = chat;
    last[4]["content"] = skill;
    vendor_.push(reply::openai_text("ok"));
    ok("mandrel_orchestrate", {{"messages", last}});
    EXPECT_NE(vendor_.body(1)["messages"][4]["content"], skill);
    EXPECT_EQ(vendor_.body(1)["messages"][1]["content"], skill);
}

} // namespace
} // namespace lumora::commands
