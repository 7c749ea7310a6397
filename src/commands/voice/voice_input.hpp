#pragma once
// Dictation: start (answers the recognised text) and stop.
#include <vector>

#include "commands/registry.hpp"

namespace lumora::commands {

std::vector<CommandSpec> voice_input_commands();

} // namespace lumora::commands
