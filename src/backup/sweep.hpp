#pragma once
// The start-up sweep of what interrupted work leaves in the data folder: database snapshots,
// partial archives among the automatic backups and beside manual backups' destinations, the
// converter's cut-off outputs in the media folders (mined clips and frames), staging folders, and
// all but the newest copy of the data a restore replaced. Files go once an hour old: their writers
// change them all the time they run (a snapshot is read for minutes at most once written), so an
// hour without a change means nobody is at work on them. A restore's folders go only after a day,
// since writing a file deep inside one leaves the folder's own time alone. Nothing else is touched.
//
// Only a writer that ended leaves leftovers: a snapshot or partial archive is held by its writer
// while it lives (a lock that ends with the process), and a held one is never taken.
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "backup/manifest.hpp"
#include "base/leftovers.hpp"

namespace lumora::backup {

inline constexpr std::chrono::hours kLeftoverAge{24};
inline constexpr std::chrono::hours kFileLeftoverAge = leftovers::kMinAge;

// Which copy of replaced data is the newest: the one of the restore made last, whatever the time
// in its name says (a restore made with the clock behind gets an older name). Each restore writes
// its number into its copy (kRestoreOrderName), one past the greatest of the copies present (the
// greatest number stays the greatest: it never wraps to 0). A copy without a number that reads
// (older versions made none; a FIFO or a folder at its name) cannot be ranked by it: the newest by
// the time in the names then stays too, when it is such a copy.
std::optional<std::uint64_t> restore_order(const fs::path &pre_restore_folder);
std::uint64_t next_restore_order(const fs::path &data_dir);

// Removes the leftovers of `data_dir` last changed before `now` less kFileLeftoverAge (files) or
// kLeftoverAge (a restore's folders); answers what went. Failures to remove are skipped. A
// snapshot or partial archive that its writer still holds (leftovers::InUse: a backup suspended
// with the machine) stays however old; so does a partial archive a note names (kPartNotePrefix)
// until its writer is gone, after which both go.
std::vector<fs::path> sweep_leftovers(const fs::path &data_dir, fs::file_time_type now);
// The launch task's body: sweeps and logs what went under "lumora".
void launch_sweep(const fs::path &data_dir);

} // namespace lumora::backup
