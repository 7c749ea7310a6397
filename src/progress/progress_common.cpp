/*
 * Merges the rows of the four event tables into counts and lists by day, and handles the settings
 * that hold the learner's progress. The SQL over those tables is built once, on first use, from
 * kEventTables, so a table added there enters all of these queries and must have day and
 * created_at columns. The queries run on the connection they are handed, so a caller inside a
 * transaction also sees what it has just written. completed_days_in chains setting_in and
 * parse_completed_days, which turns a bad value into an empty list instead of an exception.
 */
#include "progress/progress_common.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "db/strict_row.hpp"
#include "progress/rewards.hpp"

namespace lumora::db::progress {

const std::string &ev_cte() {
    static const std::string text = [] {
        std::string union_all;
        for (auto table : kEventTables) {
            // UNION ALL keeps duplicates: two events with the same day and instant must still
            // count as two in events_on_day.
            if (!union_all.empty())
                union_all += " UNION ALL ";
            union_all += fmt::format("SELECT day, created_at FROM {}", table);
        }
        return fmt::format("WITH ev(day, created_at) AS ({}) ", union_all);
    }();
    return text;
}

std::int64_t events_on_day(Connection &conn, std::string_view day) {
    static const std::string sql = ev_cte() + "SELECT COUNT(*) FROM ev WHERE day = ?1";
    return conn.query_int(sql, day);
}

std::vector<std::string> event_days(Connection &conn) {
    // Each table's days come from its day index, so the union sorts hundreds of days rather than
    // every row of the four tables; the result is that of "SELECT DISTINCT day FROM ev".
    static const std::string sql = [] {
        std::string s;
        for (auto table : kEventTables) {
            // Plain UNION here, so a day found in several tables comes out once.
            if (!s.empty())
                s += " UNION ";
            s += fmt::format("SELECT day FROM {} GROUP BY day", table);
        }
        return s + " ORDER BY 1";
    }();
    auto st = conn.prepare(sql);
    std::vector<std::string> out;
    while (st.step())
        out.push_back(st.get_text(0));
    return out;
}

DaysAround days_around(std::int64_t ms) {
    constexpr std::int64_t kMsPerDay = 86'400'000;
    // Well inside the dates epoch_days_to_date_str writes.
    constexpr std::int64_t kFarDays = 10'000'000;
    // Division truncates towards zero, so a negative remainder takes off one more day: -1 ms gives
    // 0 - 1 = -1, which is 1969-12-31.
    std::int64_t e = ms / kMsPerDay - (ms % kMsPerDay < 0 ? 1 : 0);
    e = std::clamp(e, -kFarDays, kFarDays);
    return {rewards::epoch_days_to_date_str(e - 3), rewards::epoch_days_to_date_str(e + 3)};
}

std::vector<models::DayStat> events_per_day_since(Connection &conn, std::int64_t since) {
    // The result of "SELECT day, COUNT(*) FROM ev WHERE created_at >= ?1 GROUP BY day", without
    // reading a table row for each of a year's events.
    static const std::string sql = [] {
        std::string arms;
        for (auto table : kEventTables) {
            if (!arms.empty())
                arms += " UNION ALL ";
            // The first arm takes whole days from ?2 on; the second reads created_at only for the
            // days strictly between ?3 and ?2, at most five. The two ranges do not overlap, so no
            // row is counted twice.
            arms += fmt::format("SELECT day, COUNT(*) AS c FROM {0} WHERE day >= ?2 GROUP BY day "
                                "UNION ALL SELECT day, COUNT(*) FROM {0} WHERE day > ?3 AND "
                                "day < ?2 AND created_at >= ?1 GROUP BY day",
                                table);
        }
        return fmt::format("SELECT day, SUM(c) FROM ({}) GROUP BY day ORDER BY day", arms);
    }();
    const auto around = days_around(since);
    auto st = conn.prepare(sql);
    st.bind_all(since, around.from, around.below);
    std::vector<models::DayStat> out;
    while (st.step())
        out.push_back({strict::text_at(st, 0), strict::int_at(st, 1)});
    return out;
}

CompletedDays parse_completed_days(std::string_view value) {
    CompletedDays out;
    try {
        const auto doc = json_strict::parse_bounded(value);
        if (!doc.is_array())
            throw std::runtime_error(fmt::format("expected an array, found {}", doc.type_name()));
        for (const auto &item : doc) {
            if (!item.is_string())
                throw std::runtime_error(
                    fmt::format("expected a text in the array, found {}", item.type_name()));
            out.days.push_back(item.get<std::string>());
        }
    } catch (const std::exception &e) {
        // Days read before the bad item are dropped too: ["2025-01-01", 5] gives an empty list and
        // an error, not one day.
        out.days.clear();
        out.error = e.what();
    }
    return out;
}

std::vector<std::string> completed_days_in(Connection &conn) {
    auto value = setting_in(conn, kKeyStreakCompletedDays);
    if (!value)
        return {};
    return parse_completed_days(*value).days;
}

std::optional<std::string> setting_in(Connection &conn, std::string_view key) {
    auto v = conn.query_optional_text("SELECT value FROM app_settings WHERE key = ?1", key);
    // The outer optional is empty when there is no row, the inner one when the value is NULL;
    // callers see both as not set.
    if (!v || !*v)
        return std::nullopt;
    return **v;
}

void set_setting_in(Connection &conn, std::string_view key, std::string_view value) {
    conn.execute("INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 key, value);
}

} // namespace lumora::db::progress
