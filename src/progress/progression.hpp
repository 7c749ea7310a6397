#pragma once
// The learner's standing: total XP by source (recomputed from the activity tables and the reward
// ledger on every call, never stored), the level on a square curve, the XP of the current ISO
// week (weeks turn at Monday 00:00 UTC), seventeen badges with their celebration state, the badge
// introduction flag and today's rewards block. Computing it runs the day's reward
// reconciliation first, the only moment at which challenges and bonuses are awarded.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "progress/rewards.hpp"

namespace lumora::db::progression {

enum class BadgeMetric {
    Streak,            // the longest run of covered days ever (qualified or frozen)
    WatchMs,           // all watch time
    Reviews,           // review logs of both card kinds
    PronAttempts,      // pronunciation attempts
    DictationAttempts, // dictation attempts
    GoalDays,          // qualified days; frozen days do not count
};

struct BadgeDef {
    std::string_view id;
    std::int64_t threshold;
    BadgeMetric metric;
};

// In the order the interface lists them.
inline constexpr std::array<BadgeDef, 17> BADGES = {{
    {"streak_7", 7, BadgeMetric::Streak},
    {"streak_30", 30, BadgeMetric::Streak},
    {"streak_100", 100, BadgeMetric::Streak},
    {"streak_365", 365, BadgeMetric::Streak},
    {"watch_1h", 3'600'000, BadgeMetric::WatchMs},
    {"watch_10h", 36'000'000, BadgeMetric::WatchMs},
    {"watch_50h", 180'000'000, BadgeMetric::WatchMs},
    {"reviews_100", 100, BadgeMetric::Reviews},
    {"reviews_1k", 1'000, BadgeMetric::Reviews},
    {"reviews_5k", 5'000, BadgeMetric::Reviews},
    {"pron_10", 10, BadgeMetric::PronAttempts},
    {"pron_100", 100, BadgeMetric::PronAttempts},
    {"pron_1k", 1'000, BadgeMetric::PronAttempts},
    {"dictation_10", 10, BadgeMetric::DictationAttempts},
    {"dictation_100", 100, BadgeMetric::DictationAttempts},
    {"goal_days_10", 10, BadgeMetric::GoalDays},
    {"goal_days_50", 50, BadgeMetric::GoalDays},
}};

// JSON: {"id", "earned", "progress", "threshold", "celebratedAt"}; progress is not capped.
struct BadgeStatus {
    std::string id;
    bool earned = false;
    std::int64_t progress = 0;
    std::int64_t threshold = 0;
    std::optional<std::int64_t> celebrated_at;
};
void to_json(nlohmann::ordered_json &j, const BadgeStatus &v);

// JSON: {"pron", "dictation", "reviews", "watch", "instant", "bonus"}.
struct XpBySource {
    std::int64_t pron = 0;
    std::int64_t dictation = 0;
    std::int64_t reviews = 0;
    std::int64_t watch = 0;
    std::int64_t instant = 0;
    std::int64_t bonus = 0;
};
void to_json(nlohmann::ordered_json &j, const XpBySource &v);

// JSON: {"xp", "level", "levelProgress", "xpBySource", "weeklyXp", "weekKey", "badges",
// "introPending", "rewards"}.
struct ProgressionStatus {
    std::int64_t xp = 0;
    std::int64_t level = 0;
    double level_progress = 0;
    XpBySource xp_by_source;
    std::int64_t weekly_xp = 0;
    std::string week_key;
    std::vector<BadgeStatus> badges;
    bool intro_pending = false;
    rewards::RewardsBlock rewards;
};
void to_json(nlohmann::ordered_json &j, const ProgressionStatus &v);

// Reaching level L takes 50·L² XP in total.
inline constexpr std::int64_t kXpLevelFactor = 50;
struct Level {
    std::int64_t level = 0;
    double progress = 0; // towards the next level, in [0, 1]
};
Level level_of(std::int64_t xp);

// The ISO week of an instant in UTC, "%G-W%V" (2025-W01); 1970-W01 for an instant beyond the
// calendar's years.
std::string iso_week_key(std::int64_t ms);
// Monday 00:00 UTC of the week holding the instant.
std::int64_t week_start_ms(std::int64_t ms);

} // namespace lumora::db::progression

namespace lumora::db {

// The status as of `at` (Unix ms): reconciles the day's rewards, then reads the totals. May mark
// the badge introduction done. Fails with "malformed local day {}" when the local day of `at`
// has no midnights.
progression::ProgressionStatus progression_status_at(const Database &db, std::int64_t at);
// The status now.
progression::ProgressionStatus progression_status_data(const Database &db);
// Records the first celebration time of each id (an id celebrated before keeps its time) and
// marks the introduction done, in one "BEGIN IMMEDIATE" transaction.
void mark_badges_celebrated(const Database &db, const std::vector<std::string> &ids);

} // namespace lumora::db
