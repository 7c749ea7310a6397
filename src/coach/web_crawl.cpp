/*
 * Walks a site breadth first and returns one text report. web_crawl turns its arguments into
 * settings, has the URL guard check the start page, then works through a queue: a page taken from
 * it passes the guard again, is held against its host's robots.txt, fetched, scanned for links and
 * reduced to readable text. extract_links finds the candidates and crawl_accepts, with
 * glob_matches behind it, decides which may join the queue. Queue, visited set, robots rules and
 * failures are locals of web_crawl, so a crawl starts with none of an earlier one's state.
 */
#include "coach/web_crawl.hpp"

#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "coach/chat_tools.hpp"
#include "coach/web_client.hpp"
#include "http/client.hpp"

namespace lumora::llm {

namespace {

using json = nlohmann::json;

// Absent, fractional, negative and non-numeric values all come back as nullopt, so the caller's
// value_or gives them the default: -5 for max_pages means 10, not 1.
std::optional<std::uint64_t> count_arg(const json &args, const char *key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer())
        return std::nullopt;
    // Tested before the signed read because a value above the int64 range would turn negative
    // there. The signed branch still has to accept positive numbers, since JSON built in code from
    // an int is stored as signed.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    if (v < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

using utf8::ascii_lower;

// Where the value of the tag's href attribute starts (just past its "="), if it has one.
std::optional<std::size_t> href_value_start(std::string_view lowered_tag) {
    std::size_t from = 0;
    while (true) {
        const auto h = lowered_tag.find("href", from);
        if (h == std::string_view::npos)
            return std::nullopt;
        from = h + 4;
        // The "href" found here is the tail of a longer name, such as "data-href", so the search
        // goes on behind it. The same happens when no "=" follows the name.
        if (h > 0 && is_name_char(lowered_tag[h - 1]))
            continue;
        std::size_t p = h + 4;
        while (p < lowered_tag.size() && is_tag_space(lowered_tag[p]))
            ++p;
        if (p < lowered_tag.size() && lowered_tag[p] == '=')
            return p + 1;
    }
}

// One pass over the input, so the "&" it writes is not looked at again: "a=1&amp;b=2" becomes
// "a=1&b=2", and "&amp;amp;" becomes "&amp;". The jump of 4 and the loop's own step together pass
// the five characters.
std::string replace_amp(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value.substr(i, 5) == "&amp;") {
            out += '&';
            i += 4;
        } else {
            out += value[i];
        }
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

struct Failure {
    std::string url;
    std::string reason;
};

} // namespace

// The wording ends up in brackets in the first line of web_crawl's report. The page count is used
// for the page limit alone.
std::string CrawlStop::describe(Kind stop, std::size_t pages) {
    switch (stop) {
    case PageLimit:
        return fmt::format("stopped at the {}-page limit — more matching pages exist, so this is "
                           "a partial view; raise max_pages or narrow url_pattern to see the rest",
                           pages);
    case TimeBudget:
        return fmt::format("stopped after {}s, the crawl time budget — more matching pages "
                           "exist, so this is a partial view",
                           kCrawlBudget.count());
    case Exhausted:
        break;
    }
    return "stopped because no matching links were left — this is every page reachable under the "
           "given limits";
}

// The lower bound matters as much as the upper: with 0 the crawl loop would stop before reading
// the start page. So 0 becomes 1 and 500 becomes 20.
std::uint64_t clamp_crawl_pages(std::uint64_t requested) {
    return std::clamp<std::uint64_t>(requested, 1, kCrawlMaxPages);
}

// A start_url that is a string, even an empty one, is accepted here; web_crawl leaves judging it
// to the guard.
CrawlSettings read_crawl_settings(const json &args) {
    if (!args.is_object())
        throw Error("missing start_url");
    const auto start = args.find("start_url");
    if (start == args.end() || !start->is_string())
        throw Error("missing start_url");
    CrawlSettings s;
    s.start_url = start->get<std::string>();
    s.max_pages = clamp_crawl_pages(count_arg(args, "max_pages").value_or(kCrawlDefaultPages));
    // Depth has no lower clamp because 0 is meaningful: it reads the start page and follows no
    // links. A value of 9 becomes 3.
    s.max_depth =
        std::min(count_arg(args, "max_depth").value_or(kCrawlDefaultDepth), kCrawlMaxDepth);
    if (const auto it = args.find("same_host_only"); it != args.end() && it->is_boolean())
        s.same_host_only = it->get<bool>();
    if (const auto it = args.find("url_pattern"); it != args.end() && it->is_string()) {
        const std::string raw = it->get<std::string>();
        // The trimmed text must be copied into a string within this statement, since trim returns
        // a view into the temporary that lossy made.
        const std::string pattern(utf8::trim(utf8::lossy(raw)));
        // A blank pattern counts as none, which keeps the promise that url_pattern is never empty.
        if (!pattern.empty())
            s.url_pattern = pattern;
    }
    return s;
}

// A line-by-line state machine: `applies` says whether the current group covers "*", `after_agent`
// whether the last directive was a user-agent line. Lines without a colon, blank ones included,
// change neither.
std::vector<std::string> robots_disallowed_prefixes(std::string_view robots_txt) {
    std::vector<std::string> out;
    bool applies = false;
    bool after_agent = false;
    for (std::string_view line : utf8::lines(robots_txt)) {
        if (const auto hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = utf8::trim(line);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string key = ascii_lower(utf8::trim(line.substr(0, colon)));
        const std::string_view value = utf8::trim(line.substr(colon + 1));
        if (key == "user-agent") {
            // Consecutive user-agent lines form one group, so "*" followed directly by another
            // name still applies. Once a different directive has come between, a new name starts a
            // new group and `applies` falls back to false unless that name is "*".
            applies = value == "*" || (applies && after_agent);
            after_agent = true;
        } else if (key == "disallow") {
            if (applies && !value.empty()) {
                const std::string_view part = value.substr(0, value.find('*'));
                if (!part.empty())
                    out.emplace_back(part);
            }
            after_agent = false;
        } else {
            after_agent = false;
        }
    }
    return out;
}

// The robots.txt address goes through the same guard and redirect policy as a page. A refused
// address, a status without success or a transport error gives an empty list, which web_crawl
// reads as no restriction.
std::vector<std::string> fetch_robots(const FetchUrl &page, const WebEnvironment &env) {
    const auto robots = resolve_reference(page.text, "/robots.txt");
    if (!robots)
        return {};
    auto checked = validate_fetch_url(*robots, env.resolve);
    const auto *url = std::get_if<FetchUrl>(&checked);
    if (!url)
        return {};
    try {
        const WebResponse response = web_get(
            *url, {kCrawlRequestTimeout, kRobotsBodyLimit, ssrf_redirect_policy(env.resolve)});
        if (!response.success())
            return {};
        return robots_disallowed_prefixes(body_text(response));
    } catch (const http::TransportError &) {
        return {}; // no usable robots.txt: no restriction
    }
}

// Tags are located in a lowercased copy while values are cut from the original, because paths can
// be case-sensitive. This works only as long as lowering keeps the byte length, so that one offset
// fits both strings.
std::vector<FetchUrl> extract_links(std::string_view html, std::string_view page_url) {
    const std::string lowered = ascii_lower(html);
    std::vector<FetchUrl> out;
    std::set<std::string> seen;
    std::size_t pos = 0;
    while (true) {
        const auto at = lowered.find("<a", pos);
        if (at == std::string::npos || at + 2 >= lowered.size())
            break;
        // Requiring white space after "<a" keeps "<article" and "<abbr" from being taken for
        // anchors.
        if (!is_tag_space(lowered[at + 2])) {
            pos = at + 2;
            continue;
        }
        const auto gt = lowered.find('>', at);
        if (gt == std::string::npos)
            break;
        pos = gt + 1;
        const std::string_view tag_lower = std::string_view(lowered).substr(at, gt - at);
        const std::string_view tag = html.substr(at, gt - at);
        const auto start = href_value_start(tag_lower);
        if (!start)
            continue;
        std::size_t p = *start;
        while (p < tag.size() && is_tag_space(tag[p]))
            ++p;
        std::string_view value;
        if (p < tag.size() && (tag[p] == '"' || tag[p] == '\'')) {
            // Without a closing quote the value runs to the end of the tag.
            const auto end = tag.find(tag[p], p + 1);
            value = tag.substr(p + 1, end == std::string_view::npos ? std::string_view::npos
                                                                    : end - p - 1);
        } else {
            auto end = p;
            while (end < tag.size() && !is_tag_space(tag[end]))
                ++end;
            value = tag.substr(p, end - p);
        }
        const std::string reference = replace_amp(utf8::trim(utf8::lossy(value)));
        auto resolved = resolve_reference(page_url, reference);
        if (!resolved)
            continue;
        // Cut before the duplicate check, so that "/guide#one" and "/guide#two" count as one link.
        if (const auto hash = resolved->find('#'); hash != std::string::npos)
            resolved->resize(hash);
        auto link = parse_web_url(*resolved);
        if (!link || !seen.insert(link->text).second)
            continue;
        out.push_back(std::move(*link));
    }
    return out;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
    if (pattern.find('*') == std::string_view::npos)
        return text.find(pattern) != std::string_view::npos;
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (true) {
        const auto star = pattern.find('*', from);
        pieces.push_back(pattern.substr(from, star == std::string_view::npos ? star : star - from));
        if (star == std::string_view::npos)
            break;
        from = star + 1;
    }
    if (!starts_with(text, pieces.front()))
        return false;
    std::size_t pos = pieces.front().size();
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        if (pieces[i].empty())
            continue;
        const auto found = text.find(pieces[i], pos);
        if (found == std::string_view::npos)
            return false;
        pos = found + pieces[i].size();
    }
    const std::string_view last = pieces.back();
    // The length test keeps the last piece from overlapping what is already matched: "ab*ba" does
    // not match "aba", since 3 is less than 2 + 2.
    return last.empty() ||
           (text.size() >= pos + last.size() && text.substr(text.size() - last.size()) == last);
}

bool crawl_accepts(const FetchUrl &link, const FetchUrl &start, const CrawlSettings &settings) {
    if (settings.same_host_only && link.host != start.host)
        return false;
    if (!settings.url_pattern)
        return true;
    return glob_matches(*settings.url_pattern, link.text) ||
           glob_matches(*settings.url_pattern, link.path);
}

std::string render_crawl_page(std::string_view url, const Extraction &page) {
    const bool raw = std::holds_alternative<Raw>(page);
    const std::string &text = raw ? std::get<Raw>(page).text : std::get<Article>(page).text;
    return fmt::format("\n## {}\n{}{}\n", url, raw ? std::string(kRawPageMarker) + "\n" : "",
                       truncate_tool_output(utf8::trim(text), kCrawlPageChars));
}

std::string web_crawl(const json &args, const WebEnvironment &env) {
    const CrawlSettings settings = read_crawl_settings(args);
    auto checked = validate_fetch_url(settings.start_url, env.resolve);
    if (auto *refusal = std::get_if<GuardRefusal>(&checked))
        throw Error(refusal->message);
    const FetchUrl start = std::get<FetchUrl>(std::move(checked));

    // URLs enter this set when they are queued, not when they are read, so a page linked from
    // several places is queued once.
    std::set<std::string> visited{start.text};
    std::deque<std::pair<FetchUrl, std::uint64_t>> queue{{start, 0}};
    std::map<std::string, std::vector<std::string>> robots;
    std::vector<std::pair<std::string, Extraction>> pages;
    std::size_t robots_skipped = 0;
    std::vector<Failure> failures;
    const auto started = env.now();
    CrawlStop::Kind stop = CrawlStop::Exhausted;

    const auto stopped = [&env] { return env.stop && env.stop->load(); };
    while (true) {
        if (stopped())
            throw Error(std::string(kCrawlStopped));
        // Pages that were read are what counts here; failures and robots.txt skips use up none of
        // max_pages.
        if (pages.size() >= settings.max_pages) {
            stop = CrawlStop::PageLimit;
            break;
        }
        // Checked between pages, so a request already under way can carry the crawl past the
        // budget.
        if (env.now() - started >= kCrawlBudget) {
            stop = CrawlStop::TimeBudget;
            break;
        }
        if (queue.empty()) {
            stop = CrawlStop::Exhausted;
            break;
        }
        // The entry is moved out before pop_front destroys it.
        auto [queued, depth] = std::move(queue.front());
        queue.pop_front();
        // Links were merely parsed when they were queued, so this is where their host first goes
        // through the resolver and the guard. A refused link is dropped without being counted as a
        // failure.
        auto again = validate_fetch_url(queued.text, env.resolve);
        auto *url = std::get_if<FetchUrl>(&again);
        if (!url)
            continue;
        // Rules are fetched once per host and crawl. An empty list is cached too, so a host
        // without a readable robots.txt is not asked again.
        auto cached = robots.find(url->host);
        if (cached == robots.end())
            cached = robots.emplace(url->host, fetch_robots(*url, env)).first;
        if (std::any_of(cached->second.begin(), cached->second.end(),
                        [&](const std::string &p) { return starts_with(url->path, p); })) {
            ++robots_skipped;
            continue;
        }
        // Placed after the robots.txt check so that a skipped URL costs no wait; there is also
        // none until a first page has been read.
        if (!pages.empty())
            env.pause(kCrawlPause);
        std::string body;
        try {
            // The callback lets a raised stop flag cut the transfer short. If that surfaces as one
            // of the exceptions below, it is noted as a failure, but the check at the top of the
            // loop then throws kCrawlStopped and no report is built.
            const WebResponse response = web_get(*url, {kCrawlRequestTimeout, kPageBodyLimit,
                                                        ssrf_redirect_policy(env.resolve), true,
                                                        [&] { return !stopped(); }});
            if (!response.success()) {
                failures.push_back(
                    {url->text, fmt::format("HTTP {}", http::status_text(response.status))});
                continue;
            }
            body = body_text(response);
        } catch (const http::BodyTooLarge &e) {
            failures.push_back({url->text, fmt::format("read body: {}", e.what())});
            continue;
        } catch (const http::TransportError &e) {
            failures.push_back({url->text, e.what()});
            continue;
        }
        // With max_depth 2, links are taken from pages at depth 0 and 1; pages at depth 2 are read
        // but not scanned. Breadth-first order means a URL is first queued at its smallest depth
        // among the pages read.
        if (depth < settings.max_depth)
            for (auto &link : extract_links(body, url->text))
                if (crawl_accepts(link, start, settings) && visited.insert(link.text).second)
                    queue.emplace_back(std::move(link), depth + 1);
        pages.emplace_back(url->text, extract_readable(body, url->text));
    }

    // Links are queued only from a page that was read, so with no pages the first failure is the
    // start page itself. The reason stays empty when the start page was neither tried nor
    // disallowed, for example when the guard refused it on the second check.
    if (pages.empty()) {
        std::string reason;
        if (!failures.empty())
            reason = fmt::format(" The start page could not be read: {} — {}.", failures[0].url,
                                 failures[0].reason);
        else if (robots_skipped > 0)
            reason = " The start page is disallowed by that site's robots.txt.";
        throw Error(fmt::format("Crawled 0 pages from {}.{}", start.text, reason));
    }
    std::string report = fmt::format("Crawled {} page(s) from {} ({}).\n", pages.size(), start.text,
                                     CrawlStop::describe(stop, pages.size()));
    if (robots_skipped > 0)
        report +=
            fmt::format("{} URL(s) were skipped because that site's robots.txt disallows them.\n",
                        robots_skipped);
    if (!failures.empty())
        report += fmt::format("{} URL(s) could not be read.\n", failures.size());
    for (const auto &[page_url, extraction] : pages)
        report += render_crawl_page(page_url, extraction);
    return report;
}

} // namespace lumora::llm
