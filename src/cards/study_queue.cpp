/*
 * Turns queue entries into their JSON form, either as a JSON value through to_json or as text
 * through the pair json_room and write_json, and interleaves two due lists. The kind comes from
 * the variant's type for a QueueItem and from card_kind for a SentenceEntry, and the two routes
 * must agree. merge_by_due works on keys and indices alone, so no card is moved.
 */
#include "cards/study_queue.hpp"

#include <string_view>
#include <type_traits>

#include "base/json_record.hpp"

namespace lumora::study_queue {

namespace {

// The last branch takes any type not named above, so a new alternative of QueueItem needs its own
// branch here or it is written as "vuverodiv".
template <typename T> constexpr const char *kind_of() {
    if constexpr (std::is_same_v<T, VocabItem>)
        return "vocab";
    else if constexpr (std::is_same_v<T, DictationItem>)
        return "dictation";
    else
        return "vuverodiv";
}

const char *sentence_kind(const sentence_srs::SentenceStudyCard &card) {
    return card.card_kind == sentence_srs::kKindDictation ? "dictation" : "vuverodiv";
}

// Must name the same members with the same values as write_of, since the room counted here is
// meant for the text written there.
template <typename C> std::size_t room_of(const char *kind, const C &card) {
    json_record::RoomObj o;
    o("kind", std::string_view(kind))("card", card);
    return o.n;
}

template <typename C> char *write_of(char *out, const char *kind, const C &card) {
    json_record::TextObj o{out};
    o("kind", std::string_view(kind))("card", card);
    return o.close();
}

} // namespace

void to_json(nlohmann::ordered_json &j, const QueueItem &item) {
    j = nlohmann::ordered_json::object();
    // In ordered_json the object is a vector of pairs, so emplace_back appends without searching
    // for the key. That is sound as the object starts empty and the two keys differ; get_ref
    // throws unless j is already an object.
    auto &m = j.get_ref<nlohmann::ordered_json::object_t &>();
    std::visit(
        [&m](const auto &v) {
            m.emplace_back("kind", kind_of<std::decay_t<decltype(v)>>());
            m.emplace_back("card", nlohmann::ordered_json(v.card));
        },
        item);
}

std::size_t json_room(const QueueItem &item) {
    return std::visit(
        [](const auto &v) { return room_of(kind_of<std::decay_t<decltype(v)>>(), v.card); }, item);
}

char *write_json(char *out, const QueueItem &item) {
    return std::visit(
        [out](const auto &v) {
            return write_of(out, kind_of<std::decay_t<decltype(v)>>(), v.card);
        },
        item);
}

std::size_t json_room(const VocabEntry &entry) { return room_of("vocab", entry.card); }
char *write_json(char *out, const VocabEntry &entry) { return write_of(out, "vocab", entry.card); }
std::size_t json_room(const SentenceEntry &entry) {
    return room_of(sentence_kind(entry.card), entry.card);
}
char *write_json(char *out, const SentenceEntry &entry) {
    return write_of(out, sentence_kind(entry.card), entry.card);
}

// Makes the same choice as sentence_kind, so an item and an entry of one card carry the same kind.
QueueItem sentence_item(sentence_srs::SentenceStudyCard card) {
    if (card.card_kind == sentence_srs::kKindDictation)
        return DictationItem{std::move(card)};
    return VuverodivItem{std::move(card)};
}

// Keys 10, 30 and 10, 20 give (true, 0), (false, 0), (false, 1), (true, 1): the tie at 10 goes to
// the vocabulary card. Both inputs must already ascend.
std::vector<std::pair<bool, std::size_t>>
merge_by_due(const std::vector<std::int64_t> &vocab_keys,
             const std::vector<std::int64_t> &sentence_keys) {
    std::vector<std::pair<bool, std::size_t>> out;
    out.reserve(vocab_keys.size() + sentence_keys.size());
    std::size_t i = 0, j = 0;
    while (i < vocab_keys.size() && j < sentence_keys.size()) {
        if (vocab_keys[i] <= sentence_keys[j])
            out.emplace_back(true, i++);
        else
            out.emplace_back(false, j++);
    }
    // One list is used up by now, so at most one of these two loops adds anything.
    for (; i < vocab_keys.size(); ++i)
        out.emplace_back(true, i);
    for (; j < sentence_keys.size(); ++j)
        out.emplace_back(false, j);
    return out;
}

// Matches the ORDER BY of the sentence due query; if the two differed, merge_by_due would be given
// keys out of order.
std::int64_t sentence_key(const sentence_srs::SentenceCard &card) {
    return card.due_at_ms.value_or(card.last_review_ms.value_or(0));
}

} // namespace lumora::study_queue
