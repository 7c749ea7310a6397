#pragma once
// Practice attempts: pronunciation, dictation and instant-shadow rows, each filed under the local
// day of its instant. The two scored inserts roll the lucky bonus in their own transaction; the
// instant-shadow insert reports whether it is the cue's first of the local day, which is what its
// activity XP counts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "progress/records.hpp"

namespace lumora::db {
namespace practice {

struct PronunciationInput {
    std::int64_t subtitle_id = 0;
    std::int64_t video_id = 0;
    std::string language;
    std::string reference_text;
    std::optional<std::string> audio_path;
    std::optional<float> accuracy_score;
    std::optional<float> fluency_score;
    std::optional<float> completeness_score;
    std::optional<float> pron_score;
    std::string raw_json;
};

struct InstantShadowInsert {
    std::int64_t id = 0;
    bool counted = false; // no earlier attempt of the cue on this local day
};

// "cue {id} is not in item {video id}"
std::string cue_elsewhere(std::int64_t subtitle_id, std::int64_t video_id);
// "{name} is not a finite number"
std::string not_finite(std::string_view name);

// The cue check the inserts make (cue_elsewhere), for a caller that must refuse before work that
// costs, such as a paid assessment.
void check_attempt_cue(const Database &db, std::int64_t subtitle_id, std::int64_t video_id);

} // namespace practice

// Each insert is one "BEGIN IMMEDIATE" transaction: any failure, the lucky roll's included,
// stores nothing. The cue and item ids are stored as given, without looking for the cue (a card
// whose line is gone still practises), but a cue that exists under another item fails with
// practice::cue_elsewhere, and a score that is no finite number with practice::not_finite;
// nothing is stored and no XP counted.
std::int64_t insert_pronunciation_attempt(const Database &db,
                                          const practice::PronunciationInput &attempt);
std::int64_t insert_dictation_attempt(const Database &db, std::int64_t subtitle_id,
                                      std::int64_t video_id, std::string_view reference_text,
                                      std::string_view typed_text, float accuracy_score,
                                      std::string_view word_diff_json);
// Fails with "malformed local day {}" when the day's local midnights cannot be found.
practice::InstantShadowInsert
insert_instant_shadow_attempt(const Database &db, std::int64_t subtitle_id, std::int64_t video_id,
                              std::string_view transcript, float accuracy_score);

// Late updates of a pronunciation attempt; a missing id changes nothing, a score that is no
// finite number fails with practice::not_finite.
void set_composite_score(const Database &db, std::int64_t id, float score);
void set_fidelity_json(const Database &db, std::int64_t id, std::string_view fidelity_json);

// Lists. A row that does not convert fails the whole list.
std::vector<models::PronunciationAttemptRow>
list_pronunciation_attempts(const Database &db, std::int64_t subtitle_id, std::uint32_t limit);
// Per cue of the video, its newest attempt with a pronunciation or composite score.
std::vector<models::PronunciationAttemptRow> latest_pronunciation_scores(const Database &db,
                                                                         std::int64_t video_id);
std::vector<models::PronunciationAttemptRow>
list_recent_pronunciation_attempts(const Database &db, std::uint32_t limit);
std::vector<models::PronunciationAttemptRow>
list_oldest_pronunciation_attempts(const Database &db, std::uint32_t limit);
std::vector<models::DictationAttemptRow>
list_dictation_attempts(const Database &db, std::int64_t subtitle_id, std::uint32_t limit);
std::vector<models::DictationAttemptRow> list_recent_dictation_attempts(const Database &db,
                                                                        std::uint32_t limit);
std::vector<models::DictationAttemptRow> list_oldest_dictation_attempts(const Database &db,
                                                                        std::uint32_t limit);

} // namespace lumora::db
