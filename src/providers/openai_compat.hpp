#pragma once
// The chat-completions dialect spoken to the local server, OpenAI, OpenRouter, Grok and Gemini:
// the request body, the authorization header, the reply records of a one-shot call, one attempt
// of that call, and the accumulator of a streamed reply.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/exchange.hpp"
#include "providers/llm/messages.hpp"
#include "providers/provider.hpp"
#include "providers/records.hpp"

namespace lumora::llm_provider::openai_compat {

// gpt-5… and o<digit>… (after trimming, case-sensitive): no temperature, a reasoning effort.
bool is_reasoning_model(std::string_view model);
// "none" for gpt-5.6…, "minimal" for gpt-5…, "low" otherwise (the id untrimmed).
std::string_view reasoning_effort(std::string_view model);

// The request body, members sorted by name. `streaming` adds "stream": true and nothing else.
nlohmann::json build_body(const ProviderConfig &config,
                          const std::vector<llm::AgentMessage> &messages,
                          const CompletionOpts &opts, bool streaming);
// ("Authorization", "Bearer {key}") when the config has a key, the key as stored.
std::optional<std::pair<std::string, std::string>> auth_header(const ProviderConfig &config);

// The non-streamed reply. Unknown members are ignored; a wrong type anywhere spoils it all.
struct RespMessage {
    std::optional<std::string> content;
    std::optional<std::vector<llm::ToolCallEntry>> tool_calls;
};
struct RespChoice {
    RespMessage message;
    std::optional<std::string> finish_reason;
};
struct RespEnvelope {
    std::vector<RespChoice> choices;
};
// The whole body as one envelope; throws the reader's error.
RespEnvelope read_reply(std::string_view body);

// The first choice of a whole reply; throws error::ProviderError (bad reply, no choices).
CompletionResult result_of_reply(std::string_view label, std::string_view body);

// One attempt of the one-shot call. Throws error::ProviderError, or exchange::Stopped when
// `watch` ended it.
CompletionResult complete(const ProviderConfig &config,
                          const std::vector<llm::AgentMessage> &messages,
                          const CompletionOpts &opts, const exchange::Watch &watch = {});

// A tool call under construction while a stream arrives.
struct PartialCall {
    std::string id;
    std::string name;
    std::string arguments;
};

// The reply of one streamed attempt, built payload by payload.
struct StreamAcc {
    std::string text;
    std::string finish_reason; // empty until the stream names one
    std::map<std::uint64_t, PartialCall> calls;
    // The text of a payload that carried an error object and no choices: the attempt ends with it.
    std::optional<std::string> error;

    // One "data:" payload; an unreadable one changes nothing. Text pieces go to `on_delta`.
    void push_payload(std::string_view payload,
                      const std::function<void(std::string_view)> &on_delta);
    // The named calls in index order; arguments as received, empty or not.
    std::vector<llm::ToolCallEntry> into_tool_calls() &&;
};

} // namespace lumora::llm_provider::openai_compat
