#pragma once
// Built-in scheduled actions with the local subtitle pipeline bound in: what job execution calls.
#include "scheduler/run.hpp"

namespace lumora::commands {
class AppState;
}

namespace lumora::commands::scheduler_actions {

// Subtitles are generated as for the learner's own request, with the video's study language.
scheduler::actions::ActionOutcome run_action(App &app, AppState &state,
                                             const scheduler::actions::AppAction &action);

// The subtitle pipeline as job execution takes it.
scheduler::run::TranscribeVideo transcriber(App &app, AppState &state);

} // namespace lumora::commands::scheduler_actions
