/*
 * Turns the permission store's rows into a JSON array and passes a level change back to the store.
 * Both commands work on the store they are handed and keep no state here.
 */
#include "commands/coach/tool_permissions_cmds.hpp"

#include "base/error.hpp"
#include "commands/table.hpp"

namespace lumora::commands {
namespace tool_permissions_cmds {

Value tool_permissions_list(tool_permissions::PermissionStore &store) {
    Value rows = Value::array();
    for (const auto &row : store.rows())
        rows.push_back(tool_permissions::to_json(row));
    return rows;
}

void tool_permissions_set(tool_permissions::PermissionStore &store, const std::string &tool,
                          tool_permissions::PermissionLevel level) {
    // The store reports a failed write as a value; it is thrown here so that the command fails
    // with that text.
    if (auto error = store.set(tool, level))
        throw Error(*error);
}

} // namespace tool_permissions_cmds

std::vector<CommandSpec> tool_permissions_commands() {
    using namespace tool_permissions_cmds;
    return {
        {"tool_permissions_list", Sync, FailureType::None,
         handler(&tool_permissions_list, {"store"})},
        {"tool_permissions_set", Sync, FailureType::Text,
         handler(&tool_permissions_set, {"store", "tool", "level"})},
    };
}

} // namespace lumora::commands
