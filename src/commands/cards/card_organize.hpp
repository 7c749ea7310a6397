#pragma once
// Organising commands of both card kinds (tags, suspension, bulk deck moves, the card type of
// vocabulary cards) and the statistics views. Failures answer the failing step's plain text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cards/card_type.hpp"
#include "cards/records.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "progress/records.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> card_organize_commands();

} // namespace lumora::commands

namespace lumora::commands::card_organize {

// "empty tag name"
inline constexpr const char *kEmptyTagName = "empty tag name";

void vocab_set_cards_deck(AppState &state, const std::vector<std::string> &card_ids,
                          const std::optional<std::string> &deck_id);
void sentence_set_cards_deck(AppState &state, const std::vector<std::string> &card_ids,
                             const std::optional<std::string> &deck_id);
void vocab_set_cards_tag(AppState &state, const std::vector<std::string> &card_ids,
                         const std::string &tag, bool add);
// The number of cards written.
std::uint32_t sentence_set_cards_tag(AppState &state, const std::vector<std::string> &card_ids,
                                     const std::string &tag, bool add);
void vocab_set_cards_suspended(AppState &state, const std::vector<std::string> &card_ids,
                               bool suspended);
void sentence_set_cards_suspended(AppState &state, const std::vector<std::string> &card_ids,
                                  bool suspended);
// The tags are stored exactly as received.
void vocab_card_set_organization(AppState &state, const std::string &card_id,
                                 const std::optional<std::string> &deck_id,
                                 const std::vector<std::string> &tags);
// The new name is trimmed; blank fails with "empty tag name", and a rename to the same name
// writes nothing.
void vocab_tag_rename(AppState &state, const std::string &old_tag, const std::string &new_tag);
void sentence_tag_rename(AppState &state, const std::string &old_tag, const std::string &new_tag);
void vocab_tag_delete(AppState &state, const std::string &tag);
void sentence_tag_delete(AppState &state, const std::string &tag);

std::vector<vocabulary::CardTypeInfo> card_type_list(AppState &state);
void vocab_set_cards_type(AppState &state, const std::vector<std::string> &card_ids,
                          const std::optional<std::string> &card_type_id);

// "rangeDays": absent is 30, below 0 is 0 (everything).
db::models::VocaStatData vocab_get_stats(AppState &state,
                                         const std::optional<std::int64_t> &range_days);
// The kind is checked first: "unknown card kind: {}" unless absent, "vuverodiv" or "dictation".
db::models::SentenceStatData sentence_get_stats(AppState &state,
                                                const std::optional<std::int64_t> &range_days,
                                                const std::optional<std::string> &kind);

} // namespace lumora::commands::card_organize
