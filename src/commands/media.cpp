#include "commands/media.hpp"

#include <vector>

#include <sys/stat.h>

#include "commands/error.hpp"
#include "commands/records.hpp"
#include "media/ffmpeg.hpp"
#include "db/relink.hpp"
#include "db/subtitles.hpp"
#include "db/videos.hpp"
#include "subtitles/srt.hpp"

namespace lumora::commands::media {

namespace {

template <typename F> void ignored(F &&f) {
    try {
        std::forward<F>(f)();
    } catch (const std::exception &) {
    }
}

} // namespace

std::string title_from_path(std::string_view path) {
    auto name = db::videos::file_name_of(path);
    if (!name)
        return "Untitled";
    std::size_t dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0)
        return *name;
    return name->substr(0, dot);
}

nlohmann::json open_video(AppState &state, const std::string &video_path,
                          const std::optional<std::string> &srt_path) {
    const db::Database &db = state.db;
    auto row =
        record_step([&] { return db::upsert_video(db, video_path, title_from_path(video_path)); });

    ignored([&] { db::touch_last_opened(db, row.id, db::chrono_now_ms()); });

    struct stat st {};
    const std::string &playable = row.activated_path ? *row.activated_path : video_path;
    if (::stat(playable.c_str(), &st) != 0)
        throw CommandError::message(kMediaMissingPrefix + std::to_string(row.id));

    if (::stat(video_path.c_str(), &st) == 0)
        ignored([&] { db::set_file_size(db, row.id, static_cast<std::int64_t>(st.st_size)); });

    if (!row.duration_secs) {
        if (auto secs = ffmpeg::probe_duration(video_path))
            ignored([&] { db::set_duration(db, video_path, *secs); });
    }

    if (srt_path) {
        auto entries = record_step([&] { return srt::parse_srt(*srt_path); });
        std::vector<db::subtitles::PlainCue> cues;
        cues.reserve(entries.size());
        for (auto &e : entries)
            cues.push_back({e.start, e.end, std::move(e.text)});
        record_step([&] { db::replace_subtitles(db, row.id, cues); });
    }

    auto cues = record_step([&] { return db::get_subtitles(db, row.id); });
    nlohmann::json list = nlohmann::json::array();
    for (const auto &c : cues)
        list.push_back(c);
    return nlohmann::json::array(
        {row.id, std::move(list),
         row.activated_path ? nlohmann::json(*row.activated_path) : nlohmann::json(nullptr),
         row.is_enhanced});
}

} // namespace lumora::commands::media
