#pragma once
// The coach's turn in orchestrate mode: the conversation prepared for it, the connector tools
// joined to the catalogue, and the tool-calling loop itself. The loop asks the provider, runs the
// calls of each reply (reviewed, gated, checked against a scheduled run's grant, then routed) and
// asks again, for at most 16 rounds, the last one offering no tools.
//
// Blocking: a turn waits on the provider, on its tools and on approvals (up to 300 s each), so it
// runs on a worker thread. Turns share nothing but the states in their context.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "coach/orchestrate_events.hpp"
#include "coach/orchestrate_executor.hpp"
#include "coach/tool_permissions.hpp"
#include "coach/turn.hpp"
#include "connectors/mcp/store.hpp"
#include "providers/llm/messages.hpp"
#include "providers/provider.hpp"
#include "providers/records.hpp"

namespace lumora::llm {

inline constexpr std::size_t kOrchestrateRounds = 16;
// Estimated tokens of tool results kept whole before old ones are compacted to stubs.
inline constexpr std::size_t kLocalCompactionBudget = 2500;
inline constexpr std::size_t kCloudCompactionBudget = 40000;
inline constexpr std::size_t kKeptToolResults = 3;
// Characters of a result that go into the conversation; the rest is parked.
inline constexpr std::size_t kCrawlResultCap = 24000;
inline constexpr std::size_t kToolResultCap = 6000;
// A crawl gathers several pages, so it alone gets the large cap.
std::size_t result_cap(std::string_view tool);
// Connector tools offered in one turn; built-in tools do not count.
inline constexpr std::size_t kConnectorToolLimit = 48;

// Appended to the system message of an interactive turn, before the skills index.
inline constexpr std::string_view kOrchestrateInstructions =
    "\n\nYou are in ORCHESTRATE mode. Break the task into steps. Use tools to research, compute, "
    "gather information, and to carry out actions on the user's own machine. Think step-by-step. "
    "Cite sources when using web results.\n\nWhen the user gives you a URL, read it with "
    "`web_fetch` before saying anything about what it contains. Never describe a page from "
    "memory: you cannot tell your recollection of a page from the page itself, and neither can "
    "the reader. If the fetch fails, or the page needs JavaScript and comes back as navigation "
    "text, say that — it is a useful answer. An invented summary is not, and it is worse than no "
    "answer because it looks like one.\n\nThe `bash` tool runs a real shell command on the "
    "user's own computer; the user sees every command and approves it before it runs. Reach for "
    "it when the task needs a locally installed command-line tool — `web_fetch` only returns a "
    "page's text and cannot act on files or media. Before replying that you are unable to do "
    "something, check whether a tool can do it: if a shell command would, run it and report the "
    "real result.\n\nWhen you work out a procedure the user is likely to want again, offer to "
    "keep it: `save_skill` stores a short reusable instruction set they can invoke later. Save "
    "the method, never a one-off answer, and only after it has actually worked.";

inline constexpr std::string_view kMissingResultId =
    "missing id — pass the result id named in the cut notice.";

// One completion; tests stand in a scripted provider.
using CompleteFn = std::function<llm_provider::CompletionResult(
    const llm_provider::ProviderConfig &, const std::vector<AgentMessage> &,
    const llm_provider::CompletionOpts &)>;
// llm_provider::complete with its own retry pauses.
CompleteFn provider_complete();

// The chat messages as the loop's messages: the first one, when a system message, gets
// `addition` appended (no separator); the newest "user" message has its attached documents
// expanded; nothing carries tool calls or a call id.
std::vector<AgentMessage> prepare_orchestrate_history(std::vector<ChatMessage> messages,
                                                      const std::string &addition);

struct MergedTools {
    nlohmann::json tools;
    std::optional<std::string> note; // for the model, when connector tools had to be left out
};
// The tool set followed by the first kConnectorToolLimit connector tools as function
// specifications. No connector tools: the set unchanged, whatever its kind; a set that is not an
// array otherwise counts as empty.
MergedTools
merge_mcp_tools(nlohmann::json tools,
                const std::vector<std::pair<std::string, mcp::store::ToolSnapshot>> &mcp);

// One turn. `ctx` is what the executor and the connector lookups use (its `connectors` may be
// none); `tools` none or dropped for a model that cannot call tools. Throws lumora::Error with the
// turn's error text: a provider failure before any tool ran, and for a job sink every turn that
// did not end in a final answer.
AgentChatResponse orchestrate_core(std::vector<AgentMessage> messages, const Sink &sink,
                                   std::optional<nlohmann::json> tools,
                                   const OrchestrateContext &ctx,
                                   tool_permissions::PermissionStore &permissions,
                                   const llm_provider::ProviderConfig &config, float temperature,
                                   std::uint32_t max_tokens,
                                   const CompleteFn &complete = provider_complete());

} // namespace lumora::llm
