#pragma once
// A sentence card: one line of a video (or a mined selection of lines) practised by repeating it
// aloud ("vuverodiv") or by writing it down ("dictation"). The stored record in the order of the
// card query's 29 columns, the cues of a mined selection, the study form the interface receives,
// the replies of the sentence-card commands, and the kinds, statuses, sources and texts of these
// cards, kept here once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cards/cards.hpp"
#include "progress/dictation/score.hpp"

namespace lumora::sentence_srs {

// ---- kinds, statuses, sources and texts ------------------------------------------------------

inline constexpr std::string_view kKindVuverodiv = "vuverodiv";
inline constexpr std::string_view kKindDictation = "dictation";
// A card to study, and a mining draft whose clips are not made yet (never listed, due or counted).
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusPending = "pending";
// Added from one cue, or made from a selection.
inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceMined = "mined";

inline constexpr const char *kNoKindsSelected = "no card kinds selected";
inline constexpr const char *kUnknownKindPrefix = "unknown card kind: ";
// The reply of adding a card from a cue that already has one: a success, not a failure.
inline constexpr const char *kExists = "exists";
inline constexpr const char *kSubtitleEmpty = "subtitle is empty";
inline constexpr const char *kNoSubtitlesSelected = "no subtitles selected";
inline constexpr const char *kSelectionEmpty = "selection is empty";
inline constexpr const char *kNotTiedToMedia = "card is not tied to any media";
inline constexpr const char *kSourceMediaUnavailable = "source media unavailable";

// ---- records -------------------------------------------------------------------------------

struct SentenceCard {
    std::string card_id;
    std::optional<std::int64_t> video_id;
    std::string media_title; // the video's title, "" without one (read only)
    std::int64_t subtitle_id = 0;
    std::string text;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string source{kSourceManual};
    std::optional<float> last_score;
    std::optional<float> stability;
    std::optional<float> difficulty;
    std::uint32_t interval_days = 0;
    std::optional<std::int64_t> last_review_ms;
    std::string learning_state = "New";
    std::uint32_t current_step_index = 0;
    std::optional<std::int64_t> due_at_ms;
    std::int64_t created_at = 0;
    std::optional<std::string> clip_audio_path;
    std::optional<std::string> clip_image_path;
    std::string status{kStatusReady};
    std::optional<std::string> segments_json;
    std::optional<std::string> context_audio_path;
    std::optional<std::string> context_text;
    std::optional<std::string> deck_id;
    std::optional<std::string> deck_name; // read only
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::optional<std::int64_t> suspended_at;
    std::string card_kind{kKindVuverodiv};
};

// One cue of a mined selection. {"id", "text", "startMs", "endMs"}
struct SubtitleSegment {
    std::int64_t id = 0;
    std::string text;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool operator==(const SubtitleSegment &) const = default;
};

void to_json(nlohmann::ordered_json &j, const SubtitleSegment &s);
// The same form written straight as text (base/json_record).
std::size_t json_room(const SubtitleSegment &s);
char *write_json(char *out, const SubtitleSegment &s);

// Compact JSON, keys in the order above.
std::string segments_to_json(const std::vector<SubtitleSegment> &segments);
// All four keys required in every object, a repeated key refused, others skipped; none when the
// text is not such an array.
std::optional<std::vector<SubtitleSegment>> segments_from_json(std::string_view text);

// A card as the interface studies it: no stability or difficulty; segments decoded.
struct SentenceStudyCard {
    std::string card_id;
    std::optional<std::int64_t> video_id;
    std::string media_title;
    std::int64_t subtitle_id = 0;
    std::string text;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string source;
    std::optional<float> last_score;
    std::string learning_state;
    std::uint32_t current_step_index = 0;
    std::optional<std::int64_t> due_at_ms;
    std::optional<std::string> clip_audio_path;
    std::optional<std::string> clip_image_path;
    std::string status;
    std::optional<std::vector<SubtitleSegment>> segments; // null when absent or unreadable
    std::optional<std::string> context_audio_path;
    std::optional<std::string> context_text;
    std::optional<std::string> deck_id;
    std::optional<std::string> deck_name;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::uint32_t interval_days = 0;
    std::optional<std::int64_t> last_review_ms;
    std::optional<std::int64_t> suspended_at;
    std::int64_t created_at = 0;
    std::string card_kind;

    static SentenceStudyCard from(SentenceCard card);
};

// The 27 camelCase keys in the order of the fields; absent values as null.
void to_json(nlohmann::ordered_json &j, const SentenceStudyCard &c);
// The same form written straight as text (base/json_record): lists of cards are answered so.
std::size_t json_room(const SentenceStudyCard &c);
char *write_json(char *out, const SentenceStudyCard &c);

// The rating reply has the vocabulary rating's form.
using SentenceRateResult = vocabulary::RateResult;

struct DictationCheckResult {
    float accuracy_score = 0;
    std::vector<dictation::DictationToken> tokens;
    std::string suggested_rating;
};
// {"accuracyScore", "tokens", "suggestedRating"}
void to_json(nlohmann::ordered_json &j, const DictationCheckResult &r);

struct SentenceAssessResult {
    std::optional<float> pron_score;
    std::optional<float> accuracy_score;
    std::optional<float> fluency_score;
    std::optional<float> completeness_score;
    std::optional<float> prosody_score;
    std::string status;
    std::string suggested_rating;
    std::optional<std::string> raw_json;
};
// {"pronScore", "accuracyScore", "fluencyScore", "completenessScore", "prosodyScore", "status",
// "suggestedRating", "rawJson"}
void to_json(nlohmann::ordered_json &j, const SentenceAssessResult &r);
// "Easy" from a pronunciation score of 90, "Good" from 75 (and without a score), "Hard" from 60,
// "Again" below.
std::string_view assess_suggested_rating(std::optional<float> pron_score);

// The reply of mining. {"cards", "contextAudioPath", "contextText"}
struct MaterializeResult {
    std::vector<SentenceStudyCard> cards;
    std::optional<std::string> context_audio_path;
    std::string context_text;
};
void to_json(nlohmann::ordered_json &j, const MaterializeResult &r);

} // namespace lumora::sentence_srs
