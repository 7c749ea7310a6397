#pragma once
// Copies of the database file taken before a migration changes it: the snapshot, the pruning to
// the newest three, and the restore when the migration fails.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "db/sqlite.hpp"

namespace lumora::db::migrate {

inline constexpr std::size_t kKeptCopies = 3;

// "PRAGMA user_version" as a signed 32-bit number.
std::int32_t read_user_version(Connection &conn);

// Folds the write-ahead log into the file and writes a consistent copy beside it named
// "{db}.premigrate-v{version}-{unix ms}.bak", then prunes. Answers the copy's path.
std::filesystem::path snapshot_db(const std::string &db_path);

// Deletes the oldest copies of this database until three remain. Never fails.
void prune_backups(const std::string &db_path);

// The time stamp in a copy's name; the largest value when the name carries none, so that an
// unreadable name sorts as the newest and is never pruned.
unsigned __int128 snapshot_timestamp(const std::filesystem::path &copy);

// Removes the "-wal" and "-shm" companions and puts the copy's bytes back in place of the file.
void restore_db(const std::string &db_path, const std::filesystem::path &copy);

} // namespace lumora::db::migrate
