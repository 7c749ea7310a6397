#pragma once
// A vocabulary card type as the interface lists it: the built-in "classic" and "typein" rows of
// table "card_types" (the card's "card_type_id", NULL meaning classic, picks one).
#include <string>

#include <nlohmann/json.hpp>

namespace lumora::vocabulary {

inline constexpr const char *kClassicCardType = "classic";

struct CardTypeInfo {
    std::string id;
    std::string name;
    bool builtin = false;
    bool operator==(const CardTypeInfo &) const = default;
};

// {"id", "name", "builtin"}
inline void to_json(nlohmann::ordered_json &j, const CardTypeInfo &t) {
    j = nlohmann::ordered_json::object();
    j["id"] = t.id;
    j["name"] = t.name;
    j["builtin"] = t.builtin;
}

} // namespace lumora::vocabulary
