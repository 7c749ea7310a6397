/*
 * Lists decks with their card counts and creates, renames and deletes them. Both lists go through
 * one reader that runs two statements, the first for the cards without a deck and the second for
 * the rows of vocab_decks. The callers differ only in the card table and the due condition they
 * build into the SQL.
 */
#include "cards/deck_rows.hpp"

#include <string>

#include "cards/due_conditions.hpp"

namespace lumora::db {
namespace {

// The reader takes columns by position: default_deck must give total and due, named must give id,
// name, total and due. Both take the current time as ?1.
struct DeckQueries {
    std::string default_deck;
    std::string named;
};

// Two statements whatever the number of decks: the counts are correlated subqueries over the
// cards' deck index.
std::vector<vocabulary::DeckInfo> list(const Database &db, const DeckQueries &q) {
    // One time serves both statements, so every deck is counted against the same moment.
    const std::int64_t now = chrono_now_ms();
    auto conn = db.locked_conn();
    std::vector<vocabulary::DeckInfo> out;
    auto st = conn->prepare(q.default_deck);
    st.bind(1, now);
    if (!st.step())
        throw no_rows_error();
    out.push_back({std::nullopt, "", st.get_int(0), st.get_int(1)});
    st = conn->prepare(q.named);
    st.bind(1, now);
    while (st.step())
        out.push_back({st.get_text(0), st.get_text(1), st.get_int(2), st.get_int(3)});
    return out;
}

} // namespace

std::vector<vocabulary::DeckInfo> vocab_deck_list(const Database &db) {
    // The condition is joined on after AND without brackets of its own, which works only while its
    // OR stays inside the brackets it carries.
    static const std::string due = vocabulary::kVocabDueCondition;
    static const DeckQueries q{
        "SELECT (SELECT COUNT(*) FROM vocab_cards vc WHERE vc.deck_id IS NULL), "
        "(SELECT COUNT(*) FROM vocab_cards vc WHERE vc.deck_id IS NULL AND " +
            due + ")",
        "SELECT d.id, d.name, (SELECT COUNT(*) FROM vocab_cards vc WHERE vc.deck_id=d.id), "
        "(SELECT COUNT(*) FROM vocab_cards vc WHERE vc.deck_id=d.id AND " +
            due + ") FROM vocab_decks d ORDER BY d.position, d.created_at"};
    return list(db, q);
}

// The total names the 'ready' status itself; the due count does not, because the sentence due
// condition already holds it.
std::vector<sentence_srs::DeckInfo> sentence_deck_list(const Database &db) {
    static const std::string due = vocabulary::kSentenceDueCondition;
    static const DeckQueries q{
        "SELECT (SELECT COUNT(*) FROM sentence_cards sc WHERE sc.status='ready' AND "
        "sc.deck_id IS NULL), (SELECT COUNT(*) FROM sentence_cards sc WHERE sc.deck_id IS NULL "
        "AND " +
            due + ")",
        "SELECT d.id, d.name, (SELECT COUNT(*) FROM sentence_cards sc WHERE sc.status='ready' "
        "AND sc.deck_id=d.id), (SELECT COUNT(*) FROM sentence_cards sc WHERE sc.deck_id=d.id AND " +
            due + ") FROM vocab_decks d ORDER BY d.position, d.created_at"};
    return list(db, q);
}

void vocab_deck_create(const Database &db, std::string_view id, std::string_view name,
                       std::int64_t created_at) {
    auto conn = db.locked_conn();
    std::int64_t position = 1;
    try {
        // An empty table gives 0 + 1 = 1, and positions 1, 2 and 5 give 6, so gaps are not filled.
        // If the read throws, the initial 1 stands.
        position = conn->query_int("SELECT COALESCE(MAX(position), 0) + 1 FROM vocab_decks");
    } catch (const std::exception &) {
        // An unreadable position is no reason to refuse the deck.
    }
    conn->execute("INSERT INTO vocab_decks (id, name, position, created_at) VALUES (?1,?2,?3,?4)",
                  id, name, position, created_at);
}

// An unknown id matches no row and passes silently.
void vocab_deck_rename(const Database &db, std::string_view id, std::string_view name) {
    db.locked_conn()->execute("UPDATE vocab_decks SET name = ?1 WHERE id = ?2", name, id);
}

void vocab_deck_delete(const Database &db, std::string_view id) {
    auto conn = db.locked_conn();
    // IMMEDIATE takes the write lock at once, so no other connection can put a card into the deck
    // between the updates and the delete. Both updates are needed: a card left naming the deleted
    // deck would count in no list entry.
    Transaction tx(*conn, "BEGIN IMMEDIATE");
    conn->execute("UPDATE vocab_cards SET deck_id = NULL WHERE deck_id = ?1", id);
    conn->execute("UPDATE sentence_cards SET deck_id = NULL WHERE deck_id = ?1", id);
    conn->execute("DELETE FROM vocab_decks WHERE id = ?1", id);
    tx.commit();
}

} // namespace lumora::db
