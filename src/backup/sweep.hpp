#pragma once
// The start-up sweep of what interrupted work leaves in the data folder: database snapshots,
// partial archives among the automatic backups, the converter's cut-off outputs in the media
// folders (mined clips and frames), staging folders, and all but the newest copy of the data a
// restore replaced. Files go once an hour old: their writers change them all the time they run
// (a snapshot is read for minutes at most once written), so an hour without a change means
// nobody is at work on them. A restore's folders go only after a day, since writing a file deep
// inside one leaves the folder's own time alone. Nothing else is touched.
#include <chrono>
#include <filesystem>
#include <vector>

#include "backup/manifest.hpp"
#include "base/leftovers.hpp"

namespace lumora::backup {

inline constexpr std::chrono::hours kLeftoverAge{24};
inline constexpr std::chrono::hours kFileLeftoverAge = leftovers::kMinAge;

// Removes the leftovers of `data_dir` last changed before `now` less kFileLeftoverAge (files) or
// kLeftoverAge (a restore's folders); answers what went. Failures to remove are skipped.
std::vector<fs::path> sweep_leftovers(const fs::path &data_dir, fs::file_time_type now);
// The launch task's body: sweeps and logs what went under "lumora".
void launch_sweep(const fs::path &data_dir);

} // namespace lumora::backup
