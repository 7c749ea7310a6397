/*
 * Provides the web search and the two single-page fetches, and turns their failures into
 * lumora::Error texts the model can read. web_fetch and fetch_remote_text both go through
 * guarded_fetch, which checks the address, sends the request and insists on a successful status;
 * they differ in body limit and in what they make of the body. web_search takes its address from
 * the environment and hands the page to parse_ddg_results. The defaults of WebEnvironment that
 * need a definition are here too.
 */
#include "coach/web_tools.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "coach/web_client.hpp"
#include "coach/web_text.hpp"
#include "http/client.hpp"

#ifndef LUMORA_WEB_SEARCH_URL
// Used unless the build defines its own address.
#define LUMORA_WEB_SEARCH_URL "https://html.duckduckgo.com/html/"
#endif

namespace lumora::llm {

namespace {

constexpr std::string_view kNoSearchResults =
    "search failed: no results could be parsed from DuckDuckGo's response, which usually means a "
    "bot challenge or a change to their markup. No results were retrieved — do not answer as "
    "though any were.";

// Converts the guard's refusal into an exception, so that callers hold a FetchUrl that has passed
// it.
FetchUrl checked(std::string_view url, const Resolver &resolve) {
    auto result = validate_fetch_url(url, resolve);
    if (auto *refusal = std::get_if<GuardRefusal>(&result))
        throw Error(refusal->message);
    return std::get<FetchUrl>(std::move(result));
}

// One guarded GET whose status must be 2xx; failures in the texts both fetches share.
WebResponse guarded_fetch(std::string_view url, const WebEnvironment &env, std::size_t body_limit) {
    // The check covers the given address; the redirect policy passed below gets the same resolver
    // for the addresses that follow.
    const FetchUrl target = checked(url, env.resolve);
    WebResponse response;
    try {
        response = web_get(target, {kWebTimeout, body_limit, ssrf_redirect_policy(env.resolve)});
    } catch (const http::BodyTooLarge &e) {
        throw Error(fmt::format("read body: {}", e.what()));
    } catch (const http::TransportError &e) {
        throw Error(fmt::format("fetch failed: {}", e.what()));
    }
    if (!response.success())
        throw Error(fmt::format("HTTP {}", http::status_text(response.status)));
    return response;
}

} // namespace

std::string_view WebEnvironment::default_search_url() { return LUMORA_WEB_SEARCH_URL; }

void WebEnvironment::sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

// Encoding keeps the query inside its one parameter: "a b&c" becomes "a+b%26c", so the "&" cannot
// begin another.
std::string form_value(std::string_view text) { return percent::encode(text, percent::kFormValue); }

std::string web_search(std::string_view query, const WebEnvironment &env) {
    const auto url = parse_web_url(fmt::format("{}?q={}", env.search_url, form_value(query)));
    if (!url)
        throw Error("search request failed: the search address is not a web address");
    WebResponse response;
    try {
        // The fixed search page is not a learner-given address: an ordinary client's handling.
        response = web_get(*url, {kWebTimeout, kPageBodyLimit, ordinary_redirect_policy(), false});
    } catch (const http::BodyTooLarge &e) {
        throw Error(fmt::format("read response: {}", e.what()));
    } catch (const http::TransportError &e) {
        throw Error(fmt::format("search request failed: {}", e.what()));
    }
    // Stricter than the fetches, which accept any successful status: here a 202 is an error as
    // well.
    if (response.status != 200)
        throw Error(fmt::format(
            "search failed: DuckDuckGo returned HTTP {}. This usually means the search was "
            "rate-limited or challenged as a bot. No results were retrieved — do not answer as "
            "though any were.",
            http::status_text(response.status)));
    auto results = parse_ddg_results(body_text(response));
    if (!results)
        throw Error(std::string(kNoSearchResults));
    return std::move(*results);
}

std::string web_fetch(std::string_view url, const WebEnvironment &env) {
    const WebResponse response = guarded_fetch(url, env, kPageBodyLimit);
    // The address the response finally came from is passed on, not the one asked for, as the two
    // differ after a redirect.
    return render_fetch_result(extract_readable(body_text(response), response.final_url));
}

std::string fetch_remote_text(std::string_view url, const WebEnvironment &env) {
    const WebResponse response = guarded_fetch(url, env, kRemoteTextBodyLimit);
    std::string text = body_text(response);
    // The limit counts characters while resize counts bytes, so first_chars supplies the byte
    // length of the prefix and no character is cut in half.
    text.resize(utf8::first_chars(text, kRemoteTextChars).size());
    return text;
}

} // namespace lumora::llm
