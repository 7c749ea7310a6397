/*
 * Converts chat messages and their tool calls to JSON, each level building on the one below it,
 * and decodes tool calls and plain role-and-content messages from JSON.
 */
#include "llm/messages.hpp"

#include "base/json_reply.hpp"

namespace lumora::llm {

// The arguments stay one string in both directions; nothing here parses them.
nlohmann::json to_json(const ToolFunction &f) {
    return {{"name", f.name}, {"arguments", f.arguments}};
}

nlohmann::json to_json(const ToolCallEntry &call) {
    return {{"id", call.id}, {"type", call.type}, {"function", to_json(call.function)}};
}

// Unset optional fields are left out instead of written as null. A tool call list that is set but
// empty still gives "tool_calls": [].
nlohmann::json to_json(const AgentMessage &message) {
    nlohmann::json out = nlohmann::json::object();
    out["role"] = message.role;
    if (message.content)
        out["content"] = *message.content;
    if (message.tool_calls) {
        nlohmann::json calls = nlohmann::json::array();
        for (const auto &c : *message.tool_calls)
            calls.push_back(to_json(c));
        out["tool_calls"] = std::move(calls);
    }
    if (message.tool_call_id)
        out["tool_call_id"] = *message.tool_call_id;
    return out;
}

nlohmann::json to_json(const std::vector<AgentMessage> &messages) {
    // Starting from an explicit array makes an empty conversation [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto &m : messages)
        out.push_back(to_json(m));
    return out;
}

} // namespace lumora::llm

namespace lumora::commands {

using json_reply::member;

// Members are filled by position, so this order must follow the struct's.
llm::ToolFunction Decode<llm::ToolFunction>::from(const nlohmann::json &v) {
    return {member<std::string>(v, "name"), member<std::string>(v, "arguments")};
}

llm::ToolCallEntry Decode<llm::ToolCallEntry>::from(const nlohmann::json &v) {
    return {member<std::string>(v, "id"), member<std::string>(v, "type"),
            member<llm::ToolFunction>(v, "function")};
}

llm::ChatMessage Decode<llm::ChatMessage>::from(const nlohmann::json &v) {
    return {member<std::string>(v, "role"), member<std::string>(v, "content")};
}

} // namespace lumora::commands
