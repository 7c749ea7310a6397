/*
 * Registers the two backup commands in the command table and forwards each call to the backup
 * library, where the archive work itself is done.
 */
#include "commands/backup.hpp"

#include "backup/manifest.hpp"
#include "commands/state.hpp"
#include "commands/table.hpp"

namespace lumora::commands {

std::vector<CommandSpec> backup_commands() {
    // The keys listed for each handler follow the order of the function's parameters.
    return {
        {"backup_create", Async, FailureType::Text,
         handler(&backup::backup_create, {"app", "state", "destPath"})},
        {"backup_restore", Async, FailureType::Text,
         handler(&backup::backup_restore, {"app", "srcPath"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::backup {

lumora::backup::BackupSummary backup_create(App &app, AppState &state,
                                            const std::string &dest_path) {
    return lumora::backup::create_manual_backup(app, state.db, dest_path);
}

// Restoring is given the data folder instead of state.db, so it takes no AppState.
lumora::backup::RestoreSummary backup_restore(App &app, const std::string &src_path) {
    return lumora::backup::restore_archive(lumora::backup::app_data_dir(app), src_path);
}

} // namespace lumora::commands::backup
