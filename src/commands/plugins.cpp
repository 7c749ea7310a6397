/*
 * Offers the plugin list as a command, through a wrapper that takes the plugins' own state and
 * hands it to plugins_list.
 */
#include "commands/plugins.hpp"

#include "commands/table.hpp"

namespace lumora::commands {

namespace {

std::vector<plugins::commands::PluginRow> list(plugins::commands::PluginsState &state) {
    return plugins::commands::plugins_list(state);
}

} // namespace

std::vector<CommandSpec> plugins_commands() {
    return {
        {"plugins_list", Sync, FailureType::None, handler(&list, {"state"})},
    };
}

} // namespace lumora::commands
