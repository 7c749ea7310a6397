#pragma once
// The start-up sweep of what interrupted backups and restores leave in the data folder: database
// snapshots, partial archives among the automatic backups, staging folders, and all but the
// newest copy of the data a restore replaced. Only items last changed more than a day ago go, so
// that a backup or restore running meanwhile in another process keeps its files; a partial
// archive goes once an hour old, since its writer changes it all the time it runs: an hour
// without a change means nobody is writing it. Nothing else is touched.
#include <chrono>
#include <filesystem>
#include <vector>

#include "backup/manifest.hpp"
#include "base/leftovers.hpp"

namespace lumora::backup {

inline constexpr std::chrono::hours kLeftoverAge{24};
inline constexpr std::chrono::hours kPartialArchiveAge = leftovers::kMinAge;

// Removes the leftovers of `data_dir` last changed before `now` less kLeftoverAge (partial
// archives: kPartialArchiveAge); answers what went. Failures to remove are skipped.
std::vector<fs::path> sweep_leftovers(const fs::path &data_dir, fs::file_time_type now);
// The launch task's body: sweeps and logs what went under "lumora".
void launch_sweep(const fs::path &data_dir);

} // namespace lumora::backup
