#pragma once
// What the coach's tool-calling loop tells the interface and asks of it: the step report of each
// tool call ("orchestrate:step"), where step reports go (`Sink`: the interface, or one line per
// finished step on standard error for a scheduled job run), and the approval round trip
// ("orchestrate:approval" answered by `mandrel_tool_decision`).
//
// Thread-safe: any number of turns may wait for approvals at once, each under its own id; the
// table's lock is held only to put an entry in or take one out, never while waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app.hpp"
#include "base/pending_replies.hpp"
#include "coach/capability.hpp"

namespace lumora::llm {

inline constexpr const char *kStepEvent = "orchestrate:step";
inline constexpr const char *kApprovalEvent = "orchestrate:approval";
// How long an interactive turn waits for the learner's decision.
inline constexpr std::chrono::seconds kApprovalWait{300};

// One step report. The input holds at most 120 characters of the arguments, the output at most
// 200 of the stored result; a started step has no output.
struct OrchestrateEvent {
    std::string tool;
    std::string input;
    std::optional<std::string> output;
    bool done = false;
    bool ok = true;
    bool operator==(const OrchestrateEvent &) const = default;
};
// {"tool", "input", "output" (left out when absent), "done", "ok"}
nlohmann::ordered_json to_json(const OrchestrateEvent &event);

OrchestrateEvent step_started(std::string_view tool, std::string_view arguments);
OrchestrateEvent step_finished(std::string_view tool, std::string_view arguments,
                               std::string_view output, bool ok);

// A connector tool's identity: its connector and its own name there.
struct ConnectorIdentity {
    std::string server_id;
    std::string tool_name;
    bool operator==(const ConnectorIdentity &) const = default;
};

struct ToolApprovalRequest {
    std::string call_id;
    std::string tool;
    std::string input;    // approval_input_preview of the arguments
    std::string severity; // "destructive", "read-only" or "normal"
    std::optional<std::string> server_id;
    std::optional<std::string> tool_name;
    std::vector<std::string> capabilities;
    std::vector<std::string> reasons;
};
// {"call_id", "tool", "input", "severity", "server_id", "tool_name", "capabilities", "reasons"};
// the two connector members are null for a built-in tool.
nlohmann::ordered_json to_json(const ToolApprovalRequest &request);

// A call the loop wants the learner to approve.
struct ApprovalAsk {
    std::string_view tool;
    std::string_view arguments;
    std::optional<ConnectorIdentity> connector;
    std::string severity;
    std::vector<std::string> reasons;
    // The turn's stop: once set, the question is withdrawn and the wait ends (Stopped).
    const std::atomic<bool> *stop = nullptr;
};

enum class ApprovalOutcome { Approved, ApprovedAlways, Declined, NoAnswer, Unattended, Stopped };

// The learner's answer to one request; remember only ever arrives together with approved.
struct ApprovalReply {
    bool approved = false;
    bool remember = false;
    bool operator==(const ApprovalReply &) const = default;
};

// Waits at most `limit` for the decision; true when it came. The interactive sink waits on the
// steady clock; tests stand in their own clock, so a time-out needs no real wait.
using ApprovalWait =
    std::function<bool(std::future<ApprovalReply> &decision, std::chrono::milliseconds limit)>;
bool wait_on_steady_clock(std::future<ApprovalReply> &decision, std::chrono::milliseconds limit);

// Where a turn's step reports go, and whether anybody can be asked.
class Sink {
  public:
    // The interactive coach: events to the interface; approvals wait kApprovalWait through `wait`.
    static Sink ui(ApprovalWait wait = wait_on_steady_clock);
    // A scheduled job's run: finished steps as lines on standard error; nobody to ask.
    static Sink job(std::string job_id, std::vector<scheduler::capability::Capability> grant,
                    std::int64_t run_id);

    bool is_job() const { return job_.has_value(); }
    // The job's id, grant and run id; the interactive sink carries none of them.
    const std::string *job_id() const { return job_ ? &job_->job_id : nullptr; }
    // Empty for the interactive sink.
    const std::vector<scheduler::capability::Capability> &grant() const;
    std::int64_t run_id() const { return job_ ? job_->run_id : 0; }
    // The calls a job's run refused because they needed the learner, each as "{tool} {what it
    // names} was refused: {reasons}", in order; shared by every copy of the sink, so the run's
    // record can say which and why. Empty for the interactive sink.
    std::vector<std::string> refusals() const;

    // Interface: emits "orchestrate:step" (a failed emit is ignored). Job: prints
    // "[scheduler] job {} run {}: {} ok={}" for a finished step, nothing for a started one.
    void emit_step(EventSink &events, const OrchestrateEvent &event) const;

    // Interface: request_tool_approval. Job: reports the refusal on standard error and answers
    // Unattended at once.
    ApprovalOutcome approve(EventSink &events, const ApprovalAsk &ask) const;

  private:
    struct Job {
        std::string job_id;
        std::vector<scheduler::capability::Capability> grant;
        std::int64_t run_id = 0;
        struct Refused {
            std::mutex mutex;
            std::vector<std::string> list;
        };
        std::shared_ptr<Refused> refused = std::make_shared<Refused>();
    };
    std::optional<Job> job_;
    ApprovalWait wait_ = wait_on_steady_clock;
};

// The process-wide request counter: ids "approval-{n}-{32 random hex digits}" never repeat in a
// process and cannot be guessed.
extern std::atomic<std::uint64_t> APPROVAL_SEQ;

using PendingApprovals = PendingReplies<ApprovalReply>;
// The one table of the process, made on first use.
PendingApprovals &pending_approvals();
std::size_t pending_approval_count();

// Takes the next id, enters it in the table, emits "orchestrate:approval" (a failed emit is
// ignored: the wait runs out) and waits at most kApprovalWait through `wait`. Silence removes the
// entry and answers NoAnswer.
ApprovalOutcome request_tool_approval(EventSink &events, const ApprovalAsk &ask,
                                      const ApprovalWait &wait = wait_on_steady_clock);

// The interface's decision: hands (approved, approved && remember) to the request waiting under
// `call_id`; an unknown, answered or expired id is ignored.
void decide_tool_call(const std::string &call_id, bool approved, bool remember);
// The interface's answer, where "remember" may be left out or null: none remembers nothing.
void mandrel_tool_decision(const std::string &call_id, bool approved, std::optional<bool> remember);

// The arguments whole up to 2000 characters; else the first 1000, "\n… {n} characters not shown
// …\n" and the last 1000.
std::string approval_input_preview(std::string_view arguments);

// For "create_schedule": the wire names of the capabilities its "capabilities" array would grant
// a job (elevated and unknown names dropped, as storing the job drops them). Empty for any other
// tool and for arguments that are not JSON.
std::vector<std::string> requested_capabilities(std::string_view tool, std::string_view arguments);

} // namespace lumora::llm
