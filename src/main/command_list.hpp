#pragma once
// Every command name the program binds, with its area, kind and failure type, as data for reports
// and checks. It is read from the areas' tables themselves, so a command's kind and failure type
// are written once, where it is bound.
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "main/command_table.hpp"

namespace lumora::main {

struct ListedCommand {
    std::string_view name;
    Area area;
    commands::CommandKind kind;
    commands::FailureType failure;
};

// In table order; built once and kept for the life of the process.
const std::vector<ListedCommand> &command_list();
const ListedCommand *find_listed(std::string_view name);

} // namespace lumora::main
