/*
 * Builds the step reports of tool calls and carries the approval question from a waiting turn to
 * the learner and back. A `Sink` decides the route: an interactive one emits events and blocks on
 * an answer, while a job's prints lines and records each refusal. An approval enters a future in
 * the shared table, emits its id and waits; the decision arrives by that id through the same table
 * and wakes the turn. The entry must exist before the event goes out, and a wait that ends
 * unanswered takes it out again.
 */
#include "coach/orchestrate_events.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/json_strict.hpp"
#include "base/random_id.hpp"
#include "base/utf8.hpp"

namespace lumora::llm {

// Atomic because turns on several threads may take numbers at once; the first request gets 0.
std::atomic<std::uint64_t> APPROVAL_SEQ{0};

namespace {

// These limits count characters rather than bytes, since the cuts go through the utf8 helpers.
constexpr std::size_t kStepInputChars = 120;
constexpr std::size_t kStepOutputChars = 200;
constexpr std::size_t kPreviewChars = 2000;

nlohmann::ordered_json string_array(const std::vector<std::string> &items) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto &item : items)
        out.push_back(item);
    return out;
}

// Absence becomes an explicit null, so the key stays in the object; a step's missing output is
// left out instead.
nlohmann::ordered_json optional_text(const std::optional<std::string> &text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

} // namespace

nlohmann::ordered_json to_json(const OrchestrateEvent &event) {
    nlohmann::ordered_json out;
    out["tool"] = event.tool;
    out["input"] = event.input;
    if (event.output)
        out["output"] = *event.output;
    out["done"] = event.done;
    out["ok"] = event.ok;
    return out;
}

OrchestrateEvent step_started(std::string_view tool, std::string_view arguments) {
    return {std::string(tool), std::string(utf8::first_chars(arguments, kStepInputChars)),
            std::nullopt, false, true};
}

OrchestrateEvent step_finished(std::string_view tool, std::string_view arguments,
                               std::string_view output, bool ok) {
    return {std::string(tool), std::string(utf8::first_chars(arguments, kStepInputChars)),
            std::string(utf8::first_chars(output, kStepOutputChars)), true, ok};
}

nlohmann::ordered_json to_json(const ToolApprovalRequest &request) {
    nlohmann::ordered_json out;
    out["call_id"] = request.call_id;
    out["tool"] = request.tool;
    out["input"] = request.input;
    out["severity"] = request.severity;
    out["server_id"] = optional_text(request.server_id);
    out["tool_name"] = optional_text(request.tool_name);
    out["capabilities"] = string_array(request.capabilities);
    out["reasons"] = string_array(request.reasons);
    return out;
}

// Ready also covers a promise destroyed without a value, so true does not guarantee a reply:
// `get()` may still throw, and the caller has to handle that.
bool wait_on_steady_clock(std::future<ApprovalReply> &decision, std::chrono::milliseconds limit) {
    return decision.wait_for(limit) == std::future_status::ready;
}

Sink Sink::ui(ApprovalWait wait) {
    Sink sink;
    sink.wait_ = std::move(wait);
    return sink;
}

Sink Sink::job(std::string job_id, std::vector<scheduler::capability::Capability> grant,
               std::int64_t run_id) {
    Sink sink;
    // The member left out here takes its default initializer, so each call starts a new refusal
    // list; copies of this sink then share it through the pointer.
    sink.job_ = Job{std::move(job_id), std::move(grant), run_id};
    return sink;
}

const std::vector<scheduler::capability::Capability> &Sink::grant() const {
    // A static empty vector gives the interactive sink something that outlives the call to refer
    // to. A job's reference points into the sink itself and must not outlive it.
    static const std::vector<scheduler::capability::Capability> none;
    return job_ ? job_->grant : none;
}

void Sink::emit_step(EventSink &events, const OrchestrateEvent &event) const {
    if (job_) {
        if (event.done)
            fmt::print(stderr, "[scheduler] job {} run {}: {} ok={}\n", job_->job_id, job_->run_id,
                       event.tool, event.ok);
        return;
    }
    try {
        events.emit(kStepEvent, to_json(event));
    } catch (const std::exception &) {
        // A report the interface missed changes nothing about the turn.
    }
}

std::vector<std::string> Sink::refusals() const {
    if (!job_)
        return {};
    // Returns a copy made under the lock, because a turn holding another copy of the sink may be
    // appending.
    std::lock_guard lock(job_->refused->mutex);
    return job_->refused->list;
}

namespace {

// What a refused call names: the address of a fetch, the command of a shell, the path of a file
// tool, else its arguments; cut as the approval's preview is.
std::string refused_subject(const ApprovalAsk &ask) {
    const auto args = json_strict::parse_or_discarded(ask.arguments);
    if (args.is_object())
        for (const char *key : {"url", "start_url", "command", "path"})
            if (const auto it = args.find(key); it != args.end() && it->is_string())
                return approval_input_preview(it->get<std::string>());
    return approval_input_preview(ask.arguments);
}

} // namespace

ApprovalOutcome Sink::approve(EventSink &events, const ApprovalAsk &ask) const {
    if (job_) {
        std::string reasons;
        for (const auto &r : ask.reasons)
            reasons += (reasons.empty() ? "" : "; ") + r;
        fmt::print(stderr,
                   "[scheduler] job {}: denied '{}' — no human can approve an unattended "
                   "run; {}\n",
                   job_->job_id, ask.tool,
                   reasons.empty() ? "this tool should not have been in its grant" : reasons);
        // With tool "bash", arguments {"command": "ls"} and no reasons, the note reads "bash ls
        // was refused: it needs the learner's approval".
        std::string note =
            fmt::format("{} {} was refused: {}", ask.tool, refused_subject(ask),
                        reasons.empty() ? "it needs the learner's approval" : reasons);
        std::lock_guard lock(job_->refused->mutex);
        job_->refused->list.push_back(std::move(note));
        return ApprovalOutcome::Unattended;
    }
    return request_tool_approval(events, ask, wait_);
}

PendingApprovals &pending_approvals() {
    static PendingApprovals table;
    return table;
}

std::size_t pending_approval_count() { return pending_approvals().size(); }

ApprovalOutcome request_tool_approval(EventSink &events, const ApprovalAsk &ask,
                                      const ApprovalWait &wait) {
    // The sequence number keeps ids unique in the process; the random part keeps them unguessable,
    // so nothing but the approval event itself can name the pending request.
    const std::string id =
        "approval-" + std::to_string(APPROVAL_SEQ.fetch_add(1)) + "-" + random_id::hex(16);
    auto &table = pending_approvals();
    // Entered before the event is emitted: an answer may come from another thread at once, and it
    // would be ignored if its id were not yet in the table.
    auto answer = table.enter(id);
    try {
        ToolApprovalRequest request{
            id,
            std::string(ask.tool),
            approval_input_preview(ask.arguments),
            ask.severity,
            ask.connector ? std::optional(ask.connector->server_id) : std::nullopt,
            ask.connector ? std::optional(ask.connector->tool_name) : std::nullopt,
            requested_capabilities(ask.tool, ask.arguments),
            ask.reasons,
        };
        events.emit(kApprovalEvent, to_json(request));
    } catch (const std::exception &) {
        // Nobody saw the request: the wait runs out and the call is refused.
    }
    // A turn that can be stopped waits in short slices, so a cancel does not sit out the question.
    bool answered = false;
    if (!ask.stop) {
        answered = wait(answer, kApprovalWait);
    } else {
        constexpr std::chrono::milliseconds kSlice{50};
        // 300 s in slices of 50 ms gives at most 6000 waits. The budget falls by a full slice per
        // round whatever the wait really took, so a test clock that returns at once still reaches
        // the end.
        for (std::chrono::milliseconds left = kApprovalWait; !answered && left.count() > 0;
             left -= kSlice) {
            // Checked before each slice, so a turn already stopped does not wait at all, and a
            // later stop is noticed within about one slice.
            if (ask.stop->load())
                break;
            answered = wait(answer, std::min(left, kSlice));
        }
        // An answer that arrived wins over a stop set at the same moment. A stop seen only after
        // the last slice still counts as Stopped, not NoAnswer.
        if (!answered && ask.stop->load()) {
            table.drop(id);
            return ApprovalOutcome::Stopped;
        }
    }
    if (answered) {
        try {
            const auto reply = answer.get();
            if (!reply.approved)
                return ApprovalOutcome::Declined;
            return reply.remember ? ApprovalOutcome::ApprovedAlways : ApprovalOutcome::Approved;
        } catch (const std::future_error &) {
            // The entry was dropped without an answer: the same as silence.
        }
    }
    // Reached on a time-out and on a broken promise. Removing the entry makes a late decision find
    // nothing, so it cannot approve a call already refused.
    table.drop(id);
    return ApprovalOutcome::NoAnswer;
}

void decide_tool_call(const std::string &call_id, bool approved, bool remember) {
    // Masking `remember` keeps a refusal from being remembered: (false, true) is handed over as
    // (false, false).
    pending_approvals().answer(call_id, ApprovalReply{approved, approved && remember});
}

void mandrel_tool_decision(const std::string &call_id, bool approved,
                           std::optional<bool> remember) {
    decide_tool_call(call_id, approved, remember.value_or(false));
}

std::string approval_input_preview(std::string_view arguments) {
    const std::size_t total = utf8::length(arguments);
    if (total <= kPreviewChars)
        return std::string(arguments);
    // Head and tail both: what a long command does at its end (where padding would hide it) is
    // as much the learner's business as how it starts.
    const std::size_t head = kPreviewChars / 2;
    const std::size_t tail = kPreviewChars - head;
    const std::string_view first = utf8::first_chars(arguments, head);
    const std::string_view rest = arguments.substr(first.size());
    // Skips the middle by characters, then keeps what is left. For 2500 characters, `rest` holds
    // 1500, the first 500 are skipped and 1000 remain, matching the 500 the notice reports. The
    // early return ensures `total` exceeds head plus tail, so the subtraction cannot wrap.
    const std::string_view last = rest.substr(utf8::first_chars(rest, total - head - tail).size());
    return fmt::format("{}\n… {} characters not shown …\n{}", first, total - kPreviewChars, last);
}

std::vector<std::string> requested_capabilities(std::string_view tool, std::string_view arguments) {
    if (tool != "create_schedule")
        return {};
    const auto value = json_strict::parse_or_discarded(arguments);
    if (value.is_discarded())
        return {};
    // Collects only the string items; a missing or non-array "capabilities" leaves this empty. The
    // list goes back to JSON text because `parse_grant` takes text, and its result, not the raw
    // request, is what the learner is shown.
    nlohmann::json names = nlohmann::json::array();
    if (value.is_object())
        if (auto it = value.find("capabilities"); it != value.end() && it->is_array())
            for (const auto &item : *it)
                if (item.is_string())
                    names.push_back(item);
    std::vector<std::string> out;
    for (auto c : scheduler::capability::parse_grant(names.dump()))
        out.emplace_back(scheduler::capability::wire_name(c));
    return out;
}

} // namespace lumora::llm
