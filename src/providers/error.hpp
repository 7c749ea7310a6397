#pragma once
// How a model call fails: one ProviderError of eight kinds, each with its finished message for the
// learner (naming the provider by its label), and the retry policy that decides which failures are
// repeated and after what wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "base/error.hpp"
#include "http/client.hpp"

namespace lumora::llm_provider::error {

// Whole seconds as a server sends them, up to 64 bits.
using Seconds = std::chrono::duration<std::uint64_t>;

enum class Kind : std::uint8_t {
    Unavailable,
    Auth,
    RateLimited,
    ContextTooLong,
    Server,
    Network,
    Http,
    BadReply,
};

// Its text is the message, nothing before or after it.
class ProviderError : public Error {
  public:
    ProviderError(Kind kind, std::string message, std::optional<Seconds> retry_after = {})
        : Error(std::move(message)), kind_(kind), retry_after_(retry_after) {}
    Kind kind() const { return kind_; }
    // The Retry-After of a RateLimited error, exactly as sent.
    const std::optional<Seconds> &retry_after() const { return retry_after_; }
    // A refusal because the account's quota is spent (a 402, or a 429 whose body says "quota"):
    // unlike a passing rate limit, waiting does not end it.
    bool quota_spent() const { return quota_spent_; }
    ProviderError &with_quota_spent() {
        quota_spent_ = true;
        return *this;
    }

    // "{label} request failed: {text}"
    static ProviderError network(std::string_view label, std::string_view text);
    // "{label} stream error: {text}"
    static ProviderError stream_broken(std::string_view label, std::string_view text);
    // "{label} reply could not be read: {detail}"
    static ProviderError bad_reply(std::string_view label, std::string_view detail);
    // "{label} returned a reply with no choices."
    static ProviderError no_choices(std::string_view label);
    // The Messages dialect without a key.
    static ProviderError anthropic_without_key();

  private:
    Kind kind_;
    std::optional<Seconds> retry_after_;
    bool quota_spent_ = false;
};

// What a call hands its caller for a refusal that waiting will not end (the key refused, the quota
// spent, the local server not running): a lumora::Error with the message alone, as for every other
// failure, of this kind so that a queue can stop instead of failing card after card.
class LastingRefusal : public Error {
  public:
    using Error::Error;
};
// Whether waiting will not end the refusal `e`.
bool is_lasting(const ProviderError &e);
// The error a call throws to its caller for `e`: its message, a LastingRefusal when is_lasting.
[[noreturn]] void throw_for_caller(const ProviderError &e);

// The error of an answer whose status is not a success.
ProviderError from_http(std::string_view label, std::uint16_t status, std::string_view body,
                        std::optional<Seconds> retry_after);
// The error of a request that got no answer; `is_local` for calls to the local server, whose
// refused connection means it is not running.
ProviderError from_transport_error(std::string_view label, const http::TransportError &e,
                                   bool is_local);
// The body trimmed and cut to 400 characters with "…" appended.
std::string quote_body(std::string_view body);
// The first Retry-After header as whole seconds; absent for anything else (an HTTP date too).
std::optional<Seconds> retry_after_of(const http::Headers &headers);

struct RetryPolicy {
    std::chrono::nanoseconds base_delay = std::chrono::milliseconds(700);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(8);
    double multiplier = 2.0;
    std::uint32_t max_attempts = 2; // repetitions after the first attempt

    // The policy of a call with the given `max_retries` option (absent: 2).
    static RetryPolicy for_call(std::optional<std::uint32_t> max_retries) {
        RetryPolicy p;
        p.max_attempts = max_retries.value_or(2);
        return p;
    }
};

// The wait before the next attempt after `attempt` failures, or none to give up.
std::optional<std::chrono::nanoseconds>
retry_decision(const ProviderError &error, const RetryPolicy &policy, std::uint32_t attempt);

using Sleep = std::function<void(std::chrono::nanoseconds)>;
inline void sleep_for(std::chrono::nanoseconds wait) { std::this_thread::sleep_for(wait); }

// Logs the one line the provider layer writes: before each repeated attempt, at debug level.
void log_retry(std::uint32_t attempt, std::chrono::nanoseconds wait, const ProviderError &error);

// Runs `operation` (a complete new request each time) until it succeeds or the policy gives up,
// then throws the last ProviderError; other exceptions pass through at once. `sleep` waits
// between attempts.
template <typename F>
auto retry_operation(const RetryPolicy &policy, F &&operation, const Sleep &sleep = sleep_for)
    -> std::invoke_result_t<F &> {
    std::uint32_t attempt = 0;
    for (;;) {
        try {
            return operation();
        } catch (const ProviderError &e) {
            ++attempt;
            auto wait = retry_decision(e, policy, attempt);
            if (!wait)
                throw;
            log_retry(attempt, *wait, e);
            sleep(*wait);
        }
    }
}

} // namespace lumora::llm_provider::error
