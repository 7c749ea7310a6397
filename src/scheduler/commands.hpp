#pragma once
// The Schedules screen's job commands over the database, and the reading of a job kind from the
// kind and spec texts the screen and the coach send. The command table binds these with the shared
// state in commands/scheduler/scheduler_cmds. A failure is a plain message text (lumora::Error) and
// stores nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "scheduler/job.hpp"
#include "scheduler/records.hpp"

namespace lumora::scheduler::commands {

// "action" with an action spec or "agent" with a prompt (kind compared exactly, case included).
job::JobKind job_kind_from_wire(std::string_view kind, std::string_view spec);

std::vector<db::scheduler::ScheduledJob> sched_list_jobs(const db::Database &db);
// The capabilities keep only what a stored grant may hold; deliver is stored as given.
db::scheduler::ScheduledJob sched_create_job(const db::Database &db, const std::string &name,
                                             const std::string &kind, const std::string &spec,
                                             const std::string &schedule,
                                             const std::vector<std::string> &capabilities,
                                             const std::vector<std::string> &deliver,
                                             std::int64_t max_tokens);
void sched_set_job_enabled(const db::Database &db, const std::string &id, bool enabled);
void sched_delete_job(const db::Database &db, const std::string &id);
std::vector<db::scheduler::ScheduledRun>
sched_list_runs(const db::Database &db, const std::string &job_id, std::int64_t limit);
std::vector<db::scheduler::ScheduledArtifact>
sched_list_artifacts(const db::Database &db, const std::string &job_id, std::int64_t limit);
void sched_mark_artifact_read(const db::Database &db, const std::string &id);

} // namespace lumora::scheduler::commands
