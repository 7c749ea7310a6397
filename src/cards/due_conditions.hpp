#pragma once
// When a card is due, as SQL conditions shared by every due list, statistic and total: each is a
// tail that stays valid after "SELECT ... FROM vocab_cards vc WHERE " (or sentence_cards sc),
// with ?1 = now in Unix milliseconds.
#include <cstdint>
#include <string>
#include <utility>

#include "db/database.hpp"

namespace lumora::vocabulary {

inline constexpr const char *kVocabDueCondition =
    "(vc.learning_state IN ('New','Learning','Relearning') OR (vc.learning_state = 'Review' AND "
    "(vc.due_at_ms IS NULL OR vc.due_at_ms <= ?1))) AND vc.suspended_at IS NULL";

inline constexpr const char *kSentenceDueCondition =
    "sc.status = 'ready'\n"
    "    AND sc.suspended_at IS NULL\n"
    "    AND (sc.learning_state IN ('New','Learning','Relearning')\n"
    "         OR (sc.learning_state = 'Review'\n"
    "             AND (sc.due_at_ms IS NULL OR sc.due_at_ms <= ?1)))";

// The two counts of `sql` ("SELECT due, all FROM ..." with ?1 = now) in one pass; no row is
// db::no_rows_error().
std::pair<std::int64_t, std::int64_t> due_and_all_counts(const db::Database &db,
                                                         const std::string &sql);

// The cards of both kinds due now.
std::uint32_t srs_due_total(const db::Database &db);

} // namespace lumora::vocabulary
