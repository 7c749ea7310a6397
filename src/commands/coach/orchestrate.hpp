#pragma once
// The coach's commands: an orchestrate turn, the player's answer to "agent:play-at" and the
// learner's approval decisions.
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
// interface sink and answers its {"answer", "thinking", "tool_log"}.
Value mandrel_orchestrate(App &app, AppState &state, llm::LlmState &server,
                          skills::SkillsState &skills,
                          tool_permissions::PermissionStore &permissions,
                          std::vector<llm::ChatMessage> messages,
                          std::optional<std::uint32_t> max_tokens);

std::vector<CommandSpec> orchestrate_commands();
} // namespace lumora::commands
