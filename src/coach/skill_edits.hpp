#pragma once
// The "edits" of the coach's "update_skill" call, read into the skills module's replace-once edits.
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/skills/edit.hpp"

namespace lumora::llm {

// Null (or a missing key): no edits; a list of {"old": text, "new": text} objects: one edit each,
// in order. Anything else throws lumora::Error "bad edits: {reader's message}".
std::vector<skills::SkillEdit> skill_edits_from(const nlohmann::json &edits);

} // namespace lumora::llm
