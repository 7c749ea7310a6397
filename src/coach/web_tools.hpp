#pragma once
// The coach's web search and page fetch, and the interface's remote text fetch: each answers the
// text the model (or the interface) reads, or throws lumora::Error with the failure text the model
// is shown. Every address but the fixed search page passes the URL guard, redirects included.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/url_guard.hpp"

namespace lumora::llm {

// What the web tools take from their surroundings. The defaults are the real ones; tests replace
// them in code (never from outside input) to answer names, serve the search page locally and run
// the crawl on a clock of their own.
struct WebEnvironment {
    using Clock = std::chrono::steady_clock;
    Resolver resolve = system_resolver();
    std::string search_url = std::string(default_search_url());
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(std::chrono::milliseconds)> pause = sleep;
    // Raised from outside (the learner's cancel of the turn, the exit): a crawl ends before its
    // next page and the page under way is cut off; the crawl then throws kCrawlStopped.
    std::shared_ptr<std::atomic<bool>> stop;

    // The search page, a build setting.
    static std::string_view default_search_url();
    static void sleep(std::chrono::milliseconds duration);
};

inline constexpr std::size_t kRemoteTextChars = 5'000'000;
inline constexpr std::string_view kCrawlStopped = "web_crawl stopped with the turn";

// "[n] title\nsnippet\nlink\n\n" for up to 8 results of the search page.
std::string web_search(std::string_view query, const WebEnvironment &env = {});
// The page's readable text (or its raw text under the raw-page marker).
std::string web_fetch(std::string_view url, const WebEnvironment &env = {});
// The body behind `url` as text, unchanged but for its first 5,000,000 characters.
std::string fetch_remote_text(std::string_view url, const WebEnvironment &env = {});

// The query as an HTML form value: spaces as "+", other bytes but A-Z a-z 0-9 * - . _ as %XX.
std::string form_value(std::string_view text);

} // namespace lumora::llm
