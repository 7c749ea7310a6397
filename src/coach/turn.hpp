#pragma once
// The records a tool-calling turn hands back (`ToolLog`, `AgentChatResponse`) and the bracketed
// notices appended to an answer when a turn did not end normally, so a cut or partial answer is
// never passed off as a complete one. Shared by the chat commands and the coach's loop.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::llm {

// One tool call of a turn; `output` is what the caller chose to report of it.
struct ToolLog {
    std::string tool;
    std::string input;
    std::string output;
    bool ok = false;
    bool operator==(const ToolLog &) const = default;
};

struct AgentChatResponse {
    std::string answer; // with any notices appended
    std::optional<std::string> thinking;
    std::vector<ToolLog> tool_log;
};

// {"tool", "input", "output", "ok"}
nlohmann::ordered_json to_json(const ToolLog &log);
// {"answer", "thinking" (null when absent), "tool_log"}
nlohmann::ordered_json to_json(const AgentChatResponse &response);

// Prepended by each notice, so it stands apart from the answer.
inline constexpr std::string_view kLengthNotice =
    "\n\n[This reply was cut off at the length limit. If it said it was about to do something, "
    "that step did not run — ask again and it will be attempted in smaller pieces.]";
inline constexpr std::string_view kNoCallableToolNotice =
    "\n\n[The model asked for a tool but the provider returned no callable tool call, so nothing "
    "ran. Ask again, or switch model/provider if it keeps happening.]";
inline constexpr std::string_view kNoFetchNotice =
    "\n\n[This answer did not come from reading that page — no fetch was made, so anything above "
    "about its contents is recollection rather than the page itself. Ask again to have it actually "
    "fetched.]";

// The answer followed by the notice; for a blank answer the notice alone, without its leading
// white space.
std::string with_notice(std::string answer, std::string_view notice);

// A copy of the tools while round + 1 < rounds; none in the last round or without tools.
std::optional<nlohmann::json> tools_for_round(const std::optional<nlohmann::json> &tools,
                                              std::size_t round, std::size_t rounds);

std::string iteration_limit_notice(std::uint64_t rounds);

// "web_search x2, web_fetch": each tool once in order of first use, with its count when above
// one; "none" for an empty log.
std::string tool_log_summary(const std::vector<ToolLog> &log);

// The request names an "http://" or "https://" address (case-sensitive) and no "web_fetch" or
// "web_crawl" call of the log succeeded: a failed fetch is no reading of the page.
bool skipped_a_url_fetch(std::string_view request, const std::vector<ToolLog> &log);

// The outcome of a turn whose provider call failed after `rounds_done` rounds. Nothing ran: throws
// lumora::Error with the provider's text unchanged. Otherwise, keeping partial answers: the
// partial answer with the provider-failure notice; not keeping them: throws "{} Tools run before
// it failed: {}".
AgentChatResponse provider_failure_outcome(std::string error, std::uint64_t rounds_done,
                                           std::string partial_answer, std::vector<ToolLog> log,
                                           bool keep_partial);

} // namespace lumora::llm
