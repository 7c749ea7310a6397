/*
 * Stores and reads the scheduler's jobs, runs and artifacts in SQLite and renders them as JSON.
 * Reads go through all_rows, which binds the arguments, steps the statement and hands each row to
 * a row_to function that takes columns by position. Writes are single statements, except that
 * starting a run and marking interrupted ones each hold one connection handle over several. A run
 * is inserted as "running" with its owner process, and is later either finished or found abandoned
 * through that owner.
 */
#include "scheduler/records.hpp"

#include <string>

#include "db/strict_row.hpp"
#include "platform/process_identity.hpp"

namespace lumora::db {
namespace scheduler {

namespace {

// Gives an explicit null for an empty optional, so that the key is still written.
template <typename T> nlohmann::ordered_json or_null(const std::optional<T> &v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Goes through the ordered overload so that the field list exists once. The plain json type sorts
// its keys, so the field order is lost in the last step.
template <typename T> void to_plain(nlohmann::json &j, const T &v) {
    nlohmann::ordered_json o;
    to_json(o, v);
    j = nlohmann::json(o);
}

} // namespace

// Keys come out in the order they are assigned here. Starting from a new object drops whatever j
// held before.
void to_json(nlohmann::ordered_json &j, const ScheduledJob &v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["kind"] = v.kind;
    j["spec"] = v.spec;
    j["schedule"] = v.schedule;
    j["capabilities"] = v.capabilities;
    j["deliver"] = v.deliver;
    j["maxTokens"] = v.max_tokens;
    j["enabled"] = v.enabled;
    j["state"] = v.state;
    j["nextRunAt"] = or_null(v.next_run_at);
    j["lastRunAt"] = or_null(v.last_run_at);
    j["createdAt"] = v.created_at;
    j["updatedAt"] = v.updated_at;
}

void to_json(nlohmann::ordered_json &j, const ScheduledRun &v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["jobId"] = v.job_id;
    j["startedAt"] = v.started_at;
    j["finishedAt"] = or_null(v.finished_at);
    j["status"] = v.status;
    j["summary"] = or_null(v.summary);
    j["error"] = or_null(v.error);
    j["tokens"] = v.tokens;
}

void to_json(nlohmann::ordered_json &j, const ScheduledArtifact &v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["jobId"] = v.job_id;
    j["runId"] = v.run_id;
    j["kind"] = v.kind;
    j["title"] = v.title;
    j["bodyMd"] = v.body_md;
    j["createdAt"] = v.created_at;
    j["readAt"] = or_null(v.read_at);
}

void to_json(nlohmann::json &j, const ScheduledJob &v) { to_plain(j, v); }
void to_json(nlohmann::json &j, const ScheduledRun &v) { to_plain(j, v); }
void to_json(nlohmann::json &j, const ScheduledArtifact &v) { to_plain(j, v); }

// The positions follow kJobColumns, counted from 0: a column added in the middle shifts every
// number after it. The enabled flag is stored as an integer, and any value but 0 reads as true.
ScheduledJob row_to_job(const Statement &st) {
    strict::Row r(st);
    ScheduledJob j;
    j.id = r.text(0);
    j.name = r.text(1);
    j.kind = r.text(2);
    j.spec = r.text(3);
    j.schedule = r.text(4);
    j.capabilities = r.text(5);
    j.deliver = r.text(6);
    j.max_tokens = r.integer(7);
    j.enabled = r.integer(8) != 0;
    j.state = r.text(9);
    j.next_run_at = r.opt_int(10);
    j.last_run_at = r.opt_int(11);
    j.created_at = r.integer(12);
    j.updated_at = r.integer(13);
    return j;
}

namespace {

// Filled by position, so the SELECT in scheduler_list_runs, the numbers here and the fields of
// ScheduledRun must keep one order. Summary and error have the same type, so swapping them would
// still compile.
ScheduledRun row_to_run(const Statement &st) {
    strict::Row r(st);
    return {r.integer(0), r.text(1),     r.integer(2),  r.opt_int(3),
            r.text(4),    r.opt_text(5), r.opt_text(6), r.integer(7)};
}

// Bound in the same way to the SELECT in scheduler_list_artifacts. Most fields are plain text, so
// the compiler would not notice a changed order.
ScheduledArtifact row_to_artifact(const Statement &st) {
    strict::Row r(st);
    return {r.text(0), r.text(1), r.integer(2), r.text(3),
            r.text(4), r.text(5), r.integer(6), r.opt_int(7)};
}

// Every row of a query, each through `map`; the first that does not convert fails the whole list.
template <typename Map, typename... Args>
auto all_rows(const Database &db, const std::string &sql, Map map, Args &&...args) {
    // The handle is held until the list is complete. It is declared before the statement, so the
    // statement is destroyed first.
    auto conn = db.locked_conn();
    auto st = conn->prepare(sql);
    st.bind_all(std::forward<Args>(args)...);
    // The element type is whatever `map` returns. `map` sees the statement itself, standing on the
    // current row, and must not step it.
    std::vector<decltype(map(st))> out;
    while (st.step())
        out.push_back(map(st));
    return out;
}

// The tail is joined into the SQL as it stands, so it must be fixed text; values belong in the
// numbered parameters that all_rows binds.
std::string job_query(const char *tail) {
    return std::string("SELECT ") + kJobColumns + " FROM scheduled_jobs " + tail;
}

} // namespace
} // namespace scheduler

using scheduler::ScheduledArtifact;
using scheduler::ScheduledJob;
using scheduler::ScheduledRun;

std::optional<ScheduledJob> scheduler_get_job(const Database &db, std::string_view id) {
    // An unknown id is an empty list here, not an error, while a row that does not convert still
    // throws.
    auto rows =
        scheduler::all_rows(db, scheduler::job_query("WHERE id = ?1"), scheduler::row_to_job, id);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

// The bound is inclusive: at now = 1000 a job set for 900 comes first, one set for 1000 is
// included and one set for 1001 is left out. Nothing here moves next_run_at, so a job stays due
// until it is changed elsewhere.
std::vector<ScheduledJob> scheduler_due_jobs(const Database &db, std::int64_t now) {
    return scheduler::all_rows(db,
                               scheduler::job_query("WHERE enabled = 1 AND state = 'active' AND "
                                                    "next_run_at IS NOT NULL AND next_run_at <= ?1 "
                                                    "ORDER BY next_run_at ASC"),
                               scheduler::row_to_job, now);
}

std::vector<ScheduledJob> scheduler_list_jobs(const Database &db) {
    return scheduler::all_rows(db, scheduler::job_query("ORDER BY created_at DESC"),
                               scheduler::row_to_job);
}

// A limit of 0 gives an empty list.
std::vector<ScheduledRun> scheduler_list_runs(const Database &db, std::string_view job_id,
                                              std::int64_t limit) {
    return scheduler::all_rows(
        db,
        "SELECT id, job_id, started_at, finished_at, status, summary, error, tokens "
        "FROM scheduled_runs WHERE job_id = ?1 ORDER BY started_at DESC LIMIT ?2",
        scheduler::row_to_run, job_id, limit);
}

std::int64_t scheduler_start_run(const Database &db, std::string_view job_id,
                                 std::int64_t started_at) {
    auto conn = db.locked_conn();
    // The owner is the text that scheduler_mark_interrupted_runs later hands to
    // process_identity::alive to tell whether this run was abandoned.
    conn->execute("INSERT INTO scheduled_runs (job_id, started_at, status, owner) "
                  "VALUES (?1, ?2, 'running', ?3)",
                  job_id, started_at, process_identity::self());
    // SQLite keeps the last row id per connection, so it is read from the same handle right after
    // the insert, before another insert can replace it.
    const std::int64_t run_id = conn->last_insert_rowid();
    conn->execute("UPDATE scheduled_jobs SET last_run_at = ?1 WHERE id = ?2", started_at, job_id);
    return run_id;
}

// The row is chosen by id alone, whatever its status: a second call overwrites the first, and an
// unknown id changes nothing.
void scheduler_finish_run(const Database &db, std::int64_t run_id, std::int64_t finished_at,
                          std::string_view status, const std::optional<std::string> &summary,
                          const std::optional<std::string> &error) {
    db.locked_conn()->execute("UPDATE scheduled_runs SET finished_at = ?1, status = ?2, "
                              "summary = ?3, error = ?4 WHERE id = ?5",
                              finished_at, status, summary, error, run_id);
}

// With run 4 owned by a living process, run 5 without an owner and run 6 owned by an ended one,
// runs 5 and 6 are marked and the answer is 2.
int scheduler_mark_interrupted_runs(const Database &db, std::int64_t now) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    std::vector<std::int64_t> gone;
    {
        // The ids are collected first and the statement is gone before the updates begin, so the
        // table is not changed under an open read. A null owner is tested before the text is
        // fetched.
        auto st = conn->prepare("SELECT id, owner FROM scheduled_runs WHERE status = 'running'");
        while (st.step())
            if (st.is_null(1) || !process_identity::alive(st.get_text(1)))
                gone.push_back(st.get_int(0));
    }
    // The status is checked again in the update, so a run that is no longer "running" keeps its
    // result.
    for (const auto id : gone)
        conn->execute("UPDATE scheduled_runs SET status = 'interrupted', finished_at = ?1, "
                      "error = ?2 WHERE id = ?3 AND status = 'running'",
                      now, scheduler::kInterruptedText, id);
    tx.commit();
    return static_cast<int>(gone.size());
}

// The values follow the column list one for one, so a new column needs a name, a parameter number
// and an argument in the same place. The flag is written as 1 or 0, which row_to_job reads back.
void scheduler_insert_job(const Database &db, const ScheduledJob &job) {
    db.locked_conn()->execute(
        "INSERT INTO scheduled_jobs (id, name, kind, spec, schedule, capabilities, deliver, "
        "max_tokens, enabled, state, next_run_at, last_run_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        job.id, job.name, job.kind, job.spec, job.schedule, job.capabilities, job.deliver,
        job.max_tokens, std::int64_t{job.enabled ? 1 : 0}, job.state, job.next_run_at,
        job.last_run_at, job.created_at, job.updated_at);
}

// Both columns change together because scheduler_due_jobs asks for enabled = 1 and state 'active';
// setting one alone would leave the job out. Whatever state the job had before is replaced.
void scheduler_set_enabled(const Database &db, std::string_view id, bool enabled) {
    db.locked_conn()->execute("UPDATE scheduled_jobs SET enabled = ?1, state = ?2 WHERE id = ?3",
                              std::int64_t{enabled ? 1 : 0}, enabled ? "active" : "paused", id);
}

// The parameter ?1 is bound once and used for both columns.
void scheduler_set_next_run(const Database &db, std::string_view id, std::int64_t at) {
    db.locked_conn()->execute(
        "UPDATE scheduled_jobs SET next_run_at = ?1, updated_at = ?1 WHERE id = ?2", at, id);
}

// An unknown id deletes nothing and is not reported.
void scheduler_delete_job(const Database &db, std::string_view id) {
    db.locked_conn()->execute("DELETE FROM scheduled_jobs WHERE id = ?1", id);
}

// The columns must stay in the order row_to_artifact reads them.
std::vector<ScheduledArtifact> scheduler_list_artifacts(const Database &db, std::string_view job_id,
                                                        std::int64_t limit) {
    return scheduler::all_rows(
        db,
        "SELECT id, job_id, run_id, kind, title, body_md, created_at, read_at "
        "FROM scheduled_artifacts WHERE job_id = ?1 ORDER BY created_at DESC LIMIT ?2",
        scheduler::row_to_artifact, job_id, limit);
}

void scheduler_insert_artifact(const Database &db, const ScheduledArtifact &a) {
    db.locked_conn()->execute(
        "INSERT INTO scheduled_artifacts (id, job_id, run_id, kind, title, body_md, created_at, "
        "read_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        a.id, a.job_id, a.run_id, a.kind, a.title, a.body_md, a.created_at, a.read_at);
}

int scheduler_mark_artifact_read(const Database &db, std::string_view id, std::int64_t at) {
    return db.locked_conn()->execute("UPDATE scheduled_artifacts SET read_at = ?1 WHERE id = ?2",
                                     at, id);
}

} // namespace lumora::db
