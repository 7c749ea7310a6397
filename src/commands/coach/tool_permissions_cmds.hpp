#pragma once
// The settings screen's commands over the coach's tool permissions: the list of tools with their
// levels and prompt counts, and setting one tool's level.
#include <string>
#include <vector>

#include "coach/tool_permissions.hpp"
#include "commands/registry.hpp"

namespace lumora::commands::tool_permissions_cmds {

// [{"tool", "level", "stats"}, ...]; never fails.
Value tool_permissions_list(tool_permissions::PermissionStore &store);
// Null, or fails with the text of the failed write (the level stays set in memory).
void tool_permissions_set(tool_permissions::PermissionStore &store, const std::string &tool,
                          tool_permissions::PermissionLevel level);

} // namespace lumora::commands::tool_permissions_cmds

namespace lumora::commands {
std::vector<CommandSpec> tool_permissions_commands();
}
