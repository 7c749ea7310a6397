#pragma once
// The Schedules screen's seven job commands, synchronous, failing with plain message texts.
#include <vector>

#include "commands/registry.hpp"

namespace lumora::commands {

std::vector<CommandSpec> scheduler_commands();

} // namespace lumora::commands
