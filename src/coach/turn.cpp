/*
 * Renders a finished turn as JSON and words what the learner reads when a turn stops early. The
 * functions hold no state and work only on what they are given. tools_for_round decides what each
 * round may offer, and iteration_limit_notice covers a turn that used up its rounds.
 * provider_failure_outcome joins the others: it puts tool_log_summary into the error it throws, or
 * passes its own notice through with_notice for the answer it returns.
 */
#include "coach/turn.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace lumora::llm {

nlohmann::ordered_json to_json(const ToolLog &log) {
    return {{"tool", log.tool}, {"input", log.input}, {"output", log.output}, {"ok", log.ok}};
}

nlohmann::ordered_json to_json(const AgentChatResponse &response) {
    // Starts as an explicit array so that an empty log is written as [] and not as null.
    nlohmann::ordered_json log = nlohmann::ordered_json::array();
    for (const auto &entry : response.tool_log)
        log.push_back(to_json(entry));
    return {{"answer", response.answer},
            {"thinking", response.thinking ? nlohmann::ordered_json(*response.thinking)
                                           : nlohmann::ordered_json()},
            {"tool_log", std::move(log)}};
}

std::string with_notice(std::string answer, std::string_view notice) {
    if (!utf8::trim(answer).empty())
        return answer + std::string(notice);
    // The view must point into `notice`, since the pointer difference below counts the leading
    // white bytes: 2 for "\n\n[Cut]".
    const auto body = utf8::trim(notice);
    if (body.empty())
        return "";
    // Only the leading white space goes: trim() took both ends, so give the tail back.
    return std::string(notice.substr(static_cast<std::size_t>(body.data() - notice.data())));
}

std::optional<nlohmann::json> tools_for_round(const std::optional<nlohmann::json> &tools,
                                              std::size_t round, std::size_t rounds) {
    // Rounds count from zero: with 3 rounds, 0 and 1 get the tools and 2 does not, which leaves
    // the model only text to answer with. Adding to `round` instead of subtracting from `rounds`
    // avoids unsigned wrap-around when `rounds` is 0.
    if (!tools || round + 1 >= rounds)
        return std::nullopt;
    return tools;
}

std::string iteration_limit_notice(std::uint64_t rounds) {
    return fmt::format("\n\n[This turn used all {} tool rounds without reaching an answer. The "
                       "steps it did run are listed above — ask again in smaller pieces, or "
                       "narrow the request.]",
                       rounds);
}

std::string tool_log_summary(const std::vector<ToolLog> &log) {
    if (log.empty())
        return "none";
    // A vector searched linearly keeps the order of first use, which a map would lose.
    std::vector<std::pair<std::string, std::size_t>> counts;
    for (const auto &entry : log) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto &c) { return c.first == entry.tool; });
        if (it == counts.end())
            counts.emplace_back(entry.tool, 1);
        else
            ++it->second;
    }
    std::string out;
    for (const auto &[name, n] : counts) {
        if (!out.empty())
            out += ", ";
        out += n == 1 ? name : fmt::format("{} x{}", name, n);
    }
    return out;
}

bool skipped_a_url_fetch(std::string_view request, const std::vector<ToolLog> &log) {
    if (request.find("http://") == std::string_view::npos &&
        request.find("https://") == std::string_view::npos)
        return false;
    // An empty log gives true here, so an address in the request with no tool run at all counts as
    // skipped.
    return std::none_of(log.begin(), log.end(), [](const ToolLog &entry) {
        return entry.ok && (entry.tool == "web_fetch" || entry.tool == "web_crawl");
    });
}

AgentChatResponse provider_failure_outcome(std::string error, std::uint64_t rounds_done,
                                           std::string partial_answer, std::vector<ToolLog> log,
                                           bool keep_partial) {
    // This comes before the keep_partial test, so with no tool run even a kept partial answer
    // gives way to the error.
    if (log.empty())
        throw Error(std::move(error));
    if (!keep_partial)
        throw Error(fmt::format("{} Tools run before it failed: {}", error, tool_log_summary(log)));
    const auto notice = fmt::format("\n\n[The provider failed after {} tool {}, so this turn "
                                    "stopped early: {} The steps that did run are listed above.]",
                                    rounds_done, rounds_done == 1 ? "round" : "rounds", error);
    return {with_notice(std::move(partial_answer), notice), std::nullopt, std::move(log)};
}

} // namespace lumora::llm
