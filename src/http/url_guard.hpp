#pragma once
// The one guard every outside web address passes, the coach's fetches and plugin downloads alike
// (namespace llm): only http and https URLs whose host is, or resolves only to, a public address,
// also for every redirect; the addresses it approved are the only ones a request may then connect
// to, so a name that answers differently a moment later (DNS rebinding) cannot lead a request
// onto the learner's machine or network.
//
// The resolver is a parameter so tests can answer names as they like; it is never chosen from
// outside input, and no switch lets loopback or private addresses through.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sockaddr;

namespace lumora::llm {

// An IPv4 or IPv6 address.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{}; // IPv4: the first four

    // A dotted IPv4 address or an IPv6 address without brackets, exactly; none otherwise.
    static std::optional<IpAddress> parse(std::string_view text);
    static std::optional<IpAddress> from_sockaddr(const sockaddr &address);
    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    std::string text() const; // IPv6 without brackets
    bool operator==(const IpAddress &) const = default;
};

// True for the private, loopback, link-local, documentation and other non-public addresses. An
// IPv6 address that carries an IPv4 one (mapped ::ffff:a.b.c.d, compatible ::a.b.c.d, the
// translation prefix 64:ff9b::/96 and 6to4 2002::/16) is judged as that IPv4 address.
bool is_forbidden_ip(const IpAddress &address);

// What a name lookup answered: the addresses in the resolver's order, or its error text.
struct Resolution {
    std::vector<IpAddress> addresses;
    std::optional<std::string> error;
};
using Resolver = std::function<Resolution(const std::string &host, std::uint16_t port)>;
// The system's resolver (getaddrinfo); it blocks the calling thread.
Resolver system_resolver();

// A URL the guard accepted.
struct FetchUrl {
    std::string text;       // the URL as parsed and written back (host lowercased, ASCII form)
    std::string scheme;     // "http" or "https"
    std::string host;       // as the URL writes it ("[2001:db8::1]" for IPv6)
    std::uint16_t port = 0; // explicit, or 80 / 443
    std::string path;       // without query or fragment
    // The addresses approved for a host name; empty for an address written as the host.
    std::vector<IpAddress> approved;
};

// The guard's refusals, in the order the checks run.
inline constexpr std::string_view kBlockedLiteral = "blocked host: private/loopback address";
inline constexpr std::string_view kBlockedResolved =
    "blocked host: resolves to a private/loopback address";
inline constexpr std::string_view kNoAddresses = "host did not resolve";
inline constexpr std::string_view kNoHost = "URL has no host";
inline constexpr std::string_view kTooManyRedirects = "too many redirects";

struct GuardRefusal {
    std::string message;
};

// Checks `text` and answers the accepted URL or the refusal ("invalid URL: {}", "blocked URL
// scheme: {}", "URL has no host", the two blocked-host texts, "DNS resolution failed: {}", "host
// did not resolve").
std::variant<FetchUrl, GuardRefusal> validate_fetch_url(std::string_view text,
                                                        const Resolver &resolve);
std::variant<FetchUrl, GuardRefusal> validate_fetch_url(std::string_view text);

// A parsed absolute http or https URL without the guard's checks (no lookup): for the links and
// redirects that are judged later, and for the search page. None when it does not parse as such.
std::optional<FetchUrl> parse_web_url(std::string_view text);
// `reference` resolved against `base` as a relative reference; none when that fails.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// What to do with one redirect.
struct RedirectFollow {
    FetchUrl target;
};
struct RedirectStop {};
struct RedirectFail {
    std::string error;
};
using RedirectDecision = std::variant<RedirectFollow, RedirectStop, RedirectFail>;
// Given the redirect's target (already resolved against the URL that answered) and the URLs
// visited in this request so far, the requested one first.
using RedirectPolicy =
    std::function<RedirectDecision(const std::string &target, const std::vector<std::string> &)>;

// At most 4 redirects ("too many redirects" at the fifth); each target through the guard, and a
// refused target stops the chain with the redirect response as the answer.
RedirectPolicy ssrf_redirect_policy(Resolver resolve);
RedirectPolicy ssrf_redirect_policy();
// An ordinary client's handling: up to 10 redirects to any http or https URL, unguarded.
RedirectPolicy ordinary_redirect_policy();

// The resolve-list entries that pin a request for `url` to its approved addresses.
std::vector<std::string> pinned_addresses(const FetchUrl &url);
// The connection check of guarded requests: refuses every forbidden address.
bool allows_connection(const sockaddr &address);

} // namespace lumora::llm
