#include "providers/complete.hpp"

#include <algorithm>
#include <chrono>

#include "base/utf8.hpp"
#include "providers/anthropic.hpp"
#include "providers/catalog.hpp"
#include "providers/exchange.hpp"
#include "providers/openai_compat.hpp"

namespace lumora::llm_provider {

namespace {

void payloads_of(std::string_view event, const std::function<void(std::string_view)> &on_payload) {
    // Per event, so a character split between network chunks is whole again; no UTF-8 sequence
    // holds a line feed, so framing the raw bytes frames the decoded text the same way. Most
    // events are plain ASCII and need no copy.
    const bool ascii = std::all_of(event.begin(), event.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const std::string decoded = ascii ? std::string() : utf8::lossy(event);
    std::string_view rest = ascii ? event : std::string_view(decoded);
    for (;;) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = utf8::trim(rest.substr(0, nl));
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
        // Callers get the message, never the error's kind; only a refusal that will not pass
        // says so by its type.
        error::throw_for_caller(e);
    }
}

} // namespace

void EventStream::feed(std::string_view bytes,
                       const std::function<void(std::string_view)> &on_payload) {
    // Lines may end in CR LF or a lone CR as well as LF: all become LF before events are split,
    // so "\r\n\r\n" ends an event too. A CR last in one chunk pairs with an LF first in the next.
    if (!after_cr_ && bytes.find('\r') == std::string_view::npos) {
        buffer_.append(bytes);
    } else {
        for (const char c : bytes) {
            if (c == '\n' && after_cr_) {
                after_cr_ = false;
                continue;
            }
            after_cr_ = c == '\r';
            buffer_.push_back(after_cr_ ? '\n' : c);
        }
    }
    std::size_t consumed = 0;
    for (;;) {
        const std::size_t at = buffer_.find("\n\n", std::max(scanned_, consumed));
        if (at == std::string::npos)
            break;
        payloads_of(std::string_view(buffer_).substr(consumed, at - consumed), on_payload);
        consumed = at + 2;
    }
    buffer_.erase(0, consumed);
    // A separator may still begin in the last byte.
    scanned_ = buffer_.empty() ? 0 : buffer_.size() - 1;
}

namespace {

// Sleeps `wait` through `sleep` in slices no longer than the HTTP watch interval, so `stop` is
// heard as quickly there as during a transfer. False when `stop` said so.
bool wait_unless(std::chrono::nanoseconds wait, const std::function<bool()> &stop,
                 const error::Sleep &sleep) {
    while (wait.count() > 0) {
        if (stop())
            return false;
        const auto slice = std::min<std::chrono::nanoseconds>(wait, http::kWatchInterval);
        sleep(slice);
        wait -= slice;
    }
    return !stop();
}

} // namespace

CompletionResult complete(const ProviderConfig &config,
                          const std::vector<llm::AgentMessage> &messages,
                          const CompletionOpts &opts, const error::Sleep &sleep) {
    return complete(config, messages, opts, CallStop{opts.cancel, std::nullopt}, sleep);
}

CompletionResult complete(const ProviderConfig &config,
                          const std::vector<llm::AgentMessage> &messages,
                          const CompletionOpts &opts, const CallStop &stop,
                          const error::Sleep &sleep) {
    catalog::preflight(config.provider, config.model, opts.json_mode, false);
    const bool anthropic = config.provider.dialect() == Dialect::AnthropicMessages;
    const auto cancelled = [&] {
        return stop.cancel && stop.cancel->load(std::memory_order_acquire);
    };
    const auto heard = [&] {
        return cancelled() || (stop.deadline && std::chrono::steady_clock::now() >= *stop.deadline);
    };
    exchange::Watch watch;
    watch.cancel = stop.cancel.get();
    watch.deadline = stop.deadline;
    const error::Sleep between = [&](std::chrono::nanoseconds wait) {
        if (!wait_unless(wait, heard, sleep))
            throw exchange::Stopped();
    };
    try {
        return with_retries(
            opts,
            [&] {
                if (heard())
                    throw exchange::Stopped();
                return anthropic ? anthropic::complete(config, messages, opts, watch)
                                 : openai_compat::complete(config, messages, opts, watch);
            },
            stop.cancel || stop.deadline ? between : sleep);
    } catch (const exchange::Stopped &) {
        throw CallStopped(!cancelled());
    }
}

namespace {

// What stops a streamed call from outside.
struct StreamControl {
    CancelFlag cancel;
    std::chrono::milliseconds idle_limit;
};

// The most of a reply without events that is kept to be read as a whole answer.
constexpr std::size_t kMaxWholeReply = std::size_t{4} << 20;

// One streamed attempt of either dialect, with a fresh accumulator.
template <typename Acc>
StreamOutcome stream_attempt(const ProviderConfig &config, http::Request request,
                             const StreamControl &control, const OnDelta &on_delta) {
    Acc acc;
    EventStream events;
    const bool anthropic = std::is_same_v<Acc, anthropic::StreamAcc>;
    const std::string_view label = config.provider.label();
    // A vendor or proxy that ignores "stream" answers one whole JSON body and no event: the body
    // is kept (up to a bound) so that it can be read as the answer it is.
    std::string whole;
    bool any_payload = false;
    auto on_payload = [&](std::string_view payload) {
        any_payload = true;
        if (anthropic ? payload.empty() : payload == "[DONE]")
            return;
        acc.push_payload(payload, on_delta);
        // The vendor gave up mid-stream: not a short success but a failure, repeated while no
        // text has been handed on.
        if (acc.error)
            throw error::ProviderError::stream_broken(label, *acc.error);
    };
    request.timeouts = exchange::call_timeouts(std::nullopt);
    auto answer =
        exchange::post(std::move(request), config.provider, exchange::BodyBreak::StreamError,
                       [&](std::string_view chunk) {
                           if (!any_payload && whole.size() + chunk.size() <= kMaxWholeReply)
                               whole.append(chunk);
                           events.feed(chunk, on_payload);
                           return true;
                       },
                       {control.cancel.get(), control.idle_limit, std::nullopt});
    // Cancelled, whatever came so far: also before the status, or during an error body.
    if (!answer.stopped && !answer.response.success()) {
        if (anthropic)
            throw anthropic::http_error(answer.response);
        throw error::from_http(label, static_cast<std::uint16_t>(answer.response.status),
                               answer.response.body,
                               error::retry_after_of(answer.response.headers));
    }
    if (!answer.stopped && !any_payload && utf8::trim(whole).starts_with("{")) {
        CompletionResult reply = anthropic ? anthropic::parse_response(whole)
                                           : openai_compat::result_of_reply(label, whole);
        StreamOutcome out;
        out.content = reply.content.value_or("");
        if (!out.content.empty())
            on_delta(out.content);
        out.finish_reason = reply.finish_reason;
        out.tool_calls = std::move(reply.tool_calls);
        return out;
    }
    StreamOutcome out;
    out.cancelled = answer.stopped;
    out.content = acc.text;
    out.finish_reason = acc.finish_reason.empty() ? std::string("stop") : acc.finish_reason;
    out.tool_calls = std::move(acc).into_tool_calls();
    return out;
}

StreamOutcome stream_once(const ProviderConfig &config,
                          const std::vector<llm::AgentMessage> &messages,
                          const CompletionOpts &opts, const StreamControl &control,
                          const OnDelta &on_delta) {
    http::Request request;
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    if (config.provider.dialect() == Dialect::AnthropicMessages) {
        const std::string key = anthropic::require_key(config);
        request.url = exchange::endpoint(config.base_url, "/messages");
        exchange::check_key_route(config.provider, request.url, key);
        request.headers.emplace_back("x-api-key", key);
        request.headers.emplace_back("anthropic-version", std::string(anthropic::kApiVersion));
        request.body = anthropic::build_request(config, messages, opts, true).dump();
        return stream_attempt<anthropic::StreamAcc>(config, std::move(request), control, on_delta);
    }
    request.url = exchange::endpoint(config.base_url, "/chat/completions");
    if (auto auth = openai_compat::auth_header(config)) {
        exchange::check_key_route(config.provider, request.url, *config.api_key);
        request.headers.push_back(std::move(*auth));
    }
    request.body = openai_compat::build_body(config, messages, opts, true).dump();
    return stream_attempt<openai_compat::StreamAcc>(config, std::move(request), control, on_delta);
}

// The wait between attempts, cut short by the cancel flag. Returns false when cancelled.
bool wait_unless_cancelled(std::chrono::nanoseconds wait, const CancelFlag &cancel,
                           const error::Sleep &sleep) {
    if (!cancel) {
        sleep(wait);
        return true;
    }
    return wait_unless(
        wait, [&] { return cancel->load(std::memory_order_acquire); }, sleep);
}

} // namespace

StreamOutcome complete_stream(const ProviderConfig &config,
                              const std::vector<llm::AgentMessage> &messages,
                              const CompletionOpts &opts, const CancelFlag &cancel,
                              const OnDelta &on_delta, const error::Sleep &sleep,
                              std::chrono::milliseconds idle_limit) {
    catalog::preflight(config.provider, config.model, opts.json_mode, true);
    const StreamControl control{cancel, idle_limit};
    const auto policy = error::RetryPolicy::for_call(opts.max_retries);
    std::atomic<bool> delta_seen{false};
    const OnDelta seen_then_deliver = [&](std::string_view piece) {
        delta_seen.store(true);
        on_delta(piece);
    };
    for (std::uint32_t attempt = 0;;) {
        try {
            return stream_once(config, messages, opts, control, seen_then_deliver);
        } catch (const error::ProviderError &e) {
            // Text already handed on cannot be taken back, so it is never sent twice.
            if (delta_seen.load(std::memory_order_acquire))
                error::throw_for_caller(e);
            auto wait = error::retry_decision(e, policy, ++attempt);
            if (!wait)
                error::throw_for_caller(e);
            if (!wait_unless_cancelled(*wait, cancel, sleep)) {
                StreamOutcome none;
                none.cancelled = true;
                none.finish_reason = "stop";
                return none;
            }
        }
    }
}

} // namespace lumora::llm_provider
