#pragma once
// The skills commands of the interface: the listing, one skill read whole, the switches, saving
// and deleting run on the delivering thread (the files they read and write are small); the check
// runs on the pool.
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "connectors/skills/check.hpp"
#include "connectors/skills/skills.hpp"

namespace lumora::commands::skills_cmds {

std::vector<skills::SkillMeta> skills_list(skills::SkillsState &state);
skills::SkillDetail skills_get(skills::SkillsState &state, const std::string &name);
void skills_set_enabled(skills::SkillsState &state, const std::string &name, bool enabled);
skills::SkillMeta skills_save(skills::SkillsState &state, const std::string &name,
                              const std::string &description, const std::string &body);
void skills_delete(skills::SkillsState &state, const std::string &name);
// Asynchronous: the review waits for the model, which the exit cuts off.
skills::skill_check::SkillReport skills_check(App &app, skills::SkillsState &state,
                                              const std::string &name, bool with_review);

} // namespace lumora::commands::skills_cmds

namespace lumora::commands {
std::vector<CommandSpec> skills_commands();
}
