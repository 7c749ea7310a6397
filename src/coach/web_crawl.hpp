#pragma once
// The coach's site crawl: breadth first from one page, within limits of pages, depth, host and an
// optional URL pattern, honouring each host's robots.txt, pausing between pages and stopping after
// a time budget; one text reports how it ended and the readable text of every page read. Every
// URL passes the guard; nothing outlives the call.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "coach/web_text.hpp"
#include "coach/web_tools.hpp"
#include "http/url_guard.hpp"

namespace lumora::llm {

inline constexpr std::uint64_t kCrawlDefaultPages = 10;
inline constexpr std::uint64_t kCrawlMaxPages = 20;
inline constexpr std::uint64_t kCrawlDefaultDepth = 2;
inline constexpr std::uint64_t kCrawlMaxDepth = 3;
inline constexpr std::chrono::seconds kCrawlBudget{60};
inline constexpr std::chrono::milliseconds kCrawlPause{300};
inline constexpr std::size_t kCrawlPageChars = 1000;

struct CrawlSettings {
    std::string start_url;
    std::uint64_t max_pages = kCrawlDefaultPages; // 1 to 20
    std::uint64_t max_depth = kCrawlDefaultDepth; // 0 to 3
    bool same_host_only = true;
    std::optional<std::string> url_pattern; // trimmed, never empty
};

// Why a crawl ended.
struct CrawlStop {
    enum Kind { PageLimit, TimeBudget, Exhausted };
    static std::string describe(Kind stop, std::size_t pages);
};

// The settings from the call's arguments; an absent or wrong-kind value takes its default.
// Throws lumora::Error "missing start_url".
CrawlSettings read_crawl_settings(const nlohmann::json &args);
std::uint64_t clamp_crawl_pages(std::uint64_t requested);

// The disallowed path prefixes of the "*" group, in file order.
std::vector<std::string> robots_disallowed_prefixes(std::string_view robots_txt);
// The host's robots.txt read with the crawl's settings; empty when it cannot be read.
std::vector<std::string> fetch_robots(const FetchUrl &page, const WebEnvironment &env);

// The http and https targets of the page's anchors, resolved against `page_url`, without
// fragments, each once, in page order.
std::vector<FetchUrl> extract_links(std::string_view html, std::string_view page_url);
bool crawl_accepts(const FetchUrl &link, const FetchUrl &start, const CrawlSettings &settings);
// "*" matches any run of characters; without one, the pattern matches anywhere in the text.
bool glob_matches(std::string_view pattern, std::string_view text);

// "\n## {url}\n", the raw marker line for a raw page, the trimmed text cut at 1000 characters.
std::string render_crawl_page(std::string_view url, const Extraction &page);

// The report, or throws lumora::Error with the failure text.
std::string web_crawl(const nlohmann::json &args, const WebEnvironment &env = {});

} // namespace lumora::llm
