#pragma once
// The voice conversation's synchronous commands: stop, interrupt, force-turn, hands-free frames
// and the remembered archive folder.
#include <vector>

#include "commands/registry.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> voice_chat_commands();

} // namespace lumora::commands
