#pragma once
// What the streak, the progression status, the reward reconciliation and the dashboard share:
// the practice events (every pronunciation and dictation attempt and every review of either card
// kind, filed under its local day), the settings keys of the learner's progress, and the reading
// of the completed-days list.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "progress/records.hpp"

namespace lumora::db::progress {

// ---- settings keys (table app_settings) ---------------------------------------------------

inline constexpr std::string_view kKeyDailyGoal = "daily_goal";
inline constexpr std::string_view kKeyStreakRuleSince = "streak_rule_since";
inline constexpr std::string_view kKeyStreakCompletedDays = "streak_completed_days";
inline constexpr std::string_view kKeyBadgesCelebrated = "badges_celebrated";
inline constexpr std::string_view kKeyBadgesIntroDone = "badges_intro_done";

// ---- practice events ----------------------------------------------------------------------
// Instant-shadow attempts and watch time are not practice events.

// The tables whose rows are practice events, in the union's order.
inline constexpr std::array<std::string_view, 4> kEventTables = {
    "pronunciation_attempts", "dictation_attempts", "review_logs", "sentence_review_logs"};

// "WITH ev(day, created_at) AS (...) ": put before a statement that reads `ev`.
const std::string &ev_cte();

// The events whose day is `day`.
std::int64_t events_on_day(Connection &conn, std::string_view day);
// The distinct days of the events, ascending.
std::vector<std::string> event_days(Connection &conn);

// The local days around an instant that decide which rows were created at or after it: a row's
// day is the local day of its instant in a zone less than a day from UTC, so every row filed on
// `from` or later was created after the instant and every row filed on `below` or earlier before
// it; only the rows filed between need their instants read.
struct DaysAround {
    std::string below;
    std::string from;
};
DaysAround days_around(std::int64_t ms);

// The events created at or after `since`, counted per day, ascending; days without any are
// absent. Reads the day indexes alone but for the few days around `since`.
std::vector<models::DayStat> events_per_day_since(Connection &conn, std::int64_t since);

// ---- the completed-days list ----------------------------------------------------------------

// The stored value of "streak_completed_days" read as a JSON array of texts; the parser's message
// when it is not one.
struct CompletedDays {
    std::vector<std::string> days;
    std::optional<std::string> error;
};
CompletedDays parse_completed_days(std::string_view value);
// The list as stored on `conn`: no row or a value that is not a list gives an empty one.
std::vector<std::string> completed_days_in(Connection &conn);

// A setting's value read on `conn` (the caller's connection or open transaction).
std::optional<std::string> setting_in(Connection &conn, std::string_view key);
// Inserts or replaces a setting on `conn`.
void set_setting_in(Connection &conn, std::string_view key, std::string_view value);

} // namespace lumora::db::progress
