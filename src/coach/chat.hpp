#pragma once
// What the chat commands share: the registry of cancel flags of running streamed chats, the rule
// that marks a reply cut off at the token limit, the last payload of a stream, and the guidance
// added to the system prompt when the library tools are offered.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "providers/complete.hpp"

namespace lumora::llm {

// Request id to cancel flag, one entry per running chat request that was given an id (every
// stream; a one-shot or agent chat when the interface names it).
class CancelTokens {
  public:
    // Registers a fresh flag under `id`, replacing any earlier one.
    llm_provider::CancelFlag enter(const std::string &id);
    // Removes the entry when it is still `flag` (a second stream under the same id replaced it).
    void remove(const std::string &id, const llm_provider::CancelFlag &flag);
    // Raises the flag of `id`; an unknown id changes nothing.
    void cancel(const std::string &id);
    bool contains(const std::string &id);

  private:
    std::mutex mu_;
    std::map<std::string, llm_provider::CancelFlag> flags_;
};

// The process-wide registry, created on first use.
CancelTokens &cancel_tokens();

// The finish reason of a one-shot chat that its request id cancelled.
inline constexpr std::string_view kCancelledFinish = "cancelled";

// How long one provider call of the one-shot chats (`llm_chat`, each round of `llm_agent_chat`)
// may take, its repeats included: a vendor that accepts the request and never answers must not
// hold the command for good. A stream has no such limit; it is watched for silence instead.
inline constexpr std::chrono::seconds kChatCallLimit{180};
// The limit in force: kChatCallLimit, unless a test shortened it.
std::chrono::milliseconds chat_call_limit();
void set_chat_call_limit(std::chrono::milliseconds limit);
// The failure of a call that reached `limit`.
std::string chat_timeout_text(std::chrono::milliseconds limit);

// The answer with the length notice when the finish reason is "length" or "max_tokens".
std::string final_answer(std::string answer, const std::string &finish_reason);
// {"type": "done"|"cancelled", "answer", "thinking"}; the length notice only on a turn that was
// not cancelled.
nlohmann::ordered_json stream_end_payload(bool cancelled, std::string answer,
                                          const std::optional<std::string> &thinking,
                                          const std::string &finish_reason);

// Two line feeds and the five lines on when to call `search_library` (865 bytes).
extern const std::string_view kLibraryGuidance;

inline constexpr std::string_view kServerUnreachableChat =
    "LLM server is not reachable. Try reopening the chat to restart it.";
inline constexpr std::string_view kServerUnreachableAgent = "LLM server is not reachable.";
// A reply, whole or streamed, that carried no text at all.
inline constexpr std::string_view kEmptyResponse = "Empty response from server";

} // namespace lumora::llm
