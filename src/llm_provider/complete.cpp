/*
 * Sends a conversation to a provider in one of two dialects, as a whole answer or as a stream, and
 * retries failed attempts. A streamed answer passes from network chunks through EventStream, which
 * cuts out complete events, to the dialect's accumulator, which receives the caller's delta
 * callback and gathers text, finish reason and tool calls. Each streamed attempt starts with new
 * state, and once a delta has reached the caller no further attempt is made. Provider errors leave
 * as plain errors with only their message.
 */
#include "llm_provider/complete.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "llm_provider/anthropic.hpp"
#include "llm_provider/catalog.hpp"
#include "llm_provider/exchange.hpp"
#include "llm_provider/openai_compat.hpp"

namespace lumora::llm_provider {

namespace {

// The end of the first blank line at or after `from`: "\n\n", or "\n\r\n" from servers that end
// their lines with CR LF. Returns {start of the separator, its length}, or npos.
std::pair<std::size_t, std::size_t> find_event_end(std::string_view buf, std::size_t from) {
    // In "data: x\r\n\r\n" the line feed at 8 is followed by CR LF, which gives {8, 3}. The CR at
    // 7 stays with the event and is stripped along with its line.
    for (std::size_t i = buf.find('\n', from); i != std::string_view::npos;
         i = buf.find('\n', i + 1)) {
        if (i + 1 < buf.size() && buf[i + 1] == '\n')
            return {i, 2};
        if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n')
            return {i, 3};
    }
    return {std::string_view::npos, 0};
}

// Each data line is handed on as a payload of its own, without joining the lines of an event, and
// other fields such as "event:" are dropped. "data: {}" yields "{}", and a bare "data:" yields an
// empty payload.
void payloads_of(std::string_view event, const std::function<void(std::string_view)> &on_payload) {
    // Per event, so a character split between network chunks is whole again; no UTF-8 sequence
    // holds a line feed, so framing the raw bytes frames the decoded text the same way.
    const std::string text = utf8::lossy(event);
    std::string_view rest = text;
    for (;;) {
        const std::size_t nl = rest.find('\n');
        // On the last line `nl` is npos, and substr then takes all that remains.
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = utf8::trim(line);
        if (line.substr(0, 5) == "data:")
            on_payload(utf8::trim(line.substr(5)));
        if (nl == std::string_view::npos)
            break;
        rest.remove_prefix(nl + 1);
    }
}

template <typename Attempt>
auto with_retries(const CompletionOpts &opts, const Attempt &attempt, const error::Sleep &sleep) {
    try {
        return error::retry_operation(error::RetryPolicy::for_call(opts.max_retries), attempt,
                                      sleep);
    } catch (const error::ProviderError &e) {
        // Callers get the message, never the error's kind.
        throw Error(e.what());
    }
}

} // namespace

// Bytes after the last blank line stay in the buffer for the next call, so an event may arrive in
// any number of chunks and is delivered once its blank line is there.
void EventStream::feed(std::string_view bytes,
                       const std::function<void(std::string_view)> &on_payload) {
    buffer_.append(bytes);
    std::size_t consumed = 0;
    for (;;) {
        // The first search resumes where the previous call left off; after an event has been cut
        // out, the search goes on from its end.
        const auto [at, len] = find_event_end(buffer_, std::max(scanned_, consumed));
        if (at == std::string::npos)
            break;
        // The view points into the buffer, so the callback must not feed this same stream.
        payloads_of(std::string_view(buffer_).substr(consumed, at - consumed), on_payload);
        consumed = at + len;
    }
    // Erasing waits until the loop is done because `at` and `consumed` are offsets into the
    // unshortened buffer. If "ab\n\r" remains, scanning resumes at 2, and a following "\n"
    // completes the separator that begins there.
    buffer_.erase(0, consumed);
    // A separator may still begin in the last two bytes.
    scanned_ = buffer_.size() > 2 ? buffer_.size() - 2 : 0;
}

CompletionResult complete(const ProviderConfig &config,
                          const std::vector<llm::AgentMessage> &messages,
                          const CompletionOpts &opts, const error::Sleep &sleep) {
    // Runs once, outside the retries, so anything it throws reaches the caller unchanged.
    catalog::preflight(config.provider, config.model, opts.json_mode, false);
    const bool anthropic = config.provider.dialect() == Dialect::AnthropicMessages;
    return with_retries(
        opts,
        [&] {
            return anthropic ? anthropic::complete(config, messages, opts)
                             : openai_compat::complete(config, messages, opts);
        },
        sleep);
}

namespace {

// One streamed attempt of either dialect, with a fresh accumulator.
template <typename Acc>
StreamOutcome stream_attempt(const ProviderConfig &config, http::Request request,
                             const CancelFlag &cancel, const OnDelta &on_delta) {
    // Both objects belong to this attempt, so text or half an event from a failed one cannot leak
    // into the next.
    Acc acc;
    EventStream events;
    const bool anthropic = std::is_same_v<Acc, anthropic::StreamAcc>;
    auto on_payload = [&](std::string_view payload) {
        // "[DONE]" marks the end of an OpenAI-style stream and is not JSON, so it must not reach
        // the accumulator. On the Anthropic side only empty payloads are skipped.
        if (anthropic ? payload.empty() : payload == "[DONE]")
            return;
        acc.push_payload(payload, on_delta);
    };
    request.timeouts = exchange::call_timeouts(std::nullopt);
    auto answer = exchange::post(std::move(request), config.provider,
                                 exchange::BodyBreak::StreamError, [&](std::string_view chunk) {
                                     // Cancellation is noticed only when a chunk arrives, and that
                                     // chunk is discarded unread. A null flag means the call
                                     // cannot be cancelled.
                                     if (cancel && cancel->load(std::memory_order_acquire))
                                         return false;
                                     events.feed(chunk, on_payload);
                                     return true;
                                 });
    if (!answer.response.success()) {
        if (anthropic)
            throw anthropic::http_error(answer.response);
        throw error::from_http(
            config.provider.label(), static_cast<std::uint16_t>(answer.response.status),
            answer.response.body, error::retry_after_of(answer.response.headers));
    }
    StreamOutcome out;
    // A cancelled stream is an ordinary result holding the text so far; its finish reason also
    // falls back to "stop", so callers must look at `cancelled` to tell the two apart.
    out.cancelled = answer.stopped;
    out.content = acc.text;
    out.finish_reason = acc.finish_reason.empty() ? std::string("stop") : acc.finish_reason;
    // This consumes the accumulator, so it comes after text and finish reason have been read.
    out.tool_calls = std::move(acc).into_tool_calls();
    return out;
}

StreamOutcome stream_once(const ProviderConfig &config,
                          const std::vector<llm::AgentMessage> &messages,
                          const CompletionOpts &opts, const CancelFlag &cancel,
                          const OnDelta &on_delta) {
    http::Request request;
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    if (config.provider.dialect() == Dialect::AnthropicMessages) {
        const std::string key = anthropic::require_key(config);
        request.url = exchange::endpoint(config.base_url, "/messages");
        // The route is checked against the final URL before the key is put in a header.
        exchange::check_key_route(config.provider, request.url, key);
        request.headers.emplace_back("x-api-key", key);
        request.headers.emplace_back("anthropic-version", std::string(anthropic::kApiVersion));
        request.body = anthropic::build_request(config, messages, opts, true).dump();
        return stream_attempt<anthropic::StreamAcc>(config, std::move(request), cancel, on_delta);
    }
    request.url = exchange::endpoint(config.base_url, "/chat/completions");
    // A key is optional in this dialect. The dereference below relies on auth_header giving a
    // header only when api_key is set.
    if (auto auth = openai_compat::auth_header(config)) {
        exchange::check_key_route(config.provider, request.url, *config.api_key);
        request.headers.push_back(std::move(*auth));
    }
    request.body = openai_compat::build_body(config, messages, opts, true).dump();
    return stream_attempt<openai_compat::StreamAcc>(config, std::move(request), cancel, on_delta);
}

} // namespace

StreamOutcome complete_stream(const ProviderConfig &config,
                              const std::vector<llm::AgentMessage> &messages,
                              const CompletionOpts &opts, const CancelFlag &cancel,
                              const OnDelta &on_delta, const error::Sleep &sleep) {
    catalog::preflight(config.provider, config.model, opts.json_mode, true);
    const auto policy = error::RetryPolicy::for_call(opts.max_retries);
    std::atomic<bool> delta_seen{false};
    // The flag is set before delivery, so a piece counts as handed on even if the callback throws.
    const OnDelta seen_then_deliver = [&](std::string_view piece) {
        delta_seen.store(true);
        on_delta(piece);
    };
    // The loop ends only by returning or throwing. `attempt` counts failures, so the first one
    // asks for a decision with 1.
    for (std::uint32_t attempt = 0;;) {
        try {
            return stream_once(config, messages, opts, cancel, seen_then_deliver);
        } catch (const error::ProviderError &e) {
            // Text already handed on cannot be taken back, so it is never sent twice.
            if (delta_seen.load(std::memory_order_acquire))
                throw Error(e.what());
            auto wait = error::retry_decision(e, policy, ++attempt);
            if (!wait)
                throw Error(e.what());
            sleep(*wait);
        }
    }
}

} // namespace lumora::llm_provider
