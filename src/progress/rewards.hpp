#pragma once
// The reward ledger (table reward_events), the local calendar day every activity row is filed
// under, the activity XP computed from the activity tables (never stored), and the lucky bonus
// rolled inside each scored insert's transaction. Amounts, activity names and reward kinds live
// here and nowhere else.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace lumora::db::rewards {

// Activity names: the rolls' names and the prefix of a lucky bonus's ref ("pron:12").
inline constexpr std::string_view kActivityPron = "pron";
inline constexpr std::string_view kActivityDict = "dict";
inline constexpr std::string_view kActivityReview = "rev";
inline constexpr std::string_view kActivitySentenceReview = "srev";

// Activity XP: per row, per distinct instant-shadow cue of a day, per whole watched minute of a
// day. The lucky roll's base XP of each activity is the same amount.
inline constexpr std::int64_t kXpPron = 15;
inline constexpr std::int64_t kXpDict = 10;
inline constexpr std::int64_t kXpReview = 5;
inline constexpr std::int64_t kXpSentenceReview = 5;
inline constexpr std::int64_t kXpInstantShadowCue = 2;
inline constexpr std::int64_t kXpWatchMinute = 2;

// Reward kinds (the `kind` column).
inline constexpr std::string_view kKindLucky = "lucky";
inline constexpr std::string_view kKindChallenge = "challenge";
inline constexpr std::string_view kKindDailyComplete = "daily_complete";
inline constexpr std::string_view kKindFreezeGrant = "freeze_grant";
inline constexpr std::string_view kKindGoalJackpot = "goal_jackpot";
inline constexpr std::string_view kKindPr = "pr";
inline constexpr std::string_view kKindFreezeConsume = "freeze_consume";

// A roll under this wins; at most kLuckyDailyCap lucky bonuses per local day.
inline constexpr double kLuckyChance = 0.08;
inline constexpr std::int64_t kLuckyDailyCap = 3;

// ---- draw tables ---------------------------------------------------------------------------
// A uniform draw picks the value of the first tier whose bound it is below.
struct DrawTier {
    double below;
    std::int64_t value;
};
inline constexpr double kAnyDraw = 2.0; // above every draw in [0, 1)
std::int64_t drawn_value(std::span<const DrawTier> tiers, double draw);

// The lucky bonus's multiplier.
inline constexpr std::array<DrawTier, 3> kLuckyMultipliers = {{{0.7, 2}, {0.95, 3}, {kAnyDraw, 5}}};
// The XP of a day whose three challenges are all awarded.
inline constexpr std::array<DrawTier, 4> kDailyCompleteBonus = {
    {{0.5, 25}, {0.8, 50}, {0.95, 75}, {kAnyDraw, 150}}};
// The XP of a day whose goal was met.
inline constexpr std::array<DrawTier, 5> kGoalJackpot = {
    {{0.4, 10}, {0.7, 20}, {0.85, 30}, {0.95, 50}, {kAnyDraw, 100}}};
// A daily-complete draw under this grants a freeze, unless kMaxFreezesHeld are held already.
inline constexpr double kFreezeGrantChance = 0.2;
inline constexpr std::int64_t kMaxFreezesHeld = 2;
// The daily-complete meta's "freeze" texts.
inline constexpr std::string_view kFreezeGranted = "granted";
inline constexpr std::string_view kFreezeFull = "full";
inline constexpr std::string_view kFreezeNone = "none";

// Personal records: the ref of each kind and the XP of either.
inline constexpr std::string_view kPrBestShadowScore = "best_shadow_score";
inline constexpr std::string_view kPrBestDailyXp = "best_daily_xp";
inline constexpr std::int64_t kPersonalRecordXp = 15;

// "malformed local day {day}": a day text without a parse or without local midnights.
std::string malformed_local_day(std::string_view day);

// `meta` texts: a compact object of at most one key. Whole reals print without a fraction (90),
// others in the shortest form that reads back exactly (87.5); non-finite reals as null.
using MetaValue = std::variant<std::int64_t, double, std::string>;
std::string meta_json(); // "{}"
std::string meta_json(std::string_view key, const MetaValue &value);

// ---- clock and random source -------------------------------------------------------------
// Activity rows and rewards take their instant and their draws from here, so tests can choose
// both. The program uses the system clock and a per-thread generator seeded from the operating
// system.

std::int64_t now_ms();
// A uniform draw in [0, 1).
double uniform01();
// [0, 1) from a 64-bit draw: its upper 53 bits times 2^-53.
double unit_interval(std::uint64_t bits);

struct Sources {
    std::function<std::int64_t()> now_ms; // unset: the system clock
    std::function<double()> uniform01;    // unset: the per-thread generator
};
// Installs `sources` for every thread while it lives; one at a time, not nested. Calls that may
// still be running must end before it is destroyed.
class ScopedSources {
  public:
    explicit ScopedSources(Sources sources);
    ~ScopedSources();
    ScopedSources(const ScopedSources &) = delete;
    ScopedSources &operator=(const ScopedSources &) = delete;

  private:
    Sources sources_;
};

// ---- days --------------------------------------------------------------------------------

// The local "%Y-%m-%d" day of an instant (Unix ms); the current local day for an instant more
// than about 30,000 years from 1970.
std::string local_day_of(std::int64_t ms);
// The day `days` after 1970-01-01 (before, when negative); "1970-01-01" beyond that range.
std::string epoch_days_to_date_str(std::int64_t days);

// ---- ledger primitives, on the caller's connection or open transaction --------------------

bool award_exists(Connection &conn, std::string_view day, std::string_view kind,
                  std::string_view ref);
// INSERT OR IGNORE; true when a row was written.
bool insert_reward(Connection &conn, std::int64_t ts, std::string_view day, std::string_view kind,
                   std::string_view ref, std::int64_t xp_delta, std::string_view meta);

// The lucky roll for the row `id` of `activity` just inserted in the caller's "BEGIN IMMEDIATE"
// transaction: draws u1 and u2; when u1 < 0.08 and fewer than three lucky rows exist for today,
// writes one with the multiplier 2 (u2 < 0.7), 3 (u2 < 0.95) or 5 and xp_delta base × (mult − 1).
// A failure is thrown, and the caller's rollback takes the rewarded row with it. Refused outside
// a transaction, where the day's count and the insert could interleave with another writer.
void roll_lucky_in_tx(Connection &conn, std::string_view activity, std::int64_t id,
                      std::int64_t base_xp);

struct ActivityXp {
    std::int64_t today_xp = 0;    // the activity XP of the day asked for
    std::int64_t best_before = 0; // the greatest activity XP of an earlier day, 0 when none
};
// One grouped statement over the activity tables.
ActivityXp daily_activity_xp(Connection &conn, std::string_view day);

// Freeze grants minus freeze consumptions.
std::int64_t freeze_balance(Connection &conn);
// Epoch days of the consumed freezes; rows whose day is not a date are skipped.
std::set<std::int64_t> frozen_epoch_days(Connection &conn);

// ---- daily challenges ----------------------------------------------------------------------

struct ChallengeTemplate {
    std::string_view id;
    std::int64_t target;
    std::int64_t base_xp;
};
// In this order: the day's selection picks indices into it.
inline constexpr std::array<ChallengeTemplate, 7> CHALLENGE_TEMPLATES = {{
    {"shadow_lines", 5, 25},
    {"pron_score", 3, 40},
    {"review_cards", 15, 25},
    {"dictation", 3, 30},
    {"new_video", 1, 35},
    {"earn_xp", 150, 30},
    {"watch_minutes", 15, 20},
}};
// A "pron_score" attempt scores at least this (composite score, else pronunciation score).
inline constexpr double kPronScoreChallengeMin = 85;

// The day's three templates, in display order: a shuffle seeded by the day text alone, so every
// machine shows the same three on the same day.
std::array<std::size_t, 3> challenge_indices_for_day(std::string_view day);

// The best composite-or-pronunciation score of the attempts created in [start, end), or before
// start; none without a scored attempt.
std::optional<double> shadow_best_in(Connection &conn, std::int64_t start, std::int64_t end);
std::optional<double> shadow_best_before(Connection &conn, std::int64_t start);
// Both exist and the span's beats the earlier one.
bool shadow_pr_due(Connection &conn, std::int64_t start, std::int64_t end);

// The day's uncapped progress of the template `id` over [start, end) of `day`; the day's activity
// XP is computed when not given. An id outside CHALLENGE_TEMPLATES is refused.
std::int64_t challenge_progress(Connection &conn, std::string_view id, std::string_view day,
                                std::int64_t start, std::int64_t end,
                                std::optional<std::int64_t> today_xp);

// JSON: {"id", "progress", "target", "baseXp", "completed", "awarded"}; progress capped.
struct ChallengeStatus {
    std::string id;
    std::int64_t progress = 0;
    std::int64_t target = 0;
    std::int64_t base_xp = 0;
    bool completed = false;
    bool awarded = false;
    bool operator==(const ChallengeStatus &) const = default;
};
void to_json(nlohmann::ordered_json &j, const ChallengeStatus &v);

// JSON: {"id", "day", "kind", "refKey", "xpDelta", "meta"}; meta stays a text.
struct RewardEventRow {
    std::int64_t id = 0;
    std::string day;
    std::string kind;
    std::string ref;
    std::int64_t xp_delta = 0;
    std::string meta;
};
void to_json(nlohmann::ordered_json &j, const RewardEventRow &v);

// JSON: {"challenges", "freezeBalance", "bestShadowScore", "bestDailyXp", "recent"}.
struct RewardsBlock {
    std::vector<ChallengeStatus> challenges;
    std::int64_t freeze_balance = 0;
    std::optional<double> best_shadow_score;
    std::int64_t best_daily_xp = 0;
    std::vector<RewardEventRow> recent; // the newest 20, oldest first
};
void to_json(nlohmann::ordered_json &j, const RewardsBlock &v);

struct ReconcileOutcome {
    std::vector<ChallengeStatus> challenges;
    std::int64_t today_xp = 0;
    std::int64_t best_before = 0;
};

} // namespace lumora::db::rewards

namespace lumora::db {

// Awards what `day` has earned (challenges, the daily-complete bonus with a possible freeze, the
// goal jackpot, personal records), each reward with `ts` = at. A check phase that writes nothing
// decides whether an award phase runs; that phase, one "BEGIN IMMEDIATE" transaction, recomputes
// everything it awards, so overlapping reconciliations award each reward once. Draws three numbers
// in the award phase, always all three. Fails with "malformed local day {}" for a day without
// local midnights.
rewards::ReconcileOutcome reconcile_with(const Database &db, std::string_view day, std::int64_t at);
// The rewards block shown with the outcome.
rewards::RewardsBlock rewards_block_at(const Database &db,
                                       const rewards::ReconcileOutcome &outcome);

struct RewardXpSums {
    std::int64_t total = 0;  // every reward's xp_delta
    std::int64_t recent = 0; // those with ts >= since
};
RewardXpSums reward_xp_sums(const Database &db, std::int64_t since);

} // namespace lumora::db
