#pragma once
// Word extraction of a video (the cloud lexical service, else the local pipeline), the learner's
// known-word coverage (the report, the word marks and the learner's CEFR level), and the words of a
// video turned into cards at once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "words/coverage.hpp"
#include "words/mining.hpp"
#include "words/nlp.hpp"

namespace lumora::commands::vocab_nlp {

// An argument item of the marking and bulk-card commands.
using WordRef = vocabulary::mining::WordRef;

inline constexpr const char *kLevelKey = "vocab_level";

vocabulary::NlpOutcome vocab_run_nlp(AppState &state, std::int64_t video_id,
                                     const std::optional<std::string> &access_token);
bool vocab_has_nlp(AppState &state, std::int64_t video_id);
// The source tag of the video's tokens, or null without tokens.
Value vocab_token_source(AppState &state, std::int64_t video_id);

vocabulary::coverage::CoverageReport vocab_coverage(AppState &state, std::int64_t video_id);
void vocab_mark_word(AppState &state, const std::string &lemma,
                     const std::optional<std::string> &pos, const std::string &mark);
std::uint64_t vocab_mark_words_bulk(AppState &state, const std::vector<WordRef> &words,
                                    const std::string &mark);
std::vector<vocabulary::coverage::ExcludedWord> vocab_excluded_words(AppState &state);
// The stored level as stored, or null.
Value vocab_get_level(AppState &state);
void vocab_set_level(AppState &state, const std::string &level);

// The lemmas of `words` made into cards of the video (vocabulary::mining::bulk_add).
vocabulary::mining::BulkAddResult
vocab_add_cards_bulk(AppState &state, std::int64_t video_id, const std::vector<WordRef> &words,
                     const std::optional<std::string> &card_type_id);
// The distinct lower-cased target words of the video's cards.
std::vector<std::string> vocab_carded_words(AppState &state, std::int64_t video_id);

} // namespace lumora::commands::vocab_nlp

namespace lumora::commands {

std::vector<CommandSpec> vocab_nlp_commands();

} // namespace lumora::commands
