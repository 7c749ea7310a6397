#pragma once
// Carrying out one scheduled job: a run record opened, the built-in action or the unattended
// coach turn done, the result filed as a "report" artifact, the run closed with its status and the
// result sent to the notification channels. Every outcome is recorded, none is thrown. The
// subtitle pipeline belongs to the command layer above this one, so the caller hands it in as
// `transcribe`; everything else is reached from here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "scheduler/actions.hpp"
#include "scheduler/job.hpp"
#include "scheduler/notify/notify.hpp"
#include "scheduler/records.hpp"

namespace lumora {
class App;
}
namespace lumora::db {
class Database;
}

namespace lumora::scheduler::run {

// Generates and stores the subtitles of one video; throws with the failure's text.
using TranscribeVideo = std::function<void(std::int64_t video_id, const std::string &path)>;

// The action's report, or a thrown error whose text is the run's error. The transcriptions of a
// subtitle run go one after the other; one that fails is printed and left out of the report.
actions::ActionOutcome run_action(App &app, const db::Database &db,
                                  const actions::AppAction &action,
                                  const TranscribeVideo &transcribe);

inline constexpr std::string_view kNoProvider = "scheduler: no LLM provider configured";
// The error of a run the exit stopped before it finished (its status is "error").
inline constexpr std::string_view kStoppedAtExit =
    "scheduler: the run was stopped because the application quit";
// The status vocabulary keeps "capped" for this text, which no run produces: max_tokens limits each
// completion of the loop, and no budget ends a run.
inline constexpr std::string_view kBudgetExhausted = "scheduler: token budget exhausted";
// Put after the coach's orchestrate-mode instructions in an unattended run's system message.
inline constexpr std::string_view kUnattendedInstruction =
    "You are running unattended on a schedule. Nobody is watching, so never ask a question \u2014 "
    "finish the task with the tools you have and call save_artifact with your result.";
inline constexpr float kAgentTemperature = 0.6f;
// Characters of an answer's first line kept as its title.
inline constexpr std::size_t kTitleChars = 80;
// Newest artifacts of the job looked through for one the run saved itself.
inline constexpr std::int64_t kArtifactLookback = 50;

// What a run uses; copied into each run task.
struct JobContext {
    JobContext(App &a, db::Database d) : app(&a), db(std::move(d)) {}
    App *app;
    db::Database db;
    TranscribeVideo transcribe;
    // Unix seconds.
    std::function<std::int64_t()> now = job::unix_now;
    // Handed the run's stop as its KeepGoing, as the reminders' sends are: the exit never waits
    // out a silent relay.
    std::function<std::vector<notify::ChannelResult>(
        const db::Database &, const std::string &, const std::string &, const notify::KeepGoing &)>
        send = notify::send_all;
    // Raised when the exit asks the run to stop; run_job sets a fresh one for each run.
    std::shared_ptr<std::atomic<bool>> stop;
};

// The kind of a delivery's note while it is sent (db::unfinished).
inline constexpr std::string_view kDeliveryWork = "delivery";
// At start-up: the results whose delivery the last exit (or a kill) cut off before any channel
// took them are sent now, each said in the log; the exit's stop ends the sends. Never throws.
void send_cut_off_deliveries(const JobContext &ctx);

struct JobResult {
    std::string title;
    std::string body; // Markdown
    // The calls the run refused for want of the learner (Sink::refusals): the run's record says
    // which and why.
    std::vector<std::string> refused = {};
};

// "skipped" for the missing provider, "capped" for the budget text, "error" for anything else.
std::string_view status_for_error(std::string_view error);

// The first line with text once leading '#' are dropped and white space trimmed, cut to 80
// characters; `fallback` when there is none.
std::string first_line(std::string_view answer, std::string_view fallback);

// Files the result as a "report" unless the run already saved an artifact itself; failures are
// ignored (a failed listing leads to an insert attempt).
void ensure_artifact(const db::Database &db, const std::string &job_id, std::int64_t run_id,
                     const std::string &title, const std::string &body, std::int64_t at);

// The job's deliver list (job::parse_deliver). Any entry switches delivery on; the notification
// settings decide the channels.
std::vector<std::string> deliver_targets(const db::scheduler::ScheduledJob &job);

// The job's work by its kind ("action" or "agent", compared exactly); throws with the run's error.
JobResult execute(const JobContext &ctx, const db::scheduler::ScheduledJob &job,
                  std::int64_t run_id);
// The unattended coach turn under the job's grant; throws kNoProvider when the active provider
// cannot be resolved.
JobResult run_agent(const JobContext &ctx, const db::scheduler::ScheduledJob &job,
                    std::int64_t run_id);
// One run from record to delivery; every outcome goes to the database and standard error. The run
// is among the application's running work while it lasts: the exit stops it (the agent's model
// call is cut off, a transcription cancelled) and it closes as "error" with kStoppedAtExit. A run
// asked for once the exit has begun does not start.
void run_job(const JobContext &ctx, const db::scheduler::ScheduledJob &job);

} // namespace lumora::scheduler::run
