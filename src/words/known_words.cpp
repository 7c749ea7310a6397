/*
 * Keeps one row per lemma and part of speech, with the state stored as text. Single and bulk
 * writes lower-case the lemma and share the same two statements, so both reach the same row. Reads
 * give a null part of speech as an empty string. The normaliser at the end touches no database and
 * works on code points in memory.
 */
#include "words/known_words.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "base/word_span.hpp"
#include "db/strict_row.hpp"

namespace lumora::db {

namespace known_words {
namespace {

// SQLite accepts this conflict clause only with a unique index or primary key on (lemma, pos).
constexpr const char *kUpsert =
    "INSERT INTO word_overrides (lemma, pos, state, marked_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(lemma, pos) DO UPDATE SET state = excluded.state, marked_at = excluded.marked_at";
constexpr const char *kDelete = "DELETE FROM word_overrides WHERE lemma = ?1 AND pos = ?2";

} // namespace

std::string_view state_text(OverrideState state) {
    switch (state) {
    case OverrideState::Known:
        return "known";
    case OverrideState::Unknown:
        return "unknown";
    case OverrideState::Excluded:
        return "excluded";
    }
    // Reached only when the value is none of the enumerators, as after a cast.
    return "known";
}

std::optional<OverrideState> state_from_text(std::string_view text) {
    // Compares with state_text's own spellings, so the two directions cannot drift apart; a new
    // state must be added to this list too.
    for (auto s : {OverrideState::Known, OverrideState::Unknown, OverrideState::Excluded})
        if (state_text(s) == text)
            return s;
    return std::nullopt;
}

std::vector<PairKey> excluded_words(const Database &db) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT lemma, COALESCE(pos, '') FROM word_overrides WHERE state = "
                            "'excluded' ORDER BY lemma");
    std::vector<PairKey> out;
    while (st.step())
        out.emplace_back(strict::text_at(st, 0), strict::text_at(st, 1));
    return out;
}

std::map<PairKey, OverrideState> word_overrides(const Database &db) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT lemma, COALESCE(pos, ''), state FROM word_overrides");
    std::map<PairKey, OverrideState> out;
    while (st.step()) {
        auto state = state_from_text(strict::text_at(st, 2));
        if (state)
            out[{strict::text_at(st, 0), strict::text_at(st, 1)}] = *state;
    }
    return out;
}

void set_word_override(const Database &db, std::string_view lemma, std::string_view pos,
                       OverrideState state) {
    db.locked_conn()->execute(kUpsert, unicode::to_lower(lemma), pos, state_text(state),
                              chrono_now_ms());
}

void clear_word_override(const Database &db, std::string_view lemma, std::string_view pos) {
    db.locked_conn()->execute(kDelete, unicode::to_lower(lemma), pos);
}

std::size_t apply_word_overrides_bulk(const Database &db,
                                      const std::vector<OverrideEntry> &entries) {
    auto conn = db.locked_conn();
    Transaction tx(*conn, "BEGIN DEFERRED");
    const auto now = chrono_now_ms();
    auto upsert = conn->prepare(kUpsert);
    auto remove = conn->prepare(kDelete);
    for (const auto &e : entries) {
        const auto lemma = unicode::to_lower(e.lemma);
        if (e.state) {
            // A statement that has run must be reset before SQLite accepts new bindings. For a
            // pair listed twice the later entry wins: a state followed by no state leaves no mark.
            upsert.reset();
            upsert.bind_all(lemma, e.pos, state_text(*e.state), now);
            upsert.run();
        } else {
            remove.reset();
            remove.bind_all(lemma, e.pos);
            remove.run();
        }
    }
    tx.commit();
    // Counts entries, not changed rows: a removal that found no mark is included.
    return entries.size();
}

} // namespace known_words

std::optional<std::string> vocab_normalize(std::string_view word) {
    // White space is no word character, so the one trim removes it too. Digits are kept ("mp3"),
    // but a number alone is no word.
    const auto cps = utf8::code_points(word);
    std::size_t first = 0, last = cps.size();
    while (first < last && !word_span::is_word_char(cps[first]))
        ++first;
    while (last > first && !word_span::is_word_char(cps[last - 1]))
        --last;
    // For "(U.S.)" first is 1 and last is 4, which keeps "U.S". Input without any word character
    // leaves an empty range, for which none_of is true, so it answers none as well.
    if (std::none_of(cps.begin() + static_cast<std::ptrdiff_t>(first),
                     cps.begin() + static_cast<std::ptrdiff_t>(last), unicode::is_alphabetic))
        return std::nullopt;
    std::string kept;
    for (std::size_t i = first; i < last; ++i)
        utf8::append(kept, cps[i]);
    return unicode::to_lower(kept);
}

} // namespace lumora::db
