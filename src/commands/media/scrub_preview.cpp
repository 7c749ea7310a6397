/*
 * Answers a scrub sprite request from the item's cache folder, running ffmpeg first when the sheet
 * there is not current. The item's gate is taken before the cache check and held until the reply
 * is made, so a request that waited looks at the folder only after the earlier build has ended. A
 * build probes the duration, prepares a temporary sheet, spawns the converter and then collects
 * its output inside run_blocking, where the result is committed to the folder.
 */
#include "commands/media/scrub_preview.hpp"

#include <variant>

#include <fmt/format.h>

#include "base/regular_file.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "commands/error.hpp"
#include "commands/media/waveform.hpp"
#include "media/binaries.hpp"
#include "media/ffmpeg.hpp"
#include "media/sprite_file.hpp"
#include "platform/process.hpp"

namespace lumora::commands::scrub_preview {
namespace fs = std::filesystem;

namespace {

nlohmann::ordered_json reply(const fs::path &folder, const sprite_file::SpriteIndex &index) {
    nlohmann::ordered_json j;
    j["spritePath"] = utf8::lossy(sprite_file::sprite_path(folder).string());
    j["index"] = sprite_file::to_json(index);
    return j;
}

// Runs f and rethrows an Error as a CommandError; exceptions that do not derive from Error pass
// through unchanged. The return type follows f, so one wrapper serves steps with a result and
// steps without one.
template <typename F> auto as_command_error(F &&f) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (const Error &e) {
        throw CommandError::from(e);
    }
}

} // namespace

fs::path cache_dir(std::int64_t video_id) { return waveform::item_cache_dir(video_id); }

Gate gate_for(AppState &state, std::int64_t video_id) {
    Gate g;
    g.entry = state.video_locks.entry(video_id);
    // The lock refers to the mutex that entry keeps alive. Members are destroyed in reverse order,
    // so the lock is released before the shared pointer lets go of the mutex.
    g.lock = std::unique_lock<std::mutex>(*g.entry);
    return g;
}

nlohmann::ordered_json ensure_scrub_sprite(AppState &state, std::int64_t video_id,
                                           const std::string &video_path) {
    fs::path folder = cache_dir(video_id);
    Gate gate = gate_for(state, video_id);

    if (sprite_file::cache_is_current(folder, video_path))
        return reply(folder, as_command_error([&] { return sprite_file::read_index(folder); }));

    as_command_error([&] { regular_file::refuse_other_kinds(video_path); });
    auto duration = ffmpeg::probe_duration(video_path);
    if (!duration)
        throw CommandError::message("scrub sprite: could not determine duration");
    // The collecting limits are made from the duration, which is why a file without one is refused
    // before this point.
    ffmpeg::ConverterLimits limits(video_path, *duration);
    auto ffmpeg = binaries::find_ffmpeg();
    if (!ffmpeg)
        throw CommandError::message(binaries::kFfmpegNotFound);
    auto prep =
        as_command_error([&] { return sprite_file::prepare_build(video_path, folder, *duration); });
    const std::string temp = prep.temp_sheet.string();
    if (!utf8::is_valid(temp))
        throw CommandError::message("scrub sprite: non-UTF-8 cache path");
    auto args = as_command_error([&] { return sprite_file::sprite_args(video_path, prep, temp); });
    auto child = as_command_error([&] { return state.spawn_ffmpeg(*ffmpeg, args); });

    // Holds either the committed index or an error text. Exceptions inside the task become text,
    // so they reach the cleanup below instead of leaving the function early.
    std::variant<sprite_file::SpriteIndex, std::string> outcome;
    try {
        outcome =
            runtime::run_blocking([&]() -> std::variant<sprite_file::SpriteIndex, std::string> {
                try {
                    if (!child->has_process())
                        return std::string("scrub sprite: ffmpeg child handle already consumed");
                    process::Output out = process::collect(*child, limits.limits());
                    return sprite_file::commit(prep, folder, prep.temp_sheet, out.stderr_text,
                                               out.success());
                } catch (const std::exception &e) {
                    return std::string(e.what());
                }
            });
    } catch (const std::exception &e) {
        throw CommandError::message(fmt::format("scrub sprite build task: {}", e.what()));
    }
    state.gc_children();
    if (auto *text = std::get_if<std::string>(&outcome)) {
        // Whatever the failure, no temporary sheet is left for later builds to trip over.
        std::error_code ec;
        // The error_code overload does not throw when the file is absent or cannot be removed, so
        // the build's own message is the one reported.
        fs::remove(prep.temp_sheet, ec);
        throw CommandError::message(*text);
    }
    return reply(folder, std::get<sprite_file::SpriteIndex>(outcome));
}

} // namespace lumora::commands::scrub_preview
