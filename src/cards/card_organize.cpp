/*
 * Edits tags, decks, suspension and types of many cards at once, with one set of helpers serving
 * both card kinds. Each public twin passes its kind's CardTable, or a statement from it, to a
 * shared helper that takes the connection itself. Tag edits read the lists they need first,
 * compute the new list in memory, and write only the cards whose list must change. Deck,
 * suspension and type edits read no card and go through write_each, which runs one statement per
 * id inside a transaction.
 */
#include "cards/card_organize.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "db/strict_row.hpp"

namespace lumora::db {
namespace {

// The statements of one card kind; the twins differ only here.
struct CardTable {
    // Both reading statements give the id in column 0 and the tags in column 1. The writing ones
    // take the new value as ?1 and the card id as ?2, an order the shared helpers rely on when
    // binding.
    const char *lookup_tags;
    const char *all_tags;
    const char *write_tags;
    const char *write_deck;
    const char *write_suspension;
};

// Filled by position, and every member has the same type, so two statements in the wrong order
// would still compile. Keep the order of CardTable here and in kSentence.
constexpr CardTable kVocab{
    "SELECT card_id, tags FROM vocab_cards WHERE card_id = ?1",
    "SELECT card_id, tags FROM vocab_cards",
    "UPDATE vocab_cards SET tags = ?1 WHERE card_id = ?2",
    "UPDATE vocab_cards SET deck_id = ?1 WHERE card_id = ?2",
    "UPDATE vocab_cards SET suspended_at = ?1 WHERE card_id = ?2",
};

constexpr CardTable kSentence{
    "SELECT card_id, tags FROM sentence_cards WHERE card_id = ?1",
    "SELECT card_id, tags FROM sentence_cards",
    "UPDATE sentence_cards SET tags = ?1 WHERE card_id = ?2",
    "UPDATE sentence_cards SET deck_id = ?1 WHERE card_id = ?2",
    "UPDATE sentence_cards SET suspended_at = ?1 WHERE card_id = ?2",
};

using Tags = std::vector<std::string>;

// An empty list becomes "[]", not NULL, so a card that loses its last tag keeps an empty array.
std::string tags_json(const Tags &tags) {
    // Compact, in list order; the texts came out of JSON, so they are valid UTF-8.
    return nlohmann::json(tags).dump();
}

bool holds(const Tags &tags, std::string_view tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Drops every occurrence, not just the first, and keeps the order of the rest.
Tags without(const Tags &tags, std::string_view tag) {
    Tags out;
    out.reserve(tags.size());
    for (const auto &t : tags)
        if (t != tag)
            out.push_back(t);
    return out;
}

// Works in two passes under one hold of the connection: look up the tags of all listed cards, then
// write those that need the change. Ids without a row never enter `found`, which is why they are
// not counted.
std::uint32_t set_cards_tag(const Database &db, const CardTable &table,
                            const std::vector<std::string> &card_ids, std::string_view raw_tag,
                            bool add) {
    const auto tag = utf8::trim(raw_tag);
    if (card_ids.empty() || tag.empty())
        return 0;
    auto conn = db.locked_conn();
    // Every lookup before the first write.
    std::vector<std::pair<std::string, Tags>> found;
    {
        auto st = conn->prepare(table.lookup_tags);
        for (const auto &id : card_ids) {
            // The statement is reused for each id, and it has to be reset before a new value can
            // be bound.
            st.reset();
            st.bind(1, id);
            if (st.step())
                found.emplace_back(strict::text_at(st, 0),
                                   strict::parse_tags(st.get_optional_text(1)));
        }
    }
    std::uint32_t written = 0;
    auto write = conn->prepare(table.write_tags);
    for (auto &[id, tags] : found) {
        const bool present = holds(tags, tag);
        // Nothing to do when the card is already in the wanted state: the tag is present and is to
        // be added, or absent and is to be removed. Such cards are not counted.
        if (present == add)
            continue;
        // A new tag goes to the end, so adding "c" to ["a","b"] stores ["a","b","c"].
        Tags next = add ? tags : without(tags, tag);
        if (add)
            next.emplace_back(tag);
        write.reset();
        write.bind_all(tags_json(next), id);
        write.run();
        ++written;
    }
    return written;
}

// Takes a connection rather than the database, so that sweep can call it while already holding
// one.
std::vector<std::pair<std::string, std::string>> tags_map_all(Connection &conn,
                                                              const CardTable &table) {
    auto st = conn.prepare(table.all_tags);
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step())
        out.emplace_back(strict::text_at(st, 0), strict::optional_text_at(st, 1).value_or(""));
    return out;
}

// The shared sweep of rename and delete: every list read first, then each changed card written.
template <typename Change>
std::uint32_t sweep(const Database &db, const CardTable &table, Change change) {
    // `change` gets a card's parsed list and answers the new one, or none to leave the card
    // unwritten and uncounted. The connection is held from the first read to the last write, and
    // the reading statement is finished before any update runs.
    auto conn = db.locked_conn();
    const auto all = tags_map_all(*conn, table);
    auto write = conn->prepare(table.write_tags);
    std::uint32_t written = 0;
    for (const auto &[id, text] : all) {
        auto next = change(strict::parse_tags(text));
        if (!next)
            continue;
        write.reset();
        write.bind_all(tags_json(*next), id);
        write.run();
        ++written;
    }
    return written;
}

std::uint32_t tag_rename(const Database &db, const CardTable &table, std::string_view old_tag,
                         std::string_view new_tag) {
    // Renaming "a" to "c" in ["a","b","c"] gives ["c","b"]: the renamed entry takes the first
    // place and the later "c" is dropped as a duplicate. When both names are equal, cards holding
    // the tag are still written and counted.
    return sweep(db, table, [&](const Tags &tags) -> std::optional<Tags> {
        if (!holds(tags, old_tag))
            return std::nullopt;
        Tags next;
        next.reserve(tags.size());
        for (const auto &t : tags) {
            std::string_view entry = t == old_tag ? new_tag : std::string_view(t);
            // Tested against the list built so far, so duplicates that have nothing to do with the
            // rename disappear too.
            if (!holds(next, entry))
                next.emplace_back(entry);
        }
        return next;
    });
}

std::uint32_t tag_delete(const Database &db, const CardTable &table, std::string_view tag) {
    return sweep(db, table, [&](const Tags &tags) -> std::optional<Tags> {
        // Answering none here keeps cards without the tag out of the count.
        if (!holds(tags, tag))
            return std::nullopt;
        return without(tags, tag);
    });
}

// One transaction: the statement run for every id with the same value; all ids or none.
template <typename V>
void write_each(const Database &db, const char *sql, const std::vector<std::string> &card_ids,
                const V &value) {
    // Returns before taking the connection, so an empty list opens no transaction.
    if (card_ids.empty())
        return;
    auto conn = db.locked_conn();
    // Nothing is read before the first write, so a deferred start waits out a busy writer too.
    Transaction tx(*conn, "BEGIN DEFERRED");
    auto st = conn->prepare(sql);
    for (const auto &id : card_ids) {
        st.reset();
        st.bind_all(value, id);
        st.run();
    }
    // The writes take effect only here; an exception in the loop skips this line.
    tx.commit();
}

// The result is passed to write_each as one value, so all cards suspended by a call share the same
// stamp.
std::optional<std::int64_t> suspension_value(bool suspended) {
    return suspended ? std::optional<std::int64_t>(chrono_now_ms()) : std::nullopt;
}

} // namespace

std::uint32_t vocab_set_cards_tag(const Database &db, const std::vector<std::string> &card_ids,
                                  std::string_view tag, bool add) {
    return set_cards_tag(db, kVocab, card_ids, tag, add);
}

std::uint32_t sentence_set_cards_tag(const Database &db, const std::vector<std::string> &card_ids,
                                     std::string_view tag, bool add) {
    return set_cards_tag(db, kSentence, card_ids, tag, add);
}

std::vector<std::pair<std::string, std::string>> vocab_tags_map_all(const Database &db) {
    // The temporary from locked_conn() lives until the end of the full expression, so it covers
    // the whole read.
    return tags_map_all(*db.locked_conn(), kVocab);
}

std::vector<std::pair<std::string, std::string>> sentence_tags_map_all(const Database &db) {
    return tags_map_all(*db.locked_conn(), kSentence);
}

std::uint32_t vocab_tag_rename(const Database &db, std::string_view old_tag,
                               std::string_view new_tag) {
    return tag_rename(db, kVocab, old_tag, new_tag);
}

std::uint32_t sentence_tag_rename(const Database &db, std::string_view old_tag,
                                  std::string_view new_tag) {
    return tag_rename(db, kSentence, old_tag, new_tag);
}

std::uint32_t vocab_tag_delete(const Database &db, std::string_view tag) {
    return tag_delete(db, kVocab, tag);
}

std::uint32_t sentence_tag_delete(const Database &db, std::string_view tag) {
    return tag_delete(db, kSentence, tag);
}

void vocab_set_cards_deck(const Database &db, const std::vector<std::string> &card_ids,
                          const std::optional<std::string> &deck_id) {
    write_each(db, kVocab.write_deck, card_ids, deck_id);
}

void sentence_set_cards_deck(const Database &db, const std::vector<std::string> &card_ids,
                             const std::optional<std::string> &deck_id) {
    write_each(db, kSentence.write_deck, card_ids, deck_id);
}

void vocab_set_cards_suspended(const Database &db, const std::vector<std::string> &card_ids,
                               bool suspended) {
    write_each(db, kVocab.write_suspension, card_ids, suspension_value(suspended));
}

void sentence_set_cards_suspended(const Database &db, const std::vector<std::string> &card_ids,
                                  bool suspended) {
    write_each(db, kSentence.write_suspension, card_ids, suspension_value(suspended));
}

// The parameter `tags_json` hides the helper function of that name, and its text goes into the row
// without being parsed. An id that matches no card changes nothing and raises no error.
void vocab_card_set_organization(const Database &db, std::string_view card_id,
                                 const std::optional<std::string> &deck_id,
                                 std::string_view tags_json) {
    db.locked_conn()->execute("UPDATE vocab_cards SET deck_id = ?1, tags = ?2 WHERE card_id = ?3",
                              deck_id, tags_json, card_id);
}

std::vector<vocabulary::CardTypeInfo> card_type_list(const Database &db) {
    auto conn = db.locked_conn();
    auto st =
        conn->prepare("SELECT id, name, builtin FROM card_types ORDER BY position, created_at");
    // Ties in position are settled by creation time, and any nonzero `builtin` reads as true.
    std::vector<vocabulary::CardTypeInfo> out;
    while (st.step())
        out.push_back({strict::text_at(st, 0), strict::text_at(st, 1), strict::int_at(st, 2) != 0});
    return out;
}

void vocab_set_cards_type(const Database &db, const std::vector<std::string> &card_ids,
                          const std::optional<std::string> &card_type_id) {
    if (card_ids.empty())
        return;
    std::optional<std::string> value;
    if (card_type_id) {
        // card_type_list and write_each each take the connection themselves, so none is held here.
        const auto types = card_type_list(db);
        const bool known = std::any_of(types.begin(), types.end(),
                                       [&](const auto &t) { return t.id == *card_type_id; });
        if (!known)
            throw Error(kUnknownCardTypePrefix + *card_type_id);
        // The classic type has to pass the check above like any other id; only then is it turned
        // into none. A NULL in the column therefore stands for both "classic" and no type given.
        if (*card_type_id != vocabulary::kClassicCardType)
            value = card_type_id;
    }
    write_each(db, "UPDATE vocab_cards SET card_type_id = ?1 WHERE card_id = ?2", card_ids, value);
}

} // namespace lumora::db
