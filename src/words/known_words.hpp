#pragma once
// The learner's word marks (table "word_overrides"): a lemma and part of speech marked known,
// unknown or excluded from every vocabulary view, overriding what the word analysis decides; and
// the normaliser that keys a subtitle word in a video's vocabulary list.
//
// Lemmas are stored lower-cased (full Unicode mapping); parts of speech as the caller passes them,
// compared without case folding. Each operation takes one pooled connection; SQLite's failures
// pass as their own text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"

namespace lumora::db {

namespace known_words {

enum class OverrideState { Known, Unknown, Excluded };

// "known", "unknown", "excluded".
std::string_view state_text(OverrideState state);
std::optional<OverrideState> state_from_text(std::string_view text);

// One change of a bulk call; no state removes the pair's mark.
struct OverrideEntry {
    std::string lemma;
    std::string pos;
    std::optional<OverrideState> state;
};

using PairKey = std::pair<std::string, std::string>; // (lemma, part of speech)

// The (lemma, part of speech) pairs marked excluded, by lemma in byte order.
std::vector<PairKey> excluded_words(const Database &db);
// Every mark; rows with a state text other than the three are skipped.
std::map<PairKey, OverrideState> word_overrides(const Database &db);
// Stores the mark with the current time, replacing the pair's earlier mark.
void set_word_override(const Database &db, std::string_view lemma, std::string_view pos,
                       OverrideState state);
// A pair without a mark is no failure.
void clear_word_override(const Database &db, std::string_view lemma, std::string_view pos);
// Every entry in list order, one transaction under one time stamp: a failure applies none.
// Answers the number of entries.
std::size_t apply_word_overrides_bulk(const Database &db,
                                      const std::vector<OverrideEntry> &entries);

} // namespace known_words

// The word without surrounding white space and without the non-alphabetic characters at both
// ends, lower-cased; none when no letter is left ("(U.S.)" gives "u.s", "42" none).
std::optional<std::string> vocab_normalize(std::string_view word);

} // namespace lumora::db
