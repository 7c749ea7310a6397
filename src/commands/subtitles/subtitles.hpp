#pragma once
// The subtitle commands: reading and editing a video's cues one by one, importing a whole set of
// cues with their speakers, and secondary texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "commands/error.hpp"
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "db/sqlite.hpp"
#include "subtitles/records.hpp"

namespace lumora::commands::subtitles {

// One cue of an import.
using ImportCue = db::tracks::ImportCue;

struct SecondaryEntry {
    std::int64_t id = 0;
    std::string text_secondary;
};

// The text of a subtitle file the learner picked, whatever its Unicode encoding.
std::string decode_subtitle_bytes(std::string_view bytes);

std::vector<db::models::Subtitle> get_subtitles(AppState &state, std::int64_t video_id);
// The same cues as the command answers them: written to JSON text row by row as they are read.
Value get_subtitles_reply(AppState &state, std::int64_t video_id);
// "entityId" "" means no speaker; another video's entity is refused.
db::models::Subtitle create_subtitle(AppState &state, std::int64_t video_id, double start_time,
                                     double end_time, const std::string &text,
                                     const std::string &entity_id);
db::models::Subtitle update_subtitle(AppState &state, std::int64_t subtitle_id,
                                     const std::string &text, double start_time, double end_time,
                                     const std::optional<std::string> &speaker);
void delete_subtitle(AppState &state, std::int64_t subtitle_id);
void delete_subtitles_batch(AppState &state, const std::vector<std::int64_t> &subtitle_ids);
void delete_subtitles(AppState &state, std::int64_t video_id);
// [id of the first part, id of the new second part]
std::vector<std::int64_t> split_subtitle(AppState &state, std::int64_t subtitle_id,
                                         double split_time,
                                         const std::optional<std::string> &left_text,
                                         const std::optional<std::string> &right_text);
std::int64_t merge_subtitles(AppState &state, const std::vector<std::int64_t> &subtitle_ids);
db::models::Subtitle duplicate_subtitle(AppState &state, std::int64_t subtitle_id,
                                        std::int64_t gap_ms);
void update_subtitle_note(AppState &state, std::int64_t subtitle_id, const std::string &note);
void update_subtitle_marker(AppState &state, std::int64_t subtitle_id, const std::string &color);
// Validated first; stored byte for byte.
void update_subtitle_highlights(AppState &state, std::int64_t subtitle_id,
                                const std::string &highlights);
std::int64_t count_vocab_cards_for_subtitles(AppState &state,
                                             const std::vector<std::int64_t> &subtitle_ids);

// Replaces every cue of the video (one transaction, speakers included) and answers the cues.
std::vector<db::models::Subtitle> import_subtitles(AppState &state, std::int64_t video_id,
                                                   const std::vector<ImportCue> &cues,
                                                   const std::optional<std::string> &source_title);
// The same as the command answers it: the cues written to JSON text as they are read back.
Value import_subtitles_reply(AppState &state, std::int64_t video_id,
                             const std::vector<ImportCue> &cues,
                             const std::optional<std::string> &source_title);
std::vector<db::models::Subtitle>
set_secondary_subtitles(AppState &state, std::int64_t video_id,
                        const std::vector<SecondaryEntry> &entries, bool replace_all);
std::vector<db::models::Subtitle> clear_secondary_subtitles(AppState &state, std::int64_t video_id);

// Word timings.
std::vector<db::models::Word> list_words(AppState &state, std::int64_t video_id);
void update_word_timing(AppState &state, std::int64_t word_id, std::int64_t start_ms,
                        std::int64_t end_ms);
void delete_word(AppState &state, std::int64_t word_id);

} // namespace lumora::commands::subtitles

namespace lumora::commands {

template <> struct Decode<subtitles::SecondaryEntry> {
    static constexpr bool optional = false;
    static subtitles::SecondaryEntry from(const nlohmann::json &v);
};

} // namespace lumora::commands

namespace lumora::commands {
struct CommandSpec;
// The subtitle, track, word-timing and subtitle-file commands, in the program's order.
std::vector<CommandSpec> subtitles_commands();
} // namespace lumora::commands
