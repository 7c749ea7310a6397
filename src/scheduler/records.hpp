#pragma once
// The scheduler's records: jobs (what runs and when), runs (one row per execution) and artifacts
// (the Markdown documents runs produce). Times are Unix seconds, not milliseconds. Deleting a job
// takes its runs and artifacts with it through the foreign keys; cards stamped with its id stay.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace lumora::db::scheduler {

// JSON: camelCase keys in field order, every key present, null for an absent value; the four JSON
// texts (spec, schedule, capabilities, deliver) stay strings.
struct ScheduledJob {
    std::string id;
    std::string name;
    std::string kind;
    std::string spec;
    std::string schedule;
    std::string capabilities;
    std::string deliver;
    std::int64_t max_tokens = 0;
    bool enabled = true;
    std::string state;
    std::optional<std::int64_t> next_run_at;
    std::optional<std::int64_t> last_run_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool operator==(const ScheduledJob &) const = default;
};

struct ScheduledRun {
    std::int64_t id = 0;
    std::string job_id;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> finished_at;
    std::string status;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    std::int64_t tokens = 0;
    bool operator==(const ScheduledRun &) const = default;
};

struct ScheduledArtifact {
    std::string id;
    std::string job_id;
    std::int64_t run_id = 0;
    std::string kind;
    std::string title;
    std::string body_md;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> read_at;
    bool operator==(const ScheduledArtifact &) const = default;
};

void to_json(nlohmann::ordered_json &j, const ScheduledJob &v);
void to_json(nlohmann::ordered_json &j, const ScheduledRun &v);
void to_json(nlohmann::ordered_json &j, const ScheduledArtifact &v);
void to_json(nlohmann::json &j, const ScheduledJob &v);
void to_json(nlohmann::json &j, const ScheduledRun &v);
void to_json(nlohmann::json &j, const ScheduledArtifact &v);

// The error of a run whose process ended before it did.
inline constexpr const char *kInterruptedText =
    "Interrupted: the program stopped before this run finished.";

// The one column list every job query selects, in field order.
inline constexpr const char *kJobColumns =
    "id, name, kind, spec, schedule, capabilities, deliver, max_tokens, enabled, state, "
    "next_run_at, last_run_at, created_at, updated_at";

// A row of kJobColumns by position; a value of another kind fails, naming the column.
ScheduledJob row_to_job(const Statement &st);

} // namespace lumora::db::scheduler

namespace lumora::db {

// None for an unknown id.
std::optional<scheduler::ScheduledJob> scheduler_get_job(const Database &db, std::string_view id);
// Enabled, active jobs whose next run is set and not after `now`, soonest first.
std::vector<scheduler::ScheduledJob> scheduler_due_jobs(const Database &db, std::int64_t now);
// Newest first.
std::vector<scheduler::ScheduledJob> scheduler_list_jobs(const Database &db);
// Newest first; a negative limit is no limit, as SQLite reads it.
std::vector<scheduler::ScheduledRun>
scheduler_list_runs(const Database &db, std::string_view job_id, std::int64_t limit);
// A run in status "running", and the job's last_run_at set to its start. The two statements are
// separate: when the second fails the run row stays. An unknown job fails on the foreign key.
std::int64_t scheduler_start_run(const Database &db, std::string_view job_id,
                                 std::int64_t started_at);
void scheduler_finish_run(const Database &db, std::int64_t run_id, std::int64_t finished_at,
                          std::string_view status, const std::optional<std::string> &summary,
                          const std::optional<std::string> &error);
// At start-up: every run still "running" whose owning process has ended (killed, crashed, or
// from before runs named their owner) becomes "interrupted" with kInterruptedText, finished now.
// A run of a process that still runs (another window, a `lumora-cli` call) is left alone. One
// transaction; answers the runs marked.
int scheduler_mark_interrupted_runs(const Database &db, std::int64_t now);
void scheduler_insert_job(const Database &db, const scheduler::ScheduledJob &job);
// Enabled goes with "active", disabled with "paused"; nothing else changes.
void scheduler_set_enabled(const Database &db, std::string_view id, bool enabled);
// updated_at takes the same time as next_run_at.
void scheduler_set_next_run(const Database &db, std::string_view id, std::int64_t at);
void scheduler_delete_job(const Database &db, std::string_view id);
// Newest first; a negative limit is no limit.
std::vector<scheduler::ScheduledArtifact>
scheduler_list_artifacts(const Database &db, std::string_view job_id, std::int64_t limit);
void scheduler_insert_artifact(const Database &db, const scheduler::ScheduledArtifact &artifact);
// Overwrites read_at; answers the rows changed (0 for an unknown id).
int scheduler_mark_artifact_read(const Database &db, std::string_view id, std::int64_t at);

} // namespace lumora::db
