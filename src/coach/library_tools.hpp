#pragma once
// What the library tools write for the model: the list of the library's videos, and the
// specification of the "use_skill" tool that every tool set offering skills carries.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/records.hpp"

namespace lumora::llm {

struct VideoListRow {
    std::string title;
    std::int64_t id = 0;
    std::int64_t subtitle_count = 0;
    bool operator==(const VideoListRow &) const = default;
};

// The videos without a deletion time, in the order given.
std::vector<VideoListRow> video_list_rows(const std::vector<db::models::VideoInfo> &videos);
// "No videos in library." without rows; otherwise the heading (titles only, search_library for
// topics) and one "• [id {}] {} ({} subtitles)" line per row.
std::string format_video_list(const std::vector<VideoListRow> &rows);

// {"type": "function", "function": {"name": "use_skill", ...}}
nlohmann::json use_skill_spec();

} // namespace lumora::llm
