/*
 * Lets the learner choose a text file, reads the chosen file as subtitle text, and saves
 * translation text to disk. pick_text_file enters the chosen path in PickedFiles, and
 * read_subtitle_file reads through that object, so the pick has to come first.
 * stash_failed_translation takes no part in this: it needs the database only for the video's path,
 * from which it builds the file name.
 */
#include "commands/subtitles/subtitle_files.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "commands/error.hpp"
#include "commands/subtitles/subtitles.hpp"
#include "commands/subtitles/track_cmds.hpp"
#include "library/videos.hpp"

namespace lumora::commands::subtitle_files {
namespace fs = std::filesystem;

nlohmann::json pick_text_file(App &app, picked_files::PickedFiles &picked,
                              const std::vector<links::DialogFilter> &filters) {
    OpenDialogOptions options;
    options.filters = filters;
    auto chosen = app.dialogs().open(options);
    if (!chosen || chosen->empty())
        return nullptr;
    const std::string &path = chosen->front();
    if (path.empty() || path.front() != '/')
        throw CommandError::framework(fmt::format("not a local file path: {}", path));
    // Remembers the path's own bytes, before the lossy conversion below makes them valid UTF-8 for
    // the JSON reply.
    picked.remember(path);
    return utf8::lossy(path);
}

std::string read_subtitle_file(picked_files::PickedFiles &picked, const std::string &path) {
    return record_step([&] {
        return picked_files::read_picked_text(picked, path, [](std::string_view bytes) {
            return subtitles::decode_subtitle_bytes(bytes);
        });
    });
}

std::string stash_failed_translation(AppState &state, std::int64_t video_id,
                                     const std::string &lang, const std::string &content) {
    auto video = record_step([&] { return db::get_video_by_id(state.db, video_id); });
    if (!video)
        throw CommandError::message(fmt::format("video {} not found", video_id));
    // The language is sanitized before it becomes part of a file name, and the milliseconds keep
    // stashes of the same video and language from different moments apart.
    std::string name = tracks::stash_file_name(tracks::media_stem(video->path),
                                               tracks::sanitize_lang(lang), db::chrono_now_ms());
    fs::path dir =
        record_step([&] { return ctx("app data dir", [] { return paths::app_data_dir(); }); });
    dir /= "translations";
    // create_directories reports no error for a folder that already exists, so later stashes pass
    // through here unchanged.
    record_step([&] {
        ctx("create translations dir", [&] {
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec)
                throw Error(ec.message());
        });
    });
    fs::path file = dir / name;
    record_step([&] {
        ctx("write translation stash",
            [&] { links::write_file_replacing(file.string(), content); });
    });
    return utf8::lossy(file.native());
}

} // namespace lumora::commands::subtitle_files
