#pragma once
// The progress commands: the streak with its daily goal and watch time, the progression status
// with badge celebrations, and the dashboard snapshot. Failures answer their plain text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "progress/progression.hpp"
#include "progress/records.hpp"
#include "progress/streak.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> dashboard_commands();

} // namespace lumora::commands

namespace lumora::commands::dashboard {

// The dashboard's period when the interface names none.
inline constexpr std::int64_t kDefaultRangeDays = 30;

db::streak::StreakStatus streak_status(AppState &state);
// "daily goal must be between 1 and 999, got {}" outside that range; stores nothing then.
db::streak::StreakStatus streak_set_goal(AppState &state, std::int64_t goal);
// "active_ms must be between 1 and 600000, got {}" outside that range; stores nothing then.
db::streak::StreakStatus watch_accrue(AppState &state, std::int64_t video_id,
                                      std::int64_t active_ms);

db::progression::ProgressionStatus progression_status(AppState &state);
db::progression::ProgressionStatus badges_mark_celebrated(AppState &state,
                                                          const std::vector<std::string> &ids);

// 30 days when `range_days` is absent; a negative period is 0, which means everything.
db::models::DashboardData dashboard_get_data(AppState &state,
                                             std::optional<std::int64_t> range_days);

} // namespace lumora::commands::dashboard
