#pragma once
// Sentence card commands: adding a card from a cue, listing, counting and fetching due cards,
// rating and previewing, the dictation check, speaking a card, editing and deleting, and mining a
// selection of cues into finished cards with their own clips, still frame and context. Failures
// answer the failing step's plain text.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/app.hpp"
#include "cards/sentence_srs/card.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> sentence_cards_commands();

} // namespace lumora::commands

namespace lumora::commands::sentence_cards {

// The least and most a mined clip lasts, and the folder of the mined clips and frames in the
// application-data folder.
inline constexpr std::int64_t kLeastClipMs = 200;
inline constexpr std::int64_t kMostContextMs = 30'000;
inline constexpr const char *kMinesFolder = "sentence_mines";

// The new card's id, or "exists" when the cue has a card already (nothing written then).
std::string sentence_srs_add(AppState &state, std::int64_t subtitle_id);
// Grades the typed text against the card's text; stores nothing.
sentence_srs::DictationCheckResult sentence_srs_dictation_check(AppState &state,
                                                                const std::string &card_id,
                                                                const std::string &typed_text);
std::vector<sentence_srs::SentenceStudyCard>
sentence_srs_get_all_due(AppState &state, const std::optional<std::string> &deck_id,
                         const std::optional<bool> &default_only);
std::vector<sentence_srs::SentenceStudyCard> sentence_srs_list(AppState &state);
// [due, total]
std::pair<std::int64_t, std::int64_t> sentence_srs_count(AppState &state);
void sentence_srs_delete(AppState &state, const std::string &card_id);
// Writes the new schedule, then logs the rating with the state the card had (a failed log is
// dropped).
sentence_srs::SentenceRateResult sentence_srs_rate(AppState &state, const std::string &card_id,
                                                   const std::string &rating);
// [again, hard, good, easy] in ms from now; writes nothing.
std::array<std::int64_t, 4> sentence_srs_preview_intervals(AppState &state,
                                                           const std::string &card_id);
// Plays the card's synthesised clip, or speaks the text directly when synthesis fails; returns
// when the speech has finished.
void sentence_srs_play_tts(AppState &state, const std::string &card_id);
// The text trimmed; a blank note cleared; tags stored as a JSON array in the given order.
void sentence_card_update(AppState &state, const std::string &card_id, const std::string &text,
                          const std::optional<std::string> &note,
                          const std::optional<std::string> &deck_id,
                          const std::vector<std::string> &tags);

// ---- mining --------------------------------------------------------------------------------

// Stores the pending draft of the selection, then materialises it.
sentence_srs::MaterializeResult sentence_mine_create(AppState &state,
                                                     const std::vector<std::int64_t> &subtitle_ids,
                                                     std::int64_t target_subtitle_id,
                                                     const std::vector<std::string> &kinds);
// The checks, the draft and its row; then materialize_draft.
sentence_srs::MaterializeResult mine_create_inner(AppState &state,
                                                  const std::filesystem::path &mines,
                                                  const std::vector<std::int64_t> &subtitle_ids,
                                                  std::int64_t target_subtitle_id,
                                                  const std::vector<std::string> &kinds);
// Cuts the context clip, the frame and the target clip, stores one finished card per kind and
// removes the draft; on any failure the draft is removed too.
sentence_srs::MaterializeResult materialize_draft(AppState &state, const std::string &draft_id,
                                                  const std::filesystem::path &mines,
                                                  const std::vector<std::string> &kinds,
                                                  std::int64_t target_subtitle_id);

} // namespace lumora::commands::sentence_cards
