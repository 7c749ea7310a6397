#pragma once
// The interactive coach's four scheduling tools: list, create, pause and delete the learner's
// scheduled jobs, on the same records and with the same job builder as the Schedules screen. Only
// the interactive coach is offered them; an unattended run's tool list leaves them out, so a job
// cannot create, pause or delete jobs.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "coach/tool_args.hpp"
#include "db/database.hpp"
#include "scheduler/records.hpp"

namespace lumora::scheduler::agent_tools {

// Every agent job the chat creates gets this completion token limit; the chat cannot change it.
inline constexpr std::int64_t kChatJobMaxTokens = 8192;

// list_schedules, create_schedule, pause_schedule, delete_schedule.
nlohmann::json scheduling_tool_specs();
// True for the four names above (exact comparison).
bool is_scheduling_tool(std::string_view name);

// One call of those four tools. Answers the tool's text; a failure throws lumora::Error with the
// error text the model reads.
std::string execute_scheduling_tool(std::string_view name, const nlohmann::json &args,
                                    const db::Database &db);

// "No scheduled tasks." or a count line and one line per job, every line ending in a line feed.
std::string render_list(const std::vector<db::scheduler::ScheduledJob> &jobs);
// The string items of a JSON array in order; nothing for any other value.
std::vector<std::string> string_array(const nlohmann::json &value);

} // namespace lumora::scheduler::agent_tools
