// The chat commands: one-off chat, streamed chat with the library tools, its cancellation, and the
// agent chat with a tool log.
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "coach/agent_history.hpp"
#include "coach/chat.hpp"
#include "coach/chat_tools.hpp"
#include "coach/turn.hpp"
#include "commands/providers/llm.hpp"
#include "commands/table.hpp"
#include "providers/complete.hpp"
#include "providers/config.hpp"
#include "search/memory/memory.hpp"

namespace lumora::commands::llm_cmds {

using llm::AgentMessage;
using llm_provider::CompletionOpts;
using llm_provider::ProviderConfig;

namespace {

constexpr std::size_t kStreamRounds = 3;
constexpr std::size_t kAgentRounds = 8;

std::vector<AgentMessage> to_agent(const std::vector<llm::ChatMessage> &messages) {
    std::vector<AgentMessage> out;
    out.reserve(messages.size());
    for (const auto &m : messages)
        out.push_back({m.role, m.content, std::nullopt, std::nullopt});
    return out;
}

// The library guidance, then the skills index when there is one, after the first system
// message's content; nothing without a system message.
void add_guidance(std::vector<AgentMessage> &messages, const skills::SkillsState &skills) {
    for (auto &m : messages) {
        if (m.role != "system")
            continue;
        if (m.content) {
            *m.content += llm::kLibraryGuidance;
            if (auto index = skills::render_skills_index(skills::list_skills(skills)))
                *m.content += *index;
        }
        return;
    }
}

// `turn_tools`: the turn's tools, sent by the dialect that needs them for a history of tool
// blocks in a round that offers none.
CompletionOpts options(std::uint32_t max_tokens, float temperature,
                       const std::optional<nlohmann::json> &tools,
                       const std::optional<nlohmann::json> &turn_tools = std::nullopt) {
    CompletionOpts o;
    o.max_tokens = max_tokens;
    o.temperature = temperature;
    o.tools = tools;
    if (tools)
        o.tool_choice = "auto";
    else
        o.history_tools = turn_tools;
    return o;
}

memory::MemoryState *memory_of(App &app) { return app.states().try_get<memory::MemoryState>(); }

// A request's cancel flag, in the registry under its id for as long as the command runs, so
// `llm_cancel_stream` reaches it; a request without an id gets a flag only the exit raises.
// Every end, a failure included, leaves the registry before the command answers.
class Registered {
  public:
    explicit Registered(std::optional<std::string> id) : id_(std::move(id)) {
        flag_ = id_ ? llm::cancel_tokens().enter(*id_) : std::make_shared<std::atomic<bool>>(false);
    }
    // The same, with the exit raising the flag as a cancel would: the model call under way ends
    // within the watch interval instead of holding the exit for its whole bound.
    Registered(App &app, std::string_view what, std::optional<std::string> id)
        : Registered(std::move(id)) {
        running_ = app.work().enter(std::string(what), [flag = flag_] { flag->store(true); });
    }
    ~Registered() {
        if (id_)
            llm::cancel_tokens().remove(*id_, flag_);
    }
    Registered(const Registered &) = delete;
    Registered &operator=(const Registered &) = delete;

    const llm_provider::CancelFlag &flag() const { return flag_; }
    // One one-shot provider call: this flag, and the chat call limit from now.
    llm_provider::CallStop call_stop(std::chrono::milliseconds limit) const {
        return {flag_, std::chrono::steady_clock::now() + limit};
    }

  private:
    std::optional<std::string> id_;
    llm_provider::CancelFlag flag_;
    RunningWork::Ticket running_;
};

} // namespace

Value llm_chat(App &app, llm::LlmState &server, const std::vector<llm::ChatMessage> &messages,
               std::optional<std::uint32_t> max_tokens, std::optional<float> temperature,
               const std::optional<std::string> &request_id) {
    const Registered request(app, "chat", request_id);
    const ProviderConfig config = llm_provider::config::resolve_active_config();
    if (config.provider.is_local() && !server.reachable())
        throw Error(std::string(llm::kServerUnreachableChat));
    const auto limit = llm::chat_call_limit();
    llm_provider::CompletionResult result;
    try {
        result = llm_provider::complete(config, to_agent(messages),
                                        options(max_tokens.value_or(512),
                                                temperature.value_or(config.default_temperature()),
                                                std::nullopt),
                                        request.call_stop(limit));
    } catch (const llm_provider::CallStopped &e) {
        if (e.timed_out())
            throw Error(llm::chat_timeout_text(limit));
        // Cancelled, as a stream is: a normal end with nothing received.
        Value out = Value::object();
        out["answer"] = "";
        out["thinking"] = Value();
        out["finish_reason"] = std::string(llm::kCancelledFinish);
        return out;
    }
    if (!result.content || result.content->empty())
        throw Error(std::string(llm::kEmptyResponse));
    auto parsed = config.parse_text(*result.content);
    Value out = Value::object();
    out["answer"] = parsed.answer;
    out["thinking"] = parsed.thinking ? Value(*parsed.thinking) : Value();
    out["finish_reason"] = result.finish_reason;
    return out;
}

void llm_chat_stream(App &app, AppState &state, llm::LlmState &server, skills::SkillsState &skills,
                     const std::string &request_id, const std::vector<llm::ChatMessage> &messages,
                     std::optional<std::uint32_t> max_tokens, std::optional<float> temperature,
                     std::optional<bool> library_tools) {
    const std::string event = "llm-stream-" + request_id;
    const Registered request(request_id);
    const auto &flag = request.flag();
    // The exit cuts the stream off as llm_cancel_stream would: it ends as "cancelled".
    const auto running =
        app.work().enter("chat stream " + request_id, [flag] { flag->store(true); });
    auto send = [&](const Value &payload) {
        try {
            app.events().emit(event, payload);
        } catch (const std::exception &) {
            // A payload that cannot be sent does not stop the turn.
        }
    };
    auto fail = [&](const std::string &text) {
        send({{"type", "error"}, {"message", text}});
        throw Error(text);
    };

    ProviderConfig config;
    try {
        config = llm_provider::config::resolve_active_config();
    } catch (const std::exception &e) {
        fail(e.what());
    }
    if (config.provider.is_local() && !server.reachable())
        fail(std::string(llm::kServerUnreachableChat));
    send({{"type", "meta"}, {"thinking", config.emits_thinking()}});

    auto history = to_agent(messages);
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->role == "user") {
            if (it->content)
                it->content = skills::expand_skill_invocation(skills, *it->content);
            break;
        }
    const auto tools = llm::library_tools_for(config, library_tools.value_or(false));
    if (tools)
        add_guidance(history, skills);

    const std::string base = agent_history::base_system_prompt(history);

    std::string turn_text;
    bool cancelled = false;
    // The answer-only round still answered with calls: they were not run.
    bool calls_unanswered = false;
    std::string finish_reason = "stop";
    for (std::size_t round = 0; round < kStreamRounds; ++round) {
        if (tools)
            agent_history::apply_turn_budget(history, base, round, kStreamRounds);
        const auto round_tools = llm::tools_for_round(tools, round, kStreamRounds);
        llm_provider::StreamOutcome out;
        try {
            out = llm_provider::complete_stream(
                config, history,
                options(max_tokens.value_or(1024),
                        temperature.value_or(config.default_temperature()), round_tools, tools),
                flag, [&](std::string_view delta) {
                    send({{"type", "chunk"}, {"delta", std::string(delta)}});
                });
        } catch (const std::exception &e) {
            fail(e.what());
        }
        turn_text += out.content;
        cancelled = out.cancelled;
        finish_reason = out.finish_reason;
        // Calls in the answer-only round, which offered no tools, are not run.
        if (cancelled || out.tool_calls.empty())
            break;
        if (tools && !round_tools) {
            calls_unanswered = true;
            break;
        }
        std::vector<std::string> results;
        std::vector<bool> failed;
        for (const auto &call : out.tool_calls) {
            std::string result;
            bool ok = true;
            try {
                result = llm::execute_tool(call.function.name,
                                           llm::parse_tool_arguments(call.function.arguments),
                                           state.db, memory_of(app), skills);
            } catch (const std::exception &e) {
                result = std::string("Error: ") + e.what();
                ok = false;
            }
            send({{"type", "tool"},
                  {"tool", call.function.name},
                  {"input", call.function.arguments},
                  {"output", std::string(utf8::first_chars(result, llm::kToolReportChars))},
                  {"ok", ok}});
            results.push_back(
                llm::truncate_tool_output(result, llm::result_limit(call.function.name)));
            failed.push_back(!ok);
        }
        llm::push_tool_round(history, out.content, out.tool_calls, results);
        // The round's tool messages are the last ones, in the order of the calls.
        for (std::size_t i = 0; i < failed.size(); ++i)
            history[history.size() - failed.size() + i].is_error = failed[i];
    }
    auto parsed = config.parse_text(turn_text);
    if (calls_unanswered && utf8::trim(turn_text).empty()) {
        // The rounds ran out on calls and no round said a word: the turn ends with the loop's
        // own limit notice, as the other loops do. No server failed.
        std::string notice = llm::with_notice("", llm::iteration_limit_notice(kStreamRounds));
        send({{"type", "chunk"}, {"delta", notice}});
        send(llm::stream_end_payload(false, std::move(notice), parsed.thinking, "stop"));
        return;
    }
    // A stream that ended without a word is a failure, not an empty answer.
    if (!cancelled && utf8::trim(turn_text).empty())
        fail(std::string(llm::kEmptyResponse));
    send(llm::stream_end_payload(cancelled, std::move(parsed.answer), parsed.thinking,
                                 finish_reason));
}

void llm_cancel_stream(const std::string &request_id) { llm::cancel_tokens().cancel(request_id); }

Value llm_agent_chat(App &app, AppState &state, llm::LlmState &server, skills::SkillsState &skills,
                     const std::vector<llm::ChatMessage> &messages,
                     std::optional<std::uint32_t> max_tokens, std::optional<float> temperature,
                     const std::optional<std::string> &request_id) {
    const Registered request(app, "agent chat", request_id);
    // The local model's temperature whichever provider is active.
    const float t = temperature ? *temperature : [&] {
        const auto model = server.get_model_path();
        return model ? llm::temperature_for(*model) : 0.6f;
    }();
    const ProviderConfig config = llm_provider::config::resolve_active_config();
    if (config.provider.is_local() && !server.reachable())
        throw Error(std::string(llm::kServerUnreachableAgent));
    auto history = to_agent(messages);
    const std::optional<nlohmann::json> tools =
        config.can_call_tools() ? std::optional(llm::build_tool_specs()) : std::nullopt;
    add_guidance(history, skills);
    const std::string base = agent_history::base_system_prompt(history);

    std::string partial;
    std::vector<llm::ToolLog> log;
    for (std::size_t round = 0; round < kAgentRounds; ++round) {
        agent_history::apply_turn_budget(history, base, round, kAgentRounds);
        const auto round_tools = llm::tools_for_round(tools, round, kAgentRounds);
        llm_provider::CompletionResult reply;
        const auto limit = llm::chat_call_limit();
        try {
            reply = llm_provider::complete(
                config, history, options(max_tokens.value_or(1024), t, round_tools, tools),
                request.call_stop(limit));
        } catch (const llm_provider::CallStopped &e) {
            // A cancel (heard here also when it came while a tool ran) ends the turn with what
            // it has, as a cancelled stream does; the limit ends it as a provider failure would.
            if (!e.timed_out())
                return llm::to_json(llm::AgentChatResponse{partial, std::nullopt, std::move(log)});
            return llm::to_json(llm::provider_failure_outcome(llm::chat_timeout_text(limit), round,
                                                              partial, std::move(log), true));
        } catch (const std::exception &e) {
            return llm::to_json(
                llm::provider_failure_outcome(e.what(), round, partial, std::move(log), true));
        }
        if (reply.finish_reason == "tool_calls" && !reply.tool_calls.empty()) {
            if (reply.content) {
                auto parsed = config.parse_text(*reply.content);
                if (!utf8::trim(parsed.answer).empty())
                    partial = std::move(parsed.answer);
            }
            // Calls in the answer-only round, which offered no tools, are not run.
            if (tools && !round_tools)
                break;
            history.push_back({"assistant", reply.content, reply.tool_calls, std::nullopt});
            for (const auto &call : reply.tool_calls) {
                const auto &name = call.function.name;
                const auto args = llm::parse_tool_arguments(call.function.arguments);
                std::string content;
                if (auto refusal = llm::permission_check(name, args)) {
                    log.push_back({name, call.function.arguments, "Denied: " + *refusal, false});
                    content = "Error: permission denied — " + *refusal;
                } else {
                    try {
                        const std::string result =
                            llm::execute_tool(name, args, state.db, memory_of(app), skills);
                        log.push_back(
                            {name, call.function.arguments,
                             std::string(utf8::first_chars(result, llm::kToolReportChars)), true});
                        content = llm::truncate_tool_output(result, llm::result_limit(name));
                    } catch (const std::exception &e) {
                        content = std::string("Error: ") + e.what();
                        log.push_back({name, call.function.arguments, content, false});
                    }
                }
                history.push_back(
                    {"tool", std::move(content), std::nullopt, call.id, !log.back().ok});
            }
            continue;
        }
        auto parsed = config.parse_text(reply.content.value_or(""));
        const std::string answer =
            reply.finish_reason == "tool_calls"
                ? llm::with_notice(std::move(parsed.answer), llm::kNoCallableToolNotice)
                : llm::final_answer(std::move(parsed.answer), reply.finish_reason);
        return llm::to_json(llm::AgentChatResponse{answer, parsed.thinking, std::move(log)});
    }
    return llm::to_json(llm::AgentChatResponse{
        llm::with_notice(std::move(partial), llm::iteration_limit_notice(kAgentRounds)),
        std::nullopt, std::move(log)});
}

} // namespace lumora::commands::llm_cmds

namespace lumora::commands {

std::vector<CommandSpec> llm_commands() {
    using namespace llm_cmds;
    constexpr auto Text = FailureType::Text;
    return {
        {"llm_check_status", Async, Text, handler(&llm_check_status, {"state"})},
        {"llm_start_server", Async, Text, handler(&llm_start_server, {"state"})},
        {"llm_stop_server", Async, Text, handler(&llm_stop_server, {"state"})},
        {"llm_switch_model", Async, Text, handler(&llm_switch_model, {"state", "modelPath"})},
        {"llm_pro_mode_config", Async, Text, handler(&llm_pro_mode_config, {"state"})},
        {"llm_chat", Async, Text,
         handler(&llm_chat, {"app", "state", "messages", "maxTokens", "temperature", "requestId"})},
        {"llm_chat_stream", Async, Text,
         handler(&llm_chat_stream, {"app", "appState", "state", "skills", "requestId", "messages",
                                    "maxTokens", "temperature", "libraryTools"})},
        {"llm_cancel_stream", Sync, FailureType::None, handler(&llm_cancel_stream, {"requestId"})},
        {"llm_agent_chat", Async, Text,
         handler(&llm_agent_chat, {"app", "appState", "state", "skills", "messages", "maxTokens",
                                   "temperature", "requestId"})},
    };
}

} // namespace lumora::commands
