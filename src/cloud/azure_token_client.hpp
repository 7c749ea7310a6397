#pragma once
// Short-lived cloud speech tokens (with their service region) issued by the maker's API proxy in
// exchange for the learner's sign-in token, cached like the cloud voice token.
#include <optional>
#include <string>

#include "cloud/access_token_client.hpp"

namespace lumora::azure_token_client {

using Clock = access_token_client::Clock;
using Instant = access_token_client::Instant;

struct CachedToken {
    std::string token;
    std::string region;
    Instant fetched;
};

struct Token {
    std::string token;
    std::string region;
    bool operator==(const Token &) const = default;
};

// Failures throw lumora::Error carrying the text the interface shows.
Token get_token(const std::optional<std::string> &sign_in, Instant now = Clock::now(),
                http::Timeouts timeouts = access_token_client::kTimeouts);
Token fetch_and_cache(const std::optional<std::string> &sign_in, Instant now = Clock::now(),
                      http::Timeouts timeouts = access_token_client::kTimeouts);
bool proxy_configured();
void clear();

} // namespace lumora::azure_token_client
