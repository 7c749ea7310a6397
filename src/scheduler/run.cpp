/*
 * Takes one scheduled job from a new run row to a delivered result, and resends deliveries that an
 * exit cut off. run_job registers with the application's running work, opens the row and lets
 * execute choose a built-in action or a coach turn. Either one yields a JobResult, or an exception
 * whose text decides the row's status. A good result is filed, then the row is closed, then
 * deliver sends it. The context's shared stop flag links the exit to the coach turn and the sends,
 * so it must be set before either begins.
 */
#include "scheduler/run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/auto_backup.hpp"
#include "base/app.hpp"
#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/utf8.hpp"
#include "cards/due_conditions.hpp"
#include "coach/capability.hpp"
#include "coach/orchestrate.hpp"
#include "coach/tool_permissions.hpp"
#include "connectors/skills/skills.hpp"
#include "db/database.hpp"
#include "db/unfinished.hpp"
#include "library/videos.hpp"
#include "platform/media_session.hpp"
#include "progress/dashboard.hpp"
#include "providers/config.hpp"
#include "scheduler/tools.hpp"
#include "search/memory/memory.hpp"

namespace lumora::scheduler::run {

namespace {

// Each video ends up in one of two lists and both go to the renderer, so a run whose every
// transcription failed still reaches the report instead of throwing.
actions::ActionOutcome generate_missing(const db::Database &db, std::int64_t max_items,
                                        const TranscribeVideo &transcribe) {
    const auto videos = db::videos_missing_subtitles(db, actions::clamp_subtitle_items(max_items));
    std::vector<std::pair<std::int64_t, std::string>> generated, failed;
    for (const auto &v : videos) {
        try {
            transcribe(v.id, v.path);
            generated.emplace_back(v.id, v.title);
        } catch (const std::exception &e) {
            fmt::print(stderr, "[scheduler] subtitles for video {}: {}\n", v.id, e.what());
            failed.emplace_back(v.id, v.title);
        }
    }
    return actions::render_subtitle_run(generated, failed);
}

} // namespace

actions::ActionOutcome run_action(App &app, const db::Database &db,
                                  const actions::AppAction &action,
                                  const TranscribeVideo &transcribe) {
    return std::visit(
        [&](const auto &a) -> actions::ActionOutcome {
            using T = std::decay_t<decltype(a)>;
            // The final else takes whatever alternative is not named before it. A new action type
            // that happens to have a max_items member would compile straight into the subtitle
            // run, so give it a branch of its own.
            if constexpr (std::is_same_v<T, actions::ReviewDueReport>)
                return actions::render_due_report(vocabulary::srs_due_total(db));
            else if constexpr (std::is_same_v<T, actions::WeeklySummary>)
                return actions::render_weekly_summary(db::dashboard_data(db, a.range_days),
                                                      a.range_days);
            else if constexpr (std::is_same_v<T, actions::DbBackup>)
                return actions::render_backup(backup::create_auto_backup_now(app, db));
            else
                return generate_missing(db, a.max_items, transcribe);
        },
        action);
}

// Compares the whole text: a message with anything added around one of the two constants counts as
// "error", which is also where kStoppedAtExit ends up.
std::string_view status_for_error(std::string_view error) {
    if (error == kNoProvider)
        return "skipped";
    if (error == kBudgetExhausted)
        return "capped";
    return "error";
}

std::string first_line(std::string_view answer, std::string_view fallback) {
    std::size_t start = 0;
    // The bound is inclusive, so an empty answer is read once as an empty line. At the last line
    // end equals the size, start becomes one more than that, and the loop stops.
    while (start <= answer.size()) {
        auto end = answer.find('\n', start);
        if (end == std::string_view::npos)
            end = answer.size();
        std::string_view line = answer.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Marks are dropped only from the very start of the line, before trimming: "## Plan" gives
        // "Plan", while " # Plan" gives "# Plan". A line of marks alone becomes empty and the
        // search moves on.
        const auto text = line.find_first_not_of('#');
        line = text == std::string_view::npos ? std::string_view{} : line.substr(text);
        const std::string_view trimmed = utf8::trim(line);
        if (!trimmed.empty())
            return std::string(utf8::first_chars(trimmed, kTitleChars));
        start = end + 1;
    }
    // The fallback is returned whole, not cut to kTitleChars.
    return std::string(fallback);
}

void ensure_artifact(const db::Database &db, const std::string &job_id, std::int64_t run_id,
                     const std::string &title, const std::string &body, std::int64_t at) {
    std::vector<db::scheduler::ScheduledArtifact> recent;
    try {
        recent = db::scheduler_list_artifacts(db, job_id, kArtifactLookback);
    } catch (const std::exception &) {
    }
    // The list also holds artifacts of the job's earlier runs, hence the match on the run id. One
    // that this run saved but that lies beyond the lookback goes unseen, and a report is then
    // added beside it.
    for (const auto &a : recent)
        if (a.run_id == run_id)
            return; // the coach saved its result itself
    try {
        db::scheduler_insert_artifact(
            db, {random_id::uuid_v4(), job_id, run_id, "report", title, body, at, std::nullopt});
    } catch (const std::exception &) {
        // A job deleted meanwhile takes its artifacts with it.
    }
}

std::vector<std::string> deliver_targets(const db::scheduler::ScheduledJob &job) {
    return job::parse_deliver(job);
}

JobResult run_agent(const JobContext &ctx, const db::scheduler::ScheduledJob &job,
                    std::int64_t run_id) {
    std::string prompt;
    // Unreadable JSON, a spec that is not an object and a missing or non-string prompt all end in
    // the same catch. The empty Error only serves to get there; the message that leaves names the
    // job.
    try {
        const auto spec = json_strict::parse(job.spec);
        if (!spec.is_object() || !spec.contains("prompt") || !spec["prompt"].is_string())
            throw Error("");
        prompt = spec["prompt"].get<std::string>();
    } catch (const std::exception &) {
        throw Error(fmt::format("job {}: agent spec has no prompt", job.id));
    }
    auto grant = capability::parse_grant(job.capabilities);
    // Clamped before it is narrowed, since a bare cast would wrap: 0 becomes 1, and 5000000000
    // becomes 4294967295.
    const auto limit = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(job.max_tokens, 1, std::numeric_limits<std::uint32_t>::max()));
    // Has to come before the grant is moved into the sink further down.
    auto tools = tools::tools_for_grant(grant);
    llm_provider::ProviderConfig provider;
    // Whatever the resolver throws is replaced by the exact text that status_for_error maps to
    // "skipped". Adding detail to this message would turn the status into "error".
    try {
        provider = llm_provider::config::resolve_active_config();
    } catch (const std::exception &) {
        throw Error(std::string(kNoProvider));
    }

    App &app = *ctx.app;
    auto *skills = app.states().try_get<skills::SkillsState>();
    auto *permissions = app.states().try_get<tool_permissions::PermissionStore>();
    // These two are dereferenced below, so the run cannot go on without them. The memory, session
    // and connector states are passed on as pointers, null or not.
    if (!skills || !permissions)
        throw Error("scheduler: the coach's states are not ready");
    std::vector<llm::AgentMessage> messages{
        llm::AgentMessage::system(std::string(llm::kOrchestrateInstructions) + "\n\n" +
                                  std::string(kUnattendedInstruction)),
        llm::AgentMessage::user(std::move(prompt)),
    };
    const llm::OrchestrateContext octx{
        .db = ctx.db,
        .skills = *skills,
        .events = app.events(),
        .memory = app.states().try_get<memory::MemoryState>(),
        .session = app.states().try_get<media_session::MediaSessionState>(),
        .search = {},
        .player_ack_wait = llm::kPlayerAckWait,
        .web = {},
        .bash = {},
        .connectors = app.states().try_get<mcp::state::McpState>(),
        .check_skill = {},
        .stop = ctx.stop,
    };
    auto sink = llm::Sink::job(job.id, std::move(grant), run_id);
    const llm::Sink refusals = sink; // shares the list the run fills
    // The sink is moved into the call, which is why the refusals are read from the copy
    // afterwards.
    auto response = llm::orchestrate_core(std::move(messages), std::move(sink), std::move(tools),
                                          octx, *permissions, provider, kAgentTemperature, limit);
    // Braced initialisers are evaluated left to right, so the title is taken from the answer
    // before the answer is moved into the body. Swapping the two would read a moved-from string.
    return {first_line(response.answer, job.name), std::move(response.answer), refusals.refusals()};
}

JobResult execute(const JobContext &ctx, const db::scheduler::ScheduledJob &job,
                  std::int64_t run_id) {
    if (job.kind == "action") {
        auto out = run_action(*ctx.app, ctx.db, job::parse_action(job), ctx.transcribe);
        return {std::move(out.title), std::move(out.body), {}};
    }
    if (job.kind == "agent")
        return run_agent(ctx, job, run_id);
    // Any other kind fails the run: run_job catches this and closes the row with the text as its
    // error.
    throw Error(fmt::format("unknown job kind '{}'", job.kind));
}

namespace {

// Sends a run's result to the channels, failures printed. Noted while it is sent: a send the
// exit's stop cut off before any channel took it is sent at the next start.
void deliver(const JobContext &ctx, const std::string &job_id, std::int64_t run_id,
             const std::string &title, const std::string &body) {
    // Holds everything a second attempt needs. send_cut_off_deliveries reads the same four keys
    // and takes a default for an absent one, so a key renamed on one side only would lose its
    // value without an error.
    db::unfinished::Note note(
        ctx.db, kDeliveryWork, fmt::format("{}", run_id),
        {{"jobId", job_id}, {"runId", run_id}, {"title", title}, {"body", body}});
    std::vector<notify::ChannelResult> channels;
    try {
        // The sender goes on while this returns true, hence the inverted flag. The lambda owns a
        // share of the flag rather than referring to the context.
        channels = ctx.send(ctx.db, title, body, [stop = ctx.stop] { return !stop->load(); });
    } catch (const std::exception &e) {
        // A sender that throws is treated as one failed channel. It is printed like the others and
        // makes the list non-empty, so the note can still be kept if the exit was the cause.
        channels.push_back({"unknown", false, e.what()});
    }
    bool reached = false;
    for (const auto &c : channels) {
        reached = reached || c.ok;
        if (!c.ok)
            fmt::print(stderr, "[scheduler] job {}: channel '{}' failed: {}\n", job_id, c.channel,
                       c.error.value_or("unknown"));
    }
    // All three conditions matter. If one channel took the message, a resend would deliver it
    // twice; an empty list means no channel reported a failure; and without the stop the failures
    // are ordinary ones, which are only printed.
    if (ctx.stop->load() && !reached && !channels.empty()) {
        note.keep();
        fmt::print(stderr,
                   "[scheduler] job {}: delivery postponed to the next start: the program "
                   "is closing\n",
                   job_id);
    }
}

} // namespace

void run_job(const JobContext &job_ctx, const db::scheduler::ScheduledJob &job) {
    // Works on a copy so that the fresh stop flag belongs to this run alone and the caller's
    // context is unchanged.
    JobContext ctx = job_ctx;
    ctx.stop = std::make_shared<std::atomic<bool>>(false);
    // The ticket lives until the function returns, so the delivery counts as running work too. The
    // flag must exist first, because the exit's callback captures it.
    const auto ticket = ctx.app->work().enter(fmt::format("scheduled run of job {}", job.id),
                                              [stop = ctx.stop] { stop->store(true); });
    // Checked before the row is opened, so a job turned away here leaves no run record.
    if (ticket.stop_requested()) {
        fmt::print(stderr, "[scheduler] job {}: not started, the application is quitting\n",
                   job.id);
        return;
    }
    std::int64_t run_id = 0;
    // Without a run id there would be nothing to file the result under or to close, so the work is
    // not begun.
    try {
        run_id = db::scheduler_start_run(ctx.db, job.id, ctx.now());
    } catch (const std::exception &e) {
        fmt::print(stderr, "[scheduler] job {}: cannot open a run row: {}\n", job.id, e.what());
        return;
    }
    std::optional<JobResult> result;
    std::string error;
    try {
        result = execute(ctx, job, run_id);
    } catch (const std::exception &e) {
        error = e.what();
    }
    // Whatever the cut-off work failed with, the record says why it ended.
    if (!result && ctx.stop->load())
        error = std::string(kStoppedAtExit);
    // Read once, before any delivery, so the artifact and the run row carry the same time and a
    // slow send does not lengthen the run.
    const std::int64_t finished = ctx.now();
    // A failed run ends in this branch: it files no artifact and sends nothing to the channels.
    if (!result) {
        const auto status = status_for_error(error);
        fmt::print(stderr, "[scheduler] job {} finished {}: {}\n", job.id, status, error);
        try {
            db::scheduler_finish_run(ctx.db, run_id, finished, status, std::nullopt, error);
        } catch (const std::exception &) {
        }
        return;
    }
    // From here the stop flag no longer affects the record: work that finished just as the exit
    // began is still closed as "ok".
    ensure_artifact(ctx.db, job.id, run_id, result->title, result->body, finished);
    // The run went on without what it was refused; its record says what that was and why.
    std::optional<std::string> refused;
    for (const auto &note : result->refused)
        refused = refused ? *refused + "\n" + note : note;
    try {
        // The last argument is the one that carries the error text of a failed run. Here it holds
        // the refusals, one after another on separate lines, or nothing when there were none,
        // while the status stays "ok".
        db::scheduler_finish_run(ctx.db, run_id, finished, "ok", result->title, refused);
    } catch (const std::exception &) {
        // A job deleted meanwhile took its runs with it; the result is still delivered.
    }
    if (deliver_targets(job).empty())
        return;
    deliver(ctx, job.id, run_id, result->title, result->body);
}

void send_cut_off_deliveries(const JobContext &job_ctx) {
    std::vector<nlohmann::json> cut;
    try {
        cut = db::unfinished::take_cut_off(job_ctx.db, kDeliveryWork);
    } catch (const std::exception &e) {
        fmt::print(stderr, "[scheduler] deliveries cut off by the last exit not read: {}\n",
                   e.what());
        return;
    }
    if (cut.empty())
        return;
    JobContext ctx = job_ctx;
    ctx.stop = std::make_shared<std::atomic<bool>>(false);
    // One flag and one ticket cover the whole batch. Once the exit raises the flag, the remaining
    // sends are told to stop from their first check.
    const auto ticket = ctx.app->work().enter("deliveries cut off by the last exit",
                                              [stop = ctx.stop] { stop->store(true); });
    for (const auto &item : cut) {
        const auto job_id = item.value("jobId", std::string());
        const auto run_id = item.value("runId", std::int64_t{0});
        logging::logger("lumora")->info(
            "scheduler: the delivery of run {} of job {} was cut off by the last exit; sent now",
            run_id, logging::escape_line_breaks(job_id));
        // deliver writes a new note for each item, so one that is cut off again is kept for the
        // following start.
        deliver(ctx, job_id, run_id, item.value("title", std::string()),
                item.value("body", std::string()));
    }
}

} // namespace lumora::scheduler::run
