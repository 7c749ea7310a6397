#include "commands/cards/study_queue_cmds.hpp"

#include <string>
#include <utility>

#include "cards/cards.hpp"
#include "cards/deck_rows.hpp"
#include "cards/due_conditions.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "cards/vocab_rows.hpp"
#include "commands/records.hpp"
#include "commands/table.hpp"

namespace lumora::commands {

std::vector<CommandSpec> study_queue_commands() {
    using namespace study_queue_cmds;
    constexpr auto Text = FailureType::Text;
    return {
        {"study_queue_counts", Async, Text, handler(&study_queue_counts, {"state"})},
        {"study_queue_deck_list", Async, Text, handler(&study_queue_deck_list, {"state"})},
        {"study_queue_due", Async, Text,
         handler(&study_queue_due, {"state", "deckId", "defaultOnly"})},
        {"srs_due_total", Async, FailureType::CommandError, handler(&srs_due_total, {"state"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::study_queue_cmds {

std::pair<std::int64_t, std::int64_t> study_queue_counts(AppState &state) {
    // Strict, unlike the vocab_count_all command: a count that cannot be read fails the answer
    // rather than showing a queue smaller than it is.
    const auto vocab = db::vocab_count_due_and_all(state.db);
    const auto sentences = db::sentence_count_all(state.db);
    return {vocab.first + sentences.first, vocab.second + sentences.second};
}

std::vector<study_queue::DeckInfo> study_queue_deck_list(AppState &state) {
    auto decks = db::vocab_deck_list(state.db);
    const auto sentence_decks = db::sentence_deck_list(state.db);
    for (auto &deck : decks) {
        for (const auto &s : sentence_decks) {
            if (s.id == deck.id) {
                deck.total += s.total;
                deck.due += s.due;
                break;
            }
        }
    }
    return decks;
}

Value study_queue_due(AppState &state, const std::optional<std::string> &deck_id,
                      const std::optional<bool> &default_only) {
    const bool only_default = default_only.value_or(false);
    // Each vocabulary card becomes its study form only as it is written: a second list of
    // thousands of cards is neither built nor freed.
    auto vocab = db::vocab_get_all_due_cards(state.db, deck_id, only_default);
    auto sentences = db::sentence_get_all_due_cards(state.db, deck_id, only_default);

    std::vector<std::int64_t> vocab_keys, sentence_keys;
    vocab_keys.reserve(vocab.size());
    sentence_keys.reserve(sentences.size());
    for (const auto &c : vocab)
        vocab_keys.push_back(c.due_at_ms.value_or(0));
    for (const auto &c : sentences)
        sentence_keys.push_back(study_queue::sentence_key(c));

    // The two kinds differ in size by a third, so room judged by the first card alone falls
    // short near the end of a long queue and the whole reply is copied: it is judged by the
    // first card of each kind instead (the vocabulary one unresolved, so that no media lookup
    // runs twice).
    ListReply reply;
    auto written_size = [](const auto &entry) {
        std::string scratch(json_room(entry), '\0');
        return static_cast<std::size_t>(write_json(scratch.data(), entry) - scratch.data()) + 1;
    };
    std::size_t room = 2;
    if (!vocab.empty())
        room +=
            written_size(study_queue::VocabEntry{std::as_const(vocab.front()).to_study_card()}) *
            vocab.size();
    if (!sentences.empty())
        room += written_size(study_queue::SentenceEntry{
                    sentence_srs::SentenceStudyCard::from(sentences.front())}) *
                sentences.size();
    reply.reserve(room * 9 / 8);
    // Each card is written as it is merged, straight from its study form: the queue of
    // thousands of cards is never held a second time as a list of entries.
    for (const auto &[from_vocab, i] : study_queue::merge_by_due(vocab_keys, sentence_keys)) {
        if (from_vocab) {
            const auto card = vocabulary::resolved_study_card(std::move(vocab[i]));
            reply.add(study_queue::VocabEntry{card});
        } else {
            const auto card = sentence_srs::SentenceStudyCard::from(std::move(sentences[i]));
            reply.add(study_queue::SentenceEntry{card});
        }
    }
    return std::move(reply).done();
}

std::uint32_t srs_due_total(AppState &state) {
    return record_step([&] { return vocabulary::srs_due_total(state.db); });
}

} // namespace lumora::commands::study_queue_cmds
