/*
 * Fills the application's state registry with the shell's shared states and builds the callback
 * that asks the library database about a path. Each state is registered before the code that takes
 * it runs: the opened-files state before arguments are queued, the session state before its worker
 * starts.
 */
#include "main/shell_setup.hpp"

#include "commands/state.hpp"
#include "library/videos.hpp"
#include "platform/media_session.hpp"
#include "platform/power.hpp"
#include "shell/opened_files.hpp"
#include "shell/picked_files.hpp"

namespace lumora::main {

void setup_shell_states(App &app, const SetupOptions &options) {
    app.states().manage(std::make_shared<power::KeepawakeState>());
    auto &session = app.states().manage(std::make_shared<media_session::MediaSessionState>());
    auto &opened = app.states().manage(std::make_shared<opened_files::OpenedFilesState>());
    opened_files::enqueue(app, opened, opened_files::media_paths_from_args(options.args));
    media_session::start(app, session);
}

void setup_picked_files(App &app) {
    app.states().manage(std::make_shared<picked_files::PickedFiles>());
}

uri_schemes::KnownMedia library_check(App &app) {
    // Holds the application by reference, so it must outlive the callback.
    return [&app](const std::filesystem::path &canonical) {
        auto *state = app.states().try_get<commands::AppState>();
        return state && db::is_known_media_path(state->db, canonical);
    };
}

} // namespace lumora::main
