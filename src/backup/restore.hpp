#pragma once
// Restoring a backup archive into the data folder: the live data is moved aside into a snapshot
// folder and the archive's items take its place, all or nothing.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "backup/manifest.hpp"

namespace lumora::backup {

struct RestoreSummary {
    std::uint64_t entries_restored = 0;
    std::string previous_state_at;
    bool requires_restart = true;
};
void to_json(nlohmann::ordered_json &j, const RestoreSummary &s);
void to_json(nlohmann::json &j, const RestoreSummary &s);

// Checks the archive whole before anything in the data folder changes: the manifest and the
// items it lists, entry names and types, the database (a file that opens, passes SQLite's quick
// check and has this program's tables at a version it reads), sizes against the limits and the
// free space. Then unpacks what a restore puts in place (the database, the voice profile, the
// media folders), closes this process's database writes for good (db/database.hpp), waiting for
// the changes already committed to be answered, and swaps the items in, moving aside only the
// live data they replace.
RestoreSummary restore_archive(const fs::path &data_dir, const std::string &archive_path);

// Fails unless the file system of `dir` has `bytes` free beyond a margin.
void ensure_free_space(const fs::path &dir, std::uint64_t bytes);

} // namespace lumora::backup
