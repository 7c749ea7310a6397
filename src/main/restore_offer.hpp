#pragma once
// What the setup step does when the database file is damaged: tell the learner, offer the newest
// automatic backup, and end the process with exit code 1 whatever happens.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/app.hpp"

namespace lumora {

inline constexpr int kRestoreOfferExitCode = 1;

// The time an automatic backup's file name carries, as "%Y-%m-%d %H:%M" in local time, or
// "an earlier date" when the name carries none.
std::string auto_backup_label(const std::string &file_name);

// Shows the dialogs and runs the restore when asked; never returns.
[[noreturn]] void offer_restore_and_exit(App &app, const std::filesystem::path &data_dir,
                                         const std::string &detail);

} // namespace lumora
