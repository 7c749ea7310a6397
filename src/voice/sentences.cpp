/*
 * Cuts a streamed model reply into sentences and hands them from the producing thread to a
 * consumer. SentenceCutter gathers pieces, and while more think tags have opened than closed it
 * adds them only to the full reply; otherwise it sends each sentence as soon as a boundary shows.
 * The queue's two ends share one locked state in which each records its own departure, so neither
 * waits for or fills a queue the other has left. Call finish() once, after the last push().
 */
#include "voice/sentences.hpp"

#include "base/utf8.hpp"

namespace lumora::voice_chat {

namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

// Occurrences of `tag` in `text` that end after `old_size`: those the last append made, one that
// began in an earlier piece among them.
std::size_t new_tags(std::string_view text, std::string_view tag, std::size_t old_size) {
    std::size_t n = 0;
    // A tag ending after old_size starts no earlier than this. With old_size 10 and a 7-byte tag
    // the search starts at 4; a match at 3 would end at 10 and was counted before.
    const std::size_t from = old_size >= tag.size() ? old_size - tag.size() + 1 : 0;
    for (auto at = text.find(tag, from); at != std::string_view::npos;
         at = text.find(tag, at + tag.size()))
        ++n;
    return n;
}

// `text` without its leading white space.
std::string_view trim_start(std::string_view text) {
    const std::string_view kept = utf8::trim(text);
    // Only the front is cut. Trailing space must stay, or a piece ending in a space would run into
    // the next word.
    return kept.empty() ? kept : text.substr(static_cast<std::size_t>(kept.data() - text.data()));
}

} // namespace

std::optional<std::size_t> sentence_boundary_in(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '.' && c != '!' && c != '?')
            continue;
        // A mark at the very end counts without waiting for the next piece. Inside the text it
        // needs a space or line break after it, so "Pi is 3.14. Yes" is cut at 11, not after the
        // 3.
        if (i + 1 == text.size())
            return i + 1;
        const char next = text[i + 1];
        if (next == ' ' || next == '\r' || next == '\n')
            return i + 1;
    }
    // From 80 bytes on, a comma will do, so a long sentence need not hold back the voice. The
    // comma in 1,000 is passed over because no space follows it.
    if (text.size() < 80)
        return std::nullopt;
    for (std::size_t i = text.find(','); i != std::string_view::npos; i = text.find(',', i + 1))
        if (i + 1 == text.size() || text[i + 1] == ' ')
            return i + 1;
    return std::nullopt;
}

// ---- the sentence queue -----------------------------------------------------------------------

SentenceSender::~SentenceSender() {
    // A moved-from sender holds no queue and must not report the end.
    if (!ch_)
        return;
    {
        std::lock_guard lock(ch_->mu);
        ch_->sender_gone = true;
    }
    ch_->cv.notify_all();
}

void SentenceSender::send(SentenceItem item) const {
    {
        std::lock_guard lock(ch_->mu);
        // With the receiver gone nobody would take the item, so it is dropped and the producer
        // carries on.
        if (ch_->receiver_gone)
            return;
        ch_->items.push_back(std::move(item));
    }
    ch_->cv.notify_one();
}

SentenceReceiver::~SentenceReceiver() {
    if (!ch_)
        return;
    std::lock_guard lock(ch_->mu);
    ch_->receiver_gone = true;
    ch_->items.clear();
}

SentenceItem SentenceReceiver::recv() {
    std::unique_lock lock(ch_->mu);
    ch_->cv.wait(lock, [&] { return !ch_->items.empty() || ch_->sender_gone; });
    // Items already queued are delivered before the sender's departure is seen. An empty answer
    // therefore means either the end mark or a sender that left without one.
    if (ch_->items.empty())
        return std::nullopt;
    SentenceItem item = std::move(ch_->items.front());
    ch_->items.pop_front();
    return item;
}

std::optional<SentenceItem> SentenceReceiver::try_recv() {
    std::lock_guard lock(ch_->mu);
    // An empty outer optional means nothing is waiting now; the end mark comes back as a present
    // value that is itself empty.
    if (ch_->items.empty())
        return std::nullopt;
    SentenceItem item = std::move(ch_->items.front());
    ch_->items.pop_front();
    return item;
}

std::pair<SentenceSender, SentenceReceiver> make_sentence_queue() {
    auto ch = std::make_shared<SentenceQueueShared>();
    return {SentenceSender(ch), SentenceReceiver(ch)};
}

// ---- the cutter -------------------------------------------------------------------------------

SentenceCutter::SentenceCutter(SentenceSender out, std::shared_ptr<TurnClock> clock)
    : out_([tx = std::make_shared<SentenceSender>(std::move(out))](SentenceItem item) {
          tx->send(std::move(item));
      }),
      clock_(std::move(clock)) {}

void SentenceCutter::push(std::string_view piece) {
    const std::size_t old_size = reply_.size();
    reply_.append(piece);
    opened_ += new_tags(reply_, kThinkOpen, old_size);
    closed_ += new_tags(reply_, kThinkClose, old_size);
    if (opened_ > closed_)
        return; // still thinking
    if (const auto close = piece.rfind(kThinkClose); close != std::string_view::npos)
        piece.remove_prefix(close + kThinkClose.size());
    pending_.append(piece);
    // One piece can finish several sentences: "Hi. How are you? I" sends two and keeps "I". Each
    // cut takes at least one byte, so the loop ends.
    while (const auto cut = sentence_boundary_in(pending_)) {
        const std::string sentence(utf8::trim(std::string_view(pending_).substr(0, *cut)));
        pending_ = std::string(trim_start(std::string_view(pending_).substr(*cut)));
        send(sentence);
    }
}

void SentenceCutter::finish() {
    // What is left goes out even without a closing mark, and before the end mark, since a consumer
    // may stop there.
    send(utf8::trim(pending_));
    pending_.clear();
    out_(std::nullopt);
}

void SentenceCutter::send(std::string_view sentence) {
    if (sentence.empty())
        return;
    if (clock_)
        clock_->first_sentence();
    out_(std::string(sentence));
}

llm_provider::StreamOutcome stream_sentences(const llm_provider::ProviderConfig &config,
                                             const std::vector<llm::AgentMessage> &messages,
                                             const llm_provider::CompletionOpts &opts,
                                             const llm_provider::CancelFlag &cancel,
                                             SentenceSender out, std::shared_ptr<TurnClock> clock) {
    SentenceCutter cutter(std::move(out), std::move(clock));
    auto outcome = llm_provider::complete_stream(
        config, messages, opts, cancel, [&](std::string_view piece) { cutter.push(piece); });
    // If the stream throws, this is skipped; destroying the cutter releases the sender, which
    // wakes a waiting receiver.
    cutter.finish();
    return outcome;
}

} // namespace lumora::voice_chat
