/*
 * Tests the web crawler from its small pieces up to whole crawls. The first tests call the
 * settings reader, robots.txt reader, glob matcher, link extractor and renderers directly, with no
 * server involved. The later ones run web_crawl against a local HTTP server inside a private
 * network namespace, and are skipped where no such namespace can be made. There a Site holds the
 * pages and logs the requests, while a test environment answers name lookups and takes over the
 * pauses. A test fills the Site first, then crawls, then compares the report or error text, and in
 * several cases the order of paths asked.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "coach/web_client.hpp"
#include "coach/web_crawl.hpp"
#include "support/fake_http_server.hpp"
#include "support/private_network.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {

using nlohmann::json;

// Numbers out of range are clamped, while values of the wrong kind fall back to the default. So
// max_pages 0 becomes 1 and 50 becomes 20, but 3.5, 5.0, -1 and "5" all give 10. Depth 0 is a
// valid setting and stays 0, and 9 comes down to 3. A same_host_only of 0 is not a boolean, so the
// default true holds. The pattern is trimmed, and one made of blanks counts as no pattern.
TEST(WebCrawl, ReadsItsSettings) {
    struct Case {
        json args;
        std::uint64_t pages;
        std::uint64_t depth;
        bool same_host;
        std::optional<std::string> pattern;
    };
    const std::vector<Case> cases = {
        {{{"start_url", "http://a.test/"}}, 10, 2, true, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"max_pages", 0}}, 1, 2, true, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"max_pages", 50}}, 20, 2, true, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"max_pages", 3.5}}, 10, 2, true, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"max_pages", 5.0}}, 10, 2, true, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"max_pages", -1}}, 10, 2, true, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"max_pages", "5"}}, 10, 2, true, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"max_depth", 0}}, 10, 0, true, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"max_depth", 9}}, 10, 3, true, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"same_host_only", false}}, 10, 2, false, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"same_host_only", 0}}, 10, 2, true, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"url_pattern", "   "}}, 10, 2, true, std::nullopt},
        {{{"start_url", "http://a.test/"}, {"url_pattern", " /docs/* "}}, 10, 2, true, "/docs/*"},
    };
    for (const auto &c : cases) {
        const auto s = llm::read_crawl_settings(c.args);
        EXPECT_EQ(s.max_pages, c.pages) << c.args.dump();
        EXPECT_EQ(s.max_depth, c.depth) << c.args.dump();
        EXPECT_EQ(s.same_host_only, c.same_host) << c.args.dump();
        EXPECT_EQ(s.url_pattern, c.pattern) << c.args.dump();
    }
    // A start_url of the wrong type gets the same message as an absent one.
    EXPECT_EQ(test::error_of([] {
                  llm::read_crawl_settings({{"start_url", 3}});
              }),
              "missing start_url");
    EXPECT_EQ(test::error_of([] { llm::web_crawl(json::object()); }), "missing start_url");
}

TEST(WebCrawl, ReadsTheStarGroupOfRobotsTxt) {
    using V = std::vector<std::string>;
    const std::vector<std::pair<std::string, V>> cases = {
        {"User-agent: *\nDisallow: /\n", {"/"}},
        {"User-agent: *\r\nDisallow: /*.pdf$\r\n", {"/"}},
        {"User-agent: *\nDisallow: /private$ # comment\nAllow: /private/ok\n", {"/private$"}},
        {"User-agent: Googlebot\nDisallow: /g\n", {}},
        {"User-agent: Googlebot\nUser-agent: *\nDisallow: /both\n", {"/both"}},
        {"User-agent: *\nUser-agent: Bingbot\nDisallow: /run\n", {"/run"}},
        {"User-agent: *\nDisallow: /a\nUser-agent: Bingbot\nDisallow: /b\n", {"/a"}},
        {"User-agent: *\nCrawl-delay: 5\nUser-agent: Bingbot\nDisallow: /c\n", {}},
        {"user-AGENT : * \n disallow:\n DISALLOW : /x \nDisallow: /x\n", {"/x", "/x"}},
        {"no colon line\nUser-agent: *\njunk\nDisallow: /kept\n", {"/kept"}},
        {"Disallow: /before-any-group\n", {}},
    };
    for (const auto &[text, prefixes] : cases)
        EXPECT_EQ(llm::robots_disallowed_prefixes(text), prefixes) << text;
}

TEST(WebCrawl, MatchesGlobs) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"docs", "http://a.test/docs/x", true},
        {"Docs", "http://a.test/docs/x", false},
        {"*", "anything", true},
        {"/docs/*", "/docs/intro", true},
        {"/docs/*", "http://a.test/docs/intro", false},
        {"*/docs/*", "http://a.test/docs/intro", true},
        {"*.html", "/a/b.html", true},
        {"*.html", "/a/b.htm", false},
        {"/a*b*c", "/axxbyyc", true},
        {"/a*b*c", "/axxcyyb", false},
        {"ab*ba", "aba", false}, // the last piece may not reuse the first
        {"ab*ba", "abba", true},
        {"**", "", true},
    };
    for (const auto &[pattern, text, expected] : cases)
        EXPECT_EQ(llm::glob_matches(pattern, text), expected) << pattern << " on " << text;
}

// Reduces the extracted links to their URL text, in the order found. The page argument is the base
// that relative links are resolved against.
std::vector<std::string> link_texts(const std::string &html, const std::string &page) {
    std::vector<std::string> out;
    for (const auto &l : llm::extract_links(html, page))
        out.push_back(l.text);
    return out;
}

TEST(WebCrawl, ExtractsLinksByScanningAnchors) {
    // Near misses that must yield nothing: the abbr tag, data-href, an anchor without href, a
    // mailto link and a tag cut off by the end of the text. Accepted forms include a tab after the
    // tag name, upper case, single quotes, and an unquoted value with blanks around the equals
    // sign. Fragments are dropped before duplicates are, so "/one#other" disappears behind
    // "/one#part". "&amp;" is decoded, and the empty href resolves to the page itself without its
    // fragment.
    const std::string html =
        "<abbr href=\"/abbr\">x</abbr><a\thref=\"/one#part\">1</a><A HREF='two?x=1&amp;y=2'>2</a>"
        "<a data-href=\"/data\" class=x>no</a><a href = /three >3</a><a href=\"/one#other\">1b</a>"
        "<a href=\"mailto:me@a.test\">m</a><a href=\"https://other.test/\">o</a><a name=x>n</a>"
        "<a href=\"\">self</a><a href=\"/unclosed";
    EXPECT_EQ(link_texts(html, "http://a.test/dir/page#frag"),
              (std::vector<std::string>{"http://a.test/one", "http://a.test/dir/two?x=1&y=2",
                                        "http://a.test/three", "https://other.test/",
                                        "http://a.test/dir/page"}));
}

TEST(WebCrawl, AcceptsLinksByHostAndPattern) {
    const auto start = *llm::parse_web_url("http://site.test/");
    // Left at its defaults, which keep the crawl on the start host. A subdomain counts as a
    // different host.
    llm::CrawlSettings same;
    EXPECT_TRUE(llm::crawl_accepts(*llm::parse_web_url("http://site.test/a"), start, same));
    EXPECT_FALSE(llm::crawl_accepts(*llm::parse_web_url("http://sub.site.test/"), start, same));
    llm::CrawlSettings any;
    any.same_host_only = false;
    // As a glob this does not match a full URL, as the glob test shows, yet the link to /docs/a
    // below is accepted. The pattern therefore has to be tried on the path as well.
    any.url_pattern = "/docs/*";
    EXPECT_TRUE(llm::crawl_accepts(*llm::parse_web_url("http://x.test/docs/a"), start, any));
    EXPECT_FALSE(llm::crawl_accepts(*llm::parse_web_url("http://x.test/blog/a"), start, any));
}

TEST(WebCrawl, RendersPagesAndStops) {
    // Article text is trimmed and gets no note.
    EXPECT_EQ(llm::render_crawl_page("http://a.test/", llm::Article{"  text  "}),
              "\n## http://a.test/\ntext\n");
    // Raw text carries a warning line, and 1001 characters are one over the limit: 1000 remain and
    // the truncation line follows.
    EXPECT_EQ(llm::render_crawl_page("http://a.test/", llm::Raw{std::string(1001, 'y')}),
              "\n## http://a.test/\n[no article detected — raw page text, including "
              "navigation]\n" +
                  std::string(1000, 'y') + "\n[truncated — this result is incomplete]\n");
    // The number passed in appears in the page limit text. The time budget text below names its
    // own 60 seconds, and the 2 given there does not show up.
    EXPECT_EQ(llm::CrawlStop::describe(llm::CrawlStop::PageLimit, 3),
              "stopped at the 3-page limit — more matching pages exist, so this is a partial "
              "view; raise max_pages or narrow url_pattern to see the rest");
    EXPECT_EQ(llm::CrawlStop::describe(llm::CrawlStop::TimeBudget, 2),
              "stopped after 60s, the crawl time budget — more matching pages exist, so this is "
              "a partial view");
}

// ---- crawls of a site inside a private network --------------------------------------------------

// A site on 198.18.0.1 reached under the names site.test and sub.site.test.
struct Site {
    test::FakeHttpServer server{test::kPrivateNetworkHost};
    std::map<std::string, std::string> pages; // path -> HTML
    std::string robots;
    // A path whose answer never comes while the site lives.
    std::string silent_path;
    // Atomic because the destructor sets it while a handler on a server thread may be polling it.
    std::atomic<bool> closing{false};

    Site() {
        // One handler serves all paths. It reads the maps and strings without a lock, so a test
        // must set them before the crawl that uses them starts, or between two crawls.
        server.get(".*", [this](const httplib::Request &req, httplib::Response &res) {
            if (req.path == silent_path) {
                while (!closing)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return;
            }
            if (req.path == "/robots.txt") {
                if (robots.empty())
                    res.status = 404;
                else
                    res.set_content(robots, "text/plain");
                return;
            }
            auto it = pages.find(req.path);
            // A path with no page set answers 404, which is how the tests get an unreadable page.
            if (it == pages.end()) {
                res.status = 404;
                res.set_content("missing", "text/plain");
                return;
            }
            res.set_content(it->second, "text/html");
        });
    }
    // Runs before the members are destroyed, so a handler looping on the silent path can return
    // while the server still exists.
    ~Site() { closing = true; }
    // The paths asked, robots.txt included, in order.
    std::vector<std::string> order() {
        std::vector<std::string> out;
        for (const auto &r : server.requests())
            out.push_back(r.path);
        return out;
    }
    // Has no trailing slash, so callers append the path. Both host names lead to the same server
    // and differ just in the URL, which is enough to test the same-host rule.
    std::string base(const std::string &host = "site.test") const {
        return "http://" + host + ":" + std::to_string(server.port());
    }
};

// The returned environment keeps the pauses pointer, so the vector must outlive the crawl. With
// null the pauses are dropped.
llm::WebEnvironment site_environment(std::vector<std::chrono::milliseconds> *pauses = nullptr) {
    llm::WebEnvironment env;
    env.resolve = [](const std::string &host, std::uint16_t) {
        if (host == "site.test" || host == "sub.site.test")
            return llm::Resolution{{*llm::IpAddress::parse(test::kPrivateNetworkHost)}, {}};
        return llm::Resolution{{}, std::string("unknown")};
    };
    // Returns at once instead of sleeping, so a crawl of several pages costs no waiting time.
    env.pause = [pauses](std::chrono::milliseconds d) {
        if (pauses)
            pauses->push_back(d);
    };
    return env;
}

// Builds a page whose links show their own address as text. Nothing is escaped, so links and text
// must be plain.
std::string page(const std::vector<std::string> &links, const std::string &text = "") {
    std::string html = "<html><body><p>" + text + "</p>";
    for (const auto &l : links)
        html += "<a href=\"" + l + "\">" + l + "</a> ";
    return html + "</body></html>";
}

// The body is taken as variadic arguments because commas outside parentheses would otherwise split
// it into several macro arguments. It becomes a lambda capturing by reference, and the test is
// skipped when the namespace cannot be entered.
#define IN_PRIVATE_NETWORK(...)                                                                    \
    if (!test::run_in_private_network([&] __VA_ARGS__))                                            \
    SKIP_WITHOUT_DEPENDENCY() << "needs a network namespace of its own (run as root)"

// With depth 2, "/" is level 0, "/a", "/b" and the second "/" are level 1, and "/c" and "/d" are
// level 2. "/e" would be level 3 and is not asked for. The three spellings of "/a" collapse into
// one queue entry, and the subdomain link is refused by the default host rule. Six pages make five
// pauses: one between two pages, none for robots.txt.
TEST(WebCrawlSite, ReadsBreadthFirstQueuesOnceAndStaysOnTheHost) {
    IN_PRIVATE_NETWORK({
        Site site;
        const std::string sub = site.base("sub.site.test");
        site.pages["/"] = page({"/a#one", "/b", "/a#two", "/a", sub + "/x", "/"}, "start");
        site.pages["/a"] = page({"/c", "/b"}, "page a");
        site.pages["/b"] = page({"/d"}, "page b");
        site.pages["/c"] = page({}, "page c");
        site.pages["/d"] = page({"/e"}, "page d");
        std::vector<std::chrono::milliseconds> pauses;
        const std::string report = llm::web_crawl(
            {{"start_url", site.base() + "/#top"}, {"max_depth", 2}}, site_environment(&pauses));
        // The start URL was given with a fragment, so "/" without one is read once more.
        EXPECT_EQ(site.order(),
                  (std::vector<std::string>{"/robots.txt", "/", "/a", "/b", "/", "/c", "/d"}));
        EXPECT_EQ(pauses.size(), 5u);
        EXPECT_EQ(report.substr(0, report.find('\n')),
                  "Crawled 6 page(s) from " + site.base() +
                      "/#top (stopped because no matching links were left — this is every page "
                      "reachable under the given limits).");
        EXPECT_NE(report.find("\n## " + site.base() + "/a\n"), std::string::npos);
        EXPECT_EQ(report.find("## " + sub), std::string::npos);
    });
}

// The site has exactly three pages and the limit is three, so the queue is empty when the limit is
// reached. The limit must still be the reason reported, which fixes the order of the two checks.
TEST(WebCrawlSite, StopsAtThePageLimitBeforeLookingAtTheQueue) {
    IN_PRIVATE_NETWORK({
        Site site;
        site.pages["/"] = page({"/a", "/b"}, "start");
        site.pages["/a"] = page({}, "a");
        site.pages["/b"] = page({}, "b");
        const std::string report = llm::web_crawl(
            {{"start_url", site.base() + "/"}, {"max_pages", 3}}, site_environment());
        EXPECT_NE(
            report.find("Crawled 3 page(s) from " + site.base() + "/ (stopped at the 3-page limit"),
            std::string::npos)
            << report;
    });
}

// The clock is shared by pointer because now and pause are separate functions that must see the
// same time. It stands still except in pause: "/" is read at 0 s, the pause moves it to 61 s, "/a"
// is still read, and the check before "/b" finds the 60 s spent.
TEST(WebCrawlSite, StopsWhenTheTimeBudgetIsSpent) {
    IN_PRIVATE_NETWORK({
        Site site;
        site.pages["/"] = page({"/a", "/b"}, "start");
        site.pages["/a"] = page({}, "a");
        auto env = site_environment();
        auto clock = std::make_shared<llm::WebEnvironment::Clock::time_point>();
        env.now = [clock] { return *clock; };
        // The pause before the second page passes the budget: it is seen before the third.
        env.pause = [clock](std::chrono::milliseconds) { *clock += std::chrono::seconds(61); };
        const std::string report = llm::web_crawl({{"start_url", site.base() + "/"}}, env);
        EXPECT_NE(report.find("Crawled 2 page(s) from " + site.base() +
                              "/ (stopped after 60s, the crawl time budget"),
                  std::string::npos)
            << report;
        EXPECT_EQ(site.order(), (std::vector<std::string>{"/robots.txt", "/", "/a"}));
    });
}

// One site serves two crawls. In the first robots.txt is a 404, which forbids nothing, so the
// missing page itself is the cause. Then robots.txt is set to disallow everything, and the second
// crawl must pick that up afresh.
TEST(WebCrawlSite, FailsWhenTheStartPageCannotBeRead) {
    IN_PRIVATE_NETWORK({
        Site site;
        const std::string start = site.base() + "/";
        EXPECT_EQ(test::error_of([&] {
                      llm::web_crawl({{"start_url", site.base() + "/gone"}}, site_environment());
                  }),
                  "Crawled 0 pages from " + site.base() +
                      "/gone. The start page could not be "
                      "read: " +
                      site.base() + "/gone — HTTP 404 Not Found.");
        site.robots = "User-agent: *\nDisallow: /\n";
        site.pages["/"] = page({}, "start");
        EXPECT_EQ(test::error_of([&] {
                      llm::web_crawl({{"start_url", start}}, site_environment());
                  }),
                  "Crawled 0 pages from " + start +
                      ". The start page is disallowed by that site's robots.txt.");
        EXPECT_EQ(test::error_of([&] {
                      // Uses the default environment. The address check's message comes through as
                      // it is, without the "Crawled 0 pages" prefix.
                      llm::web_crawl({{"start_url", "http://127.0.0.1/"}});
                  }),
                  "blocked host: private/loopback address");
    });
}

// Past the start page, a bad page is counted and the crawl goes on. "/private/x" falls under the
// disallowed prefix and counts as skipped, "/missing" is a 404 and counts as unreadable. The 1500
// characters of "/long" are cut to exactly 1000, which takes both checks: 1000 followed by the
// note, and no run of 1001.
TEST(WebCrawlSite, ReportsSkippedAndFailedPagesAndCutsLongText) {
    IN_PRIVATE_NETWORK({
        Site site;
        site.robots = "User-agent: *\nDisallow: /private\n";
        site.pages["/"] = page({"/private/x", "/missing", "/long"}, "start");
        site.pages["/long"] = page({}, std::string(1500, 'z'));
        const std::string report =
            llm::web_crawl({{"start_url", site.base() + "/"}}, site_environment());
        EXPECT_NE(report.find("\n1 URL(s) were skipped because that site's robots.txt disallows "
                              "them.\n1 URL(s) could not be read.\n"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find(std::string(1000, 'z') + "\n[truncated — this result is "
                                                       "incomplete]\n"),
                  std::string::npos);
        EXPECT_EQ(report.find(std::string(1001, 'z')), std::string::npos);
    });
}

// The turn's stop cuts the page under way off: the crawl ends with its stop text at once, not when
// the silent page's own limit runs out and the start page counts as unreadable.
TEST(WebCrawlSite, AStopEndsThePageUnderWay) {
    // The crawl runs on a second thread so that this one can stop it midway. Waiting for two
    // requests, robots.txt and then "/", makes sure the stop lands while the silent page is
    // pending, not before it was asked for.
    IN_PRIVATE_NETWORK({
        Site site;
        site.silent_path = "/";
        auto env = site_environment();
        env.stop = std::make_shared<std::atomic<bool>>(false);
        auto crawl = std::async(std::launch::async, [&] {
            // The stop surfaces as an error, so its text is what the future carries. The lambda
            // uses site and env by reference. That holds even if an assertion returns early,
            // because a future from std::async waits for its task when destroyed, and this one is
            // destroyed before both.
            return test::error_of([&] { llm::web_crawl({{"start_url", site.base() + "/"}}, env); });
        });
        ASSERT_TRUE(site.server.wait_for(2)) << "the start page was never asked for";
        const auto stopped_at = std::chrono::steady_clock::now();
        env.stop->store(true);
        ASSERT_EQ(crawl.wait_for(llm::kCrawlRequestTimeout), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(2));
        EXPECT_EQ(crawl.get(), std::string(llm::kCrawlStopped));
        EXPECT_EQ(site.order(), (std::vector<std::string>{"/robots.txt", "/"}));
    });
}

} // namespace
} // namespace lumora
