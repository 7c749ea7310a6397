/*
 * Checks a video's subtitle look and converts it to and from the JSON text held in its row of the
 * videos table. Decoding checks only keys and types; ranges and the font family are checked by
 * validate, which runs on the write path, so a stored look that decodes is returned whatever its
 * numbers are.
 */
#include "subtitles/appearance.hpp"

#include <array>
#include <charconv>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "base/quoted.hpp"

namespace lumora::db {
namespace subtitle_appearance {

namespace {

// from_json refuses a key outside this list as unknown and one absent from the input as missing,
// so a new field must be added here as well as in from_json and to_json.
constexpr std::array<const char *, 5> kKeys = {"fontSize", "bottomPct", "bgAlpha", "fontFamily",
                                               "showSecondary"};
constexpr std::array<std::string_view, 4> kFamilies = {"sans", "serif", "mono", "system"};

double number_field(const nlohmann::json &v, const char *key) {
    const auto &f = v.at(key);
    if (!f.is_number())
        throw std::runtime_error(fmt::format("invalid type for `{}`, expected a number", key));
    return f.get<double>();
}

} // namespace

std::string format_number(double v) {
    // Large enough for every finite double in fixed form: the longest ones, tiny negative values,
    // stay under 350 characters. 48.5 gives "48.5" and 50.0 gives "50".
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (res.ec != std::errc())
        return fmt::format("{}", v);
    return std::string(buf, res.ptr);
}

void validate(const SubtitleAppearance &a) {
    // The ranges are written as negated "inside" tests so that NaN, for which every comparison is
    // false, is refused too.
    if (!(a.font_size >= 10 && a.font_size <= 48))
        throw Error("subtitle font size out of range: " + format_number(a.font_size));
    if (!(a.bottom_pct >= 0 && a.bottom_pct <= 90))
        throw Error("subtitle vertical position out of range: " + format_number(a.bottom_pct));
    if (!(a.bg_alpha >= 0 && a.bg_alpha <= 1))
        throw Error("subtitle background opacity out of range: " + format_number(a.bg_alpha));
    // A match returns from the function at once, so a further check has to stand before this loop.
    for (auto f : kFamilies)
        if (a.font_family == f)
            return;
    throw Error("unknown subtitle font family: " + debug_quoted(a.font_family));
}

SubtitleAppearance from_json(const nlohmann::json &v) {
    if (!v.is_object())
        throw std::runtime_error("invalid type, expected struct SubtitleAppearance");
    for (const auto &[key, value] : v.items()) {
        bool known = false;
        for (auto k : kKeys)
            known = known || key == k;
        if (!known)
            throw std::runtime_error(fmt::format("unknown field `{}`", key));
    }
    // The lookups with v["..."] below need this check: on a const JSON object, operator[] with an
    // absent key is undefined behaviour.
    for (auto k : kKeys)
        if (!v.contains(k))
            throw std::runtime_error(fmt::format("missing field `{}`", k));
    SubtitleAppearance a;
    a.font_size = number_field(v, "fontSize");
    a.bottom_pct = number_field(v, "bottomPct");
    a.bg_alpha = number_field(v, "bgAlpha");
    if (!v["fontFamily"].is_string())
        throw std::runtime_error("invalid type for `fontFamily`, expected a string");
    a.font_family = v["fontFamily"].get<std::string>();
    if (!v["showSecondary"].is_boolean())
        throw std::runtime_error("invalid type for `showSecondary`, expected a boolean");
    a.show_secondary = v["showSecondary"].get<bool>();
    return a;
}

// A repeated key has to be caught while parsing, since the parsed object holds one value per key.
SubtitleAppearance from_text(std::string_view text) { return from_json(json_strict::parse(text)); }

nlohmann::ordered_json to_json(const SubtitleAppearance &a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["fontSize"] = a.font_size;
    j["bottomPct"] = a.bottom_pct;
    j["bgAlpha"] = a.bg_alpha;
    j["fontFamily"] = a.font_family;
    j["showSecondary"] = a.show_secondary;
    return j;
}

} // namespace subtitle_appearance

std::optional<subtitle_appearance::SubtitleAppearance>
get_video_subtitle_appearance(const Database &db, std::int64_t video_id) {
    auto stored = db.locked_conn()->query_optional_text(
        "SELECT subtitle_appearance FROM videos WHERE id = ?1", video_id);
    // The outer optional is empty when no row has this id, the inner one when the column is NULL.
    if (!stored)
        throw no_rows_error();
    if (!*stored)
        return std::nullopt;
    try {
        return subtitle_appearance::from_text(**stored);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void set_video_subtitle_appearance(
    const Database &db, std::int64_t video_id,
    const std::optional<subtitle_appearance::SubtitleAppearance> &appearance) {
    std::optional<std::string> text;
    if (appearance) {
        // Runs before the connection is locked, so a refused look leaves the row as it was.
        subtitle_appearance::validate(*appearance);
        text = subtitle_appearance::to_json(*appearance).dump();
    }
    db.locked_conn()->execute("UPDATE videos SET subtitle_appearance = ?1 WHERE id = ?2", text,
                              video_id);
}

} // namespace lumora::db
