#pragma once
// The approval gate of a coach turn: for each tool call, between its review by the inspectors and
// its routing, the inspectors' decision, the learner's permission level and the connector's
// always-allow list become one answer: the call runs, or it is refused and the refusal recorded.
// Asking the learner goes through the turn's sink: an interactive turn waits for the decision, a
// scheduled run has nobody to ask and refuses at once. The gate also keeps the prompt statistics
// and stores the always-allow grant of an approval given with "remember".
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app.hpp"
#include "coach/orchestrate_events.hpp"
#include "coach/tool_inspect/tool_inspect.hpp"
#include "coach/tool_overflow.hpp"
#include "coach/tool_permissions.hpp"
#include "coach/turn.hpp"
#include "providers/llm/messages.hpp"

namespace lumora::llm {

// What a refused call reports, by what happened: the learner declined, nobody answered in time,
// or a scheduled run had nobody to ask. Kept apart so the model never tells the learner they
// declined what they never saw.
inline constexpr std::string_view kDeniedByUser = "Denied by user.";
inline constexpr std::string_view kNoAnswer = "No answer within 300 s.";
inline constexpr std::string_view kUnattended = "Not allowed in an unattended run.";
inline constexpr std::string_view kStoppedUnanswered = "Stopped before an answer.";
// The "tool" messages of those refusals; neither capped nor parked.
inline constexpr std::string_view kRefusalMessage =
    "Error: Denied by user. The user declined to run this tool. Do not retry it; continue without "
    "it or ask the user how to proceed.";
inline constexpr std::string_view kNoAnswerMessage =
    "Error: No answer within 300 s. The approval request went unanswered, so the tool did not "
    "run; the user did not decline it. Do not retry it now; continue without it or ask the user "
    "whether to run it.";
inline constexpr std::string_view kStoppedMessage =
    "Error: Stopped before an answer. The turn was cancelled while this tool waited for "
    "approval, so it did not run.";
inline constexpr std::string_view kUnattendedMessage =
    "Error: Not allowed in an unattended run. This scheduled run has nobody to approve the tool, "
    "so it did not run. Continue without it.";

// The parts of a turn the gate reads and writes.
struct GateTurn {
    const Sink &sink;
    EventSink &events;
    tool_permissions::PermissionStore &permissions;
    // Adds a connector tool to its connector's always-allow list; a failure is ignored.
    std::function<void(const std::string &server_id, const std::string &tool_name)> grant_connector;
    std::vector<AgentMessage> &messages;
    std::vector<ToolLog> &log;
    tool_overflow::OverflowStore &store;
    // The turn's stop, which withdraws a pending question; none for a turn that cannot stop.
    const std::atomic<bool> *stop = nullptr;
    // Set by the gate: the learner approved the last call that runs by hand (they saw it), not a
    // standing allowance.
    bool approved_by_hand = false;
};

// One call at the gate.
struct GateCall {
    std::string_view tool;
    std::string_view call_id;
    std::string_view arguments;
    std::optional<ConnectorIdentity> connector; // absent for built-in tools
    bool connector_always_allowed = false;
    std::string severity; // tool_inspect::severity of the call
    // A scheduled run's call that lies outside its grant: the loop refuses it after the gate, so
    // it does not count as auto-allowed.
    bool outside_grant = false;
    // What a "remember" of this call stores instead of a standing allowance for the whole tool
    // (tool_inspect::call_subject), and whether it was stored before.
    std::optional<std::string> subject;
    bool call_remembered = false;
};

enum class GateResult { Run, Refused };

// Deny: the inspectors' message recorded as the call's error, no prompt counted. Allow: runs,
// counted as auto-allowed when a standing allowance let it through. Ask: the sink asks; an
// approval runs (storing the grant when remembered: the exact call for a tool with a subject, the
// whole tool otherwise), anything else is refused with what happened.
// A refusal is fully recorded (log entry, finished step, "tool" message) before this returns.
GateResult gate_tool_call(GateTurn &turn, const GateCall &call, const tool_inspect::Review &review);

} // namespace lumora::llm
