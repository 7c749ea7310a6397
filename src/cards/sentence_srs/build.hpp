#pragma once
// Making sentence cards: a new card with its id and creation time, the draft of a mined selection,
// the finished cards of a mining, the checks of card kinds, and the dictation check with its
// suggested rating. Nothing here writes; failures are lumora::Error with the texts of card.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cards/sentence_srs/card.hpp"
#include "db/database.hpp"
#include "progress/dictation/score.hpp"

namespace lumora::sentence_srs {

// "sc_", the nanoseconds as at least 16 lower-case hex digits (0 before 1970), then the low 16
// bits of the counter as 4 digits.
std::string card_id_at(std::int64_t nanos, std::uint64_t counter);

// A new card: a fresh id from the clock and one process-wide counter (two cards of one clock tick
// differ by it), learning state "New", no schedule, created now.
SentenceCard build_card(std::optional<std::int64_t> video_id, std::int64_t subtitle_id,
                        std::string text, std::int64_t start_ms, std::int64_t end_ms,
                        std::string_view source, std::optional<float> last_score,
                        std::string_view status, std::optional<std::string> segments_json,
                        std::string_view card_kind);

// The pending draft of the selected cues, in time order (a stable sort by start): the first cue's
// video, id and start, the last-starting cue's end, the non-blank trimmed texts joined by one
// space and their segments. "no subtitles selected", a cue's read error, "selection is empty".
SentenceCard build_mined_draft(const db::Database &db, const std::vector<std::int64_t> &ids);

// One ready mined card per kind, in the kinds' order, each with the given clips and context.
std::vector<SentenceCard>
finished_cards(const std::optional<std::int64_t> &video_id, const std::vector<std::string> &kinds,
               std::int64_t subtitle_id, const std::string &text, std::int64_t start_ms,
               std::int64_t end_ms, const std::string &clip_audio_path,
               const std::optional<std::string> &clip_image_path,
               const std::string &context_audio_path, const std::string &context_text);

// "no card kinds selected" for none; "unknown card kind: {}" for the first kind that is not
// exactly "vuverodiv" or "dictation". Repeats pass.
void validate_kinds(const std::vector<std::string> &kinds);
// Absent passes as absent; a known kind unchanged; anything else "unknown card kind: {}".
std::optional<std::string> validate_stat_kind(const std::optional<std::string> &kind);

// "Easy" at 100, "Good" from 90, "Hard" from 70, "Again" below.
std::string_view dictation_rating(float accuracy);
// What a card's dictation check scores against: the card's cue as stored, in the study language
// of the card's video, while the card's text is still that cue's words (so the check reads the
// tags the cue holds exactly as the cue's own dictation does); else the card's text.
struct DictationReference {
    std::string text;
    std::string language;
};
DictationReference dictation_reference(const db::Database &db, const SentenceCard &card);
// The typed text scored against the reference with the one dictation scorer (and its bound on
// words); accuracy over the tokens with a reference word, 0 and "Again" when there are none.
DictationCheckResult dictation_check_inner(std::string_view reference, std::string_view typed,
                                           std::string_view language = dictation::kDefaultLanguage);

} // namespace lumora::sentence_srs
