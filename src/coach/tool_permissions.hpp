#pragma once
// The learner's standing permission for each coach tool (ask first, always allow, never allow)
// and the counts of how the approval questions for it went, kept in "tool_permissions.json" in
// the application-data folder. One store per application, shared by the coach's turns, scheduled
// jobs and the settings screen; any thread may call it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"

namespace lumora::tool_permissions {

inline constexpr std::string_view kFileName = "tool_permissions.json";
inline constexpr std::string_view kTempFileName = "tool_permissions.json.tmp";

enum class PermissionLevel { AskBefore, AlwaysAllow, NeverAllow };

// "ask_before", "always_allow", "never_allow"
std::string_view level_name(PermissionLevel level);

struct PromptStats {
    std::uint64_t prompted = 0;
    std::uint64_t allowed = 0;
    std::uint64_t denied = 0;
    std::uint64_t dismissed = 0;
    std::uint64_t auto_allowed = 0;
    bool operator==(const PromptStats &) const = default;
};

// Maps ordered by the byte order of the tool names. "levels" holds no ask_before entry.
// "calls" holds, per tool, the exact calls (a shell command, a file path) the learner approved
// with "remember", oldest first: a standing allowance that covers that call and no other.
struct Persisted {
    std::map<std::string, PermissionLevel> levels;
    std::map<std::string, PromptStats> stats;
    std::map<std::string, std::vector<std::string>> calls;
    bool operator==(const Persisted &) const = default;
};

// At most this many remembered calls per tool (the oldest go first), each at most this long: a
// longer call is approved once and not remembered.
inline constexpr std::size_t kMaxRememberedCalls = 100;
inline constexpr std::size_t kMaxRememberedCallBytes = 16 * 1024;

struct ToolPermissionRow {
    std::string tool;
    PermissionLevel level = PermissionLevel::AskBefore;
    PromptStats stats;
};

enum class PromptOutcome { Allowed, Denied, Dismissed };

// A value that does not read as the record; what() is the reader's description ("unknown variant
// `x`, expected one of ...", "missing field `allowed`", "duplicate field `prompted`", ...).
class ReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Strict readers. A level is one of the three names (case matters) or an object holding only that
// name with the value null. Counters: an object in which "prompted", "allowed" and "denied" are
// required and the other two default to 0, or an array of three to five counts in field order.
// The record: an object with optional "levels", "stats" and "calls", or an array [levels, stats].
// "calls" is read leniently (entries that are not lists of texts are dropped), so a file written
// by this version still reads its levels when that part is damaged.
PermissionLevel read_level(const nlohmann::json &value);
PromptStats read_stats(const nlohmann::json &value);
Persisted read_persisted(const nlohmann::json &value);
// The text of the file: JSON in which a name repeated in "levels" or "stats" keeps its last
// value and a record field given twice is an error.
Persisted parse_persisted(std::string_view text);

// {"prompted", "allowed", "denied", "dismissed", "auto_allowed"}
nlohmann::ordered_json to_json(const PromptStats &stats);
// {"levels": {...}, "stats": {...}}, and "calls": {...} when any call is remembered
nlohmann::ordered_json to_json(const Persisted &persisted);
// {"tool", "level", "stats"}
nlohmann::ordered_json to_json(const ToolPermissionRow &row);

// A row per tool name given, in that order: its level (ask_before when none is stored) and a copy
// of its counters (zeros when none).
std::vector<ToolPermissionRow> build_rows(const Persisted &persisted,
                                          const std::vector<std::string> &tools);

class PermissionStore {
  public:
    // The store of "tool_permissions.json" in `app_data_dir`. A missing or unreadable file starts
    // it empty silently; a file that does not read as the record starts it empty with the warning
    // "tool_permissions.json unreadable, starting fresh: {error}", and stays until the next
    // change replaces it. Never fails.
    static std::shared_ptr<PermissionStore> load(const std::filesystem::path &app_data_dir);

    PermissionLevel level(std::string_view tool) const;
    // ask_before removes the tool's level, the others store it; either way the calls remembered
    // for the tool are forgotten (the learner's setting by hand is the whole answer). Then the
    // file is written and the error text of a failed write returned. The change stays in memory
    // either way.
    std::optional<std::string> set(std::string_view tool, PermissionLevel level);
    // Whether this exact call of the tool was approved with "remember".
    bool call_remembered(std::string_view tool, std::string_view call) const;
    // Remembers the exact call (see kMaxRememberedCalls) and writes the file; the error text of a
    // failed write, or of a call too long to remember.
    std::optional<std::string> remember_call(std::string_view tool, std::string_view call);
    // One more prompt and one more of its outcome, then the file is written; a failed write is
    // only logged.
    void record_prompt(std::string_view tool, PromptOutcome outcome);
    // One more call let through by a standing allowance, then the file is written; a failed
    // write is only logged.
    void record_auto_allowed(std::string_view tool);
    // Every tool of either map once, sorted by byte order.
    std::vector<ToolPermissionRow> rows() const;
    // Under the lock beside the file (store_lock), reads the file, applies the changes not yet
    // written, writes the whole record to "tool_permissions.json.tmp" and renames it over the
    // file; memory then holds what was written. "create dir: {}", "lock: {}", "write: {}",
    // "rename: {}" or the serialiser's text on failure; the changes then wait for the next write.
    std::optional<std::string> flush();

    const std::filesystem::path &path() const { return path_; }
    Persisted snapshot() const;

    PermissionStore(std::filesystem::path path, Persisted persisted);

    // The file as last read or written: another process may change it (the settings of another
    // window, a hand edit), and what it says then holds at the next question, not the next start.
    struct FileStamp {
        bool present = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0, changed_ns = 0;
        bool operator==(const FileStamp &) const = default;
    };

  private:
    // Reads the file again when it is no longer the one last read or written (its identity, size
    // or times differ), under the lock writers take, and applies the changes not yet written on
    // top. A file gone or unreadable reads as empty, as at a start.
    void refresh() const;

    using Change = std::function<void(Persisted &)>;
    // Applies `change` in memory and keeps it for the next write, which applies it again to the
    // file as it reads it then (another process may have written it since).
    void change(Change change);

    std::filesystem::path path_;
    // guards persisted_, unwritten_ and stamp_; never held during file work
    mutable std::mutex mutex_;
    // one write (or re-read) at a time, from the file's read to its rename
    mutable std::mutex write_mutex_;
    mutable Persisted persisted_;
    std::vector<Change> unwritten_; // in order; dropped once a write holds them
    mutable FileStamp stamp_;
};

} // namespace lumora::tool_permissions

namespace lumora::commands {

// The "level" argument of `tool_permissions_set`, read as the file reads a level.
template <> struct Decode<tool_permissions::PermissionLevel> {
    static constexpr bool optional = false;
    static tool_permissions::PermissionLevel from(const nlohmann::json &v);
};

} // namespace lumora::commands
