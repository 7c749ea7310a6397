/*
 * Builds what the model reads about the library and about skills. The video list takes two steps,
 * video_list_rows filtering the records and format_video_list writing the rows as text, while
 * use_skill_spec returns a fixed JSON object and shares no state with them.
 */
#include "coach/library_tools.hpp"

#include <fmt/format.h>

namespace lumora::llm {

std::vector<VideoListRow> video_list_rows(const std::vector<db::models::VideoInfo> &videos) {
    std::vector<VideoListRow> rows;
    for (const auto &v : videos)
        if (!v.deleted_at)
            rows.push_back({v.title, v.id, v.subtitle_count});
    return rows;
}

std::string format_video_list(const std::vector<VideoListRow> &rows) {
    if (rows.empty())
        return "No videos in library.";
    // The count is that of the rows passed in, so deleted videos are left out of it once
    // video_list_rows has filtered them.
    std::string out = fmt::format(
        "{} videos in library. These are TITLES ONLY — a video often covers a topic its title "
        "never mentions, so do not answer \"which videos are about X\" from this list; use "
        "search_library, which searches what the videos actually say. The number in [id N] is "
        "that video's video_id: pass it to any tool that takes one.",
        rows.size());
    // Each row brings its own leading line feed, so the text ends without one; a row might read "•
    // [id 7] Intro (120 subtitles)".
    for (const auto &r : rows)
        out += fmt::format("\n• [id {}] {} ({} subtitles)", r.id, r.title, r.subtitle_count);
    return out;
}

nlohmann::json use_skill_spec() {
    // Braced lists made up of pairs that begin with a string become JSON objects; "required" is a
    // list of names, so it is built explicitly as an array.
    return {{"type", "function"},
            {"function",
             {{"name", "use_skill"},
              {"description",
               "Load one of the user's saved skills — a reusable instruction set — and follow it. "
               "The system prompt lists available skills with descriptions. Call this FIRST when "
               "the request matches a skill, then follow the returned instructions."},
              {"parameters",
               {{"type", "object"},
                {"properties",
                 {{"name",
                   {{"type", "string"}, {"description", "The skill's name, exactly as listed"}}}}},
                {"required", nlohmann::json::array({"name"})}}}}}};
}

} // namespace lumora::llm
