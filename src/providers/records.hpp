#pragma once
// The options and results of one model call. In-memory records only: the wire dialects decide how
// each option reaches a request body.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "providers/llm/messages.hpp"

namespace lumora::llm_provider {

// Every caller fills all fields for each call; there is no shared default record.
struct CompletionOpts {
    std::uint32_t max_tokens = 0;
    float temperature = 0.0f;
    bool json_mode = false;
    std::optional<nlohmann::json> tools; // tool specifications, passed on unchanged
    // The turn's tools in a round that offers none (the last): the Messages dialect refuses a
    // history holding tool blocks without tools defined, so it sends these with the tool choice
    // "none". The other dialect ignores them.
    std::optional<nlohmann::json> history_tools;
    std::optional<std::string> tool_choice;
    std::optional<float> top_p;
    std::optional<float> repeat_penalty; // the local provider only
    std::optional<float> presence_penalty;
    std::optional<std::uint32_t> max_retries; // absent: 2
    std::optional<std::uint64_t> timeout_secs;
    // Raised: a whole-reply call stops within http::kWatchInterval (llm_provider::CallStopped).
    std::shared_ptr<std::atomic<bool>> cancel;
};

struct CompletionResult {
    std::optional<std::string> content; // untrimmed, reasoning text still in it
    std::vector<llm::ToolCallEntry> tool_calls;
    std::string finish_reason = "stop"; // "stop" when the provider named none
};

struct StreamOutcome {
    std::string content;
    std::vector<llm::ToolCallEntry> tool_calls;
    std::string finish_reason = "stop";
    bool cancelled = false;
};

// A 32-bit option as a request body carries it: the shortest text that reads back as the same
// float (0.3f travels as 0.3, json_text::float_value).
inline nlohmann::json widen(float value) { return json_text::float_value(value); }

// Callers treat these finish reasons as a reply cut off at the token limit.
inline bool cut_off(const std::string &finish_reason) {
    return finish_reason == "length" || finish_reason == "max_tokens";
}

} // namespace lumora::llm_provider
