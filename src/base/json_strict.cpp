#include "base/json_strict.hpp"

#include <set>
#include <utility>
#include <vector>

namespace lumora::json_strict {

namespace {

using Event = nlohmann::json::parse_event_t;

// `depth` of a start event counts the containers around the one starting.
void check_start(int depth, Event ev) {
    if ((ev == Event::object_start || ev == Event::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth)
        throw TooDeep();
}

} // namespace

TooDeep::TooDeep()
    : std::runtime_error("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels") {}

nlohmann::json parse(std::string_view text) {
    // One set of keys per open object; a key event arrives one level below its object's start.
    std::vector<std::set<std::string>> seen;
    auto cb = [&](int depth, Event ev, nlohmann::json &parsed) {
        check_start(depth, ev);
        const auto level = static_cast<std::size_t>(depth);
        if (ev == Event::object_start) {
            seen.resize(level + 1);
            seen[level].clear();
        } else if (ev == Event::key && level >= 1 && level <= seen.size()) {
            auto key = parsed.get<std::string>();
            if (!seen[level - 1].insert(key).second)
                throw DuplicateKey("duplicate field `" + key + "`");
        }
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), cb);
}

nlohmann::json parse_bounded(std::string_view text) {
    auto cb = [](int depth, Event ev, nlohmann::json &) {
        check_start(depth, ev);
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), cb);
}

void check_depth(const nlohmann::json &value) {
    if (!value.is_structured())
        return;
    std::vector<std::pair<const nlohmann::json *, std::size_t>> open{{&value, 1}};
    while (!open.empty()) {
        auto [v, depth] = open.back();
        open.pop_back();
        for (const auto &child : *v) {
            if (!child.is_structured())
                continue;
            if (depth >= kMaxDepth)
                throw TooDeep();
            open.emplace_back(&child, depth + 1);
        }
    }
}

} // namespace lumora::json_strict
