/*
 * Keeps the spoken conversation in order and builds the message lists for the model from it. The
 * warm-up list is made by the same function as the real one, so the two cannot drift apart. The
 * study document is the state shared between threads: it is written and read as a whole under its
 * lock, and the list builders work on a copy handed to them.
 */
#include "voice/history.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace lumora::voice_chat {

bool record_reply(std::vector<VoiceChatMessage> &history, const std::string &reply) {
    if (!utf8::trim(reply).empty()) {
        history.push_back({"assistant", reply});
        return true;
    }
    // Only an unanswered user message is removed; the emptiness test must come first because
    // back() on an empty vector is undefined.
    if (!history.empty() && history.back().role == "user")
        history.pop_back();
    return false;
}

std::vector<VoiceChatMessage> turn_context(const std::string &system_prompt,
                                           const std::optional<std::string> &document,
                                           const std::vector<VoiceChatMessage> &history) {
    // A view into the caller's string, valid for the whole call; an absent document and a blank
    // one both end up empty here.
    const std::string_view doc = document ? utf8::trim(*document) : std::string_view();
    std::string system = system_prompt;
    if (!doc.empty())
        system = fmt::format(
            "{}\n\nThe learner is editing a live study document as you talk. This is its CURRENT "
            "content (it may change between turns \u2014 always trust the latest version):\n\n"
            "---\n{}\n---\n\nRead it, react to what they've written or changed, and ground your "
            "coaching in it.",
            system_prompt, doc);
    std::vector<VoiceChatMessage> out;
    // The comparison keeps the unsigned subtraction from wrapping: 45 messages skip 5, while 10
    // skip none. The system message is not counted in the window.
    const std::size_t skip = history.size() > kHistoryWindow ? history.size() - kHistoryWindow : 0;
    out.reserve(history.size() - skip + 1);
    out.push_back({"system", std::move(system)});
    out.insert(out.end(), history.begin() + static_cast<std::ptrdiff_t>(skip), history.end());
    return out;
}

std::vector<VoiceChatMessage> prefill_context(const std::string &system_prompt,
                                              const std::optional<std::string> &document,
                                              std::vector<VoiceChatMessage> history) {
    // The placeholder takes a place in the window, as the real user message would: 40 messages
    // plus this one make 41, so the oldest is dropped in both lists and their prefixes match.
    history.push_back({"user", kPrefillPlaceholder});
    return turn_context(system_prompt, document, history);
}

std::vector<llm::AgentMessage> to_agent_messages(const std::vector<VoiceChatMessage> &messages) {
    std::vector<llm::AgentMessage> out;
    out.reserve(messages.size());
    for (const auto &m : messages)
        out.push_back({m.role, m.content, std::nullopt, std::nullopt});
    return out;
}

std::optional<std::string> read_doc_context(DocContext &doc) {
    std::lock_guard lock(doc.mu);
    return doc.text;
}

void voice_set_doc_context(VoiceChatState &state, const std::optional<std::string> &text) {
    // Trimmed and copied before the lock is taken, so that readers wait only for the move.
    std::optional<std::string> value;
    if (text) {
        const std::string_view trimmed = utf8::trim(*text);
        if (!trimmed.empty())
            value = std::string(trimmed);
    }
    std::lock_guard lock(state.doc_context->mu);
    state.doc_context->text = std::move(value);
}

} // namespace lumora::voice_chat
