/*
 * Finds skill files on disk, lists them, loads one by name and puts its text into prompts. A
 * requested name becomes a listing key, is looked up in a fresh listing of the user, built-in and
 * plugin folders, and is then resolved to a file by folder name. The listing reads just the head
 * of a file, while loading reads the whole of it. On/off switches live in "state.json"; its
 * writers take an in-process mutex first and a cross-process lock second, and hold both from the
 * read to the rename.
 */
#include "connectors/skills/skills.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "base/outside_files.hpp"
#include "base/paths.hpp"
#include "base/regular_file.hpp"
#include "base/store_files.hpp"
#include "base/store_lock.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace lumora::skills {

namespace fs = std::filesystem;

namespace {

// A closing "---" beyond these bytes is not seen by the listing, which then takes the head as
// having no frontmatter.
constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kIndexLines = 30;
constexpr std::size_t kIndexDescriptionChars = 150;
// Limits what expand_skill_invocation puts inline; resolve_skill_body returns the file without
// this cut.
constexpr std::size_t kBodyChars = 20000;

// Strips one matching pair of quotes and handles no escapes. The size check matters for a lone
// quote, which is both front and back: size() - 2 would wrap around.
std::string unquote(std::string_view v) {
    if (v.size() >= 2 &&
        ((v.front() == '\'' && v.back() == '\'') || (v.front() == '"' && v.back() == '"')))
        return std::string(v.substr(1, v.size() - 2));
    return std::string(v);
}

// The head of a skill file `root` / `below`, from one read: a listing never reads whole bodies. A
// file that cannot be opened or read counts as empty, and so does one reached through a link.
std::string read_head(const fs::path &root, const fs::path &below) {
    std::error_code ec;
    const int fd = regular_file::open_below(root, below, ec);
    if (fd < 0)
        return "";
    std::string buf(kHeadBytes, '\0');
    ssize_t got;
    // A read interrupted by a signal is tried again; other failures leave `got` negative, which
    // ends as an empty head.
    do
        got = ::read(fd, buf.data(), buf.size());
    while (got < 0 && errno == EINTR);
    ::close(fd);
    // Cuts off the zero padding when the file is shorter than the buffer.
    buf.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    // The cut at kHeadBytes can fall inside a multi-byte character, so the text has to pass
    // through the lossy conversion.
    return utf8::lossy(buf);
}

// The whole of a skill file contained_skill_md found, through no link from its root down, so a
// link put in since the look is not followed either.
std::string read_whole(const fs::path &file) {
    // `file` ends in "{folder}/SKILL.md", so its grandparent is the skills root. For
    // "/r/my-skill/SKILL.md" the read starts at "/r" and opens "my-skill/SKILL.md" below it.
    const fs::path folder = file.parent_path();
    try {
        return utf8::lossy(outside_files::read_regular_below(folder.parent_path(),
                                                             folder.filename() / file.filename(),
                                                             outside_files::kMaxTextBytes));
    } catch (const Error &e) {
        throw Error(std::string("read skill: ") + e.what());
    }
}

// The text after leading whitespace.
std::string trim_start(std::string_view text) {
    // trim returns a view into `text`, so the pointer difference is the length of the leading
    // whitespace; trailing whitespace stays. Blank text returns early, before an offset is taken
    // from an empty view.
    const auto trimmed = utf8::trim(text);
    return trimmed.empty() ? "" : std::string(text.substr(trimmed.data() - text.data()));
}

// Follows links, unlike unlinked_dir; an error counts as no folder.
bool is_dir(const fs::path &p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A folder, not a link to one.
bool unlinked_dir(const fs::path &p) {
    // symlink_status examines the last path component itself, so links higher up in `p` are not
    // noticed here. Callers check each level they care about.
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The listing key of a name as the model or the learner gave it.
std::pair<std::optional<std::string>, std::string> key_of(const SkillsState &state,
                                                          std::string_view name) {
    // With a plugin folder "demo", "Demo:My Skill" gives owner "demo" and key "demo:my-skill".
    // Without that folder the whole text is one name and the colon is dropped, giving
    // "demomy-skill".
    auto [owner, rest] = split_qualified(state, name);
    const std::string folder = sanitize_skill_name(rest);
    return {owner, owner ? *owner + ":" + folder : folder};
}

// The roots a skill of that owner may lie in: a plugin's "skills" folder, or the user folder and
// then the built-in one.
std::vector<fs::path> roots_of(const SkillsState &state, const std::optional<std::string> &owner) {
    if (owner) {
        // The dereference relies on split_qualified, which returns an owner only when a plugins
        // folder is configured.
        const fs::path skills = *state.plugins_dir() / *owner / "skills";
        // The same two link checks as in list_skills, so a linked plugin folder yields no root
        // here either.
        if (!unlinked_dir(*state.plugins_dir() / *owner) || !unlinked_dir(skills))
            return {};
        return {skills};
    }
    // The order gives the user's skill precedence over a built-in one of the same name, as the
    // merge order in list_skills does.
    std::vector<fs::path> roots{state.user_dir()};
    if (state.builtin_dir())
        roots.push_back(*state.builtin_dir());
    return roots;
}

// The contained "SKILL.md" of the listing key `key`, in the first root that has it.
std::optional<fs::path> locate(const SkillsState &state, const std::optional<std::string> &owner,
                               const std::string &key) {
    // Drops the owner and its colon: "demo:my-skill" with owner "demo" gives substr(5),
    // "my-skill".
    const std::string folder = owner ? key.substr(owner->size() + 1) : key;
    for (const auto &root : roots_of(state, owner))
        if (auto file = contained_skill_md(root, folder))
            return file;
    return std::nullopt;
}

// One lock for every writer of "state.json" in this process, and store_lock for the other
// processes: they share the fixed temporary "state.json.tmp", and each rewrites the whole map it
// read.
std::mutex &state_file_lock() {
    // The mutex is not recursive, so a function that holds it must not call another one that locks
    // it.
    static std::mutex lock;
    return lock;
}

// The lock across processes beside "state.json", held from its read to its rename; a failure
// reads as the write's ("write state: lock: {reason}"), as without the folder nothing is written.
std::unique_ptr<store_lock::Held> lock_state(const fs::path &user_dir) {
    // Held through a pointer so that the lock can be handed to the caller and last until the
    // caller's scope ends.
    try {
        return std::make_unique<store_lock::Held>(store_lock::beside(user_dir / "state.json"));
    } catch (const Error &e) {
        throw Error(fmt::format("write state: {}", e.what()));
    }
}

// Writes the switched-off file through its fixed temporary; the caller holds state_file_lock().
void write_state(const fs::path &user_dir, const nlohmann::json &doc) {
    std::string text;
    // The document is turned into text before a file is touched. dump throws on a string that is
    // not valid UTF-8, and the rethrow gives callers the one error type they handle.
    try {
        text = doc.dump(2);
    } catch (const std::exception &e) {
        throw Error(e.what());
    }
    atomic_file::Options options;
    options.temp = user_dir / "state.json.tmp";
    try {
        store_files::save(user_dir / "state.json", text, options);
    } catch (const atomic_file::Failure &e) {
        // The failed step picks the label, so a caller can tell a failed replacement from a failed
        // write.
        const char *label = e.step() == atomic_file::Step::Rename ? "rename state" : "write state";
        throw Error(fmt::format("{}: {}", label, store_files::failure_text(e)));
    } catch (const Error &e) {
        throw Error(fmt::format("write state: {}", e.what()));
    }
}

} // namespace

// The object is ordered, so members come out in the order assigned here. A skill without an owner
// gets an explicit null, not a missing member.
void to_json(nlohmann::ordered_json &j, const SkillMeta &s) {
    j = nlohmann::ordered_json::object();
    j["name"] = s.name;
    j["description"] = s.description;
    j["builtIn"] = s.built_in;
    j["enabled"] = s.enabled;
    j["owner"] = s.owner ? nlohmann::ordered_json(*s.owner) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json &j, const SkillDetail &s) {
    j = nlohmann::ordered_json::object();
    j["name"] = s.name;
    j["description"] = s.description;
    j["body"] = s.body;
    j["builtIn"] = s.built_in;
    j["enabled"] = s.enabled;
    j["owner"] = s.owner ? nlohmann::ordered_json(*s.owner) : nlohmann::ordered_json(nullptr);
}

SkillsState SkillsState::for_app() {
    // Stays empty when no built-in folder is found; list_skills and roots_of then skip that place.
    std::optional<fs::path> builtin;
    try {
        if (const fs::path exe = paths::executable_dir(); !exe.empty())
            if (fs::path shipped = exe / "resources" / "skills"; is_dir(shipped))
                builtin = shipped;
    } catch (const std::exception &) {
        // No executable folder: only the development folder is left.
    }
#ifdef LUMORA_DEV_RESOURCES_DIR
    if (!builtin)
        if (fs::path dev = fs::path(LUMORA_DEV_RESOURCES_DIR) / "skills"; is_dir(dev))
            builtin = dev;
#endif
    // This lies outside the try above, so an exception from here reaches the caller: there is no
    // substitute for the user folder.
    const fs::path data = paths::app_data_dir();
    return SkillsState(data / "skills", builtin, data / "plugins");
}

// Works in two passes, first mapping characters and then dropping dots and repeated dashes. " /My
// Skill.v2 " is trimmed, stripped and lower-cased to "my  skill.v2", mapped to "my--skill.v2" and
// ends as "my-skillv2".
std::string sanitize_skill_name(std::string_view text) {
    auto t = utf8::trim(text);
    while (!t.empty() && (t.front() == '/' || t.front() == '$'))
        t.remove_prefix(1);
    const std::string lower = unicode::to_lower(t);
    std::string kept;
    // Letters outside ASCII are dropped, not transliterated, so a name written wholly in another
    // script comes out empty and callers must handle that. What passes the tests is ASCII, which
    // makes the cast to char lossless.
    for (char32_t cp : utf8::code_points(lower)) {
        if (utf8::is_white_space(cp) || cp == U'/' || cp == U'\\')
            kept.push_back('-');
        else if ((cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') ||
                 (cp >= U'0' && cp <= U'9') || cp == U'-' || cp == U'.' || cp == U'_')
            kept.push_back(static_cast<char>(cp));
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] == '.')
            continue;
        if (kept[i] == '-' && i > 0 && kept[i - 1] == '-')
            continue;
        out.push_back(kept[i]);
    }
    // npos means that nothing is left, or just dashes and underscores.
    const auto first = out.find_first_not_of("-_");
    if (first == std::string::npos)
        return "";
    const auto last = out.find_last_not_of("-_");
    return out.substr(first, last - first + 1);
}

// Text without a newline, without an opening "---" line or without a closing one is returned whole
// as the body, with no frontmatter.
std::pair<std::optional<std::string>, std::string> split_frontmatter(std::string_view text) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos)
        return {std::nullopt, std::string(text)};
    // Trailing whitespace includes "\r", so a file with Windows line endings is recognised too.
    // The cast to unsigned char keeps a byte above 127 from becoming a negative value.
    auto first = text.substr(0, nl);
    while (!first.empty() && utf8::is_white_space(static_cast<unsigned char>(first.back())))
        first.remove_suffix(1);
    if (first != "---")
        return {std::nullopt, std::string(text)};
    const auto after = text.substr(nl + 1);
    // For "---\nname: a\n---\nBody", `after` starts at "name: a", `close` is 7, the front is
    // "name: a" and the body starts at 12.
    const auto close = after.find("\n---");
    if (close == std::string_view::npos)
        return {std::nullopt, std::string(text)};
    const std::string front(utf8::trim(after.substr(0, close)));
    // Starting at close + 1 steps over the newline before the dashes and finds the one that ends
    // their line. Other text on that line is dropped, and without a further newline the body is
    // empty.
    const auto line_end = after.find('\n', close + 1);
    const std::string body =
        line_end == std::string_view::npos ? "" : std::string(after.substr(line_end + 1));
    return {front, body};
}

std::pair<std::string, std::string> parse_skill_metadata(std::string_view text,
                                                         std::string_view fallback) {
    const auto [front, body] = split_frontmatter(text);
    std::optional<std::string> name, description;
    // Keys count only at the start of a line, and a repeated key overrides the earlier one. `name:
    // "My Skill"` is trimmed, unquoted and later sanitized to "my-skill".
    if (front)
        for (auto line : utf8::lines(*front)) { // each without one trailing "\r"
            if (line.size() >= 5 && line.substr(0, 5) == "name:")
                name = unquote(utf8::trim(line.substr(5)));
            else if (line.size() >= 12 && line.substr(0, 12) == "description:")
                description = unquote(utf8::trim(line.substr(12)));
        }
    std::string listed = name ? sanitize_skill_name(*name) : "";
    const auto body_lines = utf8::lines(body);
    // The first "# " heading ends the search even if the name rule leaves nothing of it; the
    // fallback then applies.
    if (listed.empty())
        for (auto line : body_lines)
            if (line.substr(0, 2) == "# ") {
                listed = sanitize_skill_name(line.substr(2));
                break;
            }
    if (listed.empty())
        listed = sanitize_skill_name(fallback);
    // A description that is present but empty is kept as empty. Only a missing one is taken from
    // the body: its first line that is not blank, a heading or a rule, cut to 120 characters.
    if (!description) {
        description = "";
        for (auto line : body_lines) {
            const auto t = utf8::trim(line);
            if (t.empty() || t.front() == '#' || t == "---")
                continue;
            description = std::string(utf8::first_chars(t, 120));
            break;
        }
    }
    return {listed, *description};
}

bool unlinked_skill(const fs::path &dir) {
    std::error_code ec;
    // The folder needs its own check, because the status of the file below it would be reached
    // through a linked folder.
    return unlinked_dir(dir) && fs::is_regular_file(fs::symlink_status(dir / kSkillFile, ec));
}

std::vector<SkillMeta> scan_dir(const fs::path &root, bool built_in,
                                const std::optional<std::string> &owner) {
    std::vector<SkillMeta> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    // A root that is missing or cannot be read sets `ec` and gives an empty list; an error midway
    // ends the loop and keeps what was found so far.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        if (!unlinked_skill(dir))
            continue;
        // A folder whose name sanitizes to nothing is skipped, even when its file names the skill.
        const std::string fallback = sanitize_skill_name(utf8::lossy(dir.filename().string()));
        if (fallback.empty())
            continue;
        auto [name, description] =
            parse_skill_metadata(read_head(root, dir.filename() / kSkillFile), fallback);
        // Enabled is a starting value; list_skills applies the saved switches afterwards.
        SkillMeta meta{std::move(name), std::move(description), built_in, true, owner};
        if (owner)
            meta.name = *owner + ":" + sanitize_skill_name(meta.name);
        out.push_back(std::move(meta));
    }
    return out;
}

std::vector<SkillMeta> list_skills(const SkillsState &state) {
    // Read once, so one call applies the same switches to all three places.
    const StateMap switches = load_state(state.user_dir());
    std::map<std::string, SkillMeta> by_name;
    auto merge = [&](std::vector<SkillMeta> found) {
        for (auto &s : found) {
            if (auto it = switches.find(s.name); it != switches.end())
                s.enabled = it->second.enabled;
            // try_emplace leaves the earlier entry alone when the name is taken. When it inserts,
            // the key is copied before the value is built, so moving `s` does not empty the name
            // first.
            by_name.try_emplace(s.name, std::move(s));
        }
    };
    merge(scan_dir(state.user_dir(), false, std::nullopt));
    if (state.builtin_dir())
        merge(scan_dir(*state.builtin_dir(), true, std::nullopt));
    if (state.plugins_dir()) {
        std::error_code ec;
        fs::directory_iterator it(*state.plugins_dir(), ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // Nothing below a plugin's folder is followed through a link.
            if (!unlinked_dir(it->path()) || !unlinked_dir(it->path() / "skills"))
                continue;
            const std::string owner = utf8::lossy(it->path().filename().string());
            merge(scan_dir(it->path() / "skills", false, owner));
        }
    }
    // The map is ordered by name, so the result does not depend on the order in which the file
    // system returns folders.
    std::vector<SkillMeta> out;
    for (auto &[name, meta] : by_name)
        out.push_back(std::move(meta));
    return out;
}

std::pair<std::optional<std::string>, std::string> split_qualified(const SkillsState &state,
                                                                   std::string_view name) {
    const auto colon = name.find(':');
    // Splits at the first colon and needs text after it: "demo:" counts as a plain name, and
    // "a:b:c" gives owner "a" and rest "b:c".
    if (colon != std::string_view::npos && colon + 1 < name.size() && state.plugins_dir()) {
        // The owner becomes a path component, and the name rule leaves no slash or dot in it:
        // "../x" turns into "x".
        const std::string owner = sanitize_skill_name(name.substr(0, colon));
        if (!owner.empty() && is_dir(*state.plugins_dir() / owner))
            return {owner, std::string(name.substr(colon + 1))};
    }
    return {std::nullopt, std::string(name)};
}

std::optional<fs::path> contained_skill_md(const fs::path &root, std::string_view name) {
    const std::string wanted = sanitize_skill_name(name);
    if (wanted.empty())
        return std::nullopt;
    std::error_code ec;
    // Both the root and the file are resolved before they are compared, so a root that is itself
    // reached through a link still matches.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec)
        return std::nullopt;
    fs::directory_iterator it(canonical_root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // The folder name through the same rule the listing applies: a folder "Listening Game"
        // is listed as "listening-game" and must load under that name.
        if (sanitize_skill_name(utf8::lossy(it->path().filename().string())) != wanted)
            continue;
        // The first folder with the wanted name decides; if it is a link or has no regular
        // "SKILL.md", later folders are not tried.
        if (!unlinked_skill(it->path()))
            return std::nullopt;
        std::error_code e2;
        const fs::path file = fs::canonical(it->path() / kSkillFile, e2);
        if (e2)
            return std::nullopt;
        // Inside the root this is a path such as "my-skill/SKILL.md"; a file elsewhere would give
        // one that begins with "..", and paths that cannot be related give an empty one.
        const auto rel = file.lexically_relative(canonical_root);
        if (!rel.empty() && *rel.begin() != ".." && fs::is_regular_file(file, e2))
            return file;
    }
    return std::nullopt;
}

SkillDetail get_skill_inner(const SkillsState &state, std::string_view name) {
    const auto [owner, key] = key_of(state, name);
    const auto skills = list_skills(state);
    // The flag is not tested, so a switched-off skill can still be shown.
    const auto found = std::find_if(skills.begin(), skills.end(),
                                    [&key = key](const SkillMeta &s) { return s.name == key; });
    if (found == skills.end())
        throw Error(fmt::format("Unknown skill \"{}\".", name));
    // The folders are read again after the listing, so the file may have gone in between.
    const auto file = locate(state, owner, key);
    if (!file)
        throw Error(fmt::format("Skill \"{}\" file could not be read.", key));
    return SkillDetail{found->name,
                       found->description,
                       trim_start(split_frontmatter(read_whole(*file)).second),
                       found->built_in,
                       found->enabled,
                       found->owner};
}

StateMap load_state(const fs::path &user_dir) {
    StateMap out;
    const auto text = store_files::read_or_set_aside(user_dir / "state.json");
    if (!text)
        return out;
    try {
        const auto doc = json_strict::parse(*text);
        if (!doc.is_object())
            return {};
        // One unsuitable value discards the entries gathered before it as well, and an empty map
        // means that every skill counts as enabled.
        for (const auto &[name, value] : doc.items()) {
            // Other members are ignored, but "enabled" must be there and be a boolean (a second
            // one is refused by the strict parse).
            if (!value.is_object() || !value.contains("enabled") || !value["enabled"].is_boolean())
                return {};
            out[name] = SkillState{value["enabled"].get<bool>()};
        }
    } catch (const std::exception &) {
        return {};
    }
    return out;
}

void update_state(const fs::path &user_dir, const std::function<void(StateMap &)> &change) {
    std::lock_guard guard(state_file_lock());
    // Declared after the mutex guard and so released before it. The map must be loaded under both
    // locks, or a change by another writer would be overwritten.
    const auto held = lock_state(user_dir);
    StateMap map = load_state(user_dir);
    // Runs with the mutex held, so `change` must not call update_state, set_enabled or
    // remove_state_keys. If it throws, nothing is written.
    change(map);
    // The document is rebuilt from the map, so members other than "enabled" are not carried over.
    nlohmann::json doc = nlohmann::json::object();
    for (const auto &[name, value] : map)
        doc[name] = {{"enabled", value.enabled}};
    write_state(user_dir, doc);
}

// Matches plain text, so the prefix should include the colon: "demo:" takes "demo:a" and leaves
// "demo-two", while "demo" takes both. An empty prefix matches every key.
void remove_state_keys(const fs::path &user_dir, std::string_view prefix) {
    std::lock_guard guard(state_file_lock());
    // Without the folder there is no file to take keys from, nor a place for the lock.
    std::error_code ec;
    if (!fs::is_directory(user_dir, ec))
        return;
    const auto held = lock_state(user_dir);
    const auto text = store_files::read_or_set_aside(user_dir / "state.json");
    if (!text)
        return;
    nlohmann::json doc;
    try {
        doc = json_strict::parse(*text);
    } catch (const std::exception &) {
        return;
    }
    if (!doc.is_object())
        return;
    // The object as read, not the map: a value the map would refuse belongs to some other skill
    // and is kept as it is.
    for (auto it = doc.begin(); it != doc.end();)
        it = std::string_view(it.key()).starts_with(prefix) ? doc.erase(it) : std::next(it);
    // Reached even when no key matched, so the file is then rewritten with the same members.
    write_state(user_dir, doc);
}

void set_enabled(const SkillsState &state, std::string_view name, bool enabled) {
    // Goes through the same key as a lookup, so the switch and the listing meet on one spelling.
    // Enabling stores true and does not remove the entry.
    const std::string key = key_of(state, name).second;
    update_state(state.user_dir(), [&](StateMap &map) { map[key] = SkillState{enabled}; });
}

std::string resolve_skill_body(const SkillsState &state, std::string_view name) {
    const auto skills = list_skills(state);
    const auto [owner, key] = key_of(state, name);
    // A switched-off skill is treated as unknown, and the message below names the enabled ones to
    // choose from.
    const auto found = std::find_if(skills.begin(), skills.end(), [&key = key](const SkillMeta &s) {
        return s.name == key && s.enabled;
    });
    if (found == skills.end()) {
        std::string names;
        for (const auto &s : skills)
            if (s.enabled)
                names += (names.empty() ? "" : ", ") + s.name;
        if (names.empty())
            throw Error(fmt::format("Unknown skill \"{}\". No skills are installed.", name));
        throw Error(fmt::format("Unknown skill \"{}\". Available skills: {}", name, names));
    }
    if (auto file = locate(state, owner, key))
        return read_whole(*file);
    throw Error(fmt::format("Skill \"{}\" is listed but its file could not be read.", key));
}

std::optional<std::string> render_skills_index(const std::vector<SkillMeta> &skills) {
    // Points into `skills`, which outlives the call, so no entry is copied.
    std::vector<const SkillMeta *> enabled;
    for (const auto &s : skills)
        if (s.enabled)
            enabled.push_back(&s);
    if (enabled.empty())
        return std::nullopt;
    std::string out =
        "\n\nThe user has saved skills — reusable instruction sets for tasks they do often. When a "
        "request matches a skill's description, call `use_skill` with its name FIRST and follow "
        "the instructions it returns, even if the user did not name the skill. Available "
        "skills:\n";
    // Takes the first entries in the order given. With 42 enabled skills, 30 lines are written and
    // the note below says "+12".
    for (std::size_t i = 0; i < enabled.size() && i < kIndexLines; ++i)
        out += fmt::format("• {} — {}\n", enabled[i]->name,
                           utf8::first_chars(enabled[i]->description, kIndexDescriptionChars));
    if (enabled.size() > kIndexLines)
        out += fmt::format("(+{} more skills not shown)\n", enabled.size() - kIndexLines);
    return out;
}

std::string expand_skill_invocation(const SkillsState &state, const std::string &message) {
    constexpr std::string_view kPrefix = "Skill invoked: ";
    // rfind with position 0 tests just the start of the message and does not search the rest.
    if (message.rfind(kPrefix, 0) != 0)
        return message;
    const std::string_view rest = std::string_view(message).substr(kPrefix.size());
    auto first_line = rest.substr(0, rest.find('\n'));
    if (!first_line.empty() && first_line.back() == '\r')
        first_line.remove_suffix(1);
    const auto name = utf8::trim(first_line);
    // `name` is a view into `rest`, so the pointer difference is its offset. For "my-skill\nFix
    // this" the name ends at 8 and the request is "Fix this"; an empty name leaves the whole rest
    // as the request.
    const std::size_t name_end =
        name.empty() ? 0 : static_cast<std::size_t>(name.data() - rest.data()) + name.size();
    const std::string request(utf8::trim(rest.substr(name_end)));
    std::string text;
    // Unknown, switched-off and unreadable skills arrive here as Error, and the user's request is
    // kept with the reason after it.
    try {
        text = resolve_skill_body(state, name);
    } catch (const Error &e) {
        return fmt::format("{}\n\n[Requested skill \"{}\" is not available: {}]", request, name,
                           e.what());
    }
    // The frontmatter serves the listing and is left out of the prompt, so it does not count
    // towards the limit either.
    std::string body = split_frontmatter(text).second;
    if (utf8::length(body) > kBodyChars)
        body = std::string(utf8::first_chars(body, kBodyChars)) +
               fmt::format("\n[skill instructions truncated — over {} chars]", kBodyChars);
    return fmt::format("{}\n\nFollow these skill instructions (\"{}\"):\n\n---\n{}\n---",
                       request.empty() ? "Apply this skill to the conversation so far." : request,
                       name, body);
}

} // namespace lumora::skills
