#pragma once
// The coach's commands: an orchestrate turn, the player's answer to "agent:play-at" and the
// learner's approval decisions.
#include <optional>
#include <string>
#include <vector>

#include "base/app.hpp"
#include "coach/tool_permissions.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "connectors/skills/skills.hpp"
#include "providers/llm/local_server.hpp"
#include "providers/llm/messages.hpp"

namespace lumora::commands {

// One interactive coach turn in orchestrate mode: checks the provider (the local server must
// answer its health probe within 2 s), prepares the history and tool set, runs the loop with the
// interface sink and answers its {"answer", "thinking", "tool_log"}. With a request id,
// `llm_cancel_stream` of that id stops the turn: the model call under way is cut off and the
// turn answers what it has (the latest partial text and the steps that ran).
Value mandrel_orchestrate(App &app, AppState &state, llm::LlmState &server,
                          skills::SkillsState &skills,
                          tool_permissions::PermissionStore &permissions,
                          std::vector<llm::ChatMessage> messages,
                          std::optional<std::uint32_t> max_tokens,
                          const std::optional<std::string> &request_id = std::nullopt);

std::vector<CommandSpec> orchestrate_commands();
} // namespace lumora::commands
