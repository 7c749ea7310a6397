/*
 * Joins scheduled actions to the subtitle pipeline by passing the job code a callback to call with
 * a video's id and path.
 */
#include "commands/scheduler/scheduler_actions.hpp"

#include <optional>

#include "commands/state.hpp"
#include "speech/generation/generation.hpp"

namespace lumora::commands::scheduler_actions {

scheduler::actions::ActionOutcome run_action(App &app, AppState &state,
                                             const scheduler::actions::AppAction &action) {
    return scheduler::run::run_action(app, state.db, action, transcriber(app, state));
}

scheduler::run::TranscribeVideo transcriber(App &app, AppState &state) {
    // Both are captured by reference, so the callback must not outlive the application handle or
    // the state.
    return [&app, &state](std::int64_t video_id, const std::string &path) {
        generation::run_whisper_cli_pipeline(app, state.db, path, video_id, std::nullopt);
    };
}

} // namespace lumora::commands::scheduler_actions
