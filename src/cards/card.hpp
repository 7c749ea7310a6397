#pragma once
// The vocabulary card as the backend holds it (`VocabCard`, the 33 values of the card query in
// their order), its study form and its list form as the interface receives them, the cached LLM
// answer of a card, and the card id and clock helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cards/grammar.hpp"

namespace lumora::vocabulary::card {

struct StudyCard;

struct VocabCard {
    std::string card_id;
    std::int64_t media_id = 0;
    std::string media_title;
    std::int64_t subtitle_id = 0;
    std::string sentence;
    std::string target_word;
    std::string surface_form;
    std::int64_t target_start = 0;
    std::int64_t target_end = 0;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::optional<float> stability;
    std::optional<float> difficulty;
    std::uint32_t interval_days = 0;
    std::optional<std::int64_t> last_review_ms;
    std::string learning_state;
    std::uint32_t current_step_index = 0;
    std::optional<std::int64_t> due_at_ms;
    std::optional<std::string> cached_answer;
    std::optional<std::string> user_note;
    std::int64_t created_at = 0;
    std::optional<std::string> generated_sentence;
    std::optional<std::string> audio_path;
    std::optional<std::int64_t> audio_generated_at;
    std::optional<std::string> source_title;
    std::optional<std::string> media_file;
    std::optional<std::string> media_kind;
    std::optional<std::string> ipa_us;
    std::optional<std::string> ipa_uk;
    std::optional<std::string> audio_us_file;
    std::optional<std::string> audio_uk_file;
    std::optional<std::string> grammar;
    std::optional<std::string> card_type_id;

    // The study form; "mediaPath" is still the stored name (the commands resolve it). The
    // rvalue form moves the texts over.
    StudyCard to_study_card() const &;
    StudyCard to_study_card() &&;
};

struct StudyCard {
    std::string card_id;
    std::string media_title;
    std::string subtitle_text;
    std::string target_word;
    std::string surface_form;
    std::uint64_t target_start = 0;
    std::uint64_t target_end = 0;
    std::string learning_state;
    std::uint32_t current_step_index = 0;
    std::optional<std::int64_t> due_at_ms;
    std::optional<std::string> generated_sentence;
    std::optional<std::string> audio_path;
    std::optional<std::string> media_path;
    std::optional<std::string> media_kind;
    std::optional<std::string> ipa_us;
    std::optional<std::string> ipa_uk;
    bool has_audio_us = false;
    bool has_audio_uk = false;
    std::vector<grammar::GrammarReading> grammar;
    std::optional<std::string> card_type_id;
};

struct CardListItem {
    std::string card_id;
    std::string target_word;
    std::string sentence;
    std::optional<std::string> generated_sentence;
    std::optional<std::string> user_note;
    std::uint32_t interval_days = 0;
    std::optional<std::int64_t> last_review_ms;
    std::int64_t created_at = 0;
    bool has_audio = false;
    std::optional<std::string> deck_id;
    std::optional<std::string> deck_name;
    std::vector<std::string> tags;
    std::optional<std::string> media_path;
    std::optional<std::string> media_kind;
    std::optional<std::string> ipa_us;
    std::optional<std::string> ipa_uk;
    bool has_audio_us = false;
    bool has_audio_uk = false;
    std::vector<grammar::GrammarReading> grammar;
    std::optional<std::string> card_type_id;
    std::optional<std::int64_t> suspended_at;
};

// camelCase keys in the order of the fields; every key written, absent values as null. A record
// given as an rvalue has its texts moved into the value.
void to_json(nlohmann::ordered_json &j, const StudyCard &c);
void to_json(nlohmann::ordered_json &j, StudyCard &&c);
// The study form straight as text (base/json_record), for long due lists.
std::size_t json_room(const StudyCard &c);
char *write_json(char *out, const StudyCard &c);
void to_json(nlohmann::ordered_json &j, const CardListItem &c);
void to_json(nlohmann::ordered_json &j, CardListItem &&c);

// ---- the cached answer ---------------------------------------------------------------------

enum class VerdictKind { Correct, Partial, Incorrect };

struct Verdict {
    VerdictKind judgment = VerdictKind::Correct;
    std::string rationale;
    std::optional<std::string> suggested_correction;
    bool operator==(const Verdict &) const = default;
};

struct LlmAnswer {
    std::string definition;
    std::string contextual_meaning;
    std::vector<std::string> example_sentences;
    std::vector<std::string> categories;
    std::optional<Verdict> verdict;
    std::string spoken_answer;
    bool operator==(const LlmAnswer &) const = default;
};

// Keys "definition", "contextualMeaning", "exampleSentences", "categories", "verdict" (null or
// {"judgment", "rationale", "suggestedCorrection"}), "spokenAnswer", in that order.
void to_json(nlohmann::ordered_json &j, const LlmAnswer &a);
// The stored form: the compact text of the above.
std::string to_text(const LlmAnswer &a);
// Reads the stored text (or the positional array form, all six values given). Keys match exactly
// (camelCase only); unknown keys are skipped; "categories" may be missing (empty), "verdict" and
// "suggestedCorrection" missing or null (none). A missing required key, a repeated key, a wrong
// type, or a judgment other than "Correct", "Partial" or "Incorrect" (or the one-key object form
// {"Partial": null}) throws.
LlmAnswer llm_answer_from_text(std::string_view text);
// The stored answer when it reads and its definition is not blank; none otherwise, silently.
std::optional<LlmAnswer> usable_answer(const std::optional<std::string> &stored);

// ---- ids, clock, notes ---------------------------------------------------------------------

// "vc_", the nanoseconds since 1970 as 16 hex digits, then a counter as at least 4 hex digits.
// The counter is one atomic for the whole process, so ids made at the same instant on two
// threads still differ.
std::string gen_card_id();
// Unix milliseconds; 0 before 1970.
std::int64_t now_ms();
// A cue time in seconds as a card time in milliseconds: times 1000, truncated toward zero. A time
// no card could have (not a number, or beyond the 64-bit range) saturates instead of overflowing.
std::int64_t cue_ms(double seconds);
// A note is kept exactly as given when it holds something besides white space, else dropped.
std::optional<std::string> note_or_none(const std::optional<std::string> &note);

} // namespace lumora::vocabulary::card
