#pragma once
// What shapes the conversation a tool-calling loop sends on each round: a rough token estimate,
// the system prompt as it was before the first round and the turn-budget sentence added to it from
// the middle of the turn on (so the model winds down before its rounds run out), the recording of
// one tool outcome, and the compaction of old parked tool results into stubs when the results grow
// past a budget. No state: every operation works on the lists it is given.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "coach/tool_overflow.hpp"
#include "coach/turn.hpp"
#include "providers/llm/messages.hpp"

namespace lumora::agent_history {

// Characters of the CJK ranges (Hangul, kana, ideographs, CJK symbols) count one each, the rest
// one per four, rounded up. An estimate for budgeting only; it is never sent anywhere.
std::size_t estimate_tokens(std::string_view text);

// The content of the first "system" message; empty when there is none or it has no content.
std::string base_system_prompt(const std::vector<llm::AgentMessage> &messages);

// Rewrites the first "system" message (none: nothing happens): the base prompt while fewer than
// half the rounds are used, then the base prompt and "[Turn budget: {round} of {rounds} tool
// rounds used.{advice}]".
void apply_turn_budget(std::vector<llm::AgentMessage> &messages, const std::string &base,
                       std::size_t round, std::size_t rounds);

// Records one decided tool call: the stored text ("Error: {text}" for a failure, uncapped; a
// result through the store's cap), a log entry with its first 300 characters, and the "tool"
// message answering `call_id`. Returns the stored text.
std::string record_tool_outcome(std::vector<llm::AgentMessage> &messages,
                                std::vector<llm::ToolLog> &log, tool_overflow::OverflowStore &store,
                                std::string_view tool, std::string_view call_id,
                                std::string_view input, bool ok, std::string text, std::size_t cap);

// While the tool results' estimated size exceeds `budget`, replaces the oldest parked results
// (never the newest `keep`) by their stubs. Returns how many messages changed.
std::size_t compact_tool_results(std::vector<llm::AgentMessage> &messages,
                                 const tool_overflow::OverflowStore &store, std::size_t budget,
                                 std::size_t keep);

} // namespace lumora::agent_history
