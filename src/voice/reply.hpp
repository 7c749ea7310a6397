#pragma once
// The coach's spoken reply: the read-ahead that makes the local model server read the
// conversation while the learner is still speaking (one output token, so the real request finds
// the shared prefix already read), the streamed reply cut into sentences for the local voice
// (bounded queue) or the cloud voice (unbounded queue), and the whole reply the cloud voice
// speaks when streaming is off. Everything here blocks its calling thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/records.hpp"
#include "voice/bounded_channel.hpp"
#include "voice/cartesia.hpp"
#include "voice/cartesia_ws/cartesia_ws.hpp"
#include "voice/history.hpp"
#include "voice/voice_chat_state.hpp"

namespace lumora::voice_chat {

// The target of the session's log lines.
inline constexpr const char *kSessionLogTarget = "lumora_lib::voice_chat::session";

// Serialises read-aheads, and lets a turn wait for a running one before its real request.
class PrefillGate {
  public:
    // Waits for the gate, runs `work` holding it, releases it.
    template <typename F> void run(F &&work) {
        std::lock_guard lock(mu_);
        work();
    }
    // Takes the gate and releases it at once; false when it was not free within `limit`.
    bool wait(std::chrono::milliseconds limit) {
        if (!mu_.try_lock_for(limit))
            return false;
        mu_.unlock();
        return true;
    }

  private:
    std::timed_mutex mu_;
};

// The read-ahead request: only with the local model server as the active provider, one token at
// temperature 0; the answer is dropped. Logs "[voice] prefill read in {:.1}s" or the warning
// "[voice] prefill failed: {}"; a provider that cannot be resolved is passed over silently.
void llm_prefill(const std::vector<VoiceChatMessage> &messages);

// "The learner started speaking", sent at most once by the capture. A signal dropped unfired
// (the turn ended without speech) wakes the waiter with false.
class SpeechSignal {
  public:
    void fire();
    void drop();
    bool wait();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    enum class Is { Pending, Fired, Dropped } is_ = Is::Pending;
};

// The per-turn read-ahead, on a thread of its own that nobody waits for: once speech starts, the
// warm-up list from the system prompt, the document text of that moment and `history`.
void spawn_turn_prefill(std::shared_ptr<SpeechSignal> signal, std::string system_prompt,
                        std::shared_ptr<DocContext> doc, std::vector<VoiceChatMessage> history,
                        std::shared_ptr<PrefillGate> gate);
// The session-start read-ahead: `messages` through the gate, on a thread of its own.
void spawn_prefill(std::vector<VoiceChatMessage> messages, std::shared_ptr<PrefillGate> gate);

// A reply's request options: top-p 0.9, repeat penalty 1.1 (the provider layer sends it to the
// local server only), presence penalty 0.3, default retries, no time-out.
llm_provider::CompletionOpts reply_opts(std::uint32_t max_tokens, float temperature);
inline constexpr float kStreamTemperature = 0.85f;
inline constexpr float kWholeReplyTemperature = 0.7f;

// Sentences of the local voice: room for two, the sender waits.
using LocalSentences = BoundedChannel<std::optional<std::string>>;
inline constexpr std::size_t kLocalSentenceRoom = 2;

// The streamed reply, each finished sentence sent as it is cut and the end mark after the last;
// `cancel` (the interrupt flag) stops the stream with what has arrived. Answers the reply without
// its thinking, trimmed. Throws Error with the provider layer's text; the queue then closes
// without the end mark.
std::string llm_stream_sentences(const std::vector<VoiceChatMessage> &messages,
                                 std::uint32_t max_tokens, const Flag &cancel,
                                 LocalSentences::Sender out, std::shared_ptr<TurnClock> clock);
std::string llm_stream_sentences_async(const std::vector<VoiceChatMessage> &messages,
                                       std::uint32_t max_tokens, const Flag &cancel,
                                       std::shared_ptr<cartesia_ws::SentenceQueue> out,
                                       std::shared_ptr<TurnClock> clock);

// One whole completion at `temperature`: the reply without its thinking, trimmed (no content is
// empty). Throws Error with the provider layer's text.
std::string llm_reply(const std::vector<VoiceChatMessage> &messages, std::uint32_t max_tokens,
                      float temperature);

// A whole reply for the cloud voice: the first sentence marked, the reply trimmed and shaped for
// the cloud voice, its sentences and the end mark queued. Answers the emotion, speed and volume
// the shaping read from the text.
cartesia::GenerationConfig queue_whole_reply(const std::string &reply,
                                             cartesia_ws::SentenceQueue &out,
                                             const std::shared_ptr<TurnClock> &clock);

} // namespace lumora::voice_chat
