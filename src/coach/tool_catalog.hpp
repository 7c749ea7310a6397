#pragma once
// The coach's built-in tools as the model is offered them: names, descriptions and argument
// schemas. The texts are the model's only description of the tools, so they state every limit and
// default the executor enforces. Each call builds fresh values.
#include <nlohmann/json.hpp>

namespace lumora::llm {

// The 16 built-in specifications in offer order: "web_search" first, "use_skill" 14th,
// "update_skill" last.
nlohmann::json orchestrate_builtin_tool_specs();
// The tool set of an orchestrate turn: the built-ins, then the four scheduling tools (20 in all,
// "list_schedules" 17th).
nlohmann::json orchestrate_tool_specs();

} // namespace lumora::llm
