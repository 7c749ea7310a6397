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

RestoreSummary restore_archive(const fs::path &data_dir, const std::string &archive_path);

} // namespace lumora::backup
