// The Schedules screen's job commands through the command table, and one through lumora-cli.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scheduler/records.hpp"
#include "support/command_fixture.hpp"

using namespace lumora;
using nlohmann::json;

namespace {

struct SchedulerCommands : test::CommandTest {
    // Arguments of a valid agent job; keys in `changes` replace the defaults whole, nested values
    // included. `spec` and `schedule` are JSON carried as strings, while `capabilities` and
    // `deliver` are real arrays.
    json job_args(json changes = json::object()) {
        json args = {{"name", "Nightly"},
                     {"kind", "agent"},
                     {"spec", R"({"prompt":"Quiz me"})"},
                     {"schedule", R"({"kind":"every","minutes":30})"},
                     {"capabilities", {"shell", "web_search", "write_file", "nope", "notify"}},
                     {"deliver", json::array()},
                     {"maxTokens", 2048}};
        args.update(changes);
        return args;
    }
    std::int64_t jobs_stored() {
        return db().locked_conn()->query_int("SELECT COUNT(*) FROM scheduled_jobs");
    }
};

TEST_F(SchedulerCommands, CreateStoresTheDefinitionAndListsIt) {
    const json job = ok("sched_create_job", job_args({{"name", "  Spaced  "}}));
    EXPECT_EQ(job["name"], "  Spaced  ");
    // Capabilities that are not accepted are dropped without an error: of the five sent, two
    // remain, in the order given, as JSON text.
    EXPECT_EQ(job["capabilities"], R"(["web_search","notify"])");
    EXPECT_EQ(job["deliver"], "[]");
    EXPECT_EQ(job["maxTokens"], 2048);
    EXPECT_EQ(job["lastRunAt"], nullptr);
    // 30 minutes after creation, in seconds: 30 * 60 = 1800.
    EXPECT_EQ(job["nextRunAt"].get<std::int64_t>() - job["createdAt"].get<std::int64_t>(), 1800);

    const json listed = ok("sched_list_jobs");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], job);
    // camelCase keys in the record's order.
    EXPECT_EQ(call("sched_list_jobs").value.dump().rfind(R"([{"id":")", 0), 0u);
    EXPECT_EQ(db::scheduler_get_job(db(), job["id"].get<std::string>())->deliver, "[]");

    ok("sched_set_job_enabled", {{"id", job["id"]}, {"enabled", false}});
    EXPECT_EQ(ok("sched_list_jobs")[0]["state"], "paused");
    // An unknown id is answered with null rather than an error.
    EXPECT_EQ(ok("sched_set_job_enabled", {{"id", "nobody"}, {"enabled", true}}), nullptr);
    ok("sched_delete_job", {{"id", job["id"]}});
    EXPECT_EQ(ok("sched_list_jobs"), json::array());
}

TEST_F(SchedulerCommands, RefusalsAnswerTheirTextAndStoreNothing) {
    // The cases with two changes pin the order of the checks: the four-minute interval is reported
    // before anything about the blank name, and the unreadable schedule before the unknown kind.
    const struct {
        json changes;
        std::string text;
    } cases[] = {
        {{{"kind", "Action"}}, "unknown job kind 'Action'"},
        {{{"spec", R"({"prompt":"   "})"}}, "prompt is required for an agent job"},
        {{{"schedule", R"({"kind":"every","minutes":4})"}, {"name", " "}},
         "interval must be at least 5 minutes"},
        {{{"name", ""}}, "name is required"},
        {{{"schedule", "soon"}, {"kind", "Action"}}, "bad schedule: "},
    };
    for (const auto &c : cases) {
        const auto o = call("sched_create_job", job_args(c.changes));
        EXPECT_FALSE(o.ok) << c.changes.dump();
        // Compares the start only, so that a message such as "bad schedule: " may go on with a
        // detail the test does not fix.
        EXPECT_EQ(o.value.get<std::string>().rfind(c.text, 0), 0u) << o.value.dump();
    }
    EXPECT_EQ(jobs_stored(), 0);
    // Five minutes is accepted where four was refused, which fixes the limit from both sides.
    ok("sched_create_job", job_args({{"schedule", R"({"kind":"every","minutes":5})"}}));
    EXPECT_EQ(jobs_stored(), 1);
}

TEST_F(SchedulerCommands, RunsAndArtifactsNewestFirstWithinTheLimit) {
    const auto id = ok("sched_create_job", job_args())["id"].get<std::string>();
    // Start times run from 1000 to 1024, so a limit of 20 keeps 1024 down to 1005 and leaves out
    // the five oldest.
    for (int i = 0; i < 25; ++i)
        db::scheduler_start_run(db(), id, 1000 + i);
    const json runs = ok("sched_list_runs", {{"jobId", id}, {"limit", 20}});
    ASSERT_EQ(runs.size(), 20u);
    EXPECT_EQ(runs[0]["startedAt"], 1024);
    EXPECT_EQ(runs[19]["startedAt"], 1005);

    const auto run = runs[0]["id"].get<std::int64_t>();
    db::scheduler_insert_artifact(db(), {"art", id, run, "report", "T", "B", 5, std::nullopt});
    ok("sched_mark_artifact_read", {{"id", "art"}});
    const json artifacts = ok("sched_list_artifacts", {{"jobId", id}, {"limit", 5}});
    ASSERT_EQ(artifacts.size(), 1u);
    // get throws on null, so this fails if the artifact is still unread; the bound tells a clock
    // reading in seconds from the small made-up times such as 5 and 1024.
    EXPECT_GT(artifacts[0]["readAt"].get<std::int64_t>(), 1'700'000'000);
}

TEST(SchedulerCommandsCli, CapabilitiesGivenAsATextFailOnThatArgument) {
    test::TempHome home;
    // Apart from `capabilities`, a string where a list belongs, these are of the same shape as the
    // arguments accepted above, so the error has to name that one.
    const json args = {{"name", "N"},
                       {"kind", "agent"},
                       {"spec", R"({"prompt":"p"})"},
                       {"schedule", R"({"kind":"every","minutes":30})"},
                       {"capabilities", "web_search"},
                       {"deliver", json::array()},
                       {"maxTokens", 10}};
    const auto r = test::run_process({LUMORA_CLI_PATH, "invoke", "sched_create_job", args.dump()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("invalid args `capabilities` for command `sched_create_job`"),
              std::string::npos)
        << r.err;
}

} // namespace
