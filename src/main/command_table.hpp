#pragma once
#include <vector>

#include "commands/registry.hpp"

namespace lumora::main {

// Every command of the program, in one list: name, kind, failure type and handler.
std::vector<commands::CommandSpec> command_table();

} // namespace lumora::main
