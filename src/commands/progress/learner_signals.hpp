#pragma once
// The synchronous learner-signals command: the deck's counts and the MTLD of the learner's own
// speech. It never fails; a missing or failing input only empties its signal.
#include <vector>

#include "progress/learner_signals.hpp"

namespace lumora::commands {
class AppState;
struct CommandSpec;
std::vector<CommandSpec> learner_signals_commands();

namespace learner {
learner_signals::LearnerSignals learner_signals_summary(AppState &state);
} // namespace learner

} // namespace lumora::commands
