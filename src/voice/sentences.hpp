#pragma once
// A coach reply cut into sentences while it streams in, so speech can start on the first one:
// where a sentence ends, the blocking queue that carries sentences to speech synthesis, and the
// cutter that feeds it piece by piece, leaving out the model's thinking.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/complete.hpp"
#include "providers/llm/messages.hpp"
#include "voice/voice_chat_state.hpp"

namespace lumora::voice_chat {

// The byte position just after the first sentence of `text`: after the first ".", "!" or "?"
// that ends the text or is followed by a space, CR or LF ("..." mid-text does not cut); failing
// that, in a text of 80 bytes or more, after the first "," followed by a space or ending it.
// None when there is no such place.
std::optional<std::size_t> sentence_boundary_in(std::string_view text);

// ---- the sentence queue -----------------------------------------------------------------------

// A sentence, or absent for the end of the reply.
using SentenceItem = std::optional<std::string>;

struct SentenceQueueShared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<SentenceItem> items;
    bool sender_gone = false;
    bool receiver_gone = false;
};

class SentenceSender {
  public:
    explicit SentenceSender(std::shared_ptr<SentenceQueueShared> ch) : ch_(std::move(ch)) {}
    SentenceSender(SentenceSender &&) = default;
    SentenceSender &operator=(SentenceSender &&) = delete;
    ~SentenceSender();
    // Queues `item`; dropped when the receiver is gone (speech was stopped).
    void send(SentenceItem item) const;

  private:
    std::shared_ptr<SentenceQueueShared> ch_;
};

class SentenceReceiver {
  public:
    explicit SentenceReceiver(std::shared_ptr<SentenceQueueShared> ch) : ch_(std::move(ch)) {}
    SentenceReceiver(SentenceReceiver &&) = default;
    SentenceReceiver &operator=(SentenceReceiver &&) = delete;
    ~SentenceReceiver();
    // Waits for the next item; absent also once the sender is gone and the queue is empty.
    SentenceItem recv();
    // The next item without waiting, or none when nothing is queued.
    std::optional<SentenceItem> try_recv();

  private:
    std::shared_ptr<SentenceQueueShared> ch_;
};

std::pair<SentenceSender, SentenceReceiver> make_sentence_queue();

// ---- the cutter -------------------------------------------------------------------------------

// Takes a reply piece by piece and sends each finished sentence, trimmed, as soon as it is
// complete. Text inside "<think>" … "</think>" is never spoken. The first sentence marks the turn
// clock's first-sentence instant.
// Where finished sentences go: each one, then none for the end of the reply.
using SentenceSink = std::function<void(SentenceItem)>;

class SentenceCutter {
  public:
    SentenceCutter(SentenceSender out, std::shared_ptr<TurnClock> clock);
    SentenceCutter(SentenceSink out, std::shared_ptr<TurnClock> clock)
        : out_(std::move(out)), clock_(std::move(clock)) {}

    void push(std::string_view piece);
    // The reply is complete: what is pending as the last sentence, then the end of the reply.
    void finish();
    // The whole reply so far, thinking included.
    const std::string &reply() const { return reply_; }

  private:
    void send(std::string_view sentence);

    SentenceSink out_;
    std::shared_ptr<TurnClock> clock_;
    std::string reply_;
    std::string pending_;
    std::size_t opened_ = 0; // "<think>" in the reply so far
    std::size_t closed_ = 0; // "</think>" in the reply so far
};

// Streams one reply into `out` sentence by sentence; when the stream returns (also cancelled)
// the rest and the end of the reply follow. A failure is rethrown and nothing more is sent.
llm_provider::StreamOutcome stream_sentences(const llm_provider::ProviderConfig &config,
                                             const std::vector<llm::AgentMessage> &messages,
                                             const llm_provider::CompletionOpts &opts,
                                             const llm_provider::CancelFlag &cancel,
                                             SentenceSender out, std::shared_ptr<TurnClock> clock);

} // namespace lumora::voice_chat
