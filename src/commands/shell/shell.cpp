/*
 * Binds the application shell's commands to the modules that do the work. The functions here adapt
 * an argument or a result, such as turning a missing token into JSON null, while several table
 * entries point straight at the auth store, keep-awake and media session functions. Shared state
 * arrives as parameters, and nothing is kept here.
 */
#include "commands/shell/shell.hpp"

#include <filesystem>
#include <system_error>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/oauth_loopback.hpp"
#include "commands/table.hpp"
#include "platform/media_session.hpp"
#include "platform/opener.hpp"
#include "platform/power.hpp"
#include "shell/opened_files.hpp"

namespace lumora::commands::shell {

void log_frontend_error(const std::string &message) { logging::log_webview_error(message); }

// Creates the log folder when missing and opens it in the file manager.
void reveal_logs_dir(App &) {
    const std::filesystem::path dir = paths::log_dir();
    std::error_code ec;
    // An existing folder is not an error for create_directories, so only a real failure sets ec,
    // and then nothing is opened.
    std::filesystem::create_directories(dir, ec);
    if (ec)
        throw Error(ec.message());
    platform::open_with_desktop(dir.string());
}

nlohmann::json auth_token_get(App &, std::string key) {
    auto v = auth_store::get(key);
    // Only an absent value becomes null; a stored empty string is returned as "".
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::uint16_t oauth_start_loopback(App &app) {
    // The listener gets the app's event channel as well as a deadline, because this call returns
    // just the port and not the outcome of the sign-in.
    return oauth_loopback::start_listener(app.events(), oauth_loopback::kDeadline);
}

std::vector<std::string> take_opened_files(opened_files::OpenedFilesState &state) {
    return state.take();
}

} // namespace lumora::commands::shell

namespace lumora::commands {

std::vector<CommandSpec> shell_commands() {
    using namespace shell;
    // Each name list follows the order of the bound function's parameters, so a change to a
    // signature must be repeated here.
    return {
        {"log_frontend_error", Sync, FailureType::None, handler(&log_frontend_error, {"message"})},
        {"reveal_logs_dir", Sync, FailureType::Text, handler(&reveal_logs_dir, {"app"})},
        {"auth_token_get", Sync, FailureType::Text, handler(&auth_token_get, {"app", "key"})},
        {"auth_token_set", Sync, FailureType::Text, handler(&auth_store::set, {"key", "value"})},
        {"auth_token_clear", Sync, FailureType::Text, handler(&auth_store::clear, {"key"})},
        {"oauth_start_loopback", Sync, FailureType::Text, handler(&oauth_start_loopback, {"app"})},
        {"set_playback_keepawake", Sync, FailureType::Text,
         handler(&power::set_keepawake, {"state", "active"})},
        {"media_session_metadata", Sync, FailureType::None,
         handler(&media_session::report_metadata, {"state", "title", "durationSecs", "videoId"})},
        {"media_session_playback", Sync, FailureType::None,
         handler(&media_session::report_playback, {"state", "playing", "positionSecs"})},
        {"take_opened_files", Sync, FailureType::None, handler(&take_opened_files, {"state"})},
    };
}

} // namespace lumora::commands
