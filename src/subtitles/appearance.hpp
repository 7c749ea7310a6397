#pragma once
// A library item's own subtitle look, kept as JSON text in its row; none means the interface's
// defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace lumora::db {
namespace subtitle_appearance {

struct SubtitleAppearance {
    double font_size = 0;
    double bottom_pct = 0;
    double bg_alpha = 0;
    std::string font_family;
    bool show_secondary = false;
};

// Throws lumora::Error with the first failing check's message.
void validate(const SubtitleAppearance &a);

// Strict decoding: exactly the five keys, each of its type. Throws std::runtime_error.
SubtitleAppearance from_json(const nlohmann::json &v);
// The same from stored text, also refusing a repeated key.
SubtitleAppearance from_text(std::string_view text);
nlohmann::ordered_json to_json(const SubtitleAppearance &a);

// A real as the messages show it: shortest round-trip form, no exponent, no ".0".
std::string format_number(double v);

} // namespace subtitle_appearance

// None for NULL or text that does not decode; a missing row is "Query returned no rows".
std::optional<subtitle_appearance::SubtitleAppearance>
get_video_subtitle_appearance(const Database &db, std::int64_t video_id);
// Validates first; none stores NULL.
void set_video_subtitle_appearance(
    const Database &db, std::int64_t video_id,
    const std::optional<subtitle_appearance::SubtitleAppearance> &appearance);

} // namespace lumora::db
