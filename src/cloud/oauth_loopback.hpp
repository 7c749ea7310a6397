#pragma once
// The loopback end of a browser sign-in: a one-shot listener on 127.0.0.1 that answers the
// browser's redirect with a short page and hands the authorization code (or the error) to the
// interface as the event "oauth-callback".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app.hpp"

namespace lumora::oauth_loopback {

inline constexpr const char *kEvent = "oauth-callback";
inline constexpr std::chrono::seconds kDeadline{300};
inline constexpr std::chrono::milliseconds kPollInterval{120};
inline constexpr std::chrono::seconds kReadTimeout{5};
inline constexpr std::size_t kMaxRequestBytes = 2048;

inline constexpr std::string_view kPage =
    "<!doctype html><html><body "
    "style=\"font-family:system-ui,sans-serif;padding:48px;text-align:center\"><h2>Sign-in "
    "complete</h2><p>You can close this tab and return to Lumora.</p></body></html>";

struct OAuthCallback {
    std::optional<std::string> code;
    std::optional<std::string> error;
    bool operator==(const OAuthCallback &) const = default;
};
// {"code": string or null, "error": string or null}
nlohmann::json to_json(const OAuthCallback &cb);

// Starts a listener with its own port and thread, waiting for the redirect until the deadline
// (kDeadline for the interface; tests shorten it), and answers the port at once. Failures throw
// lumora::Error: "bind: {}", "addr: {}", "nonblocking: {}".
std::uint16_t start_listener(EventSink &events, std::chrono::milliseconds deadline);

// Ends the listeners still waiting and joins their threads; they emit nothing. Exit work: the
// event sink they hold does not outlive the application.
void stop_all();

// The code and the error of a request target's query.
OAuthCallback parse_callback(std::string_view target);
// "+" becomes a space, "%XX" the byte it encodes; the result is made valid UTF-8.
std::string urldecode(std::string_view text);
// The request target of the first line of a raw request ("" when there is none).
std::string request_target(std::string_view request);

} // namespace lumora::oauth_loopback
