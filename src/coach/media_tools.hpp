#pragma once
// What the coach's media tools decide on their own: which video is meant, which cues are
// selected, how the sections argument is read, when a request is refused, and every text the
// model receives back. Pure functions over records the caller has already read.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/sections.hpp"
#include "subtitles/records.hpp"

namespace lumora::media_tools {

// A value, or the text handed back to the model instead.
template <typename T> using Checked = std::variant<T, std::string>;

// The payload of "agent:play-at".
struct PlayAtRequest {
    std::string request_id;
    std::int64_t video_id = 0;
    double seconds = 0;
};
void to_json(nlohmann::ordered_json &j, const PlayAtRequest &r);
void to_json(nlohmann::json &j, const PlayAtRequest &r);

// "mm:ss" below an hour, "h:mm:ss" from an hour; negative and NaN count as 0.
std::string clock_label(double seconds);
// Runs of Unicode white space become one space; none at either end.
std::string collapse(std::string_view text);
// collapse() in full Unicode lower case.
std::string normalize(std::string_view text);

std::vector<db::models::Subtitle> find_matches(const std::vector<db::models::Subtitle> &cues,
                                               std::string_view query);
std::vector<db::models::Subtitle> cues_in_range(const std::vector<db::models::Subtitle> &cues,
                                                std::optional<double> from,
                                                std::optional<double> to);

// Null gives no id; a JSON integer within 64 bits gives it; anything else is refused.
Checked<std::optional<std::int64_t>> explicit_video_id(const nlohmann::json &value);
Checked<std::int64_t> resolve_video_id(std::optional<std::int64_t> explicit_id,
                                       std::optional<std::int64_t> current_video);

std::string format_transcript(std::string_view title, const std::vector<db::models::Subtitle> &cues,
                              const std::map<std::string, std::string> &speaker_names);
std::string format_find_results(std::string_view title, std::string_view query,
                                const std::vector<db::models::Subtitle> &matches);

std::optional<std::string> out_of_range_reason(std::optional<double> duration,
                                               std::string_view title, double t);
std::optional<std::string>
sections_out_of_range_reason(std::optional<double> duration,
                             const std::vector<db::sections::SectionInput> &sections,
                             std::string_view title);
std::optional<std::string> missing_media_reason(std::optional<std::int64_t> deleted_at,
                                                bool media_missing, std::string_view title,
                                                std::string_view path);
std::string format_play_at_result(std::string_view title, std::optional<double> landed,
                                  double requested);
std::optional<std::string> existing_sections_reason(std::size_t existing, bool replace,
                                                    std::string_view title);
std::string format_set_sections_result(std::string_view title,
                                       const std::vector<db::sections::VideoSection> &sections);
Checked<std::vector<db::sections::SectionInput>> parse_section_args(const nlohmann::json &value);

} // namespace lumora::media_tools
