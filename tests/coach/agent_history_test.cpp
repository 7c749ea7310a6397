/*
 * Checks the upkeep of an agent's message history: the token estimate, the turn-budget notice in
 * the system message, the recording of tool outcomes and the compaction of old results. The last
 * two share an OverflowStore: record_tool_outcome parks a result under its call id, and
 * compact_tool_results later swaps the message's text for the stub the store gives for that id.
 * Recording must therefore come first, with the same store.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coach/agent_history.hpp"

namespace lumora::agent_history {
namespace {

using llm::AgentMessage;

TEST(AgentHistory, EstimateCountsWideCharactersOneEach) {
    const struct {
        const char *text;
        // Narrow characters cost a quarter of a token, rounded up in total, and wide ones a whole
        // token: "한국 ab" is 2 wide and 3 narrow, so 2 + 1 = 3.
        std::size_t tokens;
    } cases[] = {{"", 0}, {"abcd", 1}, {"abcde", 2}, {"한국 ab", 3}, {"日本語", 3}, {"かな", 2}};
    for (const auto &c : cases)
        EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
}

TEST(AgentHistory, TurnBudgetByRound) {
    const char *plain = "base";
    const std::string wind = "base\n\n[Turn budget: 8 of 16 tool rounds used. Wind down: batch the "
                             "calls you still need, assume rather than check, and get to an "
                             "answer. The final round offers no tools at all.]";
    const std::string last = " This is the last round that can call a tool — the next one is "
                             "answer-only, so give the user your best answer from what you "
                             "already have.]";
    // The answer-only round offers no tools, and says so.
    const std::string only = " No tool can be called now: this round is answer-only. Answer the "
                             "user now with what you already have.]";
    std::vector<AgentMessage> messages = {AgentMessage::system("base"), AgentMessage::user("u")};
    // Works on the same messages each time, so a new notice has to replace the last one, not pile
    // up. The text is returned as a copy because the next call rewrites it.
    auto at = [&](std::size_t round, std::size_t rounds) {
        apply_turn_budget(messages, "base", round, rounds);
        return *messages[0].content;
    };
    EXPECT_EQ(at(7, 16), plain);
    // The notice starts at half the rounds (8 of 16, 4 of 8). Round rounds - 2 (14, or 6 of 8) is
    // the last with tools, and from rounds - 1 on the answer-only text applies.
    EXPECT_EQ(at(8, 16), wind);
    EXPECT_EQ(at(14, 16), "base\n\n[Turn budget: 14 of 16 tool rounds used." + last);
    EXPECT_EQ(at(15, 16), "base\n\n[Turn budget: 15 of 16 tool rounds used." + only);
    const char *expected_of_8[] = {"plain", "plain", "plain", "plain",
                                   "wind",  "wind",  "last",  "only"};
    // Round 0 follows a call that left a notice, so "plain" also shows that the notice is taken
    // away again.
    for (std::size_t r = 0; r < 8; ++r) {
        const auto text = at(r, 8);
        // Each kind is known by a phrase that the other notices lack; an unexpected text gives "?"
        // and fails the comparison.
        const std::string kind = text == "base"                                  ? "plain"
                                 : text.find("Wind down") != std::string::npos   ? "wind"
                                 : text.find("last round") != std::string::npos  ? "last"
                                 : text.find("No tool can") != std::string::npos ? "only"
                                                                                 : "?";
        EXPECT_EQ(kind, expected_of_8[r]) << r;
    }
    EXPECT_EQ(at(20, 16), "base\n\n[Turn budget: 20 of 16 tool rounds used." + only);
}

TEST(AgentHistory, RecordingAnOutcome) {
    tool_overflow::OverflowStore store;
    std::vector<AgentMessage> messages;
    std::vector<llm::ToolLog> log;
    const std::string long_error(1000, 'e');
    EXPECT_EQ(record_tool_outcome(messages, log, store, "bash", "c1", "{\"command\":\"x\"}", false,
                                  long_error, 10),
              "Error: " + long_error); // an error goes through no cap
    // Flagged as a failure for the dialects that carry a flag.
    EXPECT_EQ(messages.back(),
              (AgentMessage{"tool", "Error: " + long_error, std::nullopt, "c1", true}));
    // The log keeps 300 characters, here the 7 of "Error: " and 293 of the text, while the message
    // holds all 1007.
    EXPECT_EQ(log.back(), (llm::ToolLog{"bash", "{\"command\":\"x\"}",
                                        "Error: " + std::string(293, 'e'), false}));
    EXPECT_TRUE(store.parked().empty());

    const std::string result(1000, 'r');
    const auto stored =
        record_tool_outcome(messages, log, store, "web_fetch", "c2", "{}", true, result, 600);
    // The message keeps the first 600 characters plus a notice that gives the full length. The log
    // makes its own, shorter cut at 300.
    EXPECT_TRUE(stored.starts_with(std::string(600, 'r') + "\n[Cut at 600 of 1000"));
    EXPECT_EQ(messages.back().content, stored);
    EXPECT_EQ(log.back().output, std::string(300, 'r'));
    EXPECT_TRUE(log.back().ok);
}

TEST(AgentHistory, CompactionStubsTheOldestParkedResultsUntilUnderBudget) {
    tool_overflow::OverflowStore store;
    std::vector<AgentMessage> messages = {AgentMessage::system("s")};
    std::vector<llm::ToolLog> log;
    // The limit of 6000 is above the 4000 characters of a result, so each message starts out
    // whole.
    for (int i = 1; i <= 5; ++i)
        record_tool_outcome(messages, log, store, "bash", "c" + std::to_string(i), "{}", true,
                            std::string(4000, 'x'), 6000);
    const auto before = messages;
    // 5 results of 1000 + 4 each: 5020.
    EXPECT_EQ(compact_tool_results(messages, store, 5020, 3), 0u);
    // A sum equal to the budget, as above, is not over it. Here 5020 is over 5000, but keep 5
    // protects all five results.
    EXPECT_EQ(compact_tool_results(messages, store, 5000, 5), 0u);
    EXPECT_EQ(messages, before);
    // Stubbing the oldest brings the sum under budget: the second is left alone.
    EXPECT_EQ(compact_tool_results(messages, store, 4500, 3), 1u);
    // With keep 3 only c1 and c2 may be stubbed. Replacing c1 leaves 4 x 1004 = 4016 plus the
    // stub, under 4500, so the work stops there.
    EXPECT_EQ(messages[1].content, store.stub_for_call("c1"));
    EXPECT_EQ(messages[2].content, std::string(4000, 'x'));
    // A message already holding its stub is not counted again.
    EXPECT_EQ(compact_tool_results(messages, store, 10, 3), 1u);
    // A budget of 10 cannot be met, yet c3 to c5 stay whole: keep outranks the budget.
    EXPECT_EQ(messages[2].content, store.stub_for_call("c2"));
    EXPECT_EQ(messages[3].content, std::string(4000, 'x'));

    // Three results over budget with keep 3: nothing changes.
    std::vector<AgentMessage> three(before.begin(), before.begin() + 4);
    // The slice holds the system message and three results, so keep 3 covers them all even at a
    // budget of 0.
    EXPECT_EQ(compact_tool_results(three, store, 0, 3), 0u);
    EXPECT_EQ(three, std::vector<AgentMessage>(before.begin(), before.begin() + 4));

    // No call id or nothing parked: left as they are.
    std::vector<AgentMessage> plain = {{"tool", std::string(4000, 'x'), std::nullopt, std::nullopt},
                                       {"tool", std::nullopt, std::nullopt, "unparked"},
                                       {"tool", "new", std::nullopt, "c5"}};
    // c5 is parked, but as the latest result it is covered by keep 1.
    EXPECT_EQ(compact_tool_results(plain, store, 0, 1), 0u);
}

} // namespace
} // namespace lumora::agent_history
