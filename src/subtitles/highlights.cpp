/*
 * Checks a highlights text by parsing it and walking its strokes, keeping nothing of the result.
 * The helpers look at one key of a stroke at a time, and whatever breaks a rule goes through fail,
 * which throws, so the first broken rule ends the check. The stroke cap comes before the walk and
 * so bounds its length.
 */
#include "subtitles/highlights.hpp"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"

namespace lumora::highlights {

namespace {

[[noreturn]] void fail(std::string message) { throw Error("highlights: " + std::move(message)); }

bool is_hex_color(const std::string &v) {
    if (v.size() != 7 || v[0] != '#')
        return false;
    // isxdigit is undefined for negative values, which a plain char holding a non-ASCII byte may
    // be, hence the cast.
    for (std::size_t i = 1; i < 7; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(v[i])))
            return false;
    return true;
}

void require_string(const nlohmann::json &stroke, const char *key) {
    auto it = stroke.find(key);
    if (it == stroke.end() || !it->is_string())
        fail(fmt::format("`{}` must be a string", key));
}

// Answers whether the colour key is present; a present key must hold a #rrggbb text.
bool check_color(const nlohmann::json &stroke, const char *key) {
    auto it = stroke.find(key);
    if (it == stroke.end())
        return false;
    if (!it->is_string())
        fail(fmt::format("`{}` must be a string", key));
    const auto &v = it->get_ref<const std::string &>();
    if (!is_hex_color(v))
        fail(fmt::format("`{}` is not a #rrggbb color", v));
    return true;
}

} // namespace

void validate_highlights_json(std::string_view json) {
    nlohmann::json value;
    try {
        // Syntax errors and too deep nesting arrive as different exception types; both leave as
        // the same Error.
        value = json_strict::parse_bounded(json);
    } catch (const nlohmann::json::parse_error &e) {
        fail(fmt::format("not valid JSON: {}", e.what()));
    } catch (const json_strict::TooDeep &e) {
        fail(e.what());
    }
    if (!value.is_array())
        fail("payload must be an array");
    if (value.size() > kMaxStrokes)
        fail(fmt::format("{} strokes exceeds the cap of {}", value.size(), kMaxStrokes));
    for (const auto &stroke : value) {
        if (!stroke.is_object())
            fail("each stroke must be an object");
        auto exact = stroke.find("exact");
        if (exact == stroke.end() || !exact->is_string())
            fail("`exact` must be a string");
        // Counted with utf8::length, not the byte size, so the limits are in characters.
        const std::size_t chars = utf8::length(exact->get_ref<const std::string &>());
        if (chars < 1 || chars > kMaxExactChars)
            fail(fmt::format("`exact` must be 1..={} characters, got {}", kMaxExactChars, chars));
        require_string(stroke, "prefix");
        require_string(stroke, "suffix");
        // Both keys are checked before the test below, so a bad textColor is refused even beside a
        // good color.
        const bool color = check_color(stroke, "color");
        const bool text_color = check_color(stroke, "textColor");
        if (!color && !text_color)
            fail("a stroke needs `color`, `textColor`, or both");
    }
}

} // namespace lumora::highlights
