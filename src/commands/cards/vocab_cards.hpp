#pragma once
// Vocabulary card commands: adding a card from a cue or by hand, listing, showing, counting,
// editing and deleting cards, and review (rating a card and previewing what each rating would
// give). Failures answer the failing step's plain text. What follows a command's main write
// (attaching media, clearing stale content, giving back media files, the review log, starting the
// example sentence) never fails the command; its problems are printed or logged.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/app.hpp"
#include "cards/card.hpp"
#include "cards/cards.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> vocab_cards_commands();

} // namespace lumora::commands

namespace lumora::commands::vocab_cards {

// "classic" as card type means none. An existing card of the same word on the same cue is the
// answer (created false) and nothing else happens.
vocabulary::AddCardResult vocab_add_card(App &app, AppState &state, std::int64_t subtitle_id,
                                         const std::string &target_word,
                                         const std::optional<std::string> &user_note,
                                         const std::optional<std::string> &card_type_id);
// Checks the sentence, the word and the media reference before anything is written.
vocabulary::AddManualCardResult vocab_add_manual_card(
    App &app, AppState &state, const std::string &target_word, const std::string &sentence,
    const std::optional<std::string> &user_note, const std::optional<std::string> &deck_id,
    const std::optional<std::string> &media_file, const std::optional<std::string> &media_kind,
    const std::optional<std::string> &card_type_id);

std::vector<vocabulary::card::CardListItem> vocab_list_cards(AppState &state,
                                                             std::int64_t media_id);
std::vector<vocabulary::card::CardListItem> vocab_list_all_cards(AppState &state);
std::vector<vocabulary::card::StudyCard>
vocab_get_all_due_cards(AppState &state, const std::optional<std::string> &deck_id,
                        const std::optional<bool> &default_only);
vocabulary::card::StudyCard vocab_get_study_card(AppState &state, const std::string &card_id);
// [due, total]; never fails.
std::pair<std::int64_t, std::int64_t> vocab_count_all(AppState &state);

// The schedule, deck, tags, card type, media and recordings stay.
void vocab_update_card(App &app, AppState &state, const std::string &card_id,
                       const std::string &target_word, const std::string &sentence,
                       const std::optional<std::string> &user_note);
// A missing card is no failure. Its files go when no other card names them.
void vocab_delete_card(AppState &state, const std::string &card_id);

// Writes the new schedule, then logs the rating (a failed log is dropped).
vocabulary::RateResult vocab_rate_card(AppState &state, const std::string &card_id,
                                       const std::string &rating);
// [again, hard, good, easy] in ms from now; writes nothing.
std::array<std::int64_t, 4> vocab_preview_intervals(AppState &state, const std::string &card_id);

} // namespace lumora::commands::vocab_cards
