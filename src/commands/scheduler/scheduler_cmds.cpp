/*
 * Exposes the stored jobs, their runs and their artifacts as commands. Each wrapper takes the
 * shared state, found by type, and passes its database with the decoded arguments to the
 * scheduler's own function. The commands are synchronous, so a query holds the delivering thread
 * until it is done, and whatever it throws becomes the reply's error text.
 */
#include "commands/scheduler/scheduler_cmds.hpp"

#include <cstdint>
#include <string>

#include "commands/state.hpp"
#include "commands/table.hpp"
#include "scheduler/commands.hpp"

namespace lumora::commands {

namespace {

namespace jobs = lumora::scheduler::commands;
using db::scheduler::ScheduledArtifact;
using db::scheduler::ScheduledJob;
using db::scheduler::ScheduledRun;

std::vector<ScheduledJob> list_jobs(AppState &state) { return jobs::sched_list_jobs(state.db); }

// The parameter order must match the key list in the table below: name, kind, spec and schedule
// are all strings, so swapping two keys would compile and store values in the wrong fields.
ScheduledJob create_job(AppState &state, const std::string &name, const std::string &kind,
                        const std::string &spec, const std::string &schedule,
                        const std::vector<std::string> &capabilities,
                        const std::vector<std::string> &deliver, std::int64_t max_tokens) {
    return jobs::sched_create_job(state.db, name, kind, spec, schedule, capabilities, deliver,
                                  max_tokens);
}

// Returns nothing, which the handler answers as a JSON null.
void set_job_enabled(AppState &state, const std::string &id, bool enabled) {
    jobs::sched_set_job_enabled(state.db, id, enabled);
}

void delete_job(AppState &state, const std::string &id) { jobs::sched_delete_job(state.db, id); }

std::vector<ScheduledRun> list_runs(AppState &state, const std::string &job_id,
                                    std::int64_t limit) {
    return jobs::sched_list_runs(state.db, job_id, limit);
}

std::vector<ScheduledArtifact> list_artifacts(AppState &state, const std::string &job_id,
                                              std::int64_t limit) {
    return jobs::sched_list_artifacts(state.db, job_id, limit);
}

void mark_artifact_read(AppState &state, const std::string &id) {
    jobs::sched_mark_artifact_read(state.db, id);
}

} // namespace

std::vector<CommandSpec> scheduler_commands() {
    constexpr auto Text = FailureType::Text;
    // Keys also set text limits: "id" is listed as short and "jobId" ends with "Id", so a text of
    // 4097 bytes is refused before the database is asked, while "spec" and "schedule" have no
    // limit here.
    return {
        {"sched_list_jobs", Sync, Text, handler(&list_jobs, {"state"})},
        {"sched_create_job", Sync, Text,
         handler(&create_job, {"state", "name", "kind", "spec", "schedule", "capabilities",
                               "deliver", "maxTokens"})},
        {"sched_set_job_enabled", Sync, Text,
         handler(&set_job_enabled, {"state", "id", "enabled"})},
        {"sched_delete_job", Sync, Text, handler(&delete_job, {"state", "id"})},
        {"sched_list_runs", Sync, Text, handler(&list_runs, {"state", "jobId", "limit"})},
        {"sched_list_artifacts", Sync, Text, handler(&list_artifacts, {"state", "jobId", "limit"})},
        {"sched_mark_artifact_read", Sync, Text, handler(&mark_artifact_read, {"state", "id"})},
    };
}

} // namespace lumora::commands
