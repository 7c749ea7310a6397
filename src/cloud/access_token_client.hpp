#pragma once
// Short-lived cloud voice tokens issued by the maker's API proxy in exchange for the learner's
// sign-in token, cached for just under nine minutes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/client.hpp"

namespace lumora::access_token_client {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// A cached token is reused while at most this many whole seconds old.
inline constexpr std::chrono::seconds kMaxReuseAge{539};
inline constexpr http::Timeouts kTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)};

inline constexpr std::string_view kAuthRequiredText = "AUTH_REQUIRED: sign in to use cloud voice";
inline constexpr std::string_view kRateLimitedText =
    "RATE_LIMITED: usage limit reached, try again later";
inline constexpr std::string_view kUnavailableText =
    "TEMPORARILY_UNAVAILABLE: service is busy, try again shortly";

// Failures throw lumora::Error carrying the text the interface shows.
std::string get_access_token(const std::optional<std::string> &sign_in, Instant now = Clock::now(),
                             http::Timeouts timeouts = kTimeouts);
// Always asks the proxy (a reconnecting voice session needs a fresh token).
std::string fetch_and_cache(const std::optional<std::string> &sign_in, Instant now = Clock::now(),
                            http::Timeouts timeouts = kTimeouts);
bool proxy_configured();
void clear();

// The error text for a non-2xx answer of the token endpoint; shared by both token clients.
std::string map_proxy_error(std::uint16_t status, std::string_view body);

namespace detail {

struct Texts {
    std::string_view sign_in;
    std::string_view unreachable;
    std::string_view invalid_json;
};

// "NORVANE_PROXY_URL not set in " and the development environment file.
std::string not_configured_text();
bool fresh(Instant fetched, Instant now);
// POSTs {"service": service} to the proxy's token endpoint and answers the 2xx body as a JSON
// object; every failure throws with the module's texts.
nlohmann::json request_token(std::string_view service, const std::optional<std::string> &sign_in,
                             const Texts &texts, http::Timeouts timeouts);
// The string member `key` of an answer record; throws "missing field"/type errors.
std::string required_string(const nlohmann::json &record, const char *key);

} // namespace detail

} // namespace lumora::access_token_client
