/*
 * Builds the learner's standing from the activity tables, the reward ledger and a few settings.
 * progression_status_at first lets reconcile_with award what the day has earned, and only then
 * sums the bonus XP and reads the rewards block, so fresh awards show up in the same answer.
 * Counts pass from figures through xp_of and sum, once for all time and once for the current week,
 * and level_of turns the total into a level. mark_badges_celebrated writes the settings from which
 * later calls take the celebration times and the introduction flag.
 */
#include "progress/progression.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include <date/date.h>
#include <date/iso_week.h>
#include <fmt/format.h>

#include "base/json_strict.hpp"
#include "db/day_range.hpp"
#include "db/record_json.hpp"
#include "progress/progress_common.hpp"
#include "progress/streak.hpp"

namespace lumora::db::progression {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// Dates this far from 1970 stay inside the calendar's years.
constexpr std::int64_t kMaxAbsDays = 11'000'000;

// Rounds down where plain division rounds towards zero, so instants before 1970 land on the right
// day: -1 ms divided by a day gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The XP at which a level starts. It is computed in 128 bits because level_of also asks for the
// next level, whose start can exceed 64 bits when the XP is close to the 64-bit limit.
__int128 level_floor(std::int64_t level) {
    return static_cast<__int128>(kXpLevelFactor) * level * level;
}

} // namespace

void to_json(nlohmann::ordered_json &j, const BadgeStatus &v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["earned"] = v.earned;
    j["progress"] = v.progress;
    j["threshold"] = v.threshold;
    j["celebratedAt"] = v.celebrated_at ? nlohmann::ordered_json(*v.celebrated_at)
                                        : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json &j, const XpBySource &v) {
    j = nlohmann::ordered_json::object();
    j["pron"] = v.pron;
    j["dictation"] = v.dictation;
    j["reviews"] = v.reviews;
    j["watch"] = v.watch;
    j["instant"] = v.instant;
    j["bonus"] = v.bonus;
}

// An ordered object keeps the keys in the order they are assigned, so reordering these lines
// reorders the output.
void to_json(nlohmann::ordered_json &j, const ProgressionStatus &v) {
    j = nlohmann::ordered_json::object();
    j["xp"] = v.xp;
    j["level"] = v.level;
    j["levelProgress"] = models::real(v.level_progress);
    j["xpBySource"] = v.xp_by_source;
    j["weeklyXp"] = v.weekly_xp;
    j["weekKey"] = v.week_key;
    j["badges"] = v.badges;
    j["introPending"] = v.intro_pending;
    j["rewards"] = v.rewards;
}

// With 120 XP the root of 120 / 50 is about 1.55, so the level is 1. Level 1 starts at 50 and
// level 2 at 200, which makes the progress 70 / 150, about 0.47. Below 50 XP the level stays 0,
// and the clamp holds the progress of a negative total at 0.
Level level_of(std::int64_t xp) {
    Level out;
    if (xp >= kXpLevelFactor) {
        // The square root lands within one of the level; the products settle it exactly.
        auto l = static_cast<std::int64_t>(std::sqrt(static_cast<double>(xp) / kXpLevelFactor));
        while (l > 0 && level_floor(l) > xp)
            --l;
        while (level_floor(l + 1) <= xp)
            ++l;
        out.level = l;
    }
    const double from = static_cast<double>(level_floor(out.level));
    const double to = static_cast<double>(level_floor(out.level + 1));
    out.progress = std::clamp((static_cast<double>(xp) - from) / (to - from), 0.0, 1.0);
    return out;
}

std::string iso_week_key(std::int64_t ms) {
    std::int64_t days = floor_div(ms, kMsPerDay);
    // Day 0 stands in for an instant out of range, which gives the key 1970-W01.
    if (days > kMaxAbsDays || days < -kMaxAbsDays)
        days = 0;
    const iso_week::year_weeknum_weekday w{date::sys_days{date::days{days}}};
    // The year is the ISO one, which can differ from the calendar year around New Year: 2024-12-30
    // is a Monday and belongs to 2025-W01.
    return fmt::format("{}-W{:02}", static_cast<int>(w.year()), static_cast<unsigned>(w.weeknum()));
}

std::int64_t week_start_ms(std::int64_t ms) {
    const std::int64_t e = floor_div(ms, kMsPerDay);
    // 1970-01-01 was a Thursday: three days after a Monday.
    const std::int64_t since_monday = ((e + 3) % 7 + 7) % 7;
    // For instant 0, e is 0 and since_monday is 3, so the week starts at -259,200,000 ms. Near the
    // lowest 64-bit value the Monday would fall below the range, hence the wider type and the
    // limit.
    const __int128 start = static_cast<__int128>(e - since_monday) * kMsPerDay;
    return static_cast<std::int64_t>(
        std::max<__int128>(start, std::numeric_limits<std::int64_t>::min()));
}

} // namespace lumora::db::progression

namespace lumora::db {

namespace {

using namespace progression;

// The order of these fields is that of the columns in the SELECT of figures, which fills them by
// position.
struct Figures {
    std::int64_t pron = 0, dictation = 0, reviews = 0, watch_ms = 0, instant = 0;
};

// The five activity figures over all rows, or over those created at or after `since`.
Figures figures(Connection &conn, std::optional<std::int64_t> since) {
    const char *where = since ? " WHERE created_at >= ?1" : "";
    // The time bound goes into each subquery, and all of them share the one parameter ?1. SUM over
    // no rows is NULL, hence the COALESCE. Instant shadowing counts a subtitle once per day,
    // however often it was repeated.
    const std::string sql = fmt::format(
        "SELECT (SELECT COUNT(*) FROM pronunciation_attempts{0}), "
        "(SELECT COUNT(*) FROM dictation_attempts{0}), "
        "(SELECT COUNT(*) FROM review_logs{0}) + (SELECT COUNT(*) FROM sentence_review_logs{0}), "
        "(SELECT COALESCE(SUM(active_ms), 0) FROM watch_chunks{0}), "
        "(SELECT COUNT(*) FROM (SELECT DISTINCT subtitle_id, day FROM instant_shadow_attempts{0}))",
        where);
    auto st = conn.prepare(sql);
    if (since)
        st.bind(1, *since);
    st.step();
    return {st.get_int(0), st.get_int(1), st.get_int(2), st.get_int(3), st.get_int(4)};
}

// Watch time is summed before it is cut to whole minutes: two chunks of 40 seconds make 80,000 ms
// and count as one minute.
XpBySource xp_of(const Figures &f, std::int64_t bonus) {
    return {rewards::kXpPron * f.pron,
            rewards::kXpDict * f.dictation,
            rewards::kXpReview * f.reviews,
            rewards::kXpWatchMinute * (f.watch_ms / 60'000),
            rewards::kXpInstantShadowCue * f.instant,
            bonus};
}

std::int64_t sum(const XpBySource &s) {
    return s.pron + s.dictation + s.reviews + s.watch + s.instant + s.bonus;
}

// "badges_celebrated" as badge id → Unix ms; the parser's complaint when it is not that.
std::map<std::string, std::int64_t> parse_celebrated(std::string_view text, std::string *error) {
    std::map<std::string, std::int64_t> out;
    try {
        const auto doc = json_strict::parse_bounded(text);
        if (!doc.is_object())
            throw std::runtime_error(fmt::format("expected an object, found {}", doc.type_name()));
        for (const auto &[id, value] : doc.items()) {
            // An unsigned value above the signed maximum would turn negative in the conversion
            // below, so it is refused like a fraction or a text.
            const bool fits =
                value.is_number_integer() &&
                (!value.is_number_unsigned() ||
                 value.get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
            if (!fits)
                throw std::runtime_error(
                    fmt::format("expected an integer for {}, found {}", id, value.dump()));
            out[id] = value.get<std::int64_t>();
        }
    } catch (const std::exception &e) {
        // One bad entry discards the whole map, so no half-read list is returned.
        out.clear();
        if (error)
            *error = e.what();
    }
    return out;
}

} // namespace

progression::ProgressionStatus progression_status_at(const Database &db, std::int64_t at) {
    const std::string day = rewards::local_day_of(at);
    // Checked before any lock is taken or reward given.
    if (!day_range::bounds(day))
        throw Error(rewards::malformed_local_day(day));

    const auto outcome = reconcile_with(db, day, at);

    const std::int64_t week_start = week_start_ms(at);
    Figures total, week;
    std::vector<std::string> event_days;
    {
        auto conn = db.locked_conn();
        total = figures(*conn, std::nullopt);
        event_days = progress::event_days(*conn);
        week = figures(*conn, week_start);
    }

    std::map<std::string, std::int64_t> celebrated;
    if (auto value = db.setting_get(progress::kKeyBadgesCelebrated)) {
        std::string error;
        celebrated = parse_celebrated(*value, &error);
        if (!error.empty())
            std::fprintf(stderr, "[progression] resetting corrupt %.*s: %s\n",
                         static_cast<int>(progress::kKeyBadgesCelebrated.size()),
                         progress::kKeyBadgesCelebrated.data(), error.c_str());
    }
    std::vector<std::string> completed;
    if (auto value = db.setting_get(progress::kKeyStreakCompletedDays))
        completed = progress::parse_completed_days(*value).days;
    // Without a stored date a far-future one is passed on, which sorts as text after every other
    // date with a four-digit year.
    const std::string rule_since =
        db.setting_get(progress::kKeyStreakRuleSince).value_or("9999-12-31");
    const auto qualified = streak::merge_qualified(event_days, completed, rule_since);
    // Frozen days are added to a copy, so they can bridge a streak while the goal-day badges below
    // still count qualified alone.
    std::set<std::int64_t> covered = qualified;
    {
        auto conn = db.locked_conn();
        const auto frozen = rewards::frozen_epoch_days(*conn);
        covered.insert(frozen.begin(), frozen.end());
    }

    ProgressionStatus out;
    bool any_earned = false;
    for (const auto &def : BADGES) {
        std::int64_t value = 0;
        switch (def.metric) {
        case BadgeMetric::Streak:
            value = streak::best_streak_of(covered);
            break;
        case BadgeMetric::WatchMs:
            value = total.watch_ms;
            break;
        case BadgeMetric::Reviews:
            value = total.reviews;
            break;
        case BadgeMetric::PronAttempts:
            value = total.pron;
            break;
        case BadgeMetric::DictationAttempts:
            value = total.dictation;
            break;
        case BadgeMetric::GoalDays:
            value = static_cast<std::int64_t>(qualified.size());
            break;
        }
        // Earned is worked out anew on each call from the current figures; only the celebration
        // time comes from storage.
        BadgeStatus status{std::string(def.id), value >= def.threshold, value, def.threshold, {}};
        if (auto it = celebrated.find(status.id); it != celebrated.end())
            status.celebrated_at = it->second;
        any_earned = any_earned || status.earned;
        out.badges.push_back(std::move(status));
    }

    const bool intro_done = db.setting_get(progress::kKeyBadgesIntroDone) == "true";
    // With nothing to celebrate yet, the introduction is never needed.
    if (!any_earned && !intro_done)
        db.setting_set(progress::kKeyBadgesIntroDone, "true");
    out.intro_pending = any_earned && !intro_done;

    const auto bonus = reward_xp_sums(db, week_start);
    out.rewards = rewards_block_at(db, outcome);

    out.xp_by_source = xp_of(total, bonus.total);
    out.xp = sum(out.xp_by_source);
    const auto level = level_of(out.xp);
    out.level = level.level;
    out.level_progress = level.progress;
    // The week's activity and the week's bonus share the bound week_start, and iso_week_key cuts
    // weeks at the same UTC Monday.
    out.weekly_xp = sum(xp_of(week, bonus.recent));
    out.week_key = iso_week_key(at);
    return out;
}

progression::ProgressionStatus progression_status_data(const Database &db) {
    return progression_status_at(db, rewards::now_ms());
}

void mark_badges_celebrated(const Database &db, const std::vector<std::string> &ids) {
    auto conn = db.locked_conn();
    // The write lock is taken before the old map is read; otherwise another writer could change
    // the map between the read and the write, and its entries would be lost.
    Transaction tx(*conn, "BEGIN IMMEDIATE");
    std::map<std::string, std::int64_t> celebrated;
    // A value that cannot be read counts as an empty map and is replaced below by one holding just
    // the given ids.
    if (auto value = progress::setting_in(*conn, progress::kKeyBadgesCelebrated))
        celebrated = parse_celebrated(*value, nullptr);
    const std::int64_t now = rewards::now_ms();
    for (const auto &id : ids)
        celebrated.try_emplace(id, now);
    progress::set_setting_in(*conn, progress::kKeyBadgesCelebrated,
                             nlohmann::json(celebrated).dump());
    progress::set_setting_in(*conn, progress::kKeyBadgesIntroDone, "true");
    tx.commit();
}

} // namespace lumora::db
