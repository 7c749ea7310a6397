#pragma once
// Which tools a scheduled coach run may call: the tools each granted capability unlocks, plus
// read_tool_result once anything is unlocked, so a cut result can be read on. The coach's loop
// asks before routing every call of an unattended run, whatever kind of tool it names.
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/capability.hpp"

namespace lumora::scheduler::tools {

// The tools the grant unlocks, in grant order, each once; capabilities without tools add none.
std::vector<std::string> tool_names_for(const std::vector<capability::Capability> &grant);

// True when the run's tool list holds `tool` (exact comparison).
bool grant_allows(const std::vector<capability::Capability> &grant, std::string_view tool);

// "{tool} is not in this run's grant. ..." — the model is told not to try again.
std::string not_in_grant(std::string_view tool);

} // namespace lumora::scheduler::tools
