/*
 * Drives gate_tool_call, which settles whether a tool call runs from a review of it, the learner's
 * reply and the stored permissions. Turn::call does the steps in front of the gate: it fills a
 * context from the permission store, has the inspectors review it and passes the result on, while
 * some tests hand the gate a review of their own. Learner replies from inside the approval event,
 * so a decision is either there when the gate starts to wait or never comes. Outcomes are read
 * from the messages, log, prompt counts and emitted events.
 */
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "coach/approval_gate.hpp"
#include "support/test_support.hpp"

namespace lumora::llm {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tool_permissions::PermissionLevel;
using tool_permissions::PromptStats;

// An interface that answers each approval request from its event handler with `answer`, or stays
// silent when it holds none.
class Learner final : public EventSink {
  public:
    // Empty means silence, which the gate must tell apart from a reply that declines.
    std::optional<ApprovalReply> answer;
    std::vector<std::pair<std::string, json>> seen;
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override {
        // Stored as plain json so that later comparisons do not depend on the key order of the
        // ordered payload.
        seen.emplace_back(std::string(name), json(payload));
        // The reply is given while emit() is still running, so the request must already be open
        // under its call_id when the event goes out.
        if (name == kApprovalEvent && answer)
            decide_tool_call(payload["call_id"], answer->approved, answer->remember);
    }
    std::size_t approvals() const {
        std::size_t n = 0;
        for (const auto &[name, payload] : seen)
            n += name == kApprovalEvent;
        return n;
    }
};

// One turn with the standard inspectors in front of the gate, on a fake clock.
struct Turn {
    // Must come before permissions, which is loaded from this folder during construction. With a
    // folder for each Turn, grants do not carry over from one test to the next.
    test::TempDir dir;
    std::shared_ptr<tool_permissions::PermissionStore> permissions =
        tool_permissions::PermissionStore::load(dir.path());
    Learner learner;
    // Every wait runs out at once unless the decision is already there.
    Sink sink = Sink::ui([](std::future<ApprovalReply> &decision, std::chrono::milliseconds) {
        // A zero wait only looks whether the decision is set. The requested time is ignored, so
        // the 300 s time-out costs nothing here.
        return decision.wait_for(0ms) == std::future_status::ready;
    });
    // Filled by the callback in call(): the server id and tool name of each grant meant for a
    // connector's own list.
    std::vector<std::pair<std::string, std::string>> connector_grants;
    std::vector<AgentMessage> messages;
    std::vector<ToolLog> log;
    tool_overflow::OverflowStore store;
    tool_inspect::Inspectors inspectors = tool_inspect::Inspectors::standard();

    GateResult call(std::string_view tool, std::string_view arguments,
                    std::optional<ConnectorIdentity> connector = std::nullopt,
                    bool connector_always_allowed = false) {
        // The gate writes to the fixture's own messages and log, which is how a test sees the
        // outcome after the call returns.
        GateTurn turn{sink,
                      learner,
                      *permissions,
                      [&](const std::string &id, const std::string &name) {
                          connector_grants.emplace_back(id, name);
                      },
                      messages,
                      log,
                      store};
        tool_inspect::ToolCallContext context{tool, arguments, log};
        if (connector) {
            context.server_id = connector->server_id;
            context.tool_name = connector->tool_name;
            context.connector_always_allowed = connector_always_allowed;
        }
        // The context must be complete before review(), which gets nothing else: a level or
        // remembered flag set later would not count in the verdict.
        context.level = permissions->level(tool);
        const auto subject = tool_inspect::call_subject(context);
        // Only a call with a subject, such as a shell command or a file path, can be remembered by
        // itself, and a job run never gains from it. The order of the checks also keeps an empty
        // subject from being read.
        context.call_remembered =
            subject && !sink.is_job() && permissions->call_remembered(tool, *subject);
        const auto review = inspectors.review(context);
        // The id comes from the length of the log, so the first call of a Turn is "call-0", as
        // RefusalsSayWhatHappened expects. The plain false says that the call is inside its grant.
        return gate_tool_call(turn,
                              {tool, "call-" + std::to_string(log.size()), arguments, connector,
                               connector_always_allowed,
                               std::string(tool_inspect::severity(context)), false, subject,
                               context.call_remembered},
                              review);
    }
    PromptStats stats(const std::string &tool) const {
        // A named copy keeps the iterator valid until the return. A tool without an entry reads as
        // all zeros, so tests need no check for presence.
        const auto all = permissions->snapshot().stats;
        const auto it = all.find(tool);
        return it == all.end() ? PromptStats{} : it->second;
    }
};

const std::string kFetch = R"({"url":"https://example.com/a"})";

TEST(ApprovalGate, DenyRecordsTheInspectorsMessageWithoutAsking) {
    Turn t;
    // This level alone makes the inspectors refuse the call, so no reply is set up for the
    // learner.
    t.permissions->set("bash", PermissionLevel::NeverAllow);
    EXPECT_EQ(t.call("bash", R"({"command":"ls"})"), GateResult::Refused);
    ASSERT_EQ(t.messages.size(), 1u);
    EXPECT_TRUE(t.messages[0].content->starts_with("Error: "));
    // For a denial the log holds the same text as the message, unlike a decline or silence, where
    // it holds only the short reason.
    EXPECT_EQ(t.log.at(0).output, *t.messages[0].content);
    EXPECT_FALSE(t.log[0].ok);
    EXPECT_EQ(t.learner.approvals(), 0u);
    ASSERT_EQ(t.learner.seen.size(), 1u); // the finished step only
    EXPECT_EQ(t.learner.seen[0].second["ok"], false);
    // The counts cover prompts and standing allowances, so an outright denial adds to none of
    // them.
    EXPECT_EQ(t.stats("bash"), PromptStats{});
}

TEST(ApprovalGate, ApprovalRunsTheCallAndCountsThePrompt) {
    Turn t;
    t.learner.answer = ApprovalReply{true, false};
    EXPECT_EQ(t.call("web_fetch", kFetch), GateResult::Run);
    EXPECT_EQ(t.learner.approvals(), 1u);
    EXPECT_TRUE(t.messages.empty()); // the loop records what the call returns
    // The numbers stand for asked, approved, declined, unanswered and allowed without asking, in
    // that order.
    EXPECT_EQ(t.stats("web_fetch"), (PromptStats{1, 1, 0, 0, 0}));
    // An approval without "remember" holds for one call and leaves the level alone.
    EXPECT_EQ(t.permissions->level("web_fetch"), PermissionLevel::AskBefore);
}

TEST(ApprovalGate, RememberedApprovalOfABuiltInToolLetsTheNextCallThroughUnasked) {
    Turn t;
    t.learner.answer = ApprovalReply{true, true};
    EXPECT_EQ(t.call("web_fetch", kFetch), GateResult::Run);
    // web_fetch is remembered as a whole tool, so its level rises and the different URL below runs
    // too.
    EXPECT_EQ(t.permissions->level("web_fetch"), PermissionLevel::AlwaysAllow);
    EXPECT_TRUE(t.connector_grants.empty());
    // With the reply gone, a second prompt would end in Refused, so the Run below shows that
    // nobody was asked.
    t.learner.answer.reset();
    EXPECT_EQ(t.call("web_fetch", R"({"url":"https://example.com/b"})"), GateResult::Run);
    EXPECT_EQ(t.learner.approvals(), 1u);
    EXPECT_EQ(t.stats("web_fetch"), (PromptStats{1, 1, 0, 0, 1}));
}

// A shell command or a file approved with "remember" is that command or file only: the next
// different one is asked about again, and the tool's own level stays where the learner set it.
TEST(ApprovalGate, RememberingAShellCommandCoversThatCommandOnly) {
    Turn t;
    const std::string ls = R"({"command":"ls notes"})";
    t.learner.answer = ApprovalReply{true, true};
    EXPECT_EQ(t.call("bash", ls), GateResult::Run);
    EXPECT_EQ(t.permissions->level("bash"), PermissionLevel::AskBefore);
    t.learner.answer.reset(); // nobody answers from here on
    EXPECT_EQ(t.call("bash", ls), GateResult::Run);
    EXPECT_EQ(t.call("bash", R"({"command":"cat ~/notes/a.txt"})"), GateResult::Refused);
    EXPECT_EQ(t.learner.approvals(), 2u);
    // Two prompts: the first ls was approved and the cat went unanswered. The repeated ls ran on
    // the remembered command and makes up the final 1.
    EXPECT_EQ(t.stats("bash"), (PromptStats{2, 1, 0, 1, 1}));

    // The same for a file path; and it lasts: a store read afresh still knows both.
    t.learner.answer = ApprovalReply{true, true};
    EXPECT_EQ(t.call("write_file", R"({"path":"/tmp/a.txt","content":"x"})"), GateResult::Run);
    t.learner.answer.reset();
    // The path alone is the key: new content for /tmp/a.txt runs unasked, while the same content
    // for /tmp/b.txt does not.
    EXPECT_EQ(t.call("write_file", R"({"path":"/tmp/a.txt","content":"y"})"), GateResult::Run);
    EXPECT_EQ(t.call("write_file", R"({"path":"/tmp/b.txt","content":"y"})"), GateResult::Refused);
    const auto reread = tool_permissions::PermissionStore::load(t.dir.path());
    EXPECT_TRUE(reread->call_remembered("bash", "ls notes"));
    EXPECT_TRUE(reread->call_remembered("write_file", "/tmp/a.txt"));
    EXPECT_FALSE(reread->call_remembered("write_file", "/tmp/b.txt"));

    // Setting the tool by hand replaces what was remembered for it.
    t.permissions->set("bash", PermissionLevel::AskBefore);
    // set() clears the entries even though the level was AskBefore already, and it leaves those of
    // other tools in place.
    EXPECT_FALSE(t.permissions->call_remembered("bash", "ls notes"));
    EXPECT_TRUE(t.permissions->call_remembered("write_file", "/tmp/a.txt"));
}

TEST(ApprovalGate, RememberedApprovalOfAConnectorToolGoesToTheConnector) {
    Turn t;
    t.learner.answer = ApprovalReply{true, true};
    const ConnectorIdentity files{"files", "delete_all"};
    // A destructive connector tool asks; its grant goes to the connector's list.
    GateTurn turn{t.sink,
                  t.learner,
                  *t.permissions,
                  [&](const std::string &id, const std::string &name) {
                      t.connector_grants.emplace_back(id, name);
                  },
                  t.messages,
                  t.log,
                  t.store};
    // A verdict made by hand keeps the inspectors out, so the result depends on the gate alone.
    const tool_inspect::Review ask{tool_inspect::decision::RequireApproval{{"destructive"}}, {}};
    EXPECT_EQ(
        gate_tool_call(turn, {"files__delete_all", "c1", "{}", files, false, "destructive"}, ask),
        GateResult::Run);
    EXPECT_EQ(t.connector_grants,
              (std::vector<std::pair<std::string, std::string>>{{"files", "delete_all"}}));
    // The grant is kept in one place: the level in the permission store does not rise with it.
    EXPECT_EQ(t.permissions->level("files__delete_all"), PermissionLevel::AskBefore);
    // The approval event comes first in the list and names the server and its tool separately, not
    // only in the joined form files__delete_all.
    const auto &[name, payload] = t.learner.seen.at(0);
    EXPECT_EQ(payload["server_id"], "files");
    EXPECT_EQ(payload["tool_name"], "delete_all");
    EXPECT_EQ(payload["severity"], "destructive");

    // Marked always allowed by its connector, an allowed call counts as auto-allowed.
    const tool_inspect::Review allow{tool_inspect::decision::Allow{}, {}};
    // The connector's flag is now true, and the Allow verdict lets the call through without a
    // prompt although its severity is still "destructive".
    EXPECT_EQ(
        gate_tool_call(turn, {"files__delete_all", "c2", "{}", files, true, "destructive"}, allow),
        GateResult::Run);
    EXPECT_EQ(t.stats("files__delete_all").auto_allowed, 1u);

    // A failing connector grant is ignored: the call runs.
    turn.grant_connector = [](const std::string &, const std::string &) {
        // The learner's reply still says "remember", so the gate does call this. The throw loses
        // the grant but must not turn an approved call into a refusal.
        throw std::runtime_error("disk full");
    };
    EXPECT_EQ(
        gate_tool_call(turn, {"files__delete_all", "c3", "{}", files, false, "destructive"}, ask),
        GateResult::Run);
}

// A decline and silence are both refusals, each told as what it was: the model must not say the
// learner declined a question nobody answered.
TEST(ApprovalGate, RefusalsSayWhatHappened) {
    const struct {
        std::optional<ApprovalReply> answer;
        PromptStats stats;
        // The short reason, which goes to the log and into the finished event.
        std::string output;
        // What the model reads: "Error: ", the same short reason, then what happened and how to go
        // on.
        std::string message;
    } cases[] = {
        {ApprovalReply{false, true},
         {1, 0, 1, 0, 0},
         "Denied by user.",
         "Error: Denied by user. The user declined to run this tool. Do not retry it; continue "
         "without it or ask the user how to proceed."},
        {std::nullopt,
         {1, 0, 0, 1, 0},
         "No answer within 300 s.",
         "Error: No answer within 300 s. The approval request went unanswered, so the tool did "
         "not run; the user did not decline it. Do not retry it now; continue without it or ask "
         "the user whether to run it."},
    };
    for (const auto &c : cases) {
        // A new Turn for each case starts the counts at zero and the ids at call-0.
        Turn t;
        t.learner.answer = c.answer;
        EXPECT_EQ(t.call("web_fetch", kFetch), GateResult::Refused);
        EXPECT_EQ(t.stats("web_fetch"), c.stats);
        EXPECT_EQ(t.log, (std::vector<ToolLog>{{"web_fetch", kFetch, c.output, false}}));
        ASSERT_EQ(t.messages.size(), 1u);
        EXPECT_EQ(t.messages[0], (AgentMessage{"tool", c.message, std::nullopt, "call-0", true}));
        EXPECT_EQ(t.learner.seen.back().second, (json{{"tool", "web_fetch"},
                                                      {"input", kFetch},
                                                      {"output", c.output},
                                                      {"done", true},
                                                      {"ok", false}}));
        // An answered request and an abandoned one must both leave the pending set.
        EXPECT_EQ(pending_approval_count(), 0u);
        // The first case declines with "remember" set, yet the level stays: a decline does not
        // become a standing rule.
        EXPECT_EQ(t.permissions->level("web_fetch"), PermissionLevel::AskBefore);
    }
}

TEST(ApprovalGate, AJobRunIsNeverAskedAndNeverWaits) {
    Turn t;
    // Replaces the interface sink together with its fake wait. The 3 comes back as the run number
    // in the stderr text below.
    t.sink = Sink::job("job-1", {}, 3);
    // The learner would approve if asked, so a refusal here cannot come from silence.
    t.learner.answer = ApprovalReply{true, true};
    // Capture runs from here to GetCapturedStderr(), so the text compared is what the call itself
    // wrote: the denial first, then the finished step.
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.call("web_fetch", kFetch), GateResult::Refused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[scheduler] job job-1: denied 'web_fetch' — no human can approve an unattended "
              "run; this tool should not have been in its grant\n"
              "[scheduler] job job-1 run 3: web_fetch ok=false\n");
    // Not even the finished step reaches the interface, unlike a refusal in an interactive turn; a
    // job's steps go to stderr.
    EXPECT_EQ(t.learner.seen.size(), 0u);
    EXPECT_EQ(t.stats("web_fetch"), PromptStats{});
    EXPECT_EQ(t.log.at(0).output, "Not allowed in an unattended run.");
    EXPECT_EQ(t.messages.at(0).content,
              "Error: Not allowed in an unattended run. This scheduled run has nobody to approve "
              "the tool, so it did not run. Continue without it.");
}

// Only a call that runs on a standing allowance counts as auto-allowed: a job's always_allow level
// does not reach it, and a job's call outside its grant (refused after the gate) does not count.
TEST(ApprovalGate, AutoAllowedCountsOnlyCallsThatRunOnAStandingAllowance) {
    const struct {
        bool job;
        bool level_always;
        bool connector_always;
        bool outside_grant;
        std::uint64_t counted;
    } cases[] = {
        {false, true, false, false, 1},  {false, false, true, false, 1},
        {false, false, false, false, 0}, {true, true, false, false, 0},
        {true, false, true, false, 1},   {true, false, true, true, 0},
    };
    // In the fourth row a job has only the AlwaysAllow level, which counts 0. The fifth has the
    // connector's allowance instead and counts 1. The sixth adds outside_grant and falls back to
    // 0, though the gate still answers Run.
    for (const auto &c : cases) {
        Turn t;
        if (c.job)
            t.sink = Sink::job("j", {}, 1);
        if (c.level_always)
            t.permissions->set("srv__t", PermissionLevel::AlwaysAllow);
        // The grant callback may stay empty: an Allow verdict asks nobody, so there is no approval
        // to remember.
        GateTurn turn{t.sink, t.learner, *t.permissions, {}, t.messages, t.log, t.store};
        const tool_inspect::Review allow{tool_inspect::decision::Allow{}, {}};
        EXPECT_EQ(gate_tool_call(turn,
                                 {"srv__t", "c", "{}", ConnectorIdentity{"srv", "t"},
                                  c.connector_always, "normal", c.outside_grant},
                                 allow),
                  GateResult::Run);
        // The flags print as four digits, which tell the failing row apart from the others.
        EXPECT_EQ(t.stats("srv__t").auto_allowed, c.counted)
            << c.job << c.level_always << c.connector_always << c.outside_grant;
    }
}

TEST(ApprovalGate, AFailedAlwaysAllowStoreStillRunsTheCall) {
    Turn t;
    // A plain file where the store's folder should be makes creating that folder fail for any
    // user, even one whom permission bits would not stop.
    test::write_file(t.dir.path() / "blocked", "a file where a folder should be");
    t.permissions = tool_permissions::PermissionStore::load(t.dir.path() / "blocked");
    t.learner.answer = ApprovalReply{true, true};
    // The log gets a folder of its own, so the blocked path affects only the store.
    const test::TempDir logs("lumora-log");
    logging::init({.log_dir = logs.path(), .console = nullptr});
    // The failure concerns the standing grant, not the approval just given, so the call still
    // runs.
    EXPECT_EQ(t.call("web_fetch", kFetch), GateResult::Run);
    // The log is shut down before it is read, so that the warning is in the file by then.
    logging::shutdown();
    const auto logged = test::read_file(logs.path() / logging::kLogFileName);
    EXPECT_NE(logged.find("[WARN] could not persist an always-allow grant: create dir: "),
              std::string::npos)
        << logged;
    EXPECT_EQ(t.permissions->level("web_fetch"), PermissionLevel::AlwaysAllow); // kept in memory
}

} // namespace
} // namespace lumora::llm
