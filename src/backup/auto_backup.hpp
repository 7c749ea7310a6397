#pragma once
// The rolling automatic backups in the data folder: due once a day, never made of a database that
// fails its integrity check, preceded by a vacuum when the database is bloated; the newest are
// kept.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "backup/manifest.hpp"

namespace lumora::db {
class Database;
}

namespace lumora::backup {

inline constexpr const char *kAutoBackupDirName = "auto_backups";
inline constexpr const char *kAutoBackupPrefix = "vuverodiv-auto-";
inline constexpr const char *kAutoBackupSuffix = ".zip";
inline constexpr std::size_t kAutoBackupsKept = 5;
inline constexpr std::int64_t kAutoBackupDueAfterMs = 86'399'999; // due from a full day on
inline constexpr std::int64_t kVacuumMinFreePages = 1000;
inline constexpr double kVacuumMinFreeShare = 0.25;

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
// The timestamp of a name exactly as auto_backup_file_name writes it ("+1", leading zeros and
// any addition refused), or none: the names this program wrote, the only ones it prunes.
std::optional<std::int64_t> written_timestamp(std::string_view file_name);
bool is_due(std::optional<std::int64_t> newest_ms, std::int64_t now_ms);
bool should_vacuum(std::int64_t page_count, std::int64_t freelist_count);

// The newest time stamp among the automatic backups' names, ignoring names dated after `now_ms`.
std::optional<std::int64_t> latest_auto_backup_ms(const fs::path &auto_dir, std::int64_t now_ms);
// The automatic backup with the greatest time stamp not after now (by default the clock's); when
// every one is dated after now, the one with the greatest time stamp.
std::optional<fs::path> newest_auto_backup(const fs::path &data_dir);
std::optional<fs::path> newest_auto_backup(const fs::path &data_dir, std::int64_t now_ms);
// Removes the oldest of the names this program wrote (written_timestamp), by the date in them,
// until five remain; other files take no slot and stay. `keep`, the archive just written, always
// stays: when five others are dated after it (the clock behind them), those five stay beside it.
void prune_auto_backups(const fs::path &auto_dir, const std::optional<fs::path> &keep = {});
std::optional<std::string> database_integrity(const db::Database &db);
std::optional<std::pair<std::uint64_t, std::uint64_t>> vacuum_if_bloated(const db::Database &db,
                                                                         const fs::path &db_file);

// The archive is written at the fast level (kFastArchiveLevel). `cancel` is asked between the
// steps and while the archive is written: a cancelled run throws Cancelled, leaving no partial
// archive and nothing pruned, so the next launch finds the backup still due.
AutoBackupOutcome create_auto_backup_in(const fs::path &data_dir, const db::Database &db,
                                        const std::stop_token &cancel = {});
// The same with the clock reading `now_ms`, which dates the archive's name.
AutoBackupOutcome create_auto_backup_at(const fs::path &data_dir, const db::Database &db,
                                        std::int64_t now_ms, const std::stop_token &cancel = {});
AutoBackupOutcome run_auto_backup_if_due_in(const fs::path &data_dir, const db::Database &db,
                                            std::int64_t now_ms,
                                            const std::stop_token &cancel = {});
AutoBackupOutcome run_auto_backup_if_due(App &app, const db::Database &db,
                                         const std::stop_token &cancel = {});
AutoBackupOutcome create_auto_backup_now(App &app, const db::Database &db);
// The launch task's body: runs the due check as running work of `app`, which the exit cancels,
// and logs the outcome under "lumora".
void launch_auto_backup(App &app, const db::Database &db);

} // namespace lumora::backup
