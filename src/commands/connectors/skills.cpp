/*
 * Exposes the skills store to the interface. The listing, reading, switching, saving and deleting
 * commands forward straight to the skills functions and run synchronously, while the check may
 * wait for a model and runs on the pool. They share the `SkillsState` passed in by reference, and
 * exceptions from the skills functions pass through unchanged.
 */
#include "commands/connectors/skills.hpp"

#include <atomic>
#include <memory>

#include "commands/table.hpp"
#include "connectors/skills/check.hpp"
#include "connectors/skills/edit.hpp"

namespace lumora::commands::skills_cmds {

std::vector<skills::SkillMeta> skills_list(skills::SkillsState &state) {
    return skills::list_skills(state);
}

skills::SkillDetail skills_get(skills::SkillsState &state, const std::string &name) {
    return skills::get_skill_inner(state, name);
}

void skills_set_enabled(skills::SkillsState &state, const std::string &name, bool enabled) {
    skills::set_enabled(state, name, enabled);
}

skills::SkillMeta skills_save(skills::SkillsState &state, const std::string &name,
                              const std::string &description, const std::string &body) {
    return skills::save_skill_inner(state, name, description, body);
}

void skills_delete(skills::SkillsState &state, const std::string &name) {
    skills::delete_skill_inner(state, name);
}

skills::skill_check::SkillReport skills_check(App &app, skills::SkillsState &state,
                                              const std::string &name, bool with_review) {
    // The exit cuts the review's model call off instead of waiting out its bound for it.
    const auto work = app.work().enter_flagged("skill review");
    // `work` is a named local so that it lives until the check has returned; an unnamed temporary
    // would be destroyed at the end of its own statement, before the check began.
    return skills::skill_check::check_skill(state, name, with_review, {work.flag, {}});
}

} // namespace lumora::commands::skills_cmds

namespace lumora::commands {

std::vector<CommandSpec> skills_commands() {
    using namespace skills_cmds;
    // The names in each list follow the parameter order of the function; `withReview` is the
    // interface's spelling of `with_review`.
    return {
        {"skills_list", Sync, FailureType::None, handler(&skills_list, {"state"})},
        {"skills_get", Sync, FailureType::Text, handler(&skills_get, {"state", "name"})},
        {"skills_set_enabled", Sync, FailureType::Text,
         handler(&skills_set_enabled, {"state", "name", "enabled"})},
        {"skills_save", Sync, FailureType::Text,
         handler(&skills_save, {"state", "name", "description", "body"})},
        {"skills_delete", Sync, FailureType::Text, handler(&skills_delete, {"state", "name"})},
        // The review waits for one completion of the active model.
        {"skills_check", Async, FailureType::Text,
         handler(&skills_check, {"app", "state", "name", "withReview"})},
    };
}

} // namespace lumora::commands
