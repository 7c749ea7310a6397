#pragma once
// The skill linter: predicts why a saved skill would fail when the coach runs it on this computer.
// Static checks look at the description's length and at the commands of the body's shell code
// blocks (a command not on this process's PATH, a relative path that points nowhere); an optional
// review asks the active language model what would go wrong on a real run. The coach's tool
// results carry the findings back to the model so that it tells the learner.
//
// check_skill blocks for the review's one completion: callers run it on a pool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/skills/skills.hpp"
#include "providers/complete.hpp"

namespace lumora::skills::skill_check {

struct SkillFinding {
    std::string kind;     // "missing-command", "unresolved-path", "description-length", "review"
    std::string severity; // "warn", or "info" for a description close to the limit
    std::string message;
    bool operator==(const SkillFinding &) const = default;

    static SkillFinding warn(std::string kind, std::string message) {
        return {std::move(kind), "warn", std::move(message)};
    }
};
// {"kind", "severity", "message"}
void to_json(nlohmann::ordered_json &j, const SkillFinding &f);

// Description findings, then command findings in order of first appearance, the review last.
struct SkillReport {
    std::string name; // the skill's listed name
    std::vector<SkillFinding> findings;
    bool operator==(const SkillReport &) const = default;
};
// {"name", "findings"}
void to_json(nlohmann::ordered_json &j, const SkillReport &r);

// The command words of the body's shell code blocks, without repeats, in order of first
// appearance.
std::vector<std::string> extract_commands(std::string_view body);
// At most one finding: a description under 40 characters, or over 250.
std::vector<SkillFinding> check_description(std::string_view description);
// The description's finding and one per command that is not found on this process's PATH.
std::vector<SkillFinding> static_findings(std::string_view description, std::string_view body);
// The text the model reviews the skill from.
std::string review_prompt(std::string_view name, std::string_view body,
                          const std::vector<SkillFinding> &known);
// The model's finding, if it has one; every failure (no active provider, a failed or empty call)
// gives none, and so does a review that `stop` ended.
std::optional<SkillFinding> run_review(std::string_view name, std::string_view body,
                                       const std::vector<SkillFinding> &known,
                                       const llm_provider::CallStop &stop = {});
// Reads the skill (get_skill_inner's errors are thrown as they are) and checks it.
SkillReport check_skill(const SkillsState &state, std::string_view name, bool with_review,
                        const llm_provider::CallStop &stop = {});

// The text appended to the result of "save_skill"; empty without findings.
std::string findings_for_tool_result(const std::vector<SkillFinding> &findings);
// The text appended to the result of "update_skill"; empty without findings.
std::string findings_after_update(const std::vector<SkillFinding> &findings);

} // namespace lumora::skills::skill_check
