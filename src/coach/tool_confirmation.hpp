#pragma once
// The built-in coach tools that ask the learner first while their permission level is
// "ask_before": those that act on the machine, reach the web or change the learner's data.
#include <string_view>

namespace lumora::llm {

// True for exactly the eleven names of the list, compared case-sensitively.
bool tool_requires_confirmation(std::string_view tool);

} // namespace lumora::llm
