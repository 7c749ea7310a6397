#pragma once
// The coach's tool executor: one tool call of the model, by name, to one outcome, a success text or
// an error text, both written for the model to read and act on. Every problem, a bad argument
// included, becomes an error text; nothing else leaves it. The loop has already decided that the
// call may run and answers "read_tool_result" and the scheduling tools itself.
//
// Blocking: "play_at" waits up to `OrchestrateContext::player_ack_wait` for the player, so calls
// run on a worker thread, never on the host's UI thread. Calls of several turns may run at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app.hpp"
#include "coach/chat_tools.hpp"
#include "coach/local_tools.hpp"
#include "coach/player_control.hpp"
#include "coach/web_tools.hpp"
#include "connectors/mcp/state.hpp"
#include "connectors/skills/check.hpp"
#include "connectors/skills/skills.hpp"
#include "db/database.hpp"
#include "library/records.hpp"
#include "platform/media_session.hpp"
#include "search/memory/memory.hpp"

namespace lumora::llm {

struct ToolOutcome {
    bool ok = false;
    std::string text; // the success text, or the error text the loop shows as "Error: {}"
    bool operator==(const ToolOutcome &) const = default;
};

// Checks a saved skill (name, with the model's review) for the skill tools' findings.
using SkillChecker = std::function<skills::skill_check::SkillReport(const skills::SkillsState &,
                                                                    std::string_view, bool)>;

// What one call may use; the caller owns all of it and keeps it alive through the call.
struct OrchestrateContext {
    const db::Database &db;
    const skills::SkillsState &skills;
    EventSink &events;
    memory::MemoryState *memory = nullptr; // none: the library memory finds nothing
    // The player's open video; none means nothing is open.
    const media_session::MediaSessionState *session = nullptr;
    // Replaces the library memory search (tests); empty searches `memory`.
    MemorySearch search;
    std::chrono::milliseconds player_ack_wait = kPlayerAckWait;
    // The web tools' resolver, search page and clock (tests answer them locally).
    WebEnvironment web;
    // How long a shell command may run and how much of its output is kept.
    BashLimits bash;
    // The connectors whose tools the model may call; none: no connector offers any.
    mcp::state::McpState *connectors = nullptr;
    // Replaces the skill check after "save_skill" and "update_skill" (tests); empty runs
    // skill_check::check_skill.
    SkillChecker check_skill;
    // Raised from outside (the exit): the turn ends at the next round or model call with
    // kTurnStopped; the model call under way is cut off.
    std::shared_ptr<std::atomic<bool>> stop;
};

inline constexpr std::string_view kTurnStopped = "the coach's turn was stopped";

// Names compared exactly; a name no branch knows goes to the connector tools, which answer
// "unknown tool: {name}" when no connector offers it. `shell` says whether the learner approved
// this very call by hand, which a shell command's confinement follows.
ToolOutcome execute_orchestrate_tool(std::string_view name, const nlohmann::json &args,
                                     const OrchestrateContext &ctx,
                                     ShellRun shell = ShellRun::Unattended);

// The video a video tool acts on: the explicit "video_id" (an integer, else refused), else the
// player's open video, else refused; then its record. Throws lumora::Error with the model's text.
db::models::VideoInfo choose_video(const nlohmann::json &video_id, const OrchestrateContext &ctx);

// The shortest decimal that reads back as `v`, never in exponent form ("-5", "-2.5").
std::string plain_decimal(double v);

} // namespace lumora::llm
