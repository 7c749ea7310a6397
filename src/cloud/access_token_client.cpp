/*
 * Exchanges the learner's sign-in token for a voice token at the proxy and keeps the latest one in
 * a process-wide slot guarded by one mutex. get_access_token answers from that slot while the
 * entry is fresh and otherwise goes through fetch_and_cache, which requests, checks and then
 * stores. The helpers in detail keep no state and take their error texts as a parameter, so the
 * Azure token client runs the same request with its own wording.
 */
#include "cloud/access_token_client.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/env_files.hpp"
#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "cloud/cloud_config.hpp"

namespace lumora::access_token_client {

namespace {

struct Entry {
    std::string token;
    Instant fetched;
};

// Guards g_cache only and is not held during the request, so concurrent misses each ask the proxy
// and the last one to finish fills the slot.
std::mutex g_mu;
std::optional<Entry> g_cache;

constexpr detail::Texts kTexts{kAuthRequiredText,
                               "Token proxy unreachable: ", "Token proxy returned invalid JSON: "};

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(const std::string &text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character.
        // Cutting only at such a byte keeps characters whole: for "aéb" and n = 2, the "b" at
        // offset 3 finds count at 2 and the first three bytes are returned.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n)
                return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

} // namespace

namespace detail {

std::string not_configured_text() {
    return std::string("NORVANE_PROXY_URL not set in ") + env_files::kDevEnvFile;
}

bool fresh(Instant fetched, Instant now) {
    // The cast drops the fraction: an age of 539.9 s counts as 539 and is still fresh, 540 s is
    // not.
    return std::chrono::duration_cast<std::chrono::seconds>(now - fetched) <= kMaxReuseAge;
}

std::string required_string(const nlohmann::json &record, const char *key) {
    auto it = record.find(key);
    if (it == record.end())
        throw Error(fmt::format("missing field `{}`", key));
    if (!it->is_string())
        throw Error(fmt::format("field `{}`: expected a string, found {}", key, it->type_name()));
    return it->get<std::string>();
}

nlohmann::json request_token(std::string_view service, const std::optional<std::string> &sign_in,
                             const Texts &texts, http::Timeouts timeouts) {
    auto base = cloud_config::norvane_proxy_base();
    if (!base)
        throw Error(not_configured_text());
    if (!sign_in)
        throw Error(std::string(texts.sign_in));
    std::string url = *base + "/v1/token";
    // The sign-in token is the learner's credential: never over plain http except to this machine.
    if (!http::is_secure_or_loopback(url))
        throw Error(std::string(texts.unreachable) +
                    "the sign-in token is sent only over https or to a loopback address");
    nlohmann::json body = {{"service", service}};
    http::Response resp;
    try {
        resp = http::perform(http::json_post(url, body.dump(), *sign_in, timeouts));
    } catch (const http::TransportError &e) {
        throw Error(std::string(texts.unreachable) + e.what());
    }
    // The status is judged before the body is parsed, so an error answer need not be JSON.
    if (!resp.success())
        throw Error(map_proxy_error(static_cast<std::uint16_t>(resp.status), resp.body));
    auto record = json_strict::parse_or_discarded(resp.body);
    if (record.is_discarded())
        throw Error(std::string(texts.invalid_json) + "the answer is not JSON");
    if (!record.is_object())
        throw Error(std::string(texts.invalid_json) +
                    fmt::format("expected an object, found {}", record.type_name()));
    return record;
}

} // namespace detail

std::string map_proxy_error(std::uint16_t status, std::string_view body) {
    switch (status) {
    case 401:
        return std::string(kAuthRequiredText);
    case 429:
        return std::string(kRateLimitedText);
    case 503:
        return std::string(kUnavailableText);
    default:
        // The body may hold any bytes; lossy runs first because first_chars relies on valid UTF-8.
        return fmt::format("Token proxy {}: {}", status, first_chars(utf8::lossy(body), 200));
    }
}

std::string get_access_token(const std::optional<std::string> &sign_in, Instant now,
                             http::Timeouts timeouts) {
    {
        // The inner scope releases the lock before fetch_and_cache takes the same non-recursive
        // mutex. A hit does not look at sign_in, so the cache has to be cleared when the session
        // changes, as auth_store does.
        std::lock_guard lock(g_mu);
        if (g_cache && detail::fresh(g_cache->fetched, now))
            return g_cache->token;
    }
    return fetch_and_cache(sign_in, now, timeouts);
}

std::string fetch_and_cache(const std::optional<std::string> &sign_in, Instant now,
                            http::Timeouts timeouts) {
    auto record = detail::request_token("cartesia", sign_in, kTexts, timeouts);
    std::string token;
    try {
        token = detail::required_string(record, "token");
    } catch (const Error &e) {
        // Adds the prefix to the field error, giving for example "Token proxy returned invalid
        // JSON: missing field `token`".
        throw Error(std::string(kTexts.invalid_json) + e.what());
    }
    if (token.empty())
        throw Error("Token proxy returned empty token");
    // Reached only after every check has passed, so a failed fetch leaves the earlier entry in
    // place. The entry carries the caller's now, taken before the request, so the time spent
    // waiting counts towards its age.
    std::lock_guard lock(g_mu);
    g_cache = Entry{token, now};
    return token;
}

bool proxy_configured() { return cloud_config::norvane_proxy_base().has_value(); }

void clear() {
    std::lock_guard lock(g_mu);
    g_cache.reset();
}

} // namespace lumora::access_token_client
