#pragma once
// Library items: the rows of `videos`, the record the interface receives for each, the two
// internal sentinel rows that own study cards without a media file, and the test of whether a
// file path belongs to the library (the guard of the media scheme).
//
// Every operation takes its own pooled connection for its duration, except the sentinel and
// kind helpers, which run on the caller's connection (inside its transaction when it has one).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "library/records.hpp"

namespace lumora::db {

inline constexpr const char *kNotebookPath = "manual://vocab";
inline constexpr const char *kNotebookTitle = "My Words";
inline constexpr const char *kDetachedPath = "detached://vocab";

// What opening a path needs of its row.
struct UpsertedVideo {
    std::int64_t id = 0;
    std::optional<std::string> activated_path;
    bool is_enhanced = false;
    std::optional<double> duration_secs;
};

struct VideoPaths {
    std::optional<std::string> activated_path;
    std::optional<std::string> enhanced_path;
    std::optional<std::string> converted_path;
    std::optional<std::string> waveform_path;
};

struct VideoWithoutSubtitles {
    std::int64_t id = 0;
    std::string title;
    std::string path;
};

// Creation and reading.

// Inserts (path, title) unless a row of any kind has that path (an existing row keeps its title,
// creation time and deletion mark), then answers the row's id and playback fields.
UpsertedVideo upsert_video(const Database &db, std::string_view path, std::string_view title);
// The id of the row (of any kind) with exactly this path, if there is one.
std::optional<std::int64_t> video_id_by_path(const Database &db, std::string_view path);
// Every library item, newest first by creation time.
std::vector<models::VideoInfo> get_all_videos(const Database &db);
// None for an id without a library item (the sentinel rows included).
std::optional<models::VideoInfo> get_video_by_id(const Database &db, std::int64_t video_id);
// The playable path (the replacement when set and still there, else the original); every
// failure gives none.
std::optional<std::string> get_video_path(const Database &db, std::int64_t video_id);
// A missing row is "Query returned no rows".
VideoPaths get_video_paths(const Database &db, std::int64_t video_id);
// Every failure gives none.
std::optional<std::string> get_media_title(const Database &db, std::int64_t video_id);
// A missing row is "Query returned no rows".
std::string get_video_title(const Database &db, std::int64_t video_id);
std::optional<std::string> get_prosody_norm_bounds(const Database &db, std::int64_t video_id);
// Library items without any cue, ascending id, at most `limit`.
std::vector<VideoWithoutSubtitles> videos_missing_subtitles(const Database &db, std::int64_t limit);

// Whether a canonical path (absolute, symbolic links resolved) is a file of the library: any of
// the four paths of any row, compared as text first, then made canonical. Never fails: anything
// it cannot decide is false.
bool is_known_media_path(const Database &db, const std::filesystem::path &canonical);

// Updates; an id that does not exist changes nothing.
void set_video_title(const Database &db, std::int64_t video_id, std::string_view title);
// Fills only a missing duration; the row is found by its path.
void set_duration(const Database &db, std::string_view path, double secs);
// Fills only a missing size.
void set_file_size(const Database &db, std::int64_t video_id, std::int64_t bytes);
void set_audio_duration_ms(const Database &db, std::int64_t video_id, std::int64_t ms);
void set_whisper_model(const Database &db, std::int64_t video_id, std::string_view model);
// The same on the caller's connection (inside its transaction).
void set_whisper_model(Connection &conn, std::int64_t video_id, std::string_view model);
void touch_last_opened(const Database &db, std::int64_t video_id, std::int64_t unix_ms);
// Found by path; `enhanced` also sets is_enhanced, otherwise it is left as it is.
void set_activated_path(const Database &db, std::string_view path, std::string_view replacement,
                        bool enhanced);
void set_norvane_import(const Database &db, std::int64_t video_id, std::string_view title,
                        std::int64_t cue_count);
// The same on the caller's connection (inside its transaction).
void set_norvane_import(Connection &conn, std::int64_t video_id, std::string_view title,
                        std::int64_t cue_count);
void set_prosody_norm_bounds(const Database &db, std::int64_t video_id, std::string_view text);
void clear_deleted_at(const Database &db, std::int64_t video_id);

// Sentinels: the id of the row of that kind, created on first use.
std::int64_t notebook_media_id(Connection &conn);
std::int64_t detached_media_id(Connection &conn);

namespace videos {

inline constexpr const char *kSentinelRefused = "refusing to delete internal sentinel row";

// Fails with kSentinelRefused for a row whose kind is not "media"; a missing row passes.
void require_media_kind(Connection &conn, std::int64_t video_id);

// The file to play: the replacement (a converted or enhanced copy in the cache) while it is
// there, else the original. A copy in the cache is only a cache: emptied, or left in another home
// by a restore, it gives way to the file it was made from, and is made again when asked for.
std::string playable_path(const std::optional<std::string> &activated_path,
                          const std::string &path);

// Forgets the replacement of the item (and that it is enhanced): for a copy that is gone.
void forget_replacement(const Database &db, std::int64_t video_id);

// An item misses its media when it is not marked deleted and the status of its playable path
// cannot be read (symbolic links followed).
bool media_is_missing(std::optional<std::int64_t> deleted_at,
                      const std::optional<std::string> &activated_path, const std::string &path);

} // namespace videos
} // namespace lumora::db
