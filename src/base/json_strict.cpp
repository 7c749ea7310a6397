/*
 * Parses JSON through nlohmann's event callback, so that a text nested too deep or, in the strict
 * parsers, repeating a key is refused while it is being read. All the parsers run check_start when
 * a container opens; parse and parse_with_repeats_at share parse_checked, which also follows the
 * keys in a stack of open containers. check_depth applies the same limit to a value already built.
 */
#include "base/json_strict.hpp"

#include <set>
#include <utility>
#include <vector>

namespace lumora::json_strict {

namespace {

using Event = nlohmann::json::parse_event_t;

// `depth` of a start event counts the containers around the one starting.
void check_start(int depth, Event ev) {
    // With a limit of 128, a start at depth 127 opens the 128th level and passes; one at depth 128
    // throws.
    if ((ev == Event::object_start || ev == Event::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth)
        throw TooDeep();
}

} // namespace

TooDeep::TooDeep()
    : std::runtime_error("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels") {}

namespace {

// One open array or object: whether it lies on the path of the object whose keys may repeat
// (and is that object), the key last read in it and the keys seen so far.
struct Frame {
    bool on_path = false;
    bool repeatable = false;
    std::string key;
    std::set<std::string> seen;
};

nlohmann::json parse_checked(std::string_view text,
                             const std::vector<std::string_view> *repeatable) {
    std::vector<Frame> open;
    auto cb = [&](int depth, Event ev, nlohmann::json &parsed) {
        check_start(depth, ev);
        const auto level = static_cast<std::size_t>(depth);
        if (ev == Event::object_start || ev == Event::array_start) {
            // End events are not handled, so the frames of containers closed since the last start
            // are dropped here, leaving only the parents of the new one.
            open.resize(level);
            Frame f;
            if (repeatable) {
                // With the path {"a"}, the object under the top object's key "a" starts at level
                // 1, matches path[0] and becomes repeatable. An empty path makes the top object
                // itself repeatable.
                f.on_path = level == 0 || (open[level - 1].on_path && level <= repeatable->size() &&
                                           open[level - 1].key == (*repeatable)[level - 1]);
                f.repeatable =
                    f.on_path && ev == Event::object_start && level == repeatable->size();
            }
            open.push_back(std::move(f));
        } else if (ev == Event::key && level >= 1 && level <= open.size()) {
            Frame &f = open[level - 1];
            f.key = parsed.get<std::string>();
            if (!f.repeatable && !f.seen.insert(f.key).second)
                throw DuplicateKey("duplicate field `" + f.key + "`");
        }
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), cb);
}

} // namespace

nlohmann::json parse(std::string_view text) { return parse_checked(text, nullptr); }

nlohmann::json parse_with_repeats_at(std::string_view text,
                                     const std::vector<std::string_view> &path) {
    return parse_checked(text, &path);
}

nlohmann::json parse_bounded(std::string_view text) {
    auto cb = [](int depth, Event ev, nlohmann::json &) {
        check_start(depth, ev);
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), cb);
}

nlohmann::json parse_or_discarded(std::string_view text) {
    try {
        return parse_bounded(text);
    } catch (const std::exception &) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

void check_depth(const nlohmann::json &value) {
    if (!value.is_structured())
        return;
    // The outermost container counts as level 1, so a child is refused once its parent is at level
    // 128, which is the limit check_start keeps.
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
