#include "connectors/skills/edit.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/outside_files.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace lumora::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kQuoteChars = 60;

// Every writer of one skill holds its lock: saves share the temporary "SKILL.md.tmp", and an
// update reads, backs up and rewrites the file as one step. Keyed by the skills folder and the
// folder name after the name rule, which every spelling of the skill's folder shares.
std::unique_lock<std::mutex> lock_skill(const SkillsState &state, const std::string &folder) {
    static std::mutex map_lock;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::shared_ptr<std::mutex> lock;
    {
        std::lock_guard guard(map_lock);
        auto &slot = locks[(state.user_dir() / folder).string()];
        if (!slot)
            slot = std::make_shared<std::mutex>();
        lock = slot;
    }
    // The map never drops an entry, so the mutex outlives the returned lock.
    return std::unique_lock<std::mutex>(*lock);
}

void refuse_if_qualified(const SkillsState &state, std::string_view name) {
    if (split_qualified(state, name).first)
        throw Error(fmt::format("\"{}\" belongs to a plugin and cannot be changed here. Copy it to "
                                "your own skills first, then edit the copy.",
                                name));
}

std::string folder_name(std::string_view name) {
    std::string folder = sanitize_skill_name(name);
    if (folder.empty())
        throw Error("Skill name must contain at least one letter or digit.");
    return folder;
}

bool inside(const fs::path &path, const fs::path &root) {
    const auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

// The folder in `root` whose "SKILL.md" contained_skill_md finds for `folder`: the entry itself
// as it is spelled on disk (a folder "Daily-Review" for "daily-review"), not a second path made
// from the lowered name, which on a case-sensitive file system would be another folder.
std::optional<fs::path> existing_folder(const fs::path &root, const std::string &folder) {
    const auto file = contained_skill_md(root, folder);
    if (!file)
        return std::nullopt;
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    fs::directory_iterator it(canonical_root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (unicode::to_lower(utf8::lossy(it->path().filename().string())) != folder)
            continue;
        std::error_code e2;
        if (fs::canonical(it->path() / "SKILL.md", e2) == *file && !e2)
            return it->path();
    }
    return file->parent_path();
}

// The user folder a save of `folder` writes into: the existing one, or a new one of that name.
// A name already taken by a link leading out of the skills folder is refused, so nothing is ever
// written outside it.
fs::path save_folder(const SkillsState &state, const std::string &folder) {
    if (auto existing = existing_folder(state.user_dir(), folder))
        return *existing;
    const fs::path dir = state.user_dir() / folder;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw Error("create skill dir: " + ec.message());
    const fs::path canonical_root = fs::canonical(state.user_dir(), ec);
    const fs::path canonical_dir = ec ? fs::path() : fs::canonical(dir, ec);
    if (ec)
        throw Error("create skill dir: " + ec.message());
    if (!inside(canonical_dir, canonical_root) || !fs::is_directory(canonical_dir, ec))
        throw Error(
            fmt::format("create skill dir: \"{}\" leads outside the skills folder", dir.string()));
    return dir;
}

// Writes the file text into `dir` through "SKILL.md.tmp"; the caller holds the skill's lock.
SkillMeta write_skill(const fs::path &dir, const std::string &folder, std::string_view description,
                      std::string_view body) {
    std::string one_line(description);
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    const std::string text =
        fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}\n", folder, one_line, body);
    atomic_file::Options options;
    options.temp = dir / kSkillTempName;
    try {
        atomic_file::write_file(dir / "SKILL.md", text, options);
    } catch (const atomic_file::Failure &e) {
        const char *label = e.step() == atomic_file::Step::Rename ? "rename skill" : "write skill";
        throw Error(fmt::format("{}: {}", label, e.code().message()));
    }
    return SkillMeta{folder, one_line, false, true, std::nullopt};
}

const SkillMeta *find_listed(const std::vector<SkillMeta> &skills, const std::string &name) {
    const auto it = std::find_if(skills.begin(), skills.end(),
                                 [&](const SkillMeta &s) { return s.name == name; });
    return it == skills.end() ? nullptr : &*it;
}

} // namespace

void from_json(const nlohmann::json &j, SkillEdit &e) {
    j.at("old").get_to(e.old_text);
    j.at("new").get_to(e.new_text);
}

SkillMeta save_skill_inner(const SkillsState &state, std::string_view name,
                           std::string_view description, std::string_view body) {
    refuse_if_qualified(state, name);
    const std::string folder = folder_name(name);
    const auto guard = lock_skill(state, folder);
    return write_skill(save_folder(state, folder), folder, description, body);
}

SkillMeta create_skill_inner(const SkillsState &state, std::string_view name,
                             std::string_view description, std::string_view body) {
    const std::string folder = folder_name(name);
    const std::string trimmed = validate_agent_description(description);
    validate_agent_body(body);
    // Held from the check to the write, so two creations of one name cannot both pass it.
    const auto guard = lock_skill(state, folder);
    // A user folder of that name whose file is listed under another name counts too: the coach
    // never overwrites a file.
    if (find_listed(list_skills(state), folder) || existing_folder(state.user_dir(), folder))
        throw Error(fmt::format("A skill named \"{}\" already exists — this tool only creates new "
                                "skills. Choose a different name, or ask the user to edit the "
                                "existing one.",
                                folder));
    return write_skill(save_folder(state, folder), folder, trimmed, body);
}

SkillMeta update_skill_inner(const SkillsState &state, std::string_view name,
                             const std::optional<std::string> &description,
                             const std::vector<SkillEdit> &edits) {
    refuse_if_qualified(state, name);
    const std::string folder = sanitize_skill_name(name);
    const auto guard = lock_skill(state, folder);
    const auto skills = list_skills(state);
    const SkillMeta *listed = find_listed(skills, folder);
    if (!listed || folder.empty())
        throw Error(fmt::format("Unknown skill \"{}\".", name));
    if (listed->built_in)
        throw Error(fmt::format("\"{}\" is a built-in skill and cannot be changed. Tell the user "
                                "what you would change and why.",
                                folder));
    const auto dir = existing_folder(state.user_dir(), folder);
    if (!dir)
        throw Error(fmt::format("Skill \"{}\" file could not be read.", folder));
    const fs::path file = *dir / "SKILL.md";
    std::string current;
    try {
        current = outside_files::read_regular(file, outside_files::kMaxTextBytes);
    } catch (const Error &e) {
        throw Error(std::string("read skill: ") + e.what());
    }
    std::string body = split_frontmatter(utf8::lossy(current)).second;
    if (!edits.empty())
        body = apply_edits(body, edits);
    const std::string new_description =
        description ? validate_agent_description(*description) : listed->description;
    validate_agent_body(body);
    // The earlier copy goes first: copying over it would write through a link planted there.
    const fs::path backup = *dir / ".SKILL.md.bak";
    std::error_code ec;
    fs::remove(backup, ec);
    if (!ec)
        fs::copy_file(file, backup, ec);
    if (ec)
        throw Error("back up skill: " + ec.message());
    return write_skill(*dir, folder, new_description, utf8::trim(body));
}

std::string apply_edits(std::string_view body, const std::vector<SkillEdit> &edits) {
    if (edits.empty())
        throw Error("No edits were given, so nothing would change. Quote the text to replace.");
    std::string text(body);
    for (const auto &edit : edits) {
        const std::string &old = edit.old_text;
        if (old.empty())
            throw Error("An edit has no text to replace.");
        std::size_t count = 0, at = std::string::npos;
        for (auto pos = text.find(old); pos != std::string::npos;
             pos = text.find(old, pos + old.size())) {
            if (count++ == 0)
                at = pos;
        }
        if (count == 0)
            throw Error(fmt::format("Could not find this text in the skill: \"{}\". Load the skill "
                                    "with use_skill and quote it exactly as written.",
                                    truncate_for_message(old)));
        if (count > 1)
            throw Error(fmt::format("The text \"{}\" appears {} times, so it is unclear which one "
                                    "to change. Quote more of the surrounding lines to make it "
                                    "unique.",
                                    truncate_for_message(old), count));
        text.replace(at, old.size(), edit.new_text);
    }
    return text;
}

void delete_skill_inner(const SkillsState &state, std::string_view name) {
    refuse_if_qualified(state, name);
    const std::string folder = sanitize_skill_name(name);
    if (!folder.empty()) {
        const auto guard = lock_skill(state, folder);
        if (const auto dir = existing_folder(state.user_dir(), folder)) {
            std::error_code ec;
            fs::remove_all(*dir, ec);
            if (ec)
                throw Error("delete skill: " + ec.message());
            return;
        }
    }
    if (state.builtin_dir() && contained_skill_md(*state.builtin_dir(), folder))
        throw Error("This is a built-in skill; it can be disabled but not deleted.");
    throw Error(fmt::format("Unknown skill \"{}\".", name));
}

std::string validate_agent_description(std::string_view text) {
    const std::string trimmed(utf8::trim(text));
    if (trimmed.empty())
        throw Error("A skill needs a description saying WHEN to use it — without one it can never "
                    "be selected.");
    if (const auto chars = utf8::length(trimmed); chars > kMaxDescriptionChars)
        throw Error(fmt::format("The description is too long ({} chars, max {}). State only when "
                                "to use the skill, in one sentence.",
                                chars, kMaxDescriptionChars));
    return trimmed;
}

void validate_agent_body(std::string_view text) {
    if (utf8::trim(text).empty())
        throw Error("A skill needs instructions in its body.");
    if (const auto chars = utf8::length(text); chars > kMaxBodyChars)
        throw Error(fmt::format("The instructions are too long ({} chars, max {}). Keep a skill "
                                "under about 500 words.",
                                chars, kMaxBodyChars));
}

std::string truncate_for_message(std::string_view text) {
    if (utf8::length(text) <= kQuoteChars)
        return std::string(text);
    return std::string(utf8::first_chars(text, kQuoteChars)) + "…";
}

} // namespace lumora::skills
