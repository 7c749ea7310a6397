#pragma once
// The command table of the whole program, joined from the areas' own tables. Each area's commands
// are bound in its folder under commands/ (`commands/cards/` for the cards area), and the area a
// command belongs to is the one whose table binds it.
#include <string_view>
#include <vector>

#include "commands/registry.hpp"

namespace lumora::main {

// The areas that bind commands, named like their folders under src/ and commands/.
enum class Area {
    Db,
    Backup,
    Media,
    Shell,
    Library,
    Subtitles,
    Speech,
    Providers,
    Search,
    Voice,
    Progress,
    Cards,
    Words,
    Pronunciation,
    Connectors,
    Coach,
    Scheduler,
};
// Its folder name: "db", "cards" ...
std::string_view area_name(Area area);

struct AreaTable {
    Area area;
    std::vector<commands::CommandSpec> commands;
};

// Every area's table, in the order of the areas.
std::vector<AreaTable> area_tables();

// Every command of the program, in one list: name, kind, failure type and handler.
std::vector<commands::CommandSpec> command_table();

} // namespace lumora::main
