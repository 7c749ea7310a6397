#pragma once
// The tools the chat commands offer a model over the learner's own material: "search_library"
// (the library memory by meaning), "list_videos" and "use_skill". Their specifications, whether a
// chat gets them, the check of a call's arguments, the executor that renders a result as text for
// the model, the cutting of long results, and the writing of a round back into the conversation.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/skills/skills.hpp"
#include "db/database.hpp"
#include "providers/catalog.hpp"
#include "providers/llm/messages.hpp"
#include "providers/provider.hpp"
#include "search/memory/memory.hpp"

namespace lumora::llm {

// What a tool result given back to the model is cut to (characters).
inline constexpr std::size_t kToolResultChars = 6000;
inline constexpr std::size_t kWebCrawlResultChars = 24000;
// What a stream payload or a log entry shows of a result (characters).
inline constexpr std::size_t kToolReportChars = 300;
inline constexpr std::string_view kNoSearchResults = "No results found in media library.";
// The first line of a "search_library" answer given by the keyword search while search by meaning
// has no embedding model, and its answer without hits.
inline constexpr std::string_view kKeywordFallbackNote =
    "Search by meaning is unavailable (no embedding model is installed), so these are keyword "
    "matches of the query and its words; lines that say the same in other words are not found.";
inline constexpr std::string_view kNoKeywordResults =
    "No keyword matches in the media library either.";

// The three specifications, built afresh.
nlohmann::json build_tool_specs();
// The tools for a chat that wants them: none for the local provider or a model the catalogue
// does not credit with text generation and tool calling.
std::optional<nlohmann::json> library_tools_for(const llm_provider::ProviderConfig &config,
                                                bool wanted);
// The rule itself, over the model's capability flags.
bool offers_library_tools(bool wanted, llm_provider::Provider provider,
                          const llm_provider::catalog::ModelCapabilities &capabilities);
// The refusal of a call, or none when it may run.
std::optional<std::string> permission_check(std::string_view tool, const nlohmann::json &args);
// The limit a tool's result is cut to before the model sees it.
std::size_t result_limit(std::string_view tool);

// Runs one call; throws lumora::Error with the failure text, which callers give the model as
// "Error: {}". `memory` may be null (no library memory).
std::string execute_tool(std::string_view tool, const nlohmann::json &args, const db::Database &db,
                         memory::MemoryState *memory, const skills::SkillsState &skills);
// How "search_library" reaches the library memory: (query, source types, most hits) to hits.
// The program searches through memory::search_library; tests hand in a stand-in.
using MemorySearch = std::function<std::vector<memory::MemoryHit>(
    const std::string &query, const std::vector<std::string> &source_types, std::size_t limit)>;
// The same with the search given.
std::string execute_tool(std::string_view tool, const nlohmann::json &args, const db::Database &db,
                         const MemorySearch &search, const skills::SkillsState &skills);
// One line per hit: "[{label}] {title} @{mm}:{ss} — {text}", the time left out when the start is
// not within (0, 9999999) seconds; "No results found in media library." without hits.
std::string format_search_hits(const std::vector<memory::MemoryHit> &hits);

// The first `limit` characters and "\n[truncated — this result is incomplete]" when longer.
std::string truncate_tool_output(std::string_view text, std::size_t limit);

// The argument text as JSON; an empty object when it does not parse.
nlohmann::json parse_tool_arguments(const std::string &text);

// Appends the round's assistant message (content none when `text` is empty) and one "tool"
// message per call and result, pairwise.
void push_tool_round(std::vector<AgentMessage> &messages, const std::string &text,
                     const std::vector<ToolCallEntry> &calls,
                     const std::vector<std::string> &results);

} // namespace lumora::llm
