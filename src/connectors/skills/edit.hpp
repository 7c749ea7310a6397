#pragma once
// Writing skills: the interface's editor saves and deletes user skills, and the coach creates new
// ones and changes existing ones through exact, unambiguous replacements. Only user skills are
// ever written; built-in and plugin skills are read-only here. Every refusal is a sentence for the
// coach (or the learner) saying what to do instead, thrown as lumora::Error.
//
// "SKILL.md" is only ever replaced by renaming "SKILL.md.tmp" over it; writers of one skill are
// serialised by a lock per skill, since they all share that temporary name. An update leaves the
// previous file as ".SKILL.md.bak".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/skills/skills.hpp"

namespace lumora::skills {

// The temporary a save writes before renaming it over "SKILL.md"; one a killed save left is
// removed by the start-up sweep.
inline constexpr const char *kSkillTempName = "SKILL.md.tmp";

// The coach's limits, in characters: a description (trimmed) and a body (as given).
inline constexpr std::size_t kMaxDescriptionChars = 300;
inline constexpr std::size_t kMaxBodyChars = 20000;

// One replace-once edit: "old" must occur exactly once in the text, and becomes "new".
struct SkillEdit {
    std::string old_text; // "old"
    std::string new_text; // "new"
    bool operator==(const SkillEdit &) const = default;
};
// Both "old" and "new" are required texts; anything else is a JSON error (nlohmann's).
void from_json(const nlohmann::json &j, SkillEdit &e);

// Writes "---\nname: {folder}\ndescription: {description}\n---\n\n{body}\n" (line breaks of the
// description become blanks) into the user skill folder of that name, creating it, or into the
// existing folder that differs only in case. Overwrites; no limits. Throws "\"{}\" belongs to a
// plugin ...", "Skill name must contain at least one letter or digit.", "create skill dir: {}",
// "write skill: {}", "rename skill: {}".
SkillMeta save_skill_inner(const SkillsState &state, std::string_view name,
                           std::string_view description, std::string_view body);

// The coach's "save_skill": only a name no listed skill has, within the limits.
SkillMeta create_skill_inner(const SkillsState &state, std::string_view name,
                             std::string_view description, std::string_view body);

// The coach's "update_skill": the edits applied to the body of a user skill, the description
// replaced when given (else kept), the previous file copied to ".SKILL.md.bak", then saved with
// the body trimmed. Any refusal leaves "SKILL.md" unchanged.
SkillMeta update_skill_inner(const SkillsState &state, std::string_view name,
                             const std::optional<std::string> &description,
                             const std::vector<SkillEdit> &edits);

// The body with every edit applied in order, each on the text left by those before it; the first
// edit that does not match exactly once throws and none is kept.
std::string apply_edits(std::string_view body, const std::vector<SkillEdit> &edits);

// Removes a user skill's folder with everything in it; its switch in "state.json" stays. Throws
// the plugin refusal, "This is a built-in skill; it can be disabled but not deleted.", "Unknown
// skill \"{}\"." or "delete skill: {}".
void delete_skill_inner(const SkillsState &state, std::string_view name);

// The trimmed description, or throws when it is empty or longer than 300 characters.
std::string validate_agent_description(std::string_view text);
// Throws when the body is blank or longer than 20,000 characters.
void validate_agent_body(std::string_view text);
// The text, or its first 60 characters and "…" when it is longer.
std::string truncate_for_message(std::string_view text);

} // namespace lumora::skills
