#pragma once
// Analysis sources (table "language_sources"): one speaker in one media item, whose cues the
// metrics batch measures and files under the day of speech.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "progress/language/mod_types.hpp"

namespace lumora::language::source {

// The creation time the lookups fall back to when a media item has none that reads.
inline constexpr const char *kFallbackCreatedAt = "1970-01-01 00:00:00";

// The fourteen columns id .. processed_at; a value of another type is a conversion error.
mod_types::LanguageSource row_to_source(const db::Statement &st);

// The speech date of the pair from the media item's creation time and the speaker's first cue;
// every failed lookup falls back (creation time: kFallbackCreatedAt, offset: 0).
std::string compute_speech_date_for(const db::Database &db, std::string_view speaker_id,
                                    std::int64_t video_id);

// Adds the source, or marks an existing one dirty again with a fresh speech date, replacing each
// annotation only when given.
mod_types::LanguageSource add(const db::Database &db, std::string_view speaker_id,
                              std::int64_t video_id, const std::optional<std::string> &context,
                              std::optional<std::int64_t> mood,
                              const std::optional<std::string> &notes, std::int64_t now_ms);
void remove(const db::Database &db, std::string_view speaker_id, std::int64_t video_id);
std::vector<mod_types::LanguageSource> list_for_video(const db::Database &db,
                                                      std::int64_t video_id);
// The active tracked speakers who have cues in the media item, in list order.
std::vector<mod_types::SpeakerPreview> preview_for_video(const db::Database &db,
                                                         std::int64_t video_id);
// A source for every media item in which the speaker has a cue and none yet; answers the number of
// insert statements run.
std::int64_t add_all_videos_for_speaker(const db::Database &db, std::string_view speaker_id,
                                        std::int64_t now_ms);
// Words of the speaker's cues in the media item, counted by plain spaces: each cue adds its
// number of spaces plus one.
std::int64_t estimate_token_count(const db::Database &db, std::int64_t video_id,
                                  std::string_view speaker_id);

} // namespace lumora::language::source
