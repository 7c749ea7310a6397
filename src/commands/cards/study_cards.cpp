/*
 * Registers the deck, card media and card content commands and holds the functions behind them.
 * These are thin: they check or tidy their arguments, hand the work to the database and card
 * layers, and let errors travel up to the command table. Media takes two steps: a store command
 * saves the file and answers its name and resolved path, and vocab_set_card_media then ties a file
 * to a card. Grammar readings arrive through the Decode specialisation before they are normalised
 * and stored.
 */
#include "commands/cards/study_cards.hpp"

#include "base/utf8.hpp"
#include "cards/card.hpp"
#include "cards/card_media.hpp"
#include "cards/content_rows.hpp"
#include "cards/deck_rows.hpp"
#include "cards/vocab_rows.hpp"
#include "commands/records.hpp"
#include "commands/table.hpp"

namespace lumora::commands {

// The names given to each handler stand in the order of the function's parameters, so a parameter
// added, removed or moved below has to be matched here.
std::vector<CommandSpec> study_cards_commands() {
    using namespace study_cards;
    constexpr auto Text = FailureType::Text;
    return {
        {"vocab_deck_list", Async, Text, handler(&vocab_deck_list, {"state"})},
        {"sentence_deck_list", Async, Text, handler(&sentence_deck_list, {"state"})},
        {"vocab_deck_create", Async, Text, handler(&vocab_deck_create, {"state", "name"})},
        {"vocab_deck_rename", Async, Text, handler(&vocab_deck_rename, {"state", "id", "name"})},
        {"vocab_deck_delete", Async, Text, handler(&vocab_deck_delete, {"state", "id"})},
        {"vocab_store_card_image", Async, Text, handler(&vocab_store_card_image, {"imageBytes"})},
        {"vocab_store_card_video", Async, Text, handler(&vocab_store_card_video, {"sourcePath"})},
        {"vocab_set_card_media", Async, Text,
         handler(&vocab_set_card_media, {"state", "cardId", "mediaFile", "mediaKind"})},
        {"vocab_cached_answer", Async, Text, handler(&vocab_cached_answer, {"state", "cardId"})},
        {"vocab_set_card_grammar", Async, Text,
         handler(&vocab_set_card_grammar, {"state", "cardId", "readings"})},
    };
}

vocabulary::grammar::GrammarReading
Decode<vocabulary::grammar::GrammarReading>::from(const nlohmann::json &v) {
    // Checked before the fields are read, so a string or an array is reported as a wrong type for
    // the whole reading.
    if (!v.is_object())
        mismatch(v, "struct GrammarReading");
    return {record_field<std::string>(v, "pos"), record_field<std::string>(v, "form")};
}

} // namespace lumora::commands

namespace lumora::commands::study_cards {
namespace {

std::string trimmed(const std::string &text) { return std::string(utf8::trim(text)); }

vocabulary::StoredMedia stored(std::string name) {
    // The path is resolved while `name` still holds its text; the return line moves the name away.
    std::string path = card_media::resolve(name);
    return {std::move(name), std::move(path)};
}

} // namespace

std::vector<vocabulary::DeckInfo> vocab_deck_list(AppState &state) {
    return db::vocab_deck_list(state.db);
}

std::vector<sentence_srs::DeckInfo> sentence_deck_list(AppState &state) {
    return db::sentence_deck_list(state.db);
}

std::string vocab_deck_create(AppState &state, const std::string &name) {
    // The id is made here and not by the insert, so it can be returned without reading the row
    // back.
    std::string id = vocabulary::new_deck_id();
    db::vocab_deck_create(state.db, id, trimmed(name), vocabulary::card::now_ms());
    return id;
}

void vocab_deck_rename(AppState &state, const std::string &id, const std::string &name) {
    db::vocab_deck_rename(state.db, id, trimmed(name));
}

void vocab_deck_delete(AppState &state, const std::string &id) {
    db::vocab_deck_delete(state.db, id);
}

vocabulary::StoredMedia vocab_store_card_image(const std::vector<std::uint8_t> &image_bytes) {
    if (image_bytes.empty())
        throw Error("empty image");
    return stored(card_media::save_image_bytes(image_bytes));
}

vocabulary::StoredMedia vocab_store_card_video(const std::string &source_path) {
    return stored(card_media::save_video_from_path(source_path));
}

void vocab_set_card_media(AppState &state, const std::string &card_id,
                          const std::optional<std::string> &media_file,
                          const std::optional<std::string> &media_kind) {
    if (media_file.has_value() != media_kind.has_value())
        throw Error("mediaFile and mediaKind must be set together");
    // The attach hands back the reference it replaced. Reclaiming has to follow it: until the card
    // has let go of the old file, the card itself still counts as naming it.
    auto previous = vocabulary::attach_card_media(state.db, card_id, media_file, media_kind);
    vocabulary::reclaim_media_file(state.db, previous);
}

Value vocab_cached_answer(AppState &state, const std::string &card_id) {
    auto card = db::vocab_get_card(state.db, card_id);
    // A stored answer is not enough: one that usable_answer turns down gives null, just as a card
    // with no answer does.
    auto answer = vocabulary::card::usable_answer(card.cached_answer);
    if (!answer)
        return nullptr;
    Value j;
    to_json(j, *answer);
    return j;
}

std::vector<vocabulary::grammar::GrammarReading>
vocab_set_card_grammar(AppState &state, const std::string &card_id,
                       const std::vector<vocabulary::grammar::GrammarReading> &readings) {
    // The normalised list is both stored and returned, so the caller sees what the card now holds
    // and not what was sent. If nothing is left, `text` stays unset and the column is cleared,
    // with no empty list written.
    auto kept = vocabulary::grammar::normalize_readings(readings);
    std::optional<std::string> text;
    if (!kept.empty())
        text = vocabulary::grammar::to_json(kept);
    db::vocab_set_grammar(state.db, card_id, text);
    return kept;
}

} // namespace lumora::commands::study_cards
