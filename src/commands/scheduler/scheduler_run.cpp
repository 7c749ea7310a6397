/*
 * Runs a stored job on demand and switches launch at login. A run loads the job, checks its
 * schedule, then executes it with a context that carries the subtitle callback. These commands are
 * asynchronous because the run occupies its thread until the job ends, and the application's exit
 * waits for it.
 */
#include "commands/scheduler/scheduler_run.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "commands/scheduler/scheduler_actions.hpp"
#include "commands/table.hpp"
#include "scheduler/job.hpp"
#include "scheduler/records.hpp"
#include "scheduler/reminders/autostart.hpp"

namespace lumora::commands::scheduler_run {

scheduler::run::JobContext job_context(App &app, AppState &state) {
    scheduler::run::JobContext ctx(app, state.db);
    ctx.transcribe = scheduler_actions::transcriber(app, state);
    return ctx;
}

void sched_trigger_now(App &app, AppState &state, const std::string &id) {
    auto job = db::scheduler_get_job(state.db, id);
    // An unknown id ends here, before the optional is dereferenced below.
    if (!job)
        throw Error(fmt::format("no such job: {}", id));
    // Only checked: an on-demand run leaves the next run time alone.
    scheduler::job::parse_schedule(*job);
    scheduler::run::run_job(job_context(app, state), *job);
}

void reminders_set_autostart(bool enabled) {
    if (enabled)
        reminders::autostart::enable();
    else
        reminders::autostart::disable();
}

} // namespace lumora::commands::scheduler_run

namespace lumora::commands {

std::vector<CommandSpec> scheduler_run_commands() {
    using namespace scheduler_run;
    // The getter takes no parameters, so it is bound directly through the overload of handler that
    // has no key list.
    return {
        {"sched_trigger_now", Async, FailureType::Text,
         handler(&sched_trigger_now, {"app", "state", "id"})},
        {"reminders_get_autostart", Async, FailureType::Text,
         handler(&reminders::autostart::is_enabled)},
        {"reminders_set_autostart", Async, FailureType::Text,
         handler(&reminders_set_autostart, {"enabled"})},
    };
}

} // namespace lumora::commands
