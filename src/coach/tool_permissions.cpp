/*
 * Keeps the permission level, prompt counters and remembered calls of each tool in a JSON file
 * that several processes may share. Readers first call refresh, which reloads the file when its
 * stamp differs from the one last seen. Writers pass a function to change, which applies it to
 * memory and queues it, and then call flush, which replays the queue on the file's present
 * contents and saves the result. Locks are taken in one order: write_mutex_, the lock beside the
 * file, then mutex_, which is held only for work in memory. The parsing half turns malformed text
 * into ReadError, which the store treats as an unreadable file.
 */
#include "coach/tool_permissions.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/json_strict.hpp"
#include "base/logging.hpp"
#include "base/store_files.hpp"
#include "base/store_lock.hpp"

namespace lumora::tool_permissions {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Used in both directions, by level_named for reading and level_name for writing, so a new level
// needs its entry here and its name in the error text of level_named.
constexpr std::array<std::pair<std::string_view, PermissionLevel>, 3> kLevelNames{{
    {"ask_before", PermissionLevel::AskBefore},
    {"always_allow", PermissionLevel::AlwaysAllow},
    {"never_allow", PermissionLevel::NeverAllow},
}};

// The order must match the pointers in counter, since both are indexed alike. The first three
// names are required in a file, the last two may be missing.
constexpr std::array<std::string_view, 5> kCounterNames{"prompted", "allowed", "denied",
                                                        "dismissed", "auto_allowed"};

std::shared_ptr<spdlog::logger> log() { return logging::logger("lumora_lib::tool_permissions"); }

[[noreturn]] void type_error(const json &v, std::string_view expected) {
    throw ReadError("invalid type: " + commands::describe_json(v) + ", expected " +
                    std::string(expected));
}

PermissionLevel level_named(std::string_view name) {
    for (const auto &[n, level] : kLevelNames)
        if (n == name)
            return level;
    throw ReadError("unknown variant `" + std::string(name) +
                    "`, expected one of `ask_before`, `always_allow`, `never_allow`");
}

// A negative integer gets its own message as a bad value; fractions, strings and the rest are
// reported as a wrong type.
std::uint64_t read_count(const json &v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer())
        throw ReadError("invalid value: " + commands::describe_json(v) + ", expected u64");
    type_error(v, "u64");
}

// The index is not checked; callers keep it below 5.
std::uint64_t &counter(PromptStats &s, std::size_t i) {
    std::array<std::uint64_t *, 5> fields{&s.prompted, &s.allowed, &s.denied, &s.dismissed,
                                          &s.auto_allowed};
    return *fields[i];
}

template <typename V, typename Read> std::map<std::string, V> read_map(const json &v, Read read) {
    if (!v.is_object())
        type_error(v, "a map");
    std::map<std::string, V> out;
    for (const auto &[name, value] : v.items())
        out[name] = read(value);
    return out;
}

// Where in the file an object lies, for the rule on repeated keys.
enum class Place { Top, Map, Entry, Ignored };

} // namespace

// A value outside the table is written as the level that asks.
std::string_view level_name(PermissionLevel level) {
    for (const auto &[name, l] : kLevelNames)
        if (l == level)
            return name;
    return "ask_before";
}

// Accepts a plain name, "always_allow", or an object with that name as its single key and null as
// the value, {"always_allow": null}. Anything else throws ReadError.
PermissionLevel read_level(const json &v) {
    if (v.is_string())
        return level_named(v.get_ref<const std::string &>());
    if (v.is_object()) {
        if (v.size() != 1)
            throw ReadError("invalid type: map of " + std::to_string(v.size()) +
                            " entries, expected a level name");
        const auto it = v.begin();
        const PermissionLevel level = level_named(it.key());
        if (!it.value().is_null())
            type_error(it.value(), "unit variant");
        return level;
    }
    type_error(v, "a level name");
}

// Accepts the counters by position or by name. The array [4, 3, 1] sets prompted, allowed and
// denied and leaves the other two at their defaults; an object may likewise omit those two, and
// its unknown keys are ignored.
PromptStats read_stats(const json &v) {
    PromptStats s;
    if (v.is_array()) {
        if (v.size() < 3 || v.size() > 5)
            throw ReadError("invalid length " + std::to_string(v.size()) +
                            ", expected 3 to 5 counters");
        for (std::size_t i = 0; i < v.size(); ++i)
            counter(s, i) = read_count(v[i]);
        return s;
    }
    if (!v.is_object())
        type_error(v, "struct PromptStats");
    for (std::size_t i = 0; i < kCounterNames.size(); ++i) {
        const auto it = v.find(std::string(kCounterNames[i]));
        if (it == v.end()) {
            if (i < 3)
                throw ReadError("missing field `" + std::string(kCounterNames[i]) + "`");
            continue;
        }
        counter(s, i) = read_count(*it);
    }
    return s;
}

// Takes the sections by name or as an array of levels and then stats, where either may be missing.
// An error in levels or stats throws and so rejects the whole file.
Persisted read_persisted(const json &v) {
    Persisted p;
    auto levels = [](const json &m) { return read_map<PermissionLevel>(m, read_level); };
    auto stats = [](const json &m) { return read_map<PromptStats>(m, read_stats); };
    if (v.is_array()) {
        if (v.size() > 2)
            throw ReadError("invalid length " + std::to_string(v.size()) +
                            ", expected struct Persisted with 2 elements");
        if (v.size() > 0)
            p.levels = levels(v[0]);
        if (v.size() > 1)
            p.stats = stats(v[1]);
        return p;
    }
    if (!v.is_object())
        type_error(v, "struct Persisted");
    if (const auto it = v.find("levels"); it != v.end())
        p.levels = levels(*it);
    if (const auto it = v.find("stats"); it != v.end())
        p.stats = stats(*it);
    // Remembered calls are read leniently: a list of the wrong type, an entry that is not a string
    // and entries beyond the cap are skipped without an error, so they cannot cost the learner the
    // levels. The array form has no place for them.
    if (const auto it = v.find("calls"); it != v.end() && it->is_object())
        for (const auto &[tool, list] : it->items()) {
            if (!list.is_array())
                continue;
            std::vector<std::string> calls;
            for (const auto &call : list)
                if (call.is_string() && calls.size() < kMaxRememberedCalls)
                    calls.push_back(call.get<std::string>());
            if (!calls.empty())
                p.calls[tool] = std::move(calls);
        }
    return p;
}

// The JSON library silently keeps the last of two equal keys, so repeats can only be seen while
// parsing. The callback follows the open containers for that purpose, and read_persisted then
// works on the finished value.
Persisted parse_persisted(std::string_view text) {
    using Event = json::parse_event_t;
    struct Frame {
        Place place;
        bool is_array;
        std::size_t items = 0; // elements begun so far, in an array
        std::string key;
        std::set<std::string> seen;
    };
    std::vector<Frame> open;
    auto cb = [&](int depth, Event ev, json &parsed) {
        // For a start event the depth is the number of containers around the new one; for a key or
        // value it counts the one holding it, which is therefore open[level - 1].
        const auto level = static_cast<std::size_t>(depth);
        if (ev == Event::object_start || ev == Event::array_start) {
            if (level >= json_strict::kMaxDepth)
                throw json_strict::TooDeep();
            // Drops frames of containers that have since closed, as end events are not handled. A
            // second object at depth 2, for example, leaves frames 0 and 1 and then adds its own.
            open.resize(level);
            Place place = Place::Top;
            if (level > 0) {
                Frame &parent = open[level - 1];
                // In the array form the first two elements are levels and stats, so items must
                // still hold the index of this element here and is raised only afterwards.
                if (parent.place == Place::Top)
                    place = parent.is_array ? (parent.items < 2 ? Place::Map : Place::Ignored)
                            : (parent.key == "levels" || parent.key == "stats") ? Place::Map
                                                                                : Place::Ignored;
                else if (parent.place == Place::Map || parent.place == Place::Entry)
                    place = Place::Entry;
                else
                    place = Place::Ignored;
                ++parent.items;
            }
            Frame f;
            f.place = place;
            f.is_array = ev == Event::array_start;
            open.push_back(std::move(f));
        } else if (ev == Event::key && level >= 1 && level <= open.size()) {
            Frame &f = open[level - 1];
            f.key = parsed.get<std::string>();
            // Repeats are refused for the two section names and inside entries, such as "prompted"
            // given twice. A tool name repeated within a section is let through, and its last
            // value counts.
            const bool checked = f.place == Place::Entry ||
                                 (f.place == Place::Top && (f.key == "levels" || f.key == "stats"));
            if (checked && !f.seen.insert(f.key).second)
                throw ReadError("duplicate field `" + f.key + "`");
        } else if (ev == Event::value && level >= 1 && level <= open.size() &&
                   open[level - 1].is_array) {
            ++open[level - 1].items;
        }
        return true;
    };
    // Syntax errors and excessive depth leave as ReadError too, so the store's loading code has
    // one type to catch.
    try {
        return read_persisted(json::parse(text.begin(), text.end(), cb));
    } catch (const json::exception &e) {
        throw ReadError(e.what());
    } catch (const json_strict::TooDeep &e) {
        throw ReadError(e.what());
    }
}

nlohmann::ordered_json to_json(const PromptStats &s) {
    return {{"prompted", s.prompted},
            {"allowed", s.allowed},
            {"denied", s.denied},
            {"dismissed", s.dismissed},
            {"auto_allowed", s.auto_allowed}};
}

// The calls section is written only when something is remembered; levels and stats are present
// even when empty.
nlohmann::ordered_json to_json(const Persisted &p) {
    nlohmann::ordered_json levels = nlohmann::ordered_json::object();
    for (const auto &[tool, level] : p.levels)
        levels[tool] = level_name(level);
    nlohmann::ordered_json stats = nlohmann::ordered_json::object();
    for (const auto &[tool, s] : p.stats)
        stats[tool] = to_json(s);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["levels"] = std::move(levels);
    out["stats"] = std::move(stats);
    if (!p.calls.empty()) {
        nlohmann::ordered_json calls = nlohmann::ordered_json::object();
        for (const auto &[tool, list] : p.calls)
            calls[tool] = list;
        out["calls"] = std::move(calls);
    }
    return out;
}

nlohmann::ordered_json to_json(const ToolPermissionRow &row) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["tool"] = row.tool;
    out["level"] = level_name(row.level);
    out["stats"] = to_json(row.stats);
    return out;
}

// Gives one row per name in the order of tools; a name without a stored level shows as AskBefore,
// one without stats with default counters.
std::vector<ToolPermissionRow> build_rows(const Persisted &p,
                                          const std::vector<std::string> &tools) {
    std::vector<ToolPermissionRow> rows;
    rows.reserve(tools.size());
    for (const auto &tool : tools) {
        ToolPermissionRow row{tool, PermissionLevel::AskBefore, {}};
        if (auto it = p.levels.find(tool); it != p.levels.end())
            row.level = it->second;
        if (auto it = p.stats.find(tool); it != p.stats.end())
            row.stats = it->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// A failed stat gives the default stamp, so a file that stays missing compares as unchanged.
// Device, inode and change time are included because a file renamed into place can have the same
// size and modification time as the old one.
PermissionStore::FileStamp stamp_of(const fs::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {true,
            static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

} // namespace

PermissionStore::PermissionStore(fs::path path, Persisted persisted)
    : path_(std::move(path)), persisted_(std::move(persisted)), stamp_(stamp_of(path_)) {}

// Brings memory up to date with the file. The caller must not hold mutex_ or write_mutex_, since
// both are taken here. The usual case costs one stat and a comparison.
void PermissionStore::refresh() const {
    const auto unchanged = [&](const FileStamp &now) {
        std::lock_guard lock(mutex_);
        return now == stamp_;
    };
    if (unchanged(stamp_of(path_)))
        return;
    std::lock_guard write_lock(write_mutex_);
    std::optional<store_lock::Held> held;
    try {
        held.emplace(store_lock::beside(path_));
    } catch (const std::exception &) {
        // No lock to be had (the folder is gone or read-only): a writer renames a whole file into
        // place, so the file is read whole all the same.
    }
    // Looked at again under the locks, because a flush in this process may have updated memory
    // while this thread waited. The stamp is taken before the read, so a file replaced in between
    // looks changed next time and is read again.
    const FileStamp stamp = stamp_of(path_);
    if (unchanged(stamp))
        return;
    // Stays empty when the file is missing or unreadable, which puts tools back to AskBefore apart
    // from the changes replayed below.
    Persisted on_disk;
    if (const auto text = store_files::read(path_); text.bytes) {
        try {
            on_disk = parse_persisted(*text.bytes);
        } catch (const ReadError &e) {
            log()->warn("tool_permissions.json unreadable, read as empty: {}", e.what());
        }
    }
    std::lock_guard lock(mutex_);
    persisted_ = std::move(on_disk);
    // Changes that have not reached the file would vanish from memory with the reload, so they are
    // applied again on top of it.
    for (const auto &c : unwritten_)
        c(persisted_);
    stamp_ = stamp;
}

std::shared_ptr<PermissionStore> PermissionStore::load(const fs::path &app_data_dir) {
    fs::path path = app_data_dir / kFileName;
    Persisted persisted;
    const FileStamp stamp = stamp_of(path);
    // A file that cannot be read at all (a FIFO, a device, too large) is unreadable too.
    const auto text = store_files::read(path);
    if (!text.problem.empty())
        log()->warn("tool_permissions.json unreadable, starting fresh: {}", text.problem);
    if (text.bytes) {
        try {
            persisted = parse_persisted(*text.bytes);
        } catch (const ReadError &e) {
            log()->warn("tool_permissions.json unreadable, starting fresh: {}", e.what());
            persisted = {};
        }
    }
    auto store = std::make_shared<PermissionStore>(std::move(path), std::move(persisted));
    // Replaces the stamp the constructor took after the read. With that later one, a file swapped
    // in between would pass as already loaded.
    store->stamp_ = stamp;
    return store;
}

PermissionLevel PermissionStore::level(std::string_view tool) const {
    refresh();
    std::lock_guard lock(mutex_);
    const auto it = persisted_.levels.find(std::string(tool));
    return it == persisted_.levels.end() ? PermissionLevel::AskBefore : it->second;
}

// The function runs at once on memory and may run again on contents read from the file, so it must
// depend only on its argument and on values it owns. That is why callers capture strings rather
// than views. The change reaches the disk with the next successful flush.
void PermissionStore::change(Change change) {
    std::lock_guard lock(mutex_);
    change(persisted_);
    unwritten_.push_back(std::move(change));
}

// AskBefore is stored as the absence of an entry. Setting a level, even the one already in force,
// also forgets the tool's remembered calls. If the returned text reports a failed write, the
// change still holds in memory and stays queued.
std::optional<std::string> PermissionStore::set(std::string_view tool, PermissionLevel level) {
    change([tool = std::string(tool), level](Persisted &p) {
        if (level == PermissionLevel::AskBefore)
            p.levels.erase(tool);
        else
            p.levels[tool] = level;
        p.calls.erase(tool);
    });
    return flush();
}

bool PermissionStore::call_remembered(std::string_view tool, std::string_view call) const {
    refresh();
    std::lock_guard lock(mutex_);
    const auto it = persisted_.calls.find(std::string(tool));
    return it != persisted_.calls.end() &&
           std::find(it->second.begin(), it->second.end(), call) != it->second.end();
}

// Returns an error text or none. An oversized call is refused before anything changes, and one
// already remembered causes no write.
std::optional<std::string> PermissionStore::remember_call(std::string_view tool,
                                                          std::string_view call) {
    if (call.size() > kMaxRememberedCallBytes)
        return "the call is " + std::to_string(call.size()) + " bytes, over the " +
               std::to_string(kMaxRememberedCallBytes) + " a remembered call may hold";
    if (call_remembered(tool, call))
        return std::nullopt;
    change([tool = std::string(tool), call = std::string(call)](Persisted &p) {
        auto &calls = p.calls[tool];
        // Checked again inside the change, because the file it is replayed on may have gained the
        // same call from another process.
        if (std::find(calls.begin(), calls.end(), call) != calls.end())
            return;
        calls.push_back(call);
        // New calls go to the end, so the front one dropped here is the oldest.
        if (calls.size() > kMaxRememberedCalls)
            calls.erase(calls.begin());
    });
    return flush();
}

// Raises prompted together with the counter of the outcome. A failed write is only logged; the
// count stays queued and goes out with a later flush.
void PermissionStore::record_prompt(std::string_view tool, PromptOutcome outcome) {
    change([tool = std::string(tool), outcome](Persisted &p) {
        PromptStats &s = p.stats[tool];
        ++s.prompted;
        switch (outcome) {
        case PromptOutcome::Allowed:
            ++s.allowed;
            break;
        case PromptOutcome::Denied:
            ++s.denied;
            break;
        case PromptOutcome::Dismissed:
            ++s.dismissed;
            break;
        }
    });
    if (auto error = flush())
        log()->warn("tool_permissions: could not persist prompt count: {}", *error);
}

// No prompt was shown in this case, so prompted stays as it is.
void PermissionStore::record_auto_allowed(std::string_view tool) {
    change([tool = std::string(tool)](Persisted &p) { ++p.stats[tool].auto_allowed; });
    if (auto error = flush())
        log()->warn("tool_permissions: could not persist an auto-allow count: {}", *error);
}

// Lists tools that have a level or stats; one with nothing but remembered calls gets no row.
// Levels for a and c with stats for b and c give the rows a, b, c, and the sort is what lets
// unique remove the second c.
std::vector<ToolPermissionRow> PermissionStore::rows() const {
    refresh();
    std::lock_guard lock(mutex_);
    std::vector<std::string> tools;
    for (const auto &[tool, level] : persisted_.levels)
        tools.push_back(tool);
    for (const auto &[tool, stats] : persisted_.stats)
        tools.push_back(tool);
    std::sort(tools.begin(), tools.end());
    tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
    return build_rows(persisted_, tools);
}

Persisted PermissionStore::snapshot() const {
    refresh();
    std::lock_guard lock(mutex_);
    return persisted_;
}

// Returns none on success, else the error's text. The early returns leave memory and the queue
// untouched, so a later flush tries the same changes again.
std::optional<std::string> PermissionStore::flush() {
    // One write at a time in this process, and in all of them from the read of the file to the
    // rename: each writes the file as it is then with this process's unwritten changes applied,
    // so no process's acknowledged change is lost to another's older copy.
    std::lock_guard write_lock(write_mutex_);
    std::error_code ec;
    // The folder has to exist before the lock beside the file can be taken.
    fs::create_directories(path_.parent_path(), ec);
    if (ec)
        return "create dir: " + ec.message();
    std::optional<store_lock::Held> held;
    try {
        held.emplace(store_lock::beside(path_));
    } catch (const std::exception &e) {
        return std::string(e.what());
    }
    std::optional<Persisted> on_disk;
    if (const auto text = store_files::read(path_); text.bytes) {
        try {
            on_disk = parse_persisted(*text.bytes);
        } catch (const ReadError &) {
            // Replaced whole by what memory holds, as after an unreadable start.
        }
    }
    Persisted next;
    std::size_t taken = 0;
    {
        std::lock_guard lock(mutex_);
        // Only contents from the file need the queued changes; memory already includes them, and
        // replaying them there would count a prompt twice. If the file says 5 prompts and one is
        // queued, next gets 6.
        if (on_disk) {
            next = std::move(*on_disk);
            for (const auto &c : unwritten_)
                c(next);
        } else {
            next = persisted_;
        }
        // mutex_ is released during the disk write, so more changes may be queued meanwhile. This
        // number marks how many of them the write covers.
        taken = unwritten_.size();
    }
    std::string text;
    try {
        // dump throws on a string that is not valid UTF-8, which a tool name or remembered call
        // could contain.
        text = to_json(next).dump(2);
    } catch (const std::exception &e) {
        return std::string(e.what());
    }
    try {
        store_files::save(path_, text, {.temp = path_.parent_path() / kTempFileName});
    } catch (const atomic_file::Failure &e) {
        const char *label = e.step() == atomic_file::Step::Rename ? "rename: " : "write: ";
        return label + store_files::failure_text(e);
    } catch (const std::exception &e) {
        return std::string("write: ") + e.what();
    }
    // Taken while the lock is held, so no other writer's file can stand there yet.
    const FileStamp stamp = stamp_of(path_);
    // Memory now shows the file, and the changes made since this write took its copy.
    std::lock_guard lock(mutex_);
    stamp_ = stamp;
    // Changes are only appended elsewhere and write_mutex_ keeps other flushes out, so the first
    // taken entries are still the ones written. With 3 taken and a fourth queued during the write,
    // the fourth remains and is applied to the new contents below.
    unwritten_.erase(unwritten_.begin(), unwritten_.begin() + static_cast<std::ptrdiff_t>(taken));
    persisted_ = std::move(next);
    for (const auto &c : unwritten_)
        c(persisted_);
    return std::nullopt;
}

} // namespace lumora::tool_permissions

namespace lumora::commands {

// A level in a command's arguments may take the same forms as in the file; only the error type
// differs, as the command layer expects DecodeError.
tool_permissions::PermissionLevel
Decode<tool_permissions::PermissionLevel>::from(const nlohmann::json &v) {
    try {
        return tool_permissions::read_level(v);
    } catch (const tool_permissions::ReadError &e) {
        throw DecodeError(e.what());
    }
}

} // namespace lumora::commands
