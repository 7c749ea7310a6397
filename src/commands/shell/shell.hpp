#pragma once
// The application shell's commands: the interface's log records and the log folder, the sign-in
// session's secrets and browser sign-in, keep-awake, Now Playing, and the files opened from
// outside.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora {
class App;
namespace opened_files {
class OpenedFilesState;
}
} // namespace lumora

namespace lumora::commands {
struct CommandSpec;
}

namespace lumora::commands::shell {

void log_frontend_error(const std::string &message);
void reveal_logs_dir(App &app);

// The stored string, or JSON null when nothing is stored.
nlohmann::json auth_token_get(App &app, std::string key);
// The port of a new loopback listener for the browser's sign-in redirect.
std::uint16_t oauth_start_loopback(App &app);

std::vector<std::string> take_opened_files(opened_files::OpenedFilesState &state);

} // namespace lumora::commands::shell

namespace lumora::commands {
std::vector<CommandSpec> shell_commands();
}
