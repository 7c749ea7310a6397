#pragma once
// The streak: consecutive local days on which the learner practised enough. A day counts when its
// practice events, plus one per full five minutes watched, reach the daily goal; days before the
// goal rule was first applied count with any practice event; a missed gap is bridged whole by
// streak freezes granted before it, or not at all. Computing the status brings the stored records
// up to date (the rule's start, the completed-days list, freeze consumptions), whoever asks.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace lumora::db::streak {

inline constexpr std::int64_t kDefaultDailyGoal = 10;
inline constexpr std::int64_t kMinDailyGoal = 1;
inline constexpr std::int64_t kMaxDailyGoal = 999;
// Watching this long counts as one practice event of the day.
inline constexpr std::int64_t kWatchMsPerEvent = 300'000;
// One watch report covers at most this much active watching.
inline constexpr std::int64_t kMaxActiveMs = 600'000;

// JSON: {"streakDays", "bestStreak", "todayCount", "dailyGoal", "goalMetToday",
// "frozenInStreak"}.
struct StreakStatus {
    std::int64_t streak_days = 0;
    std::int64_t best_streak = 0;
    std::int64_t today_count = 0;
    std::int64_t daily_goal = kDefaultDailyGoal;
    bool goal_met_today = false;
    std::int64_t frozen_in_streak = 0;
    bool operator==(const StreakStatus &) const = default;
};
void to_json(nlohmann::ordered_json &j, const StreakStatus &v);

// The stored goal: a signed decimal integer (optional sign, digits, nothing else), 10 when absent
// or unreadable, then clamped to 1…999.
std::int64_t goal_from_setting(const std::optional<std::string> &value);

// Epoch days of the event days before the rule's start (all of them when the start does not
// parse) and of every completed day; texts that are not days are skipped.
std::set<std::int64_t> merge_qualified(const std::vector<std::string> &event_days,
                                       const std::vector<std::string> &completed_days,
                                       std::string_view rule_since);
// The run of consecutive days ending at today when today is in the set, else at yesterday.
std::int64_t current_streak(const std::set<std::int64_t> &days, std::int64_t today);
// The longest run of consecutive days; 0 for none.
std::int64_t best_streak_of(const std::set<std::int64_t> &days);

// Milliseconds watched in chunks created in [start, end); 0 when none.
std::int64_t watched_ms_in(Connection &conn, std::int64_t start, std::int64_t end);

} // namespace lumora::db::streak

namespace lumora::db {

// A watch chunk at the current instant, filed under its local day. Any video id is taken.
void insert_watch_chunk(const Database &db, std::int64_t video_id, std::int64_t active_ms);

// The streak status now; writes the rule's start on first use, records today when its goal is
// met and consumes freezes for the latest gap. Fails with "malformed local day {}" when today's
// local midnights cannot be found.
streak::StreakStatus streak_status_data(const Database &db);

// Appends `day` to the completed-days list when `met` and it is not there yet (a stored value that
// is not a list of days is reported on standard error and replaced); answers the list. One
// "BEGIN IMMEDIATE" transaction.
std::vector<std::string> record_completed_day(const Database &db, std::string_view day, bool met);

// The frozen epoch days, after bridging the gap before `today` with freezes when today qualifies,
// yesterday is neither qualified nor frozen, and enough freezes granted before the gap are left.
// One "BEGIN IMMEDIATE" transaction.
std::set<std::int64_t>
reconcile_freezes(const Database &db, const std::set<std::int64_t> &qualified, std::int64_t today);

} // namespace lumora::db
