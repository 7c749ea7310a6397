/*
 * Binds the organising and statistics commands to the database layer: the table maps each command
 * name to a function below, and the simpler ones pass their arguments straight on with state.db.
 * Shared work sits in two helpers, one that cleans a new tag name before either rename and one
 * that settles the day range for both statistics views. Checks made here run before the command's
 * database call, so a rejected argument leaves the data as it was.
 */
#include "commands/cards/card_organize.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "cards/card_organize.hpp"
#include "cards/card_stats.hpp"
#include "cards/sentence_srs/build.hpp"
#include "commands/table.hpp"

namespace lumora::commands {

std::vector<CommandSpec> card_organize_commands() {
    using namespace card_organize;
    constexpr auto Text = FailureType::Text;
    // The key lists pair with the C++ parameters by position, not by name: "old" and "new" stand
    // for old_tag and new_tag, so reordering a signature means reordering its list.
    return {
        {"vocab_set_cards_deck", Async, Text,
         handler(&vocab_set_cards_deck, {"state", "cardIds", "deckId"})},
        {"vocab_set_cards_tag", Async, Text,
         handler(&vocab_set_cards_tag, {"state", "cardIds", "tag", "add"})},
        {"vocab_set_cards_suspended", Async, Text,
         handler(&vocab_set_cards_suspended, {"state", "cardIds", "suspended"})},
        {"vocab_card_set_organization", Async, Text,
         handler(&vocab_card_set_organization, {"state", "cardId", "deckId", "tags"})},
        {"vocab_tag_rename", Async, Text, handler(&vocab_tag_rename, {"state", "old", "new"})},
        {"vocab_tag_delete", Async, Text, handler(&vocab_tag_delete, {"state", "tag"})},
        {"sentence_tag_rename", Async, Text,
         handler(&sentence_tag_rename, {"state", "old", "new"})},
        {"sentence_tag_delete", Async, Text, handler(&sentence_tag_delete, {"state", "tag"})},
        {"sentence_set_cards_deck", Async, Text,
         handler(&sentence_set_cards_deck, {"state", "cardIds", "deckId"})},
        {"sentence_set_cards_tag", Async, Text,
         handler(&sentence_set_cards_tag, {"state", "cardIds", "tag", "add"})},
        {"sentence_set_cards_suspended", Async, Text,
         handler(&sentence_set_cards_suspended, {"state", "cardIds", "suspended"})},
        {"card_type_list", Async, Text, handler(&card_type_list, {"state"})},
        {"vocab_set_cards_type", Async, Text,
         handler(&vocab_set_cards_type, {"state", "cardIds", "cardTypeId"})},
        {"vocab_get_stats", Async, Text, handler(&vocab_get_stats, {"state", "rangeDays"})},
        {"sentence_get_stats", Async, Text,
         handler(&sentence_get_stats, {"state", "rangeDays", "kind"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::card_organize {
namespace {

constexpr std::int64_t kDefaultRangeDays = 30;

// The default is filled in before the lower limit is applied: absent gives 30, 7 stays 7, 0 stays
// 0 and -5 becomes 0. There is no upper limit.
std::int64_t range_of(const std::optional<std::int64_t> &range_days) {
    return std::max<std::int64_t>(range_days.value_or(kDefaultRangeDays), 0);
}

// The trimmed new name, or none when the rename has nothing to write.
std::optional<std::string> rename_target(const std::string &old_tag, const std::string &new_tag) {
    const auto name = utf8::trim(new_tag);
    // Tested before the comparison with the old name, so a new name of spaces fails even when the
    // old tag is blank as well.
    if (name.empty())
        throw Error(kEmptyTagName);
    // Only the new name is trimmed: "verb" to " verb " counts as no change, while an old tag "
    // verb " renamed to "verb" goes on to the database.
    if (old_tag == name)
        return std::nullopt;
    return std::string(name);
}

} // namespace

// An absent deck id is passed down as it is; nothing here replaces or rejects it.
void vocab_set_cards_deck(AppState &state, const std::vector<std::string> &card_ids,
                          const std::optional<std::string> &deck_id) {
    db::vocab_set_cards_deck(state.db, card_ids, deck_id);
}

void sentence_set_cards_deck(AppState &state, const std::vector<std::string> &card_ids,
                             const std::optional<std::string> &deck_id) {
    db::sentence_set_cards_deck(state.db, card_ids, deck_id);
}

void vocab_set_cards_tag(AppState &state, const std::vector<std::string> &card_ids,
                         const std::string &tag, bool add) {
    db::vocab_set_cards_tag(state.db, card_ids, tag, add);
}

// Hands the database layer's count back to the caller, which the vocabulary counterpart does not
// do.
std::uint32_t sentence_set_cards_tag(AppState &state, const std::vector<std::string> &card_ids,
                                     const std::string &tag, bool add) {
    return db::sentence_set_cards_tag(state.db, card_ids, tag, add);
}

void vocab_set_cards_suspended(AppState &state, const std::vector<std::string> &card_ids,
                               bool suspended) {
    db::vocab_set_cards_suspended(state.db, card_ids, suspended);
}

void sentence_set_cards_suspended(AppState &state, const std::vector<std::string> &card_ids,
                                  bool suspended) {
    db::sentence_set_cards_suspended(state.db, card_ids, suspended);
}

// Deck and tags go down in one call. The list is encoded as JSON text first: no tags give "[]",
// and order and duplicates are kept.
void vocab_card_set_organization(AppState &state, const std::string &card_id,
                                 const std::optional<std::string> &deck_id,
                                 const std::vector<std::string> &tags) {
    // The texts came out of the call's JSON, so they are valid UTF-8.
    db::vocab_card_set_organization(state.db, card_id, deck_id, nlohmann::json(tags).dump());
}

void vocab_tag_rename(AppState &state, const std::string &old_tag, const std::string &new_tag) {
    // An empty result means the name is unchanged and the database is left alone; a blank name has
    // already thrown inside rename_target.
    if (auto name = rename_target(old_tag, new_tag))
        db::vocab_tag_rename(state.db, old_tag, *name);
}

void sentence_tag_rename(AppState &state, const std::string &old_tag, const std::string &new_tag) {
    if (auto name = rename_target(old_tag, new_tag))
        db::sentence_tag_rename(state.db, old_tag, *name);
}

void vocab_tag_delete(AppState &state, const std::string &tag) {
    db::vocab_tag_delete(state.db, tag);
}

void sentence_tag_delete(AppState &state, const std::string &tag) {
    db::sentence_tag_delete(state.db, tag);
}

std::vector<vocabulary::CardTypeInfo> card_type_list(AppState &state) {
    return db::card_type_list(state.db);
}

void vocab_set_cards_type(AppState &state, const std::vector<std::string> &card_ids,
                          const std::optional<std::string> &card_type_id) {
    db::vocab_set_cards_type(state.db, card_ids, card_type_id);
}

db::models::VocaStatData vocab_get_stats(AppState &state,
                                         const std::optional<std::int64_t> &range_days) {
    return db::vocab_stat_data(state.db, range_of(range_days));
}

db::models::SentenceStatData sentence_get_stats(AppState &state,
                                                const std::optional<std::int64_t> &range_days,
                                                const std::optional<std::string> &kind) {
    // Runs before the range is settled and before the query, and its result, not the raw kind, is
    // what the query receives.
    const auto checked = sentence_srs::validate_stat_kind(kind);
    return db::sentence_stat_data(state.db, range_of(range_days), checked);
}

} // namespace lumora::commands::card_organize
