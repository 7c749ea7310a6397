// The scheduler's records: the due query, limits, next-run and enabling updates, runs, artifacts,
// the cascade on delete and the JSON forms.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cards/vocab_rows.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "scheduler/records.hpp"
#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"

using namespace lumora;
using namespace lumora::db;
using scheduler::ScheduledArtifact;
using scheduler::ScheduledJob;

namespace {

// Checks the database functions behind scheduled jobs, their runs and their artifacts, and the
// JSON form of these records. The fixture opens a database for each test, and its helpers insert a
// record and return it so that it can be compared with what is read back. Jobs come first, because
// runs and artifacts refer to them by id. Raw SQL is used where a test needs a state that these
// functions do not produce. Times are small plain integers passed in by the tests.
struct SchedulerRecords : test::DatabaseTest {
    SchedulerRecords() : DatabaseTest("sched-records") {}
    const Database &db() { return *db_; }

    // The state follows the enabled flag, and created fills both the creation and the update time.
    // A test that needs the two columns to disagree must change the row afterwards.
    ScheduledJob job(const std::string &id, std::optional<std::int64_t> next, bool enabled = true,
                     std::int64_t created = 100) {
        ScheduledJob j{id,
                       "Job " + id,
                       "action",
                       R"({"action":"review_due_report"})",
                       R"({"kind":"every","minutes":30})",
                       "[]",
                       R"(["local"])",
                       0,
                       enabled,
                       enabled ? "active" : "paused",
                       next,
                       std::nullopt,
                       created,
                       created};
        scheduler_insert_job(db(), j);
        return j;
    }
    // Keeps the order of the list, so a comparison also checks how the query sorts.
    static std::vector<std::string> ids(const std::vector<ScheduledJob> &jobs) {
        std::vector<std::string> out;
        for (const auto &j : jobs)
            out.push_back(j.id);
        return out;
    }
    ScheduledArtifact artifact(const std::string &id, const std::string &job_id,
                               std::int64_t created) {
        // The run id is fixed at 1. The artifact tests store some of these without such a run, so
        // an artifact does not depend on its run existing.
        ScheduledArtifact a{id, job_id, 1, "report", "T " + id, "# Body", created, std::nullopt};
        scheduler_insert_artifact(db(), a);
        return a;
    }
};

} // namespace

TEST_F(SchedulerRecords, DueQueryTakesNowAndLeavesOutUnsetDisabledAndPaused) {
    EXPECT_TRUE(scheduler_due_jobs(db(), 1000).empty());
    EXPECT_TRUE(scheduler_list_jobs(db()).empty());
    job("later", 1001);
    // The limit is inclusive: with now at 1000, this job is due and the one at 1001 is not.
    job("at-now", 1000);
    job("earlier", 10);
    job("unset", std::nullopt);
    job("disabled", 5, false);
    // Enabled but paused: both columns must agree before a job runs.
    job("paused", 5);
    // Written directly, because scheduler_set_enabled() moves the flag and the state together and
    // could not produce this mix.
    db().locked_conn()->execute("UPDATE scheduled_jobs SET state = 'paused' WHERE id = 'paused'");
    // The jobs come back by due time, not by insertion: "earlier" at 10 precedes "at-now" at 1000
    // although it was stored later.
    EXPECT_EQ(ids(scheduler_due_jobs(db(), 1000)), (std::vector<std::string>{"earlier", "at-now"}));

    // Disabling a due job takes it off the list at once; enabling keeps its time, so it is due.
    scheduler_set_enabled(db(), "earlier", false);
    auto off = scheduler_get_job(db(), "earlier");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    EXPECT_EQ(off->state, "paused");
    EXPECT_EQ(ids(scheduler_due_jobs(db(), 1000)), (std::vector<std::string>{"at-now"}));
    scheduler_set_enabled(db(), "earlier", true);
    auto on = scheduler_get_job(db(), "earlier");
    EXPECT_EQ(on->state, "active");
    EXPECT_EQ(on->next_run_at, 10);
    // Switching a job off and on leaves its update time at the 100 it was created with, unlike
    // setting the next run.
    EXPECT_EQ(on->updated_at, 100);
    EXPECT_EQ(ids(scheduler_due_jobs(db(), 1000)), (std::vector<std::string>{"earlier", "at-now"}));
}

TEST_F(SchedulerRecords, NextRunSetsUpdatedAtToTheSameTime) {
    auto j = job("a", 50);
    scheduler_set_next_run(db(), "a", 90'000);
    auto got = scheduler_get_job(db(), "a");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->next_run_at, 90'000);
    EXPECT_EQ(got->updated_at, 90'000);
    j.next_run_at = j.updated_at = 90'000;
    // Comparing the whole record, with just two fields adjusted, shows that the update touched no
    // other column.
    EXPECT_EQ(*got, j);
    // Unknown ids change nothing and fail nothing.
    EXPECT_EQ(scheduler_get_job(db(), "missing"), std::nullopt);
    scheduler_set_next_run(db(), "missing", 1);
    scheduler_set_enabled(db(), "missing", false);
    scheduler_delete_job(db(), "missing");
    EXPECT_EQ(scheduler_mark_artifact_read(db(), "missing", 1), 0);
    // The primary key refuses a second job with the same id.
    EXPECT_THROW(job("a", 1), SqliteError);
}

TEST_F(SchedulerRecords, RunsStartFinishAndListWithLimits) {
    job("a", 50);
    const auto first = scheduler_start_run(db(), "a", 200);
    // Starting a run also writes its start time into the job as the last run.
    EXPECT_EQ(scheduler_get_job(db(), "a")->last_run_at, 200);
    const auto second = scheduler_start_run(db(), "a", 300);
    // The older run is finished and the newer one left open, so the list below shows both forms,
    // newest first.
    scheduler_finish_run(db(), first, 250, "ok", "done", std::nullopt);
    auto runs = scheduler_list_runs(db(), "a", -1);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].id, second);
    EXPECT_EQ(runs[0].status, "running");
    EXPECT_EQ(runs[0].finished_at, std::nullopt);
    EXPECT_EQ(runs[1],
              (scheduler::ScheduledRun{first, "a", 200, 250, "ok", "done", std::nullopt, 0}));
    // A limit of 0 gives no rows, while the -1 used above means no limit.
    EXPECT_EQ(scheduler_list_runs(db(), "a", 0).size(), 0u);
    EXPECT_EQ(scheduler_list_runs(db(), "a", 1).size(), 1u);
    // A run of an unknown job fails on the foreign key and leaves no row.
    try {
        // A try block is used instead of EXPECT_THROW so that the message can be checked: the
        // failure must come from the foreign key, not from some other database error.
        scheduler_start_run(db(), "missing", 1);
        ADD_FAILURE() << "a run of a missing job was stored";
    } catch (const SqliteError &e) {
        EXPECT_NE(std::string(e.what()).find("FOREIGN KEY"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(scheduler_list_runs(db(), "missing", -1).empty());
}

// Runs left "running" when the start-up sweep comes: those of ended processes become
// "interrupted", those of processes still alive (this one, another one) are left to them.
TEST_F(SchedulerRecords, RunsOfEndedProcessesAreMarkedInterruptedAndLiveOnesKept) {
    job("a", 50);
    const auto live = process::Child::spawn("sleep", {"600"});
    const auto dead = process::Child::spawn("sleep", {"600"});
    // Both identities are read while the processes still run. After the kill, the dead one could
    // no longer be looked up.
    const auto live_owner = process_identity::of(live->pid()),
               dead_owner = process_identity::of(dead->pid());
    dead->kill_and_reap();
    // This must stop the test on failure, since both optionals are dereferenced from here on.
    ASSERT_TRUE(live_owner && dead_owner);
    EXPECT_FALSE(process_identity::alive(*dead_owner));

    // This run keeps the owner that scheduler_start_run() recorded, while those below have theirs
    // overwritten.
    const auto own = scheduler_start_run(db(), "a", 100); // this process's
    std::map<std::string, std::optional<std::string>> owners = {
        {"other live", *live_owner},
        {"killed", *dead_owner},
        {"reused pid",
         process_identity::self().substr(0, process_identity::self().rfind('/')) + "/0"},
        {"before owners", std::nullopt},
        {"garbage", "not an owner"}};
    std::map<std::string, std::int64_t> ids;
    for (const auto &[name, owner] : owners) {
        ids[name] = scheduler_start_run(db(), "a", 100);
        // A null owner and a text that is no identity are both treated as belonging to an ended
        // process.
        db_->locked_conn()->execute("UPDATE scheduled_runs SET owner = ?1 WHERE id = ?2", owner,
                                    ids[name]);
    }
    const auto done = scheduler_start_run(db(), "a", 100);
    scheduler_finish_run(db(), done, 110, "ok", "fine", std::nullopt);

    // Seven runs are stored. One is finished and two belong to live processes, which leaves four:
    // killed, reused pid, before owners and garbage.
    EXPECT_EQ(scheduler_mark_interrupted_runs(db(), 500), 4);
    std::map<std::int64_t, scheduler::ScheduledRun> runs;
    for (auto &r : scheduler_list_runs(db(), "a", -1))
        runs[r.id] = r;
    EXPECT_EQ(runs[own].status, "running");
    EXPECT_EQ(runs[ids["other live"]].status, "running");
    for (const auto *name : {"killed", "reused pid", "before owners", "garbage"}) {
        const auto &r = runs[ids[name]];
        EXPECT_EQ(r.status, "interrupted") << name;
        EXPECT_EQ(r.finished_at, 500) << name;
        EXPECT_EQ(r.error, scheduler::kInterruptedText) << name;
    }
    // The finished run keeps its end time of 110 and its summary, because the sweep looks only at
    // runs still marked running.
    EXPECT_EQ(runs[done],
              (scheduler::ScheduledRun{done, "a", 100, 110, "ok", "fine", std::nullopt, 0}));
    // A second sweep finds nothing, since the first one moved its four runs out of "running".
    EXPECT_EQ(scheduler_mark_interrupted_runs(db(), 600), 0);

    // The helper process has to live until both sweeps are over, or its run would count as
    // interrupted too.
    live->kill_and_reap();
}

TEST_F(SchedulerRecords, ArtifactsListAndKeepTheLaterReadTime) {
    job("a", 50);
    job("b", 50);
    artifact("x", "a", 10);
    artifact("y", "a", 20);
    artifact("z", "b", 30);
    auto list = scheduler_list_artifacts(db(), "a", -1);
    ASSERT_EQ(list.size(), 2u);
    // Newest first: y, created at 20, precedes x at 10. The artifact z belongs to job b and is
    // left out.
    EXPECT_EQ(list[0].id, "y");
    EXPECT_EQ(list[1].read_at, std::nullopt);
    EXPECT_TRUE(scheduler_list_artifacts(db(), "a", 0).empty());
    EXPECT_EQ(scheduler_mark_artifact_read(db(), "x", 500), 1);
    // Marking an artifact that is already read still reports one changed row, and 700 replaces the
    // earlier 500.
    EXPECT_EQ(scheduler_mark_artifact_read(db(), "x", 700), 1);
    EXPECT_EQ(scheduler_list_artifacts(db(), "a", -1)[1].read_at, 700);
}

TEST_F(SchedulerRecords, DeletingAJobTakesRunsAndArtifactsAndKeepsCards) {
    job("a", 50);
    job("b", 50);
    scheduler_start_run(db(), "a", 1);
    // Job b gets a run and an artifact as well, so the test would notice a delete that reaches
    // beyond job a.
    scheduler_start_run(db(), "b", 1);
    artifact("x", "a", 10);
    artifact("y", "b", 10);
    const auto video = test::add_video(db(), "/media/a.mp4");
    const auto card = test::store(db(), test::new_card(video, "early"));
    // The later check on the card means nothing unless this stamp was written, so a failure ends
    // the test here.
    ASSERT_EQ(vocab_stamp_origin_job(db(), card, "a"), 1);

    scheduler_delete_job(db(), "a");
    EXPECT_EQ(scheduler_get_job(db(), "a"), std::nullopt);
    EXPECT_TRUE(scheduler_list_runs(db(), "a", -1).empty());
    EXPECT_TRUE(scheduler_list_artifacts(db(), "a", -1).empty());
    EXPECT_EQ(scheduler_list_runs(db(), "b", -1).size(), 1u);
    EXPECT_EQ(scheduler_list_artifacts(db(), "b", -1).size(), 1u);
    // The outer optional tells whether the card's row exists, the inner one whether the column is
    // null. The card survives and still names job a, which is gone.
    EXPECT_EQ(db().locked_conn()->query_optional_text(
                  "SELECT origin_job_id FROM vocab_cards WHERE card_id = ?1", card),
              std::optional<std::optional<std::string>>(std::string("a")));
}

TEST_F(SchedulerRecords, ListsFailWholeOnARowThatDoesNotConvert) {
    job("a", 50, true, 1);
    job("b", 50, true, 2);
    // SQLite keeps text that it cannot turn into a number, even in an integer column, so the fault
    // appears when the row is read. Job b is valid, yet the whole list throws instead of returning
    // b alone.
    db().locked_conn()->execute("UPDATE scheduled_jobs SET next_run_at = 'soon' WHERE id = 'a'");
    EXPECT_THROW(scheduler_list_jobs(db()), std::exception);
}

TEST(SchedulerJson, EveryKeyPresentInOrderWithNulls) {
    // Spec, schedule, capabilities and deliver are strings that hold JSON. They are written out as
    // strings, which is why their quotes appear escaped below.
    ScheduledJob j{"id1",
                   "N",
                   "agent",
                   R"({"prompt":"p"})",
                   R"({"kind":"daily","hour":9,"minute":0})",
                   "[]",
                   R"(["local"])",
                   0,
                   false,
                   "paused",
                   std::nullopt,
                   7,
                   1,
                   2};
    // An ordered_json keeps the keys in the order they were added, so the dumped text can be
    // compared directly. Empty optionals appear as null and are not left out.
    EXPECT_EQ(nlohmann::ordered_json(j).dump(),
              R"({"id":"id1","name":"N","kind":"agent","spec":"{\"prompt\":\"p\"}",)"
              R"("schedule":"{\"kind\":\"daily\",\"hour\":9,\"minute\":0}","capabilities":"[]",)"
              R"("deliver":"[\"local\"]","maxTokens":0,"enabled":false,"state":"paused",)"
              R"("nextRunAt":null,"lastRunAt":7,"createdAt":1,"updatedAt":2})");
    scheduler::ScheduledRun r{3, "id1", 5, std::nullopt, "running", std::nullopt, "e", 0};
    EXPECT_EQ(nlohmann::ordered_json(r).dump(),
              R"({"id":3,"jobId":"id1","startedAt":5,"finishedAt":null,"status":"running",)"
              R"("summary":null,"error":"e","tokens":0})");
    ScheduledArtifact a{"x", "id1", 3, "report", "T", "# B", 9, std::nullopt};
    EXPECT_EQ(nlohmann::ordered_json(a).dump(),
              R"({"id":"x","jobId":"id1","runId":3,"kind":"report","title":"T","bodyMd":"# B",)"
              R"("createdAt":9,"readAt":null})");
    // The conversion also works for the plain json type. Here at() would throw if the key were
    // absent, so this tells null from missing.
    EXPECT_EQ(nlohmann::json(a).at("readAt"), nullptr);
}
