#pragma once
// Running scheduled jobs from the command layer: the run context with the subtitle pipeline bound
// in (for the reminder loop and for on-demand runs), the on-demand run, and launch at login.
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "scheduler/run.hpp"

namespace lumora::commands::scheduler_run {

scheduler::run::JobContext job_context(App &app, AppState &state);

// Runs the job at once, outside the in-flight set and the permit, whatever its enabled flag or
// state, and answers once the run has ended, whatever its status. Throws the database's text,
// "no such job: {}" or "job {}: bad schedule: {}".
void sched_trigger_now(App &app, AppState &state, const std::string &id);

void reminders_set_autostart(bool enabled);

} // namespace lumora::commands::scheduler_run

namespace lumora::commands {

std::vector<CommandSpec> scheduler_run_commands();

} // namespace lumora::commands
