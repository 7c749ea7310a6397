/*
 * Takes the progress requests by command name and answers each with a freshly built status from
 * the database. A write such as a new goal, a stretch of watch time or a celebrated badge goes
 * first, and the status is read after it, so the caller sees its own change without a second
 * request. Numbers are checked or clamped here, before the database layer is called.
 */
#include "commands/progress/dashboard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/table.hpp"
#include "progress/dashboard.hpp"
#include "progress/progress_common.hpp"

namespace lumora::commands {

namespace dashboard {

db::streak::StreakStatus streak_status(AppState &state) { return db::streak_status_data(state.db); }

db::streak::StreakStatus streak_set_goal(AppState &state, std::int64_t goal) {
    using namespace db::streak;
    // Both bounds are accepted: 1 and 999 pass, 0 and 1000 throw before the setting is touched, so
    // the earlier goal stays.
    if (goal < kMinDailyGoal || goal > kMaxDailyGoal)
        throw Error(fmt::format("daily goal must be between {} and {}, got {}", kMinDailyGoal,
                                kMaxDailyGoal, goal));
    state.db.setting_set(db::progress::kKeyDailyGoal, std::to_string(goal));
    return db::streak_status_data(state.db);
}

db::streak::StreakStatus watch_accrue(AppState &state, std::int64_t video_id,
                                      std::int64_t active_ms) {
    // A call reports one chunk, not a running total: 600000 is still stored, 600001 and 0 are
    // refused.
    if (active_ms < 1 || active_ms > db::streak::kMaxActiveMs)
        throw Error(fmt::format("active_ms must be between 1 and {}, got {}",
                                db::streak::kMaxActiveMs, active_ms));
    db::insert_watch_chunk(state.db, video_id, active_ms);
    return db::streak_status_data(state.db);
}

db::progression::ProgressionStatus progression_status(AppState &state) {
    return db::progression_status_data(state.db);
}

db::progression::ProgressionStatus badges_mark_celebrated(AppState &state,
                                                          const std::vector<std::string> &ids) {
    db::mark_badges_celebrated(state.db, ids);
    return db::progression_status_data(state.db);
}

db::models::DashboardData dashboard_get_data(AppState &state,
                                             std::optional<std::int64_t> range_days) {
    // Absent gives 30, 7 stays 7 and -5 becomes 0. The explicit template argument is needed
    // because the literal 0 is an int and would not deduce to the same type.
    return db::dashboard_data(state.db,
                              std::max<std::int64_t>(range_days.value_or(kDefaultRangeDays), 0));
}

} // namespace dashboard

std::vector<CommandSpec> dashboard_commands() {
    using namespace dashboard;
    constexpr auto Text = FailureType::Text;
    return {
        {"streak_status", Async, Text, handler(&streak_status, {"state"})},
        {"streak_set_goal", Async, Text, handler(&streak_set_goal, {"state", "goal"})},
        {"watch_accrue", Async, Text, handler(&watch_accrue, {"state", "videoId", "activeMs"})},
        {"progression_status", Async, Text, handler(&progression_status, {"state"})},
        {"badges_mark_celebrated", Async, Text, handler(&badges_mark_celebrated, {"state", "ids"})},
        {"dashboard_get_data", Async, Text, handler(&dashboard_get_data, {"state", "rangeDays"})},
    };
}

} // namespace lumora::commands
