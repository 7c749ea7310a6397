#pragma once
// The plugin commands of the interface: the listing answers on the delivering thread (two small
// files and a folder walk per plugin); preview, install, update and uninstall download or unpack
// and so run on the asynchronous pool.
#include <vector>

#include "connectors/plugins/commands.hpp"

namespace lumora::commands {

struct CommandSpec;
std::vector<CommandSpec> plugins_commands();

} // namespace lumora::commands
