/*
 * Runs count queries against the current time, either a caller's own pair of counts or the total
 * of both card kinds built from the shared due conditions.
 */
#include "cards/due_conditions.hpp"

#include <string>

namespace lumora::vocabulary {

std::pair<std::int64_t, std::int64_t> due_and_all_counts(const db::Database &db,
                                                         const std::string &sql) {
    auto conn = db.locked_conn();
    auto st = conn->prepare(sql);
    st.bind(1, db::chrono_now_ms());
    if (!st.step())
        throw db::no_rows_error();
    return {st.get_int(0), st.get_int(1)};
}

std::uint32_t srs_due_total(const db::Database &db) {
    // Read once, so both card kinds are measured against the same moment.
    const std::int64_t now = db::chrono_now_ms();
    auto conn = db.locked_conn();
    auto count = [&](std::string sql) {
        auto st = conn->prepare(sql);
        // SQLite rejects a binding for a parameter the statement lacks, so a condition without ?1
        // can be counted too.
        if (st.parameter_count() > 0)
            st.bind(1, now);
        // COUNT without GROUP BY gives exactly one row even for an empty table, so the step needs
        // no check.
        st.step();
        return st.get_int(0);
    };
    auto vocab =
        count(std::string("SELECT COUNT(*) FROM vocab_cards vc WHERE ") + kVocabDueCondition);
    auto sentences =
        count(std::string("SELECT COUNT(*) FROM sentence_cards sc WHERE ") + kSentenceDueCondition);
    return static_cast<std::uint32_t>(vocab + sentences);
}

} // namespace lumora::vocabulary
