#include "cards/due_conditions.hpp"

#include <string>

namespace lumora::vocabulary {

std::uint32_t srs_due_total(const db::Database &db) {
    const std::int64_t now = db::chrono_now_ms();
    auto conn = db.locked_conn();
    auto count = [&](std::string sql) {
        auto st = conn->prepare(sql);
        if (st.parameter_count() > 0)
            st.bind(1, now);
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
