#pragma once
// Section commands and the stored media information of one library item.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "commands/state.hpp"
#include "library/sections.hpp"

namespace lumora::commands::sections {

struct MediaInfoDto {
    std::string title;
    std::string path;
    std::optional<double> duration_secs;
    std::optional<std::int64_t> file_size_bytes;
    std::optional<std::string> created_at;
    std::optional<std::int64_t> last_opened_at;
    std::optional<std::string> whisper_model;
    std::optional<std::string> main_track_lang;
    std::string kind;
};

void to_json(nlohmann::ordered_json &j, const MediaInfoDto &v);

// The row's stored values; a missing row is "Query returned no rows".
MediaInfoDto media_info_for(const db::Database &db, std::int64_t video_id);

std::vector<db::sections::VideoSection> list_video_sections(AppState &state, std::int64_t video_id);
std::vector<db::sections::VideoSection>
set_video_sections(AppState &state, std::int64_t video_id,
                   const std::vector<db::sections::SectionInput> &sections);
nlohmann::ordered_json get_media_info(AppState &state, std::int64_t video_id);

} // namespace lumora::commands::sections

namespace lumora::commands {

// {"startMs": integer, "title": string} or [startMs, title].
template <> struct Decode<db::sections::SectionInput> {
    static constexpr bool optional = false;
    static db::sections::SectionInput from(const nlohmann::json &v);
};

} // namespace lumora::commands
