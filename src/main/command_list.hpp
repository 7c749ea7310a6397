#pragma once
// Every command name the program binds, as data: subsystem, kind and failure type. The command
// table is checked against it, so a name bound twice, bound under another kind, or not in this
// list at all shows up at once, and the names not bound yet are known.
#include <string_view>
#include <vector>

#include "commands/registry.hpp"

namespace lumora::main {

enum class ListedFailure {
    CommandError, // fails with a CommandError's display text
    Text,         // fails with a plain text
    Never,        // cannot fail once its arguments decode
    TextIfAny,    // fails with a plain text where it can fail at all
};

struct ListedCommand {
    std::string_view name;
    int subsystem; // 1 shell, 2 database ... 15 semantic search
    commands::CommandKind kind;
    ListedFailure failure;
};

const std::vector<ListedCommand> &command_list();
const ListedCommand *find_listed(std::string_view name);
// Whether a bound command's failure type agrees with the listed one.
bool failure_matches(ListedFailure listed, commands::FailureType bound);

} // namespace lumora::main
