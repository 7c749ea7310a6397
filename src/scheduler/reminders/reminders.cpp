/*
 * Decides at each pass whether the review reminder and the streak nudge are due, and sends them.
 * Each has its own on switch, time and last-fired date in the settings, and due_now compares the
 * last two with the local clock. The date is written only after send_and_report counts the
 * reminder as fired, which limits it to once a day and keeps a postponed one due. Settings that
 * cannot be read or written never fail the pass.
 */
#include "scheduler/reminders/reminders.hpp"

#include <cstdio>
#include <limits>

#include <date/tz.h>
#include <fmt/format.h>

#include "cards/due_conditions.hpp"
#include "db/day_range.hpp"

namespace lumora::reminders {

namespace {

// A setting that cannot be read counts as absent.
std::optional<std::string> read_setting(const db::Database &db, std::string_view key) {
    try {
        return db.setting_get(key);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void write_setting(const db::Database &db, std::string_view key, const std::string &value) {
    try {
        db.setting_set(key, value);
    } catch (const std::exception &) {
        // The reminder is due again at the next pass.
    }
}

// Takes one leading '+' and digits only: "+7" and "007" give 7, while "", "+" and " 7" give
// nothing.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v is at most 4294967295 before the next one and the 64-bit
        // product cannot overflow.
        if (v > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// The sender's results, failures printed. True when the reminder counts as fired: a channel
// took it, or the channels failed on their own (a wrong password stays wrong). A send the exit's
// stop cut off with no channel reached does not count, so the next start sends it again.
bool send_and_report(const db::Database &db, const ReminderEnv &env, std::string_view title,
                     const std::string &body) {
    std::vector<notify::ChannelResult> results;
    try {
        results = env.send(db, std::string(title), body, env.keep_going);
    } catch (const std::exception &e) {
        // A sender that throws becomes one failed result, so it is printed and judged like a
        // failed channel.
        results.push_back({"unknown", false, e.what()});
    }
    bool reached = false;
    for (const auto &r : results) {
        reached = reached || r.ok;
        if (!r.ok)
            fmt::print(stderr, "[reminders] channel '{}' failed: {}\n", r.channel,
                       r.error.value_or("unknown"));
    }
    // An unset check never counts as cut off. An empty result list does not either, so a reminder
    // with no channel to take it is still marked as fired for the day.
    const bool cut_off = env.keep_going && !env.keep_going() && !results.empty();
    if (cut_off && !reached) {
        fmt::print(stderr, "[reminders] '{}' postponed: the program is closing\n", title);
        return false;
    }
    return true;
}

// A time of "09:30" is minute 570: at 569 it is not due, and from 570 to midnight it is, unless it
// already fired today. A program started late in the day therefore still sends it. A missing last
// date counts as not fired, and a malformed time is never due.
bool due_now(const std::optional<std::string> &time, const std::optional<std::string> &last,
             const LocalMoment &now) {
    if (!time)
        return false;
    const auto at = parse_hhmm(*time);
    return at && now.minute_of_day >= *at && last != now.today;
}

} // namespace

std::string review_body(std::uint32_t due) {
    return fmt::format("You have {} card(s) due for review.", due);
}

std::string nudge_body(std::int64_t streak_days, std::int64_t more) {
    return fmt::format("Your {}-day streak ends today \u2014 {} more to reach your goal.",
                       streak_days, more);
}

// Leading zeros are optional: "9:5" gives 9 * 60 + 5 = 545. "24:00" is out of range, and
// "08:30:00" fails because the part after the first colon is not all digits.
std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const auto hour = parse_u32(text.substr(0, colon));
    const auto minute = parse_u32(text.substr(colon + 1));
    if (!hour || !minute || *hour >= 24 || *minute >= 60)
        return std::nullopt;
    return *hour * 60 + *minute;
}

LocalMoment local_moment(std::chrono::system_clock::time_point at) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(at);
    // The minute and the date both come from this one local time, so they cannot disagree around
    // midnight. Flooring it to the day gives local midnight, and the rest is the wall-clock time:
    // 00:07:30 gives minute 7.
    const auto local = date::make_zoned(db::day_range::local_zone(), secs).get_local_time();
    const auto day = date::floor<date::days>(local);
    const date::hh_mm_ss<std::chrono::seconds> tod{local - day};
    LocalMoment out;
    out.minute_of_day =
        static_cast<std::uint32_t>(tod.hours().count() * 60 + tod.minutes().count());
    out.today = date::format("%Y-%m-%d", date::year_month_day{day});
    return out;
}

void fire_reminders(const db::Database &db, const ReminderEnv &env) {
    // Read on every pass, whether or not the reminder is on.
    const auto enabled = read_setting(db, kRemindersEnabledKey);
    const auto time = read_setting(db, kReminderTimeKey);
    const auto last = read_setting(db, kReminderLastFiredKey);
    // Stays 0 when the count fails, which skips the review reminder for this pass.
    std::uint32_t due = 0;
    try {
        due = vocabulary::srs_due_total(db);
    } catch (const std::exception &) {
    }
    // Taken once for both reminders, so a slow send that runs past midnight does not change the
    // day recorded.
    const LocalMoment now = env.local_now();

    // The review time has no default, unlike the nudge time below: without a stored one this
    // reminder never fires. The switch must hold exactly "true".
    if (time && enabled == "true" && due != 0 && due_now(time, last, now)) {
        if (send_and_report(db, env, kReviewTitle, review_body(due)))
            write_setting(db, kReminderLastFiredKey, now.today);
    }

    const auto nudge_on = read_setting(db, kNudgeEnabledKey);
    const auto nudge_time = read_setting(db, kNudgeTimeKey);
    const auto nudge_last = read_setting(db, kNudgeLastFiredKey);
    if (nudge_on != "true")
        return;
    db::streak::StreakStatus status;
    try {
        status = env.streak(db);
    } catch (const std::exception &) {
        return;
    }
    // There must be a streak to lose and a goal still open today.
    if (status.streak_days < 1 || status.goal_met_today)
        return;
    if (!due_now(nudge_time.value_or(std::string(kDefaultNudgeTime)), nudge_last, now))
        return;
    // With a goal of 20 and 15 done this is 5. The floor of 1 keeps the message from asking for 0
    // or fewer when the count has reached the goal but the status does not say so.
    const std::int64_t more = std::max<std::int64_t>(1, status.daily_goal - status.today_count);
    if (send_and_report(db, env, kNudgeTitle, nudge_body(status.streak_days, more)))
        write_setting(db, kNudgeLastFiredKey, now.today);
}

} // namespace lumora::reminders
