#pragma once
// The daily review reminder and the streak nudge, fired from the reminder loop's pass at most
// once a local day each. Everything that must outlive a pass (the configuration and the dates a
// reminder last fired) is in the settings table, so a restart neither repeats nor loses one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "progress/streak.hpp"
#include "scheduler/notify/notify.hpp"

namespace lumora::reminders {

inline constexpr std::string_view kRemindersEnabledKey = "reminders_enabled";
inline constexpr std::string_view kReminderTimeKey = "reminder_time";
inline constexpr std::string_view kReminderLastFiredKey = "reminder_last_fired";
inline constexpr std::string_view kNudgeEnabledKey = "streak_nudge_enabled";
inline constexpr std::string_view kNudgeTimeKey = "streak_nudge_time";
inline constexpr std::string_view kNudgeLastFiredKey = "streak_nudge_last_fired";
// Only an absent nudge time takes this; a stored one that does not read fires nothing.
inline constexpr std::string_view kDefaultNudgeTime = "21:00";

inline constexpr std::string_view kReviewTitle = "Time to review";
inline constexpr std::string_view kNudgeTitle = "Streak at risk";
std::string review_body(std::uint32_t due);
std::string nudge_body(std::int64_t streak_days, std::int64_t more);

// "H:M" as a minute of the day: each part digits only with at most one leading "+", no trimming,
// hour below 24 and minute below 60; anything else none.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);

// The local wall clock as one pass reads it.
struct LocalMoment {
    std::uint32_t minute_of_day = 0; // hour * 60 + minute, seconds ignored
    std::string today;               // "%Y-%m-%d"
};
// `at` in the machine's zone ($TZ when it names a zone).
LocalMoment local_moment(std::chrono::system_clock::time_point at);

// What a pass reads and calls; tests replace the clock, the streak reader and the sender.
struct ReminderEnv {
    std::function<LocalMoment()> local_now = [] {
        return local_moment(std::chrono::system_clock::now());
    };
    std::function<db::streak::StreakStatus(const db::Database &)> streak =
        [](const db::Database &db) { return db::streak_status_data(db); };
    std::function<std::vector<notify::ChannelResult>(
        const db::Database &, const std::string &, const std::string &, const notify::KeepGoing &)>
        send = notify::send_all;
    // Handed to every send: the loop's stop, so the exit never waits out a silent relay.
    notify::KeepGoing keep_going = nullptr;
};

// The two reminders of one pass, in order; every failure is absorbed (a failed channel is printed
// as "[reminders] channel '{}' failed: {}" and the reminder still counts as fired), except a send
// that `keep_going` cut off before any channel took it: that reminder stays due.
void fire_reminders(const db::Database &db, const ReminderEnv &env);

} // namespace lumora::reminders
