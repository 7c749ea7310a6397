#pragma once
// Backup archives of the learner's data (the database, the voice profile, the recordings): the
// ZIP format with its manifest, the archive writer, restore, and the rolling automatic backups.
//
// Every failure is a lumora::Error whose text is the plain message the interface shows.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

struct archive;

namespace lumora {
class App;
}
namespace lumora::db {
class Connection;
class Database;
} // namespace lumora::db
namespace lumora::commands {
struct AppState;
}

namespace lumora::backup {

namespace fs = std::filesystem;

inline constexpr const char *kSchema = "lumora-backup-v1";
inline constexpr const char *kManifestName = "manifest.json";
inline constexpr const char *kDatabaseName = "vuverodiv.db";
inline constexpr const char *kVoiceProfileName = "voice_profile.json";
inline constexpr const char *kRecordingsName = "recordings";
inline constexpr const char *kAutoBackupDirName = "auto_backups";
inline constexpr const char *kAutoBackupPrefix = "vuverodiv-auto-";
inline constexpr const char *kAutoBackupSuffix = ".zip";
inline constexpr std::size_t kAutoBackupsKept = 5;
inline constexpr std::int64_t kAutoBackupDueAfterMs = 86'399'999; // due from a full day on
inline constexpr std::int64_t kVacuumMinFreePages = 1000;
inline constexpr double kVacuumMinFreeShare = 0.25;
// The archive format has no ZIP64 extensions, so no entry may pass this size.
inline constexpr std::uint64_t kMaxEntryBytes = 0xFFFF'FFFFull;
inline constexpr std::size_t kIoBufferBytes = 8192;

struct Manifest {
    std::string schema = kSchema;
    std::string app_version;
    std::uint64_t created_at_unix = 0;
    std::vector<std::string> entries;
};
// Two-space indented JSON, keys in declaration order, no final line break.
std::string print_manifest(const Manifest &m);
// Throws Error with the reader's text when the text is not a manifest.
Manifest parse_manifest(std::string_view text);

struct BackupSummary {
    std::string path;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    std::vector<std::string> included;
};
void to_json(nlohmann::ordered_json &j, const BackupSummary &s);
void to_json(nlohmann::json &j, const BackupSummary &s);

struct RestoreSummary {
    std::uint64_t entries_restored = 0;
    std::string previous_state_at;
    bool requires_restart = true;
};
void to_json(nlohmann::ordered_json &j, const RestoreSummary &s);
void to_json(nlohmann::json &j, const RestoreSummary &s);

// ---- the archive writer ------------------------------------------------------------------

// Encoding shared by every entry of one archive: Deflate level 6, mode 0644, one modification
// time (UTC wall-clock in the DOS fields).
struct EntryOptions {
    std::time_t mtime = 0;
};
EntryOptions entry_options_at(std::time_t now);

// A ZIP writer over an open file descriptor (not owned), without ZIP64.
class ZipWriter {
  public:
    explicit ZipWriter(int fd);
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    // Starts an entry; `size` when known. Throws Error with the writer's text.
    void start_entry(const std::string &name, std::optional<std::uint64_t> size,
                     const EntryOptions &o);
    // Throws Error with the writer's text.
    void write(const void *data, std::size_t n);
    // Writes the central directory. Throws Error with the writer's text.
    void finish();

  private:
    std::string error_text() const;
    ::archive *a_ = nullptr;
    bool entry_open_ = false;
    bool finished_ = false;
    std::uint64_t entry_written_ = 0;
};

struct ZipResult {
    std::string path;
    std::vector<std::string> included;
    std::uint64_t bytes = 0;
    std::uint64_t count = 0;
};

// Writes the whole archive at `archive_path`: the database (read from `database_file`, by default
// the folder's own file; callers pass a consistent snapshot), the voice profile when present, the
// recordings when asked for, and the manifest last. The archive is written under a temporary name
// beside the destination and renamed into place only once complete.
ZipResult create_zip(const fs::path &data_dir, const fs::path &archive_path,
                     bool include_recordings,
                     const std::optional<fs::path> &database_file = std::nullopt);

void add_file(ZipWriter &w, const fs::path &source, const std::string &entry_name,
              const EntryOptions &o);
// Regular files below `folder` (links followed, each real folder visited once), depth first in
// listing order; answers how many were archived.
std::uint64_t add_dir_recursive(ZipWriter &w, const fs::path &folder, const std::string &prefix,
                                const EntryOptions &o);

// ---- the database snapshot ---------------------------------------------------------------

// Copies the database seen by `conn` into a new file at `dest` as one consistent snapshot,
// through SQLite's online backup, while other connections go on writing.
void snapshot_database(db::Connection &conn, const fs::path &dest);
// A checkpoint on one pooled connection, keeping the log short ("DB checkpoint failed: {}").
void checkpoint(const db::Database &db);

// The backup command's work without the application handle: checkpoint, snapshot, archive.
BackupSummary create_backup(const fs::path &data_dir, const db::Database &db, const fs::path &dest,
                            bool include_recordings);

// ---- restore -----------------------------------------------------------------------------

// True when `name`, as a relative path, stays below its starting point.
bool is_safe_entry_name(std::string_view name);

RestoreSummary restore_archive(const fs::path &data_dir, const std::string &archive_path);

// ---- common ------------------------------------------------------------------------------

fs::path app_data_dir(App &app);
std::uint64_t unix_now_secs();
// The path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string path_text(const fs::path &p);

// ---- automatic backups -------------------------------------------------------------------

struct NotDue {};
struct Created {
    fs::path path;
};
struct SkippedUnhealthy {
    std::string damage;
};
using AutoBackupOutcome = std::variant<NotDue, Created, SkippedUnhealthy>;

// The timestamp in an automatic backup's file name, or none.
std::optional<std::int64_t> auto_backup_timestamp(std::string_view file_name);
std::string auto_backup_file_name(std::int64_t timestamp_ms);
bool is_due(std::optional<std::int64_t> newest_ms, std::int64_t now_ms);
bool should_vacuum(std::int64_t page_count, std::int64_t freelist_count);

std::optional<std::int64_t> latest_auto_backup_ms(const fs::path &auto_dir);
std::optional<fs::path> newest_auto_backup(const fs::path &data_dir);
void prune_auto_backups(const fs::path &auto_dir);
std::optional<std::string> database_integrity(const db::Database &db);
std::optional<std::pair<std::uint64_t, std::uint64_t>> vacuum_if_bloated(const db::Database &db,
                                                                         const fs::path &db_file);

AutoBackupOutcome create_auto_backup_in(const fs::path &data_dir, const db::Database &db);
AutoBackupOutcome run_auto_backup_if_due_in(const fs::path &data_dir, const db::Database &db,
                                            std::int64_t now_ms);
AutoBackupOutcome run_auto_backup_if_due(App &app, const db::Database &db);
AutoBackupOutcome create_auto_backup_now(App &app, const db::Database &db);
// The launch task's body: runs the due check and logs the outcome under "lumora".
void launch_auto_backup(App &app, const db::Database &db);

// ---- commands ----------------------------------------------------------------------------

BackupSummary backup_create(App &app, commands::AppState &state, const std::string &dest_path);
RestoreSummary backup_restore(App &app, const std::string &src_path);

} // namespace lumora::backup
