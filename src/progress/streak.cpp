/*
 * Counts consecutive practice days from practice events, watched time and a stored list of
 * completed days, with missed days bridged by freezes from the reward ledger. streak_status_data
 * drives the rest: it counts today's work, records today once the goal is met, merges the
 * qualifying days, spends freezes on a gap, then measures the runs. Days are handled as epoch-day
 * integers in sorted sets, so neighbours differ by one. Asking for the status also writes: it can
 * store the rule's first day, the completed day and freeze rows. Today must be recorded before
 * freezes are reconciled, because a gap is bridged only when today qualifies.
 */
#include "progress/streak.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "db/day_range.hpp"
#include "progress/progress_common.hpp"
#include "progress/rewards.hpp"

namespace lumora::db::streak {

void to_json(nlohmann::ordered_json &j, const StreakStatus &v) {
    j = nlohmann::ordered_json::object();
    j["streakDays"] = v.streak_days;
    j["bestStreak"] = v.best_streak;
    j["todayCount"] = v.today_count;
    j["dailyGoal"] = v.daily_goal;
    j["goalMetToday"] = v.goal_met_today;
    j["frozenInStreak"] = v.frozen_in_streak;
}

// A missing, empty, non-numeric or overflowing text leaves the default goal, while a number that
// parses but lies out of range is clamped: "-3" becomes kMinDailyGoal, "12a" the default.
std::int64_t goal_from_setting(const std::optional<std::string> &value) {
    std::int64_t goal = kDefaultDailyGoal;
    if (value) {
        const std::string_view text = *value;
        const bool signed_text = !text.empty() && (text.front() == '+' || text.front() == '-');
        const std::string_view digits = signed_text ? text.substr(1) : text;
        const bool only_digits =
            !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        // from_chars reads a '-' itself but not a '+'.
        const std::string_view number = signed_text && text.front() == '-' ? text : digits;
        std::int64_t parsed = 0;
        if (only_digits) {
            auto res = std::from_chars(number.data(), number.data() + number.size(), parsed);
            if (res.ec == std::errc() && res.ptr == number.data() + number.size())
                goal = parsed;
        }
    }
    return std::clamp(goal, kMinDailyGoal, kMaxDailyGoal);
}

// Event days count only before the rule's first day; from then on a day must be in the completed
// list. With a rule since 2024-05-10, an event on 05-09 qualifies by itself and one on 05-10 does
// not. If rule_since does not parse, every event day that parses counts.
std::set<std::int64_t> merge_qualified(const std::vector<std::string> &event_days,
                                       const std::vector<std::string> &completed_days,
                                       std::string_view rule_since) {
    std::set<std::int64_t> out;
    const auto since = date_str_to_epoch_days(rule_since);
    for (const auto &day : event_days) {
        auto e = date_str_to_epoch_days(day);
        if (e && (!since || *e < *since))
            out.insert(*e);
    }
    for (const auto &day : completed_days) {
        if (auto e = date_str_to_epoch_days(day))
            out.insert(*e);
    }
    return out;
}

std::int64_t current_streak(const std::set<std::int64_t> &days, std::int64_t today) {
    // A today without practice yet does not break the run: days {10, 11, 12} give 3 when today is
    // 13, and 0 when it is 14.
    std::int64_t end = days.contains(today) ? today : today - 1;
    std::int64_t run = 0;
    while (days.contains(end - run))
        ++run;
    return run;
}

std::int64_t best_streak_of(const std::set<std::int64_t> &days) {
    std::int64_t best = 0, run = 0;
    std::optional<std::int64_t> prev;
    for (std::int64_t d : days) {
        // The set iterates in ascending order, so a gap shows as a step above one and restarts the
        // run at 1: {1, 2, 3, 7, 8} gives 3. An empty set gives 0.
        run = prev && d == *prev + 1 ? run + 1 : 1;
        best = std::max(best, run);
        prev = d;
    }
    return best;
}

std::int64_t watched_ms_in(Connection &conn, std::int64_t start, std::int64_t end) {
    // SUM over no rows is NULL, hence the COALESCE to 0. The span is half-open, so a chunk at
    // midnight belongs to one day only.
    return conn.query_int("SELECT COALESCE(SUM(active_ms), 0) FROM watch_chunks "
                          "WHERE created_at >= ?1 AND created_at < ?2",
                          start, end);
}

} // namespace lumora::db::streak

namespace lumora::db {

void insert_watch_chunk(const Database &db, std::int64_t video_id, std::int64_t active_ms) {
    // One clock reading serves both columns, so created_at and day agree even around midnight.
    const std::int64_t now = rewards::now_ms();
    db.locked_conn()->execute(
        "INSERT INTO watch_chunks (video_id, active_ms, created_at, day) VALUES (?1, ?2, ?3, ?4)",
        video_id, active_ms, now, rewards::local_day_of(now));
}

std::vector<std::string> record_completed_day(const Database &db, std::string_view day, bool met) {
    const auto key = progress::kKeyStreakCompletedDays;
    auto conn = db.locked_conn();
    // The write lock is taken before the list is read; otherwise two callers could extend the same
    // old list and one would lose its day.
    Transaction tx(*conn, "BEGIN IMMEDIATE");
    std::vector<std::string> days;
    if (auto value = progress::setting_in(*conn, key)) {
        auto parsed = progress::parse_completed_days(*value);
        if (parsed.error)
            std::fprintf(stderr, "[streak] resetting corrupt %.*s: %s\n",
                         static_cast<int>(key.size()), key.data(), parsed.error->c_str());
        days = std::move(parsed.days);
    }
    // Days are only added here: a later call with met false leaves a recorded day in place, and a
    // repeated day is not stored twice.
    if (met && std::find(days.begin(), days.end(), day) == days.end()) {
        days.emplace_back(day);
        progress::set_setting_in(*conn, key, nlohmann::json(days).dump());
    }
    tx.commit();
    return days;
}

std::set<std::int64_t>
reconcile_freezes(const Database &db, const std::set<std::int64_t> &qualified, std::int64_t today) {
    auto conn = db.locked_conn();
    Transaction tx(*conn, "BEGIN IMMEDIATE");
    auto frozen = rewards::frozen_epoch_days(*conn);
    const std::int64_t yesterday = today - 1;
    // A gap is handled only when today qualifies and yesterday is uncovered. Once bridged,
    // yesterday is frozen, so later calls stop here and spend nothing more.
    if (!qualified.contains(today) || qualified.contains(yesterday) || frozen.contains(yesterday)) {
        tx.commit();
        return frozen;
    }
    // The latest covered day before yesterday ends the run the gap would join.
    std::optional<std::int64_t> last;
    for (const auto *set : std::array<const std::set<std::int64_t> *, 2>{&qualified, &frozen}) {
        // lower_bound gives the first day not before yesterday, so its predecessor is the latest
        // earlier one; when it is begin(), this set has none.
        auto it = set->lower_bound(yesterday);
        if (it != set->begin())
            last = std::max(last.value_or(*std::prev(it)), *std::prev(it));
    }
    if (!last) {
        tx.commit();
        return frozen;
    }
    // With today 20 and the last covered day 17, yesterday is 19 and the gap is 2: days 18 and 19.
    const std::int64_t gap = yesterday - *last;
    const std::string first = rewards::epoch_days_to_date_str(*last + 1);
    // Only freezes granted before the first missed day can bridge it.
    const std::int64_t available = conn->query_int(
        "SELECT (SELECT COUNT(*) FROM reward_events WHERE kind = ?1 AND day < ?3) - "
        "(SELECT COUNT(*) FROM reward_events WHERE kind = ?2 AND day < ?3)",
        rewards::kKindFreezeGrant, rewards::kKindFreezeConsume, first);
    // All or nothing: a partly filled gap would spend freezes without joining the runs.
    if (available >= gap) {
        const std::int64_t now = rewards::now_ms();
        for (std::int64_t d = *last + 1; d <= yesterday; ++d) {
            // Each row is filed under the missed day, not today, which is how frozen_epoch_days
            // later reports that day as covered.
            rewards::insert_reward(*conn, now, rewards::epoch_days_to_date_str(d),
                                   rewards::kKindFreezeConsume, "", 0, rewards::meta_json());
            frozen.insert(d);
        }
    }
    tx.commit();
    return frozen;
}

streak::StreakStatus streak_status_data(const Database &db) {
    using namespace streak;
    const std::string today = rewards::local_day_of(rewards::now_ms());
    const std::int64_t goal = goal_from_setting(db.setting_get(progress::kKeyDailyGoal));
    const auto span = day_range::bounds(today);
    if (!span)
        throw Error(rewards::malformed_local_day(today));

    std::int64_t events = 0, watched = 0;
    std::vector<std::string> event_days;
    {
        // The connection is released at the end of this block, before the later steps take it from
        // db again.
        auto conn = db.locked_conn();
        events = progress::events_on_day(*conn, today);
        watched = watched_ms_in(*conn, span->first, span->second);
        event_days = progress::event_days(*conn);
    }

    // Watched time is summed over the day before the whole-number division, so short chunks add up
    // and only the final remainder is dropped.
    const std::int64_t count = events + watched / kWatchMsPerEvent;
    bool met = count >= goal;
    auto rule_since = db.setting_get(progress::kKeyStreakRuleSince);
    if (!rule_since) {
        db.setting_set(progress::kKeyStreakRuleSince, today);
        rule_since = today;
        // The rule's first day counts with any practice event.
        met = met || events > 0;
    }

    const auto completed = record_completed_day(db, today, met);
    // Read from the stored list rather than from met, so a day once completed stays met if the
    // goal is raised later.
    const bool goal_met_today =
        std::find(completed.begin(), completed.end(), today) != completed.end();
    const auto qualified = merge_qualified(event_days, completed, *rule_since);
    const std::int64_t today_epoch = date_str_to_epoch_days(today).value_or(0);
    const auto frozen = reconcile_freezes(db, qualified, today_epoch);

    std::set<std::int64_t> all = qualified;
    all.insert(frozen.begin(), frozen.end());
    StreakStatus out;
    out.streak_days = current_streak(all, today_epoch);
    // Same starting day as in current_streak, so the loop visits exactly the days of the current
    // run.
    const std::int64_t anchor = all.contains(today_epoch) ? today_epoch : today_epoch - 1;
    for (std::int64_t k = 0; k < out.streak_days; ++k)
        out.frozen_in_streak += frozen.contains(anchor - k) ? 1 : 0;
    out.best_streak = best_streak_of(all);
    out.today_count = count;
    out.daily_goal = goal;
    out.goal_met_today = goal_met_today;
    return out;
}

} // namespace lumora::db
