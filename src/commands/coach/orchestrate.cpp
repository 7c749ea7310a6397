// The coach's commands.
#include "commands/coach/orchestrate.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "coach/chat.hpp"
#include "coach/orchestrate.hpp"
#include "coach/orchestrate_events.hpp"
#include "coach/player_control.hpp"
#include "coach/tool_catalog.hpp"
#include "commands/table.hpp"
#include "connectors/mcp/state.hpp"
#include "platform/media_session.hpp"
#include "providers/config.hpp"
#include "providers/llm/local_models.hpp"
#include "search/memory/memory.hpp"

namespace lumora::commands {

namespace {

// The reply limit for a turn whose caller sends no maxTokens.
constexpr std::uint32_t kDefaultMaxTokens = 8192;

// The tool-limit note, then one line per failing connector; a failing connector never fails
// the turn, the model is told instead.
std::vector<std::string> connector_notices(const std::optional<std::string> &note,
                                           mcp::state::McpState *connectors) {
    // Stays empty when there is neither a note nor a failure, which the caller uses to leave the
    // history untouched.
    std::vector<std::string> lines;
    if (note)
        lines.push_back(*note);
    // The connector state may be null; then only the note can appear.
    if (connectors)
        for (const auto &[id, error] : connectors->failures())
            lines.push_back(fmt::format("Connector \"{}\" is unavailable: {}", id, error));
    return lines;
}

} // namespace

// Runs one coach turn from start to end: registers a stop flag, checks that the local server
// answers if it is the active provider, prepares the history and the tools, then hands everything
// to orchestrate_core and returns its result as JSON.
Value mandrel_orchestrate(App &app, AppState &state, llm::LlmState &server,
                          skills::SkillsState &skills,
                          tool_permissions::PermissionStore &permissions,
                          std::vector<llm::ChatMessage> messages,
                          std::optional<std::uint32_t> max_tokens,
                          const std::optional<std::string> &request_id) {
    // The turn's stop flag: under its request id for `llm_cancel_stream`, as a streamed chat's
    // is, and raised by the exit. It cuts off the model call under way and ends the turn before
    // the next step.
    const auto stop = request_id ? llm::cancel_tokens().enter(*request_id)
                                 : std::make_shared<std::atomic<bool>>(false);
    // Takes the flag out of the registry however the function ends, the throws below included. It
    // holds references, so `request_id` and `stop` have to outlive it; `stop` does because it is
    // declared earlier.
    struct Leave {
        const std::optional<std::string> &id;
        const llm_provider::CancelFlag &flag;
        ~Leave() {
            if (id)
                llm::cancel_tokens().remove(*id, flag);
        }
    } leave{request_id, stop};
    // Held until the function returns, so the turn counts as running work throughout. The callback
    // keeps its own share of the flag.
    const auto running = app.work().enter("coach turn", [stop] { stop->store(true); });

    // The local model's temperature whichever provider is active.
    const auto model = server.get_model_path();
    // 0.6 applies when the server has no model path to look up.
    const float temperature = model ? llm::temperature_for(*model) : 0.6f;
    // Only a local provider is probed, so a stopped local server does not block a turn that goes
    // to a remote one.
    const auto config = llm_provider::config::resolve_active_config();
    if (config.provider.is_local() && !llm::probe_health(server.base_url(), llm::kHealthProbeLimit))
        throw Error(std::string(llm::kServerUnreachableAgent));

    // Searches from the end and stops at the first hit, so only the newest user message has its
    // skill invocation expanded. This must happen before `messages` is moved into the history.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->role == "user") {
            it->content = skills::expand_skill_invocation(skills, it->content);
            break;
        }
    std::string suffix(llm::kOrchestrateInstructions);
    if (auto index = skills::render_skills_index(skills::list_skills(skills)))
        suffix += *index;
    auto history = llm::prepare_orchestrate_history(std::move(messages), suffix);

    // Without connector state the merge gets an empty list, and the turn runs on the built-in
    // tools.
    auto *connectors = app.states().try_get<mcp::state::McpState>();
    auto merged = llm::merge_mcp_tools(
        llm::orchestrate_tool_specs(),
        connectors ? connectors->snapshot_tools()
                   : std::vector<std::pair<std::string, mcp::store::ToolSnapshot>>{});
    const auto notices = connector_notices(merged.note, connectors);
    if (!notices.empty())
        for (auto &m : history)
            if (m.role == "system") {
                // Added to the first system message only, after a blank line: notices "A" and "B"
                // append "\n\nA\nB". An unset content is treated as empty.
                m.content =
                    m.content.value_or("") + "\n\n" + fmt::format("{}", fmt::join(notices, "\n"));
                break;
            }

    // Refers to the application's state and to objects of this call, so it may only be used while
    // orchestrate_core runs. The stop flag is the same one registered above, which is how a cancel
    // reaches the turn.
    const llm::OrchestrateContext ctx{
        .db = state.db,
        .skills = skills,
        .events = app.events(),
        .memory = app.states().try_get<memory::MemoryState>(),
        .session = app.states().try_get<media_session::MediaSessionState>(),
        .search = {},
        .player_ack_wait = llm::kPlayerAckWait,
        .web = {},
        .bash = {},
        .connectors = connectors,
        .check_skill = {},
        .stop = stop,
    };
    return llm::to_json(llm::orchestrate_core(std::move(history), llm::Sink::ui(),
                                              std::move(merged.tools), ctx, permissions, config,
                                              temperature, max_tokens.value_or(kDefaultMaxTokens)));
}

// The names follow the parameters by position and not by spelling: "appState" is the parameter
// called `state`, and "state" is the model server, called `server`.
std::vector<CommandSpec> orchestrate_commands() {
    return {
        {"mandrel_orchestrate", Async, FailureType::Text,
         handler(&mandrel_orchestrate, {"app", "appState", "state", "skills", "permissions",
                                        "messages", "maxTokens", "requestId"})},
        // Answers null whatever the id: an unknown or expired request is ignored.
        {"agent_player_ack", Sync, FailureType::None,
         handler(&llm::agent_player_ack, {"requestId", "ok", "landedSecs", "reason"})},
        // The learner's answer to "orchestrate:approval"; null whatever the id.
        {"mandrel_tool_decision", Sync, FailureType::None,
         handler(&llm::mandrel_tool_decision, {"callId", "approved", "remember"})},
    };
}

} // namespace lumora::commands
