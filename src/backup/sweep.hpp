#pragma once
// The start-up sweep of what interrupted backups and restores leave in the data folder: database
// snapshots, partial archives among the automatic backups, staging folders, and all but the
// newest copy of the data a restore replaced. Only items last changed more than a day ago go, so
// that a backup or restore running meanwhile in another process keeps its files; nothing else is
// touched.
#include <chrono>
#include <filesystem>
#include <vector>

#include "backup/manifest.hpp"

namespace lumora::backup {

inline constexpr std::chrono::hours kLeftoverAge{24};

// Removes the leftovers of `data_dir` last changed before `now` less kLeftoverAge; answers what
// went. Failures to remove are skipped.
std::vector<fs::path> sweep_leftovers(const fs::path &data_dir, fs::file_time_type now);
// The launch task's body: sweeps and logs what went under "lumora".
void launch_sweep(const fs::path &data_dir);

} // namespace lumora::backup
