#pragma once
// A deck with its card counts, as both deck lists answer it: id (null for the default deck),
// name ("" for the default deck), all cards counted in it and those due now.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumora::vocabulary {

struct DeckInfo {
    std::optional<std::string> id;
    std::string name;
    std::int64_t total = 0;
    std::int64_t due = 0;
    bool operator==(const DeckInfo &) const = default;
};

// {"id", "name", "total", "due"}
void to_json(nlohmann::ordered_json &j, const DeckInfo &d);

// "vd_" and a random version-4 UUID.
std::string new_deck_id();

} // namespace lumora::vocabulary

namespace lumora::sentence_srs {
// The sentence cards' deck list has the same record and the same form.
using DeckInfo = vocabulary::DeckInfo;
} // namespace lumora::sentence_srs
