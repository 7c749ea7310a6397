#pragma once
// The one study queue of both card kinds: the entry of each kind, the deck with the counts of
// both, and the order in which two due lists, each already in due order, are interleaved.
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cards/card.hpp"
#include "cards/deck.hpp"
#include "cards/sentence_srs/card.hpp"

namespace lumora::study_queue {

struct VocabItem {
    vocabulary::card::StudyCard card;
};
struct VuverodivItem {
    sentence_srs::SentenceStudyCard card;
};
struct DictationItem {
    sentence_srs::SentenceStudyCard card;
};
using QueueItem = std::variant<VocabItem, VuverodivItem, DictationItem>;

// {"kind": "vocab" | "vuverodiv" | "dictation", "card": the card's own form}
void to_json(nlohmann::ordered_json &j, const QueueItem &item);
// The same form straight as text (base/json_record): the due list is answered so.
std::size_t json_room(const QueueItem &item);
char *write_json(char *out, const QueueItem &item);

// A card written where it lies, with the same form as its QueueItem: the due list writes each
// card in merge order without first moving its many fields into an item.
struct VocabEntry {
    const vocabulary::card::StudyCard &card;
};
struct SentenceEntry {
    const sentence_srs::SentenceStudyCard &card;
};
std::size_t json_room(const VocabEntry &entry);
char *write_json(char *out, const VocabEntry &entry);
std::size_t json_room(const SentenceEntry &entry);
char *write_json(char *out, const SentenceEntry &entry);

// A sentence card listed under its kind: "dictation" for exactly that kind, "vuverodiv" for any
// other.
QueueItem sentence_item(sentence_srs::SentenceStudyCard card);

// A deck with both kinds counted; the same record and form as the two deck lists.
using DeckInfo = vocabulary::DeckInfo;

// (from the vocabulary list, index in that list), one for every card of both lists. Walks both
// from the front: the vocabulary card goes first unless the sentence card's key is strictly
// smaller; neither list is re-sorted.
std::vector<std::pair<bool, std::size_t>>
merge_by_due(const std::vector<std::int64_t> &vocab_keys,
             const std::vector<std::int64_t> &sentence_keys);

// The sort key of a sentence card: its due time, else its last review, else 0.
std::int64_t sentence_key(const sentence_srs::SentenceCard &card);

} // namespace lumora::study_queue
