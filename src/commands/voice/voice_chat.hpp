#pragma once
// The voice conversation's synchronous commands: stop, interrupt, force-turn, hands-free frames,
// the remembered archive folder, the card-speech settings and stop, and the speech engine report
// with the chosen local voice; and the voice preview.
#include <vector>

#include "commands/registry.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> voice_chat_commands();

} // namespace lumora::commands
