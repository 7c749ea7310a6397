#pragma once
// The backup commands: an archive of the learner's data written where the learner says, and a
// restore from one. Failures answer the backups' plain text.
#include <string>
#include <vector>

#include "backup/archive_writer.hpp"
#include "backup/restore.hpp"
#include "commands/registry.hpp"

namespace lumora::commands {

struct AppState;

// The area's entries of the command table.
std::vector<CommandSpec> backup_commands();

} // namespace lumora::commands

namespace lumora::commands::backup {

lumora::backup::BackupSummary backup_create(App &app, AppState &state,
                                            const std::string &dest_path);
lumora::backup::RestoreSummary backup_restore(App &app, const std::string &src_path);

} // namespace lumora::commands::backup
