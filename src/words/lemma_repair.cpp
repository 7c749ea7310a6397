/*
 * Runs the stored lemmas through two spelling rules, each of which asks is_word about candidate
 * spellings. Tokens come first and have their lemma updated in place; cards follow and can be
 * skipped when the new word would duplicate another card. The marker row is checked before any of
 * this and written last, even when nothing changed.
 */
#include "words/lemma_repair.hpp"

#include <string>

#include "base/utf8.hpp"
#include "words/lemma_queries.hpp"
#include "words/lemmatizer.hpp"

namespace lumora::db {

namespace lm = vocabulary::lemmatizer;

namespace {

using utf8::ascii_lower;

} // namespace

bool silent_e_repair_done(const Database &db) {
    return db.locked_conn()
        ->query_optional_text("SELECT value FROM app_settings WHERE key = ?1", kSilentERepairMarker)
        .has_value();
}

std::optional<SilentERepairCounts>
repair_silent_e_lemmas(const Database &db, const std::function<bool(std::string_view)> &is_word) {
    auto conn = db.locked_conn();
    if (conn->query_optional_text("SELECT value FROM app_settings WHERE key = ?1",
                                  kSilentERepairMarker))
        return std::nullopt;
    Transaction tx(*conn, "BEGIN DEFERRED");
    SilentERepairCounts counts;

    const auto tokens = silent_e_tokens(*conn);
    auto update_token = conn->prepare("UPDATE lemma_tokens SET lemma = ?1 WHERE id = ?2");
    auto set_lemma = [&](const std::string &lemma, std::int64_t id) {
        // The one prepared statement serves every token, so it has to be reset before new values
        // can be bound.
        update_token.reset();
        update_token.bind_all(lemma, id);
        update_token.run();
    };
    for (const auto &t : tokens) {
        // "pointe" with surface "pointing" becomes "point" if is_word accepts "point" and rejects
        // "pointe"; if it accepts both, the lemma stays.
        if (auto stem = lm::undo_unchecked_silent_e(t.lemma, t.surface, is_word)) {
            set_lemma(*stem, t.id);
            ++counts.reverted;
        } else if (t.source == "spacy") {
            // Only the cloud service's lemmas went through this rule when they were stored.
            auto fixed = lm::correct_over_lemmatization(t.lemma, t.surface, is_word);
            if (fixed != t.lemma) {
                set_lemma(fixed, t.id);
                ++counts.restored;
            }
        }
    }

    const auto cards = silent_e_cards(*conn);
    for (const auto &c : cards) {
        auto renamed = lm::undo_unchecked_silent_e(c.target_word, c.surface_form, is_word);
        // Unlike tokens, cards get the second rule whatever their source: "hop" with surface
        // "hoping" becomes "hope".
        const std::string word =
            renamed ? *renamed
                    : lm::correct_over_lemmatization(c.target_word, c.surface_form, is_word);
        // The second rule hands back an unmatched target with its capitals intact, so the plain
        // comparison is needed too.
        if (word == ascii_lower(c.target_word) || word == c.target_word)
            continue;
        // A skipped card keeps its old word and is not counted.
        if (silent_e_duplicate_exists(*conn, c.media_id, c.subtitle_id, word, c.card_id))
            continue;
        conn->execute("UPDATE vocab_cards SET target_word = ?1, cached_answer = NULL, ipa_us = "
                      "NULL, ipa_uk = NULL, grammar = NULL WHERE card_id = ?2",
                      word, c.card_id);
        ++counts.renamed;
    }

    conn->execute("INSERT INTO app_settings (key, value) VALUES (?1, '1')", kSilentERepairMarker);
    tx.commit();
    return counts;
}

} // namespace lumora::db
