// The interactive coach's scheduling tools over a real database: listing, the checks of
// create_schedule in their order, the grant and delivery it stores, pausing and deleting.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "coach/orchestrate_events.hpp"
#include "scheduler/agent_tools.hpp"
#include "scheduler/records.hpp"
#include "support/database_fixture.hpp"

using namespace lumora;
using namespace lumora::scheduler::agent_tools;
using nlohmann::json;

namespace {

// Calls the tools by name with JSON arguments, as the coach's model does, and looks at the
// database directly to see what was really stored.
struct ChatSchedulingTools : test::DatabaseTest {
    ChatSchedulingTools() : DatabaseTest("sched-chat") {}
    const db::Database &db() { return *db_; }
    std::string run(const std::string &tool, const json &args) {
        return execute_scheduling_tool(tool, args, db());
    }
    std::string error(const std::string &tool, const json &args) {
        return test::error_of([&] { run(tool, args); });
    }
    // A complete, valid request in which the given members replace the defaults, so a case states
    // only what it changes. Spec and schedule are JSON texts inside strings, not nested objects.
    static json create_args(json changes = json::object()) {
        json args = {{"name", "Morning quiz"},
                     {"kind", "agent"},
                     {"spec", R"({"prompt":"Quiz me"})"},
                     {"schedule", R"({"kind":"daily","hour":8,"minute":0})"}};
        args.update(changes);
        return args;
    }
    // Counts the rows in the table itself, so the check does not rely on the tools under test.
    std::int64_t jobs_stored() {
        return db().locked_conn()->query_int("SELECT COUNT(*) FROM scheduled_jobs");
    }
};

// The job inserted last is listed first, and a job without a next run shows a dash. The tool needs
// no arguments, so null is accepted.
TEST_F(ChatSchedulingTools, ListRendersEachJob) {
    EXPECT_EQ(run("list_schedules", nullptr), "No scheduled tasks.");
    db::scheduler_insert_job(db(), {"j-1", "Old", "action", R"({"action":"db_backup"})",
                                    R"({"kind":"every","minutes":30})", "[]", "[]", 0, false,
                                    "paused", std::nullopt, std::nullopt, 1, 1});
    db::scheduler_insert_job(db(), {"j-2", "New", "agent", R"({"prompt":"x"})",
                                    R"({"kind":"every","minutes":30})", "[]", "[]", 0, true,
                                    "active", 1700000000, std::nullopt, 2, 2});
    EXPECT_EQ(run("list_schedules", nullptr),
              "2 scheduled task(s):\n"
              "- \"New\" (id: j-2) kind=agent state=active enabled=true next_run_at=1700000000\n"
              "- \"Old\" (id: j-1) kind=action state=paused enabled=false next_run_at=-\n");
}

// A request can have several faults, but only the first is reported, so the order of the checks is
// part of the behaviour. The first case shows it: name and kind are both wrong, and the message
// speaks of the name alone. A member of the wrong type is reported as missing.
TEST_F(ChatSchedulingTools, CreateChecksInOrderAndStoresNothingOnFailure) {
    const struct {
        json changes;
        std::string text;
        // Set where the message goes on with the schedule reader's own words, which are not pinned
        // here.
        bool prefix_only = false;
    } cases[] = {
        {{{"name", 5}, {"kind", nullptr}}, "create_schedule: name is required"},
        {{{"kind", json::array()}}, "create_schedule: kind is required"},
        {{{"spec", json::object()}}, "create_schedule: spec is required"},
        {{{"schedule", {{"kind", "every"}, {"minutes", 30}}}},
         "create_schedule: schedule is required"},
        // The schedule is read before the kind and spec are looked at.
        {{{"schedule", "every day"}, {"kind", "Agent"}}, "create_schedule: bad schedule: ", true},
        {{{"schedule", R"({"kind":"hourly"})"}}, "create_schedule: bad schedule: ", true},
        {{{"kind", "Agent"}}, "unknown job kind 'Agent'"},
        {{{"spec", R"({"prompt":" "})"}}, "prompt is required for an agent job"},
        {{{"schedule", R"({"kind":"every","minutes":2})"}}, "interval must be at least 5 minutes"},
        {{{"name", "   "}}, "name is required"},
    };
    for (const auto &c : cases) {
        const auto e = error("create_schedule", create_args(c.changes));
        if (c.prefix_only)
            EXPECT_EQ(e.rfind(c.text, 0), 0u) << c.changes.dump() << ": " << e;
        else
            EXPECT_EQ(e, c.text) << c.changes.dump();
    }
    // Null arguments are treated like an object without members, so the first check answers.
    EXPECT_EQ(error("create_schedule", nullptr), "create_schedule: name is required");
    // No failed request, however late its fault was found, may leave a row behind.
    EXPECT_EQ(jobs_stored(), 0);
}

// The stored grant can be smaller than the one asked for. From shell, web_search, 3 and web_crawl
// only the two web tools remain, in the order given. A capability value that is not a list grants
// nothing. A delivery list keeps its strings, and falls back to local when none are left.
TEST_F(ChatSchedulingTools, CreateStoresTheEffectiveGrantAndLocalDelivery) {
    const struct {
        json changes;
        std::string capabilities;
        std::string deliver;
    } cases[] = {
        {json::object(), "[]", R"(["local"])"},
        {{{"capabilities", {"shell", "web_search", 3, "web_crawl"}}, {"deliver", json::array()}},
         R"(["web_search","web_crawl"])",
         R"(["local"])"},
        {{{"capabilities", "web_search"}, {"deliver", {1, nullptr}}}, "[]", R"(["local"])"},
        {{{"deliver", {"email", 2, "telegram"}}}, "[]", R"(["email","telegram"])"},
    };
    for (const auto &c : cases) {
        const json args = create_args(c.changes);
        const auto text = run("create_schedule", args);
        const auto jobs = db::scheduler_list_jobs(db());
        // An ASSERT, because front() on an empty list is undefined.
        ASSERT_FALSE(jobs.empty());
        const auto &job = jobs.front();
        EXPECT_EQ(text, "Created schedule \"Morning quiz\" (id: " + job.id + ").");
        EXPECT_EQ(job.capabilities, c.capabilities) << args.dump();
        EXPECT_EQ(job.deliver, c.deliver) << args.dump();
        // None of the requests gives a token limit, so this is the default.
        EXPECT_EQ(job.max_tokens, 8192);
        EXPECT_EQ(job.state, "active");
        // The approval request shows the learner the grant that is then stored.
        EXPECT_EQ(json(llm::requested_capabilities("create_schedule", args.dump())).dump(),
                  job.capabilities)
            << args.dump();
        // Leaves the table empty for the next case, so that front() is the job that case creates.
        db::scheduler_delete_job(db(), job.id);
    }

    // Once more through both tools: a job just created shows up in the list under its stored id
    // and is active.
    const auto text = run("create_schedule", create_args());
    const auto listed = run("list_schedules", nullptr);
    const auto id = db::scheduler_list_jobs(db()).front().id;
    EXPECT_NE(listed.find("- \"Morning quiz\" (id: " + id + ") kind=agent state=active"),
              std::string::npos)
        << listed;
}

// An id that names no job gets the same answer as a known one, and the row count shows that
// nothing was touched.
TEST_F(ChatSchedulingTools, PauseAndDelete) {
    run("create_schedule", create_args());
    const auto id = db::scheduler_list_jobs(db()).front().id;
    EXPECT_EQ(run("pause_schedule", {{"id", id}}), "Paused schedule " + id + ".");
    EXPECT_EQ(db::scheduler_get_job(db(), id)->state, "paused");
    EXPECT_EQ(run("pause_schedule", {{"id", "nobody"}}), "Paused schedule nobody.");
    EXPECT_EQ(run("delete_schedule", {{"id", "nobody"}}), "Deleted schedule nobody.");
    EXPECT_EQ(jobs_stored(), 1);
    // An id of the wrong type is an error, unlike an unknown one. The message starts with the
    // tool's own name, and the detail in the brackets is left open.
    for (const char *tool : {"pause_schedule", "delete_schedule"}) {
        const auto e = error(tool, {{"id", 5}});
        EXPECT_EQ(e.rfind(std::string(tool) + ": id is required (", 0), 0u) << e;
    }
    EXPECT_EQ(run("delete_schedule", {{"id", id}}), "Deleted schedule " + id + ".");
    EXPECT_EQ(jobs_stored(), 0);
}

// The specs are looked up by position, so their order is fixed here: list, create, pause, delete.
// A list without arguments still has an object schema with empty properties.
TEST(ChatSchedulingToolSpecs, NamesAndRequiredArguments) {
    const json specs = scheduling_tool_specs();
    ASSERT_EQ(specs.size(), 4u);
    EXPECT_EQ(specs[0]["function"]["name"], "list_schedules");
    EXPECT_EQ(specs[0]["function"]["parameters"].dump(), R"({"properties":{},"type":"object"})");
    const json create = specs[1]["function"];
    EXPECT_EQ(create["parameters"]["required"], json({"name", "kind", "spec", "schedule"}));
    EXPECT_EQ(create["parameters"]["properties"]["capabilities"]["items"]["type"], "string");
    // The description has to spell out the spec's JSON form, since the parameter itself is just a
    // string and the model has nothing else to go by.
    EXPECT_NE(create["description"].get<std::string>().find(
                  R"({"action":"weekly_summary","range_days":N})"),
              std::string::npos);
    EXPECT_EQ(specs[2]["function"]["parameters"]["required"], json({"id"}));
    EXPECT_EQ(specs[3]["function"]["name"], "delete_schedule");
    // Elements that are not strings are dropped and the rest keep their order; a value that is no
    // array gives an empty list instead of an error.
    EXPECT_EQ(string_array(json({"a", 1, "b"})), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(string_array("a").empty());
}

} // namespace
