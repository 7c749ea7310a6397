#pragma once
// The coach's tools that the scheduler defines: the four chat scheduling tools, and the tools of an
// unattended run with the check of its grant. The scheduler stands above the coach, so it fills
// this slot at start-up (`scheduler::register_coach_tools`) and the coach's loop and catalogue
// reach its tools through it. Until then the coach offers no scheduling tool and an unattended run
// may call nothing.
//
//     llm::register_scheduler_tools({...});          // once, before the first turn
//     const auto tools = llm::scheduler_tools();     // a snapshot; safe from any thread
//     if (tools.grant_allows && tools.grant_allows(grant, name)) ...
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "coach/capability.hpp"
#include "db/database.hpp"

namespace lumora::llm {

using Grant = std::vector<scheduler::capability::Capability>;

struct SchedulerTools {
    // The chat scheduling tools: their definitions (added to the catalogue), whether a name is one
    // of them, and one call (answers the tool's text or throws the error text the model reads).
    std::function<nlohmann::json()> scheduling_tool_specs;
    std::function<bool(std::string_view)> is_scheduling_tool;
    std::function<std::string(std::string_view, const nlohmann::json &, const db::Database &)>
        execute_scheduling_tool;
    // An unattended run: whether its grant unlocks a tool, the refusal the model reads otherwise,
    // the tools only such runs get, and one call of those (job id, grant, run id).
    std::function<bool(const Grant &, std::string_view)> grant_allows;
    std::function<std::string(std::string_view)> not_in_grant;
    std::function<std::optional<std::string>(std::string_view)> classify_run_tool;
    std::function<std::string(std::string_view, const nlohmann::json &, const db::Database &,
                              std::string_view, const Grant &, std::int64_t)>
        execute_run_tool;
};

// Replaces what was registered.
void register_scheduler_tools(SchedulerTools tools);
// What is registered now; empty functions before registration.
SchedulerTools scheduler_tools();

} // namespace lumora::llm
