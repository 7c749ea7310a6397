#pragma once
// The application shell's commands: the interface's log records and the log folder, the sign-in
// session's secrets and browser sign-in, keep-awake, Now Playing, and the files opened from
// outside.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora {
class App;
namespace power {
class KeepawakeState;
}
namespace media_session {
class MediaSessionState;
}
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
void auth_token_set(App &app, const std::string &key, const std::string &value);
void auth_token_clear(App &app, const std::string &key);
// The port of a new loopback listener for the browser's sign-in redirect.
std::uint16_t oauth_start_loopback(App &app);

void set_playback_keepawake(power::KeepawakeState &state, bool active);
void media_session_metadata(media_session::MediaSessionState &state, const std::string &title,
                            std::optional<double> duration_secs,
                            std::optional<std::int64_t> video_id);
void media_session_playback(media_session::MediaSessionState &state, bool playing,
                            std::optional<double> position_secs);
std::vector<std::string> take_opened_files(opened_files::OpenedFilesState &state);

} // namespace lumora::commands::shell

namespace lumora::commands {
std::vector<CommandSpec> shell_commands();
}
