#pragma once
// Study-card commands: decks, card media (store a picture or clip, attach or clear a card's
// media) and the content fields read or set directly (cached answer, grammar readings). Failures
// answer the failing step's plain text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cards/deck.hpp"
#include "cards/grammar.hpp"
#include "cards/media.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> study_cards_commands();

template <> struct Decode<vocabulary::grammar::GrammarReading> {
    static constexpr bool optional = false;
    static vocabulary::grammar::GrammarReading from(const nlohmann::json &v);
};

} // namespace lumora::commands

namespace lumora::commands::study_cards {

std::vector<vocabulary::DeckInfo> vocab_deck_list(AppState &state);
std::vector<sentence_srs::DeckInfo> sentence_deck_list(AppState &state);
// The new deck's id; the name is trimmed, and may be empty.
std::string vocab_deck_create(AppState &state, const std::string &name);
void vocab_deck_rename(AppState &state, const std::string &id, const std::string &name);
void vocab_deck_delete(AppState &state, const std::string &id);

// "empty image" for no bytes.
vocabulary::StoredMedia vocab_store_card_image(const std::vector<std::uint8_t> &image_bytes);
vocabulary::StoredMedia vocab_store_card_video(const std::string &source_path);
// Both or neither ("mediaFile and mediaKind must be set together"); the previous file goes when
// no card names it any more.
void vocab_set_card_media(AppState &state, const std::string &card_id,
                          const std::optional<std::string> &media_file,
                          const std::optional<std::string> &media_kind);

// The usable stored answer, or null.
Value vocab_cached_answer(AppState &state, const std::string &card_id);
// Stores the normalised readings (NULL for none) and answers them.
std::vector<vocabulary::grammar::GrammarReading>
vocab_set_card_grammar(AppState &state, const std::string &card_id,
                       const std::vector<vocabulary::grammar::GrammarReading> &readings);

} // namespace lumora::commands::study_cards
