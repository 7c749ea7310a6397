#pragma once
// The requests of the coach's web tools and of the remote text command: one GET through the
// program's HTTP client, redirects followed by hand under a redirect policy, the connections of a
// guarded request pinned to the addresses the guard approved and checked again at connect time,
// a total time limit over the whole chain and a bound on the body; and the body read as text by
// the character set the answer declares.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/url_guard.hpp"

namespace lumora::llm {

inline constexpr std::string_view kWebUserAgent = "Mozilla/5.0 (compatible; Lumora/1.0)";
inline constexpr std::chrono::seconds kWebTimeout{20};
inline constexpr std::chrono::seconds kCrawlRequestTimeout{10};
// What one answer may hold before it fails as "read body: …" (bytes, as decoded).
inline constexpr std::size_t kPageBodyLimit = 10u << 20;
inline constexpr std::size_t kRemoteTextBodyLimit = 20u << 20;
inline constexpr std::size_t kRobotsBodyLimit = 512u << 10;

struct WebGet {
    std::chrono::milliseconds timeout{kWebTimeout};
    std::size_t max_body_bytes = kPageBodyLimit;
    RedirectPolicy redirects;
    // Connections only to the guard's addresses: the approved ones pinned, every address checked
    // before connecting. Off only for the fixed search page, which is not a learner-given URL.
    bool guarded = true;
    // Asked while the request waits; false ends it as a transport failure (the turn's stop).
    std::function<bool()> keep_going = nullptr;
};

struct WebResponse {
    int status = 0;
    http::Headers headers;
    std::string body; // the bytes as received
    std::string final_url;
    bool success() const { return status >= 200 && status <= 299; }
};

// Throws http::TransportError when no complete answer arrives (http::BodyTooLarge for a body over
// the bound, "too many redirects" from the policy). A redirect the policy stops is the answer.
WebResponse web_get(const FetchUrl &url, const WebGet &settings);

// The character set named by a Content-Type value, if any.
std::optional<std::string> declared_charset(std::string_view content_type);
// The body as UTF-8 text, decoded by its declared character set (UTF-8 when none is declared or
// the name is unknown), undecodable bytes replaced by U+FFFD.
std::string body_text(const WebResponse &response);
std::string decode_text(std::string_view bytes, const std::optional<std::string> &charset);

} // namespace lumora::llm
