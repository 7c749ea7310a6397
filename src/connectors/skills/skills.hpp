#pragma once
// Skills: reusable instruction sets for the model, each one "SKILL.md" in a folder of its own, in
// the user skills folder ("skills" in the application-data folder), the built-in skills folder
// and the plugins' "skills" folders. Listing, loading a skill by name for the "use_skill" tool,
// the index of skills added to system prompts, and the inline expansion of "Skill invoked: "
// messages. Nothing is cached: each call reads the folders afresh. The switched-off skills are
// remembered in "state.json" in the user skills folder; a switched-off skill is listed, but neither
// indexed for the model nor loadable by it.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::skills {

// The folders skills are read from; read-only once built.
class SkillsState {
  public:
    SkillsState(std::filesystem::path user_dir, std::optional<std::filesystem::path> builtin_dir,
                std::optional<std::filesystem::path> plugins_dir)
        : user_dir_(std::move(user_dir)), builtin_dir_(std::move(builtin_dir)),
          plugins_dir_(std::move(plugins_dir)) {}
    // The running program's: "skills" and "plugins" in the application-data folder, and the
    // shipped "resources/skills" beside the executable when it is a folder, else that of the
    // source tree (development runs) when it is one.
    static SkillsState for_app();

    const std::filesystem::path &user_dir() const { return user_dir_; }
    const std::optional<std::filesystem::path> &builtin_dir() const { return builtin_dir_; }
    const std::optional<std::filesystem::path> &plugins_dir() const { return plugins_dir_; }

  private:
    std::filesystem::path user_dir_;
    std::optional<std::filesystem::path> builtin_dir_;
    std::optional<std::filesystem::path> plugins_dir_;
};

struct SkillMeta {
    std::string name; // "{owner}:{name}" for a plugin's skill
    std::string description;
    bool built_in = false;
    bool enabled = true;
    std::optional<std::string> owner;
    bool operator==(const SkillMeta &) const = default;
};
// {"name", "description", "builtIn", "enabled", "owner"}
void to_json(nlohmann::ordered_json &j, const SkillMeta &s);

// One skill read whole: its listing entry and its body (leading whitespace removed).
struct SkillDetail {
    std::string name;
    std::string description;
    std::string body;
    bool built_in = false;
    bool enabled = true;
    std::optional<std::string> owner;
};
// {"name", "description", "body", "builtIn", "enabled", "owner"}
void to_json(nlohmann::ordered_json &j, const SkillDetail &s);

// One value of the switched-off file.
struct SkillState {
    bool enabled = true;
    bool operator==(const SkillState &) const = default;
};
// The switched-off file's entries by listed name; an absent name is enabled.
using StateMap = std::map<std::string, SkillState>;

// The name rule: trimmed, leading "/" and "$" dropped, lower-cased, blanks and slashes as "-",
// only [a-z0-9-_] kept, dash runs collapsed, "-" and "_" trimmed. May be empty.
std::string sanitize_skill_name(std::string_view text);
// The frontmatter (between a first line "---" and the next "\n---"), trimmed, and the body.
std::pair<std::optional<std::string>, std::string> split_frontmatter(std::string_view text);
// The listed name and description of a skill file; `fallback` names it when nothing else does.
std::pair<std::string, std::string> parse_skill_metadata(std::string_view text,
                                                         std::string_view fallback);
// The skills of the folders directly inside `root`.
std::vector<SkillMeta> scan_dir(const std::filesystem::path &root, bool built_in,
                                const std::optional<std::string> &owner);
// Every skill of the three places, by name; the first of a name wins (user before built-in).
std::vector<SkillMeta> list_skills(const SkillsState &state);
// "owner:rest" when the owner names a plugin folder; otherwise no owner and the text unchanged.
std::pair<std::optional<std::string>, std::string> split_qualified(const SkillsState &state,
                                                                   std::string_view name);
// The file of a skill, in a folder of its own.
inline constexpr const char *kSkillFile = "SKILL.md";

// `dir` is a skill folder with its "SKILL.md", neither of them a symbolic link: a link made in a
// plugin's folder (by its own server) may lead to any file of the learner's, whose first lines
// would reach the model with the skill index. Skills are only ever read through no link.
bool unlinked_skill(const std::filesystem::path &dir);

// The named skill's "SKILL.md" when it lies inside `root` (links resolved), its folder and the
// file being no links. A folder matches when its name under the name rule is the wanted name's, as
// the listing names it.
std::optional<std::filesystem::path> contained_skill_md(const std::filesystem::path &root,
                                                        std::string_view name);

// The listing entry and body of one skill, enabled or not; throws lumora::Error "Unknown skill
// \"{}\".", "Skill \"{}\" file could not be read." or "read skill: {}".
SkillDetail get_skill_inner(const SkillsState &state, std::string_view name);

// "state.json" of the user skills folder. A missing, unreadable or malformed file (a value
// without a boolean "enabled", or "enabled" given twice, included) reads as empty; never fails.
StateMap load_state(const std::filesystem::path &user_dir);
// Loads the switched-off file, lets `change` edit the map and writes it back (pretty-printed,
// through "state.json.tmp"). Every writer of the file goes through here: one process-wide lock
// keeps two writers from sharing the temporary and from losing each other's entries. Throws
// lumora::Error "write state: {}" or "rename state: {}"; the old file is then unchanged.
void update_state(const std::filesystem::path &user_dir,
                  const std::function<void(StateMap &)> &change);
// Removes the keys that begin with `prefix` from the object the file holds, keeping every other
// member as it stands even where load_state would refuse it; a missing file or one that is not a
// JSON object is left alone. Same lock, temporary and errors as update_state.
void remove_state_keys(const std::filesystem::path &user_dir, std::string_view prefix);
// Records the flag under the name's key (the name rule applied, "owner:name" for a plugin's
// skill); the name need not be listed.
void set_enabled(const SkillsState &state, std::string_view name, bool enabled);

// The whole "SKILL.md" of an enabled skill; throws lumora::Error "Unknown skill \"{}\". ..." (with
// the enabled names, or "No skills are installed."), "Skill \"{}\" is listed but its file could
// not be read." or "read skill: {}".
std::string resolve_skill_body(const SkillsState &state, std::string_view name);
// The block added to a system prompt; none when no skill is enabled.
std::optional<std::string> render_skills_index(const std::vector<SkillMeta> &skills);
// A message beginning "Skill invoked: {name}" with the skill's instructions inline; any other text
// unchanged. Never fails: a skill that cannot be loaded is named in brackets.
std::string expand_skill_invocation(const SkillsState &state, const std::string &message);

} // namespace lumora::skills
