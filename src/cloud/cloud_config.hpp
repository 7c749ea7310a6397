#pragma once
// Where the maker's services are: the API proxy's base URL and the bases of the prosody and lexical
// services behind it, discovered through the proxy and cached.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace lumora::cloud_config {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Used when NORVANE_PROXY_URL is unset or blank.
inline constexpr std::string_view kDefaultProxyUrl = "https://api.lumora.app";
inline constexpr std::string_view kProxyUrlEnv = "NORVANE_PROXY_URL";
inline constexpr std::string_view kProsodyOverrideEnv = "PROSODY_API_BASE_URL";
inline constexpr std::string_view kLexicalOverrideEnv = "LEXICAL_API_BASE_URL";
inline constexpr std::chrono::seconds kCacheLifetime{600};
inline constexpr http::Timeouts kDiscoveryTimeouts{std::chrono::seconds(8),
                                                   std::chrono::seconds(8)};

struct Endpoints {
    std::string base_url;
    std::optional<std::string> lexical_base_url;
    bool operator==(const Endpoints &) const = default;
};

// White space removed at both ends, then trailing slashes; nullopt when nothing remains.
std::optional<std::string> clean(std::string_view url);

// NORVANE_PROXY_URL trimmed, or the built-in default when unset, not UTF-8 or blank.
std::string norvane_proxy_url();
// The proxy URL cleaned; the proxy counts as configured exactly when this is present.
std::optional<std::string> norvane_proxy_base();
// PROSODY_API_BASE_URL cleaned.
std::optional<std::string> env_prosody_override();
// The raw LEXICAL_API_BASE_URL, for pick_lexical.
std::optional<std::string> env_lexical_override();

// The cached discovery; without allow_stale only while younger than 600 whole seconds.
std::optional<Endpoints> cached_prosody(bool allow_stale, Instant now = Clock::now());

// The override, else a fresh cached entry, else a discovery (falling back to the last entry
// however old). Blocks for at most the discovery time-outs.
std::optional<Endpoints> endpoints(Instant now = Clock::now());
std::optional<std::string> prosody_base_url(Instant now = Clock::now());

std::string pick_lexical(const std::optional<std::string> &override_url,
                         const Endpoints &endpoints);

std::optional<std::string> parse_prosody_endpoint(std::string_view body);
std::optional<std::string> parse_lexical_endpoint(std::string_view body);

namespace testing {
// Forgets the discovery cache (the program itself never does).
void reset_cache();
} // namespace testing

} // namespace lumora::cloud_config
