#pragma once
// The local model server's commands (status, start, stop, switching the model, the pro-mode
// settings) and the chat commands (one-off chat, streamed chat with the library tools, agent chat
// with a tool log, and the cancellation that reaches any of them by its request id). Failures
// answer their own text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/app.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "connectors/skills/skills.hpp"
#include "providers/llm/local_server.hpp"
#include "providers/llm/messages.hpp"

namespace lumora::commands::llm_cmds {

// {"server_running", "model_path", "model_name"}
Value llm_check_status(llm::LlmState &server);
Value llm_start_server(llm::LlmState &server);
void llm_stop_server(llm::LlmState &server);
Value llm_switch_model(llm::LlmState &server, const std::string &model_path);
Value llm_pro_mode_config(llm::LlmState &server);

// With a request id, `llm_cancel_stream` of that id cancels the call, and the exit does whatever
// the id: it then answers an empty answer whose finish reason is "cancelled". A call past
// llm::chat_call_limit() fails with llm::chat_timeout_text.
Value llm_chat(App &app, llm::LlmState &server, const std::vector<llm::ChatMessage> &messages,
               std::optional<std::uint32_t> max_tokens, std::optional<float> temperature,
               const std::optional<std::string> &request_id);
void llm_chat_stream(App &app, AppState &state, llm::LlmState &server, skills::SkillsState &skills,
                     const std::string &request_id, const std::vector<llm::ChatMessage> &messages,
                     std::optional<std::uint32_t> max_tokens, std::optional<float> temperature,
                     std::optional<bool> library_tools);
void llm_cancel_stream(const std::string &request_id);
// Cancelled through its request id or by the exit, it answers the partial answer and the tool log
// so far; a provider call past the limit ends it as a provider failure with llm::chat_timeout_text.
Value llm_agent_chat(App &app, AppState &state, llm::LlmState &server, skills::SkillsState &skills,
                     const std::vector<llm::ChatMessage> &messages,
                     std::optional<std::uint32_t> max_tokens, std::optional<float> temperature,
                     const std::optional<std::string> &request_id);

} // namespace lumora::commands::llm_cmds

namespace lumora::commands {
std::vector<CommandSpec> llm_commands();
}
