/*
 * Looks a tool name up in a fixed list; PermissionInspector consults it only at the ask-before
 * level, where a remembered call skips the question for listed tools.
 */
#include "coach/tool_confirmation.hpp"

#include <algorithm>
#include <array>

namespace lumora::llm {

bool tool_requires_confirmation(std::string_view tool) {
    static constexpr std::array<std::string_view, 11> kConfirmed{
        "bash",           "web_fetch",       "web_crawl",      "read_file",
        "write_file",     "save_skill",      "update_skill",   "set_sections",
        "pause_schedule", "create_schedule", "delete_schedule"};
    return std::find(kConfirmed.begin(), kConfirmed.end(), tool) != kConfirmed.end();
}

} // namespace lumora::llm
