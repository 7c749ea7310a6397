/*
 * Obtains a speech token together with its region, using the request, freshness and field checks
 * of access_token_client, and keeps the pair in a mutex-guarded slot of its own. get_token reuses
 * a fresh pair and otherwise hands over to fetch_and_cache, which replaces it.
 */
#include "cloud/azure_token_client.hpp"

#include <mutex>

#include "base/error.hpp"
#include "cloud/cloud_config.hpp"

namespace lumora::azure_token_client {

namespace {

std::mutex g_mu;
std::optional<CachedToken> g_cache;

constexpr access_token_client::detail::Texts kTexts{
    "AUTH_REQUIRED: sign in to use pronunciation",
    "Azure token proxy unreachable: ", "Azure token proxy returned invalid JSON: "};

} // namespace

Token get_token(const std::optional<std::string> &sign_in, Instant now, http::Timeouts timeouts) {
    {
        // The lock must end with this scope, since fetch_and_cache locks the same mutex.
        std::lock_guard lock(g_mu);
        if (g_cache && access_token_client::detail::fresh(g_cache->fetched, now))
            return Token{g_cache->token, g_cache->region};
    }
    return fetch_and_cache(sign_in, now, timeouts);
}

Token fetch_and_cache(const std::optional<std::string> &sign_in, Instant now,
                      http::Timeouts timeouts) {
    using access_token_client::detail::required_string;
    auto record = access_token_client::detail::request_token("azure", sign_in, kTexts, timeouts);
    Token t;
    try {
        t.token = required_string(record, "token");
        t.region = required_string(record, "region");
    } catch (const Error &e) {
        throw Error(std::string(kTexts.invalid_json) + e.what());
    }
    // Token and region are only usable as a pair, so one empty value rejects both and the earlier
    // entry stays cached.
    if (t.token.empty() || t.region.empty())
        throw Error("Azure token proxy returned empty token or region");
    std::lock_guard lock(g_mu);
    g_cache = CachedToken{t.token, t.region, now};
    return t;
}

bool proxy_configured() { return cloud_config::norvane_proxy_base().has_value(); }

void clear() {
    std::lock_guard lock(g_mu);
    g_cache.reset();
}

} // namespace lumora::azure_token_client
