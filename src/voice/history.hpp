#pragma once
// The conversation a voice session holds with the coach: the history kept in a consistent shape
// after each reply, the message list sent with a turn (the recent history behind the system
// prompt, with the learner's live study document folded into it), and the warm-up list that
// shares that list's whole prefix so the model server has read it before the learner stops.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/llm/messages.hpp"
#include "voice/voice_chat_state.hpp"

namespace lumora::voice_chat {

struct VoiceChatMessage {
    std::string role; // "system", "user" or "assistant"
    std::string content;
    bool operator==(const VoiceChatMessage &) const = default;
};

// How many of the latest history messages go with a turn.
inline constexpr std::size_t kHistoryWindow = 40;
// What stands for the turn still being spoken in the warm-up list.
inline constexpr const char *kPrefillPlaceholder = ".";

// A non-blank reply is appended as given (its spaces kept) and true answered; otherwise a
// trailing user message is taken back, so a turn without a reply leaves no trace.
bool record_reply(std::vector<VoiceChatMessage> &history, const std::string &reply);

// The system prompt (with the document block when `document` is not blank), then the last
// kHistoryWindow messages of the history in order.
std::vector<VoiceChatMessage> turn_context(const std::string &system_prompt,
                                           const std::optional<std::string> &document,
                                           const std::vector<VoiceChatMessage> &history);

// turn_context of the history with {"user", "."} appended.
std::vector<VoiceChatMessage> prefill_context(const std::string &system_prompt,
                                              const std::optional<std::string> &document,
                                              std::vector<VoiceChatMessage> history);

// The provider layer's messages: role and content copied, no tool calls.
std::vector<llm::AgentMessage> to_agent_messages(const std::vector<VoiceChatMessage> &messages);

// A copy of the document text, taken under its lock.
std::optional<std::string> read_doc_context(DocContext &doc);

// The command: the trimmed text, or none when absent or blank, replaces the document text.
void voice_set_doc_context(VoiceChatState &state, const std::optional<std::string> &text);

} // namespace lumora::voice_chat
