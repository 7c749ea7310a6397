#include "base/json_strict.hpp"

#include <set>
#include <vector>

namespace lumora::json_strict {

nlohmann::json parse(std::string_view text) {
    // One set of keys per open object; a key event arrives one level below its object's start.
    std::vector<std::set<std::string>> seen;
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json &parsed) {
        using E = nlohmann::json::parse_event_t;
        const auto level = static_cast<std::size_t>(depth);
        if (ev == E::object_start) {
            seen.resize(level + 1);
            seen[level].clear();
        } else if (ev == E::key && level >= 1 && level <= seen.size()) {
            auto key = parsed.get<std::string>();
            if (!seen[level - 1].insert(key).second)
                throw DuplicateKey("duplicate field `" + key + "`");
        }
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), cb);
}

} // namespace lumora::json_strict
