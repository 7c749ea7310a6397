#include "commands/backup.hpp"

#include "backup/manifest.hpp"
#include "commands/state.hpp"
#include "commands/table.hpp"

namespace lumora::commands {

std::vector<CommandSpec> backup_commands() {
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
    const auto data_dir = lumora::backup::app_data_dir(app);
    lumora::backup::check_destination(data_dir, dest_path);
    return lumora::backup::create_backup(data_dir, state.db, dest_path, true);
}

lumora::backup::RestoreSummary backup_restore(App &app, const std::string &src_path) {
    return lumora::backup::restore_archive(lumora::backup::app_data_dir(app), src_path);
}

} // namespace lumora::commands::backup
