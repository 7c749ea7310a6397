#pragma once
// The study queue's commands: one due list of vocabulary and sentence cards in due order, the
// counts of both kinds together, overall and per deck, and the number of cards due now. Nothing
// is written; the reads of one command share no transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cards/study_queue.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> study_queue_commands();

} // namespace lumora::commands

namespace lumora::commands::study_queue_cmds {

// [due, total] of both kinds; a vocabulary count that cannot be read counts 0, a sentence count
// that cannot be read fails the command.
std::pair<std::int64_t, std::int64_t> study_queue_counts(AppState &state);
// The vocabulary deck list with each deck's sentence counts added; a sentence deck without a
// vocabulary entry does not appear.
std::vector<study_queue::DeckInfo> study_queue_deck_list(AppState &state);
// Every due card of both kinds for the deck filter, earliest first (ties to the vocabulary card):
// the list of `study_queue::QueueItem` as JSON text.
Value study_queue_due(AppState &state, const std::optional<std::string> &deck_id,
                      const std::optional<bool> &default_only);
// Vocabulary and sentence cards due now, over all decks.
std::uint32_t srs_due_total(AppState &state);

} // namespace lumora::commands::study_queue_cmds
