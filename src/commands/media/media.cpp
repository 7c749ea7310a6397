#include "commands/media/media.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "commands/error.hpp"
#include "commands/library/library.hpp"
#include "commands/library/sections.hpp"
#include "commands/media/conversion.hpp"
#include "commands/media/scrub_preview.hpp"
#include "commands/media/waveform.hpp"
#include "commands/records.hpp"
#include "commands/shell/links.hpp"
#include "commands/table.hpp"
#include "library/relink.hpp"
#include "library/videos.hpp"
#include "media/ffmpeg.hpp"
#include "shell/uri_schemes.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/sample.hpp"
#include "subtitles/srt.hpp"
#include "subtitles/tracks.hpp"

namespace lumora::commands::media {

namespace {
namespace fs = std::filesystem;

// Below the application-data folder: the sample's copy, which the library holds like any media.
constexpr const char *kSamplesFolder = "samples";

template <typename F> void ignored(F &&f) {
    try {
        std::forward<F>(f)();
    } catch (const std::exception &) {
    }
}

// Refuses, before any row is made, a path that can never be a library item: a folder, a FIFO or
// device, and the program's own files (the database and the rest of the application data). A path
// that is not there is judged by where it would lie, so its row can never come to name one later.
void check_media_path(const std::string &video_path) {
    struct stat st {};
    if (::stat(video_path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            throw CommandError::message(library::kRelinkFolder);
        if (!S_ISREG(st.st_mode))
            throw CommandError::message(kNotARegularFile);
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(video_path), ec);
    const fs::path where = ec ? fs::path() : fs::weakly_canonical(absolute, ec);
    if (ec || where.empty())
        return;
    const auto folders = uri_schemes::Folders::current();
    if (!uri_schemes::is_program_file(where, folders))
        return;
    throw CommandError::message(kProgramFile);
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

std::string no_cues_text(std::string_view srt_path, std::size_t skipped) {
    std::string text =
        fmt::format("No subtitle cue could be read from {}: the file is empty or not "
                    "a SubRip (.srt) file.",
                    srt_path);
    if (skipped > 0)
        text += fmt::format(" {} block{} could not be read.", skipped, skipped == 1 ? "" : "s");
    return text + " The cues were left as they were.";
}

namespace {

// The cues of a subtitle file and the number of its blocks that could not be read; a file
// without a single cue is refused.
srt::SrtRead read_cue_file(const std::string &srt_path) {
    auto read = record_step([&] { return srt::read_srt(srt_path); });
    if (read.entries.empty())
        throw CommandError::message(no_cues_text(srt_path, read.skipped));
    return read;
}

std::vector<db::subtitles::PlainCue> plain_cues(srt::SrtRead &read) {
    std::vector<db::subtitles::PlainCue> cues;
    cues.reserve(read.entries.size());
    for (auto &e : read.entries)
        cues.push_back({e.start, e.end, std::move(e.text)});
    return cues;
}

} // namespace

nlohmann::json open_video(AppState &state, const std::string &video_path,
                          const std::optional<std::string> &srt_path) {
    const db::Database &db = state.db;
    check_media_path(video_path);
    struct stat st {};

    // A new file is judged before its row is made: a refused opening must not leave an item
    // without cues or duration behind. A new path that is not there still gets its row and the
    // missing-media answer below.
    std::optional<srt::SrtRead> cues;
    const bool known =
        record_step([&] { return db::video_id_by_path(db, video_path); }).has_value();
    if (!known && ::stat(video_path.c_str(), &st) == 0) {
        // A prober that cannot answer (none installed, past its limit) refuses nothing.
        if (auto media = ffmpeg::probe_has_media_stream(video_path); media && !*media)
            throw CommandError::message(kNotMedia);
        if (srt_path)
            cues = read_cue_file(*srt_path);
    }

    auto row =
        record_step([&] { return db::upsert_video(db, video_path, title_from_path(video_path)); });

    ignored([&] { db::touch_last_opened(db, row.id, db::chrono_now_ms()); });

    // A converted or enhanced copy that is gone (its cache emptied, or left in the home a restore
    // came from) gives way to the original; the interface asks for the copy again.
    if (row.activated_path && ::stat(row.activated_path->c_str(), &st) != 0) {
        ignored([&] { db::videos::forget_replacement(db, row.id); });
        row.activated_path.reset();
        row.is_enhanced = false;
    }
    if (::stat(video_path.c_str(), &st) != 0 && !row.activated_path)
        throw CommandError::message(kMediaMissingPrefix + std::to_string(row.id));

    if (::stat(video_path.c_str(), &st) == 0)
        ignored([&] { db::set_file_size(db, row.id, static_cast<std::int64_t>(st.st_size)); });

    if (!row.duration_secs) {
        if (auto secs = ffmpeg::probe_duration(video_path))
            ignored([&] { db::set_duration(db, video_path, *secs); });
    }

    // A known item's subtitle file is read after its measures are filled, so a refused file
    // still leaves the item measured; a file without a single cue leaves the cues alone.
    // The cues replaced are kept as a track first when they hold the learner's work.
    std::size_t skipped = 0;
    if (srt_path) {
        if (!cues)
            cues = read_cue_file(*srt_path);
        skipped = cues->skipped;
        record_step([&] { db::replace_subtitles_keeping_work(db, row.id, plain_cues(*cues)); });
    }

    auto stored = record_step([&] { return db::get_subtitles(db, row.id); });
    nlohmann::json list = nlohmann::json::array();
    for (const auto &c : stored)
        list.push_back(c);
    return nlohmann::json::array(
        {row.id, std::move(list),
         row.activated_path ? nlohmann::json(*row.activated_path) : nlohmann::json(nullptr),
         row.is_enhanced, skipped});
}

nlohmann::ordered_json import_sample(AppState &state) {
    std::filesystem::path folder = sample::sample_folder();
    std::filesystem::path dest;
    try {
        dest = paths::app_data_dir() / kSamplesFolder;
    } catch (const std::exception &e) {
        throw CommandError::framework(e.what());
    }
    auto result = record_step([&] {
        return sample::import_sample_into_db(state.db, folder / sample::kSampleMedia, dest,
                                             folder / sample::kSampleSubtitles,
                                             sample::kSampleTitle);
    });
    nlohmann::ordered_json j;
    to_json(j, result);
    return j;
}

} // namespace lumora::commands::media

namespace lumora::commands {

std::vector<CommandSpec> media_commands() {
    return {
        {"open_video", Async, FailureType::CommandError,
         handler(&media::open_video, {"state", "videoPath", "srtPath"})},
        {"convert_webm_to_mp4", Async, FailureType::CommandError,
         handler(&conversion::convert_webm_to_mp4, {"state", "videoId", "webmPath"})},
        {"export_media_clip", Async, FailureType::CommandError,
         handler(&conversion::export_media_clip,
                 {"state", "picked", "videoPath", "startMs", "endMs", "outPath", "asVideo"})},
        {"get_video_fps", Async, FailureType::None,
         handler(&conversion::get_video_fps, {"videoPath"})},
        {"analyze_loudness", Async, FailureType::CommandError,
         handler(&conversion::analyze_loudness, {"state", "inputPath"})},
        {"import_sample", Async, FailureType::CommandError,
         handler(&media::import_sample, {"state"})},
        {"get_waveform", Async, FailureType::CommandError,
         handler(&waveform::get_waveform, {"state", "videoId", "videoPath"})},
        {"get_waveform_zoom", Async, FailureType::CommandError,
         handler(&waveform::get_waveform_zoom, {"videoId", "videoPath", "targetSamplesPerPeak"})},
        {"get_waveform_view_mode", Async, FailureType::CommandError,
         handler(&waveform::get_waveform_view_mode, {"state", "videoId"})},
        {"set_waveform_view_mode", Async, FailureType::CommandError,
         handler(&waveform::set_waveform_view_mode, {"state", "videoId", "mode"})},
        {"get_pitch_contour", Async, FailureType::CommandError,
         handler(&waveform::get_pitch_contour, {"videoId", "videoPath"})},
        {"get_spectrogram", Async, FailureType::CommandError,
         handler(&waveform::get_spectrogram, {"videoId", "videoPath"})},
        {"ensure_scrub_sprite", Async, FailureType::CommandError,
         handler(&scrub_preview::ensure_scrub_sprite, {"state", "videoId", "videoPath"})},
    };
}

} // namespace lumora::commands
