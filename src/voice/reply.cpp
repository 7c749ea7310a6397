/*
 * Sends the conversation to the active language model, either ahead of time to warm its prompt
 * cache or for the reply itself. Warm-ups run on detached threads, one at a time through the
 * shared gate, and a turn's warm-up first sleeps on a SpeechSignal. Streamed replies pass from the
 * provider through a SentenceCutter into a queue, while the caller gets the whole text once the
 * stream ends. Both streaming functions share stream_into and differ in the queue they feed and
 * how it is closed.
 */
#include "voice/reply.hpp"

#include <thread>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "providers/complete.hpp"
#include "providers/config.hpp"
#include "subtitles/sentence_split.hpp"
#include "voice/sentences.hpp"
#include "voice/tts_preprocess.hpp"

namespace lumora::voice_chat {

void llm_prefill(const std::vector<VoiceChatMessage> &messages) {
    llm_provider::ProviderConfig config;
    try {
        config = llm_provider::config::resolve_active_config();
    } catch (const std::exception &) {
        return;
    }
    // Only the local server keeps a prompt cache worth warming; a cloud request would be paid for.
    if (!config.provider.is_local())
        return;
    llm_provider::CompletionOpts opts;
    opts.max_tokens = 1;
    opts.temperature = 0.0f;
    const auto log = logging::logger(kSessionLogTarget);
    const auto started = std::chrono::steady_clock::now();
    // The completion's failure ends in the log and is not rethrown: the spawn functions call this
    // on detached threads, where an escaping exception would terminate the process.
    try {
        llm_provider::complete(config, to_agent_messages(messages), opts);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        log->info("[voice] prefill read in {:.1f}s", took.count());
    } catch (const std::exception &e) {
        log->warn("[voice] prefill failed: {}", e.what());
    }
}

void SpeechSignal::fire() {
    {
        // The first of fire() and drop() wins, and the state never returns to Pending, so a drop()
        // after speech has started changes nothing.
        std::lock_guard lock(mu_);
        if (is_ == Is::Pending)
            is_ = Is::Fired;
    }
    cv_.notify_all();
}

void SpeechSignal::drop() {
    {
        std::lock_guard lock(mu_);
        if (is_ == Is::Pending)
            is_ = Is::Dropped;
    }
    cv_.notify_all();
}

bool SpeechSignal::wait() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a signal settled before the wait began, which
    // returns at once.
    cv_.wait(lock, [&] { return is_ != Is::Pending; });
    return is_ == Is::Fired;
}

void spawn_prefill(std::vector<VoiceChatMessage> messages, std::shared_ptr<PrefillGate> gate) {
    // The thread can outlive its caller, so it owns the messages and shares the gate instead of
    // holding references.
    std::thread([messages = std::move(messages), gate = std::move(gate)] {
        gate->run([&] { llm_prefill(messages); });
    }).detach();
}

void spawn_turn_prefill(std::shared_ptr<SpeechSignal> signal, std::string system_prompt,
                        std::shared_ptr<DocContext> doc, std::vector<VoiceChatMessage> history,
                        std::shared_ptr<PrefillGate> gate) {
    std::thread([signal = std::move(signal), system_prompt = std::move(system_prompt),
                 doc = std::move(doc), history = std::move(history), gate = std::move(gate)] {
        // The wait comes before the gate is taken, so a turn without speech yet does not block
        // other warm-ups. The thread sleeps until fire() or drop() is called, so every turn must
        // end in one of them.
        if (!signal->wait())
            return;
        // The document is read after the signal, not when the thread starts, so a change made in
        // between is included.
        const auto messages = prefill_context(system_prompt, read_doc_context(*doc), history);
        gate->run([&] { llm_prefill(messages); });
    }).detach();
}

llm_provider::CompletionOpts reply_opts(std::uint32_t max_tokens, float temperature) {
    llm_provider::CompletionOpts opts;
    opts.max_tokens = max_tokens;
    opts.temperature = temperature;
    opts.top_p = 0.9f;
    opts.repeat_penalty = 1.1f;
    opts.presence_penalty = 0.3f;
    return opts;
}

namespace {

std::string stream_into(const std::vector<VoiceChatMessage> &messages, std::uint32_t max_tokens,
                        const Flag &cancel, SentenceSink sink,
                        const std::shared_ptr<TurnClock> &clock) {
    const auto config = llm_provider::config::resolve_active_config();
    SentenceCutter cutter(std::move(sink), clock);
    llm_provider::complete_stream(config, to_agent_messages(messages),
                                  reply_opts(max_tokens, kStreamTemperature), cancel,
                                  [&](std::string_view piece) { cutter.push(piece); });
    // Reached only when the stream returns normally: it sends the unfinished tail and the end
    // mark. An exception skips it, so the consumer sees the queue close without that mark.
    cutter.finish();
    return strip_thinking(cutter.reply());
}

} // namespace

std::string llm_stream_sentences(const std::vector<VoiceChatMessage> &messages,
                                 std::uint32_t max_tokens, const Flag &cancel,
                                 LocalSentences::Sender out, std::shared_ptr<TurnClock> clock) {
    // The sender lives in the sink: when this returns or throws, the queue closes with it.
    auto tx = std::make_shared<LocalSentences::Sender>(std::move(out));
    return stream_into(
        messages, max_tokens, cancel, [tx](SentenceItem item) { tx->send(std::move(item)); },
        clock);
}

std::string llm_stream_sentences_async(const std::vector<VoiceChatMessage> &messages,
                                       std::uint32_t max_tokens, const Flag &cancel,
                                       std::shared_ptr<cartesia_ws::SentenceQueue> out,
                                       std::shared_ptr<TurnClock> clock) {
    try {
        auto reply = stream_into(
            messages, max_tokens, cancel, [out](SentenceItem item) { out->push(std::move(item)); },
            clock);
        // The queue is shared with its consumer, so letting go of this pointer would not close it.
        // Both paths close it explicitly, here after the end mark and below before rethrowing, or
        // the consumer could wait for more sentences.
        out->close();
        return reply;
    } catch (...) {
        out->close();
        throw;
    }
}

std::string llm_reply(const std::vector<VoiceChatMessage> &messages, std::uint32_t max_tokens,
                      float temperature) {
    const auto config = llm_provider::config::resolve_active_config();
    const auto result = llm_provider::complete(config, to_agent_messages(messages),
                                               reply_opts(max_tokens, temperature));
    return strip_thinking(result.content.value_or(""));
}

cartesia::GenerationConfig queue_whole_reply(const std::string &reply,
                                             cartesia_ws::SentenceQueue &out,
                                             const std::shared_ptr<TurnClock> &clock) {
    // The clock is optional. It is marked before shaping and splitting, so it is marked even if no
    // sentence comes out.
    if (clock)
        clock->first_sentence();
    // The options describe the reply as a whole and go back to the caller; the queue carries only
    // text.
    auto [shaped, options] = cartesia::normalize(utf8::trim(reply));
    for (auto &sentence : sentence_split::split_sentences(shaped))
        out.push(std::move(sentence));
    // The end mark is an empty item. The queue itself is left open.
    out.push(std::nullopt);
    return options;
}

} // namespace lumora::voice_chat
