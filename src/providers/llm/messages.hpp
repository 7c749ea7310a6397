#pragma once
// The messages of a model call: what is sent to a provider (`AgentMessage` with the tool calls a
// model made), and the chat message as the interface sends it. Their JSON forms are the ones the
// request bodies and replies use; reading goes through the strict reply reader.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"

namespace lumora::llm {

// A tool's name and its arguments as one JSON document in text form, kept unparsed.
struct ToolFunction {
    std::string name;
    std::string arguments;
    bool operator==(const ToolFunction &) const = default;
};

// One tool call made by a model; `id` is quoted by the "tool" message that answers it.
struct ToolCallEntry {
    std::string id;
    std::string type; // "function"
    ToolFunction function;
    bool operator==(const ToolCallEntry &) const = default;
};

// One message of the conversation sent to a provider.
struct AgentMessage {
    std::string role; // "system", "user", "assistant" or "tool"
    std::optional<std::string> content;
    std::optional<std::vector<ToolCallEntry>> tool_calls;
    std::optional<std::string> tool_call_id;
    // A "tool" message that reports a failed or refused call (its content is the error text):
    // the dialect that has a flag for it says so to the vendor.
    bool is_error = false;
    bool operator==(const AgentMessage &) const = default;

    static AgentMessage system(std::string text) { return {"system", std::move(text), {}, {}}; }
    static AgentMessage user(std::string text) { return {"user", std::move(text), {}, {}}; }
};

// A chat message as the interface sends it to the chat commands.
struct ChatMessage {
    std::string role;
    std::string content;
    bool operator==(const ChatMessage &) const = default;
};

// JSON forms. Objects are plain nlohmann::json, whose members are kept sorted by name, as request
// bodies are written. An absent optional member of an AgentMessage is left out, never null.
nlohmann::json to_json(const ToolFunction &f);
nlohmann::json to_json(const ToolCallEntry &call);
nlohmann::json to_json(const AgentMessage &message);
nlohmann::json to_json(const std::vector<AgentMessage> &messages);

} // namespace lumora::llm

namespace lumora::commands {

// Reading: every member required, of its own type; unknown members ignored.
template <> struct Decode<llm::ToolFunction> {
    static constexpr bool optional = false;
    static llm::ToolFunction from(const nlohmann::json &v);
};
template <> struct Decode<llm::ToolCallEntry> {
    static constexpr bool optional = false;
    static llm::ToolCallEntry from(const nlohmann::json &v);
};
template <> struct Decode<llm::ChatMessage> {
    static constexpr bool optional = false;
    static llm::ChatMessage from(const nlohmann::json &v);
};

} // namespace lumora::commands
