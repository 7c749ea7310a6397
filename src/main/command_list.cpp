/*
 * Flattens the command tables of all areas into one list with an index by name, built on first
 * use.
 */
#include "main/command_list.hpp"

#include <string>
#include <unordered_map>

namespace lumora::main {
namespace {

struct Listing {
    std::vector<AreaTable> tables = area_tables(); // owns the names the list points into
    std::vector<ListedCommand> list;
    std::unordered_map<std::string_view, const ListedCommand *> by_name;

    Listing() {
        for (const auto &table : tables)
            for (const auto &spec : table.commands)
                list.push_back({spec.name, table.area, spec.kind, spec.failure});
        // The index points into `list`, so it is built once the list has stopped growing. For a
        // repeated name emplace keeps the first entry.
        for (const auto &c : list)
            by_name.emplace(c.name, &c);
    }
};

const Listing &listing() {
    // Initialization of a local static is thread-safe, and returned pointers stay valid until
    // program exit.
    static const Listing l;
    return l;
}

} // namespace

const std::vector<ListedCommand> &command_list() { return listing().list; }

const ListedCommand *find_listed(std::string_view name) {
    const auto &m = listing().by_name;
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

} // namespace lumora::main
