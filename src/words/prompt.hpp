#pragma once
// The LLM-written content of vocabulary cards: the prompts (their texts are in
// prompt_templates.hpp), the seven requests that send them to the active provider, and the lenient
// reading of the replies, which are meant to be one JSON object but often come fenced, wrapped in
// prose or led by a reasoning block. Also the word-level test of whether an example sentence uses
// the card's target, which drives the repair of stored examples.
//
// The builders and readers are pure and thread-safe; only parse_answer logs (target
// "lumora_lib::vocabulary::prompt"). The requests block on one provider call each and change no
// stored data: the callers store what they get. Their failures are lumora::Error whose text is
// shown to the learner unchanged.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cards/card.hpp"
#include "cards/grammar.hpp"
#include "providers/complete.hpp"

namespace lumora::vocabulary::prompt {

// The topic keys of a scene, in the order the model is shown them.
inline constexpr std::array<std::string_view, 16> kCategoryKeys = {
    "science", "crime",   "business", "health", "emotion",   "daily", "food",  "travel",
    "nature",  "society", "arts",     "sports", "education", "law",   "money", "general"};

// Words skipped in a target phrase when looking for it in an example.
inline constexpr std::array<std::string_view, 30> kStopWords = {
    "a",  "an",   "the",   "and",  "or", "as",   "at",  "by",  "for",  "from",
    "in", "of",   "on",    "that", "to", "with", "is",  "are", "was",  "were",
    "be", "been", "being", "am",   "do", "does", "did", "has", "have", "had"};

// Failures of the requests besides the provider's own.
inline constexpr const char *kEmptyAnswer = "Empty LLM response";
inline constexpr const char *kEmptyVerdict = "Empty verdict response";
inline constexpr const char *kEmptyExamples = "Empty examples response";
inline constexpr const char *kEmptyCategories = "Empty categories response";
inline constexpr const char *kEmptyIpa = "Empty IPA response";
inline constexpr const char *kEmptyGrammar = "Empty grammar response";
inline constexpr const char *kEmptySentenceReply = "Empty sentence response";
inline constexpr const char *kExamplesUnusable =
    "examples repair returned nothing that uses the target";
inline constexpr const char *kIpaUnusable = "unusable IPA response";
inline constexpr const char *kGrammarUnusable = "unusable grammar response";
inline constexpr const char *kEmptySentence = "LLM returned empty sentence";
inline constexpr const char *kNoAttempt = "The student did not provide a spoken attempt.";

// What the example-sentence prompt is built from.
struct SentencePromptInput {
    std::string word;
    std::string context; // the transcribed passage the word came from
    std::optional<std::string> surface;
    std::optional<std::string> sense;
    std::optional<std::string> previous; // a sentence the new one must not repeat
};

// ---- prompt texts ----------------------------------------------------------------------------

// `tpl` with each "⟦name⟧" replaced by the value named so; inserted values are never scanned.
// A name without a value is a programming error (std::logic_error).
std::string fill(std::string_view tpl,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

std::string build_system_prompt(std::string_view target_word, std::int64_t media_id,
                                std::string_view subtitle_text, std::int64_t start_ms,
                                std::int64_t end_ms);
// The attempt line with the attempt trimmed, or kNoAttempt when it is absent or blank.
std::string build_user_message(const std::optional<std::string> &attempt);
std::string build_verdict_prompt(std::string_view target_word, std::string_view subtitle_text,
                                 std::string_view definition, std::string_view contextual_meaning);
std::string build_examples_prompt(std::string_view target_word, std::string_view surface_form,
                                  std::string_view subtitle_text, std::string_view definition);
std::string build_categories_prompt(std::string_view target_word, std::string_view subtitle_text);
std::string build_ipa_prompt(std::string_view target_word);
std::string build_grammar_prompt(std::string_view headword, std::string_view surface_form,
                                 std::string_view sentence);
std::string build_sentence_prompt(const SentencePromptInput &input);

// ---- reading replies -------------------------------------------------------------------------

// The reply without its reasoning blocks ("<think>".."</think>"), trimmed. A leading closing tag
// with no opening one before it ends a block whose opening was cut off; what cannot be cut as a
// whole block stays.
std::string strip_thinking(std::string_view reply);
// The trimmed text without a surrounding code fence (an opening "```json" or "```", a closing
// "```"), trimmed again.
std::string_view strip_fence(std::string_view text);
// The first balanced JSON object of the text (braces inside strings do not count), or none.
std::optional<std::string_view> extract_json_object(std::string_view text);

// Throws "Failed to parse LLM JSON answer: {}" with the last reading error.
card::LlmAnswer parse_answer(std::string_view reply);
// Throws "Failed to parse verdict JSON: {}" with the last reading error.
card::Verdict parse_verdict(std::string_view reply);
// The examples that use the target, trimmed and unquoted; possibly none. Never fails.
std::vector<std::string> parse_examples_only(std::string_view reply, std::string_view target_word,
                                             const std::optional<std::string> &surface_form);
// One or two category keys; "general" when nothing usable came. Never fails.
std::vector<std::string> parse_categories_only(std::string_view reply);
// (General American, British), both usable, or none.
std::optional<std::pair<std::string, std::string>> parse_ipa_response(std::string_view reply);
// Normalised readings, possibly none. Never fails.
std::vector<grammar::GrammarReading> parse_grammar_response(std::string_view reply);

// The grade of a free-text judgement: "correct" and "partial" (trimmed, any case), else Incorrect.
card::VerdictKind verdict_kind_from_text(std::string_view judgment);
// Known keys trimmed and lower-cased, in first-seen order without repeats; "general" only alone;
// at most two; "general" when none.
std::vector<std::string> normalize_categories(const std::vector<std::string> &categories);

// ---- does an example use the target ---------------------------------------------------------

// Lower-cased pieces between characters that are neither alphabetic nor "'" (digits, hyphens and
// the typographic apostrophe split), with "'" trimmed from their ends; none empty.
std::vector<std::string> word_tokens(std::string_view text);
// The token's stem: its irregular lemma when it has one, then one common ending dropped by length.
std::string match_stem(std::string_view token);
// Whether the example holds the target (or a surface form that differs from it beyond ASCII case):
// every stem of the form's words (stop words left out unless that leaves none) begins, or is the
// beginning of, some stem of the example.
bool example_uses_target(std::string_view example, std::string_view target_word,
                         const std::optional<std::string> &surface_form);
// Some example of a non-empty list does not use the target.
bool examples_need_repair(const std::vector<std::string> &examples, std::string_view target_word,
                          const std::optional<std::string> &surface_form);
// (fill General American, fill British): a column absent or blank.
std::pair<bool, bool> columns_to_fill(const std::optional<std::string> &ipa_us,
                                      const std::optional<std::string> &ipa_uk);

// ---- the requests ----------------------------------------------------------------------------
// Each ends early, with llm_provider::CallStopped, when its `stop` says so (the exit's stop).

// The full answer card; the attempt never reaches this prompt (the verdict has its own request).
card::LlmAnswer generate_answer(std::string_view target_word, std::int64_t media_id,
                                std::string_view subtitle_text, std::int64_t start_ms,
                                std::int64_t end_ms, float temperature,
                                const llm_provider::CallStop &stop = {});
card::Verdict generate_verdict_only(std::string_view target_word, std::string_view subtitle_text,
                                    std::string_view definition,
                                    std::string_view contextual_meaning, std::string_view attempt,
                                    float temperature, const llm_provider::CallStop &stop = {});
// At least two examples that use the target.
std::vector<std::string> generate_examples_only(std::string_view target_word,
                                                std::string_view surface_form,
                                                std::string_view subtitle_text,
                                                std::string_view definition, float temperature,
                                                const llm_provider::CallStop &stop = {});
std::vector<std::string> generate_categories_only(std::string_view target_word,
                                                  std::string_view subtitle_text, float temperature,
                                                  const llm_provider::CallStop &stop = {});
std::pair<std::string, std::string> generate_ipa_only(std::string_view target_word,
                                                      float temperature,
                                                      const llm_provider::CallStop &stop = {});
// One or two readings.
std::vector<grammar::GrammarReading> generate_grammar_only(std::string_view headword,
                                                           std::string_view surface_form,
                                                           std::string_view sentence,
                                                           float temperature,
                                                           const llm_provider::CallStop &stop = {});
// One sentence without reasoning, surrounding quotes or blank lines.
std::string generate_sentence(const SentencePromptInput &input, float temperature,
                              const llm_provider::CallStop &stop = {});

// The temperature of the card-content requests (not the sentence): the smaller of the model's and
// 0.4, which a model temperature that is not a number also gives.
float card_content_temperature(float model_temperature);

} // namespace lumora::vocabulary::prompt
