/*
 * Exercises the guard that decides which URLs may be fetched: it parses the URL, judges scheme and
 * host, looks up names, and refuses when an address falls in a forbidden range. Most name lookups
 * go to a table instead of DNS, which fixes the answers and lets the lookups be counted. An
 * accepted URL carries its approved addresses, which are then pinned so that the client connects
 * to what was checked. The same address rules come back for redirect targets and, through
 * allow_connect, at the moment of connecting.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/url_guard.hpp"
#include "support/fake_http_server.hpp"

namespace lumora {
namespace {

using llm::FetchUrl;
using llm::GuardRefusal;
using llm::IpAddress;

// A text that does not parse marks the test as failed but still returns a default address, so the
// remaining rows of a table are run too.
IpAddress ip(const std::string &text) {
    auto a = IpAddress::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(IpAddress{});
}

TEST(UrlGuard, ForbiddenAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        // IPv4: each forbidden range at its edges, and the allowed neighbours
        {"0.0.0.0", true},
        {"0.255.255.255", true},
        {"1.0.0.0", false},
        {"10.1.2.3", true},
        {"11.0.0.0", false},
        {"100.63.255.255", false},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.0", false},
        {"127.0.0.1", true},
        {"169.254.1.1", true},
        {"172.15.255.255", false},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.0.2.1", true},
        {"192.168.1.1", true},
        {"198.51.100.7", true},
        {"203.0.113.9", true},
        {"255.255.255.255", true},
        {"255.255.255.254", false},
        {"224.0.0.1", false},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"1.2.3.4", false},
        // IPv6
        {"::", true},
        {"::1", true},
        {"fc00::1", true},
        {"fdff::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"2606:4700::1111", false},
        // IPv6 forms carrying an IPv4 address are judged by it
        {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"::127.0.0.1", true},
        {"::8.8.8.8", false},
        {"64:ff9b::10.0.0.1", true},
        {"64:ff9b::8.8.8.8", false},
        {"2002:c0a8:0101::1", true}, // 6to4 of 192.168.1.1
        {"2002:0808:0808::1", false},
    };
    for (const auto &[text, forbidden] : cases)
        EXPECT_EQ(llm::is_forbidden_ip(ip(text)), forbidden) << text;
}

// A resolver that answers from a table and counts its lookups.
struct TableResolver {
    std::map<std::string, llm::Resolution> answers;
    // Holds host and port in the order asked, including names the table does not know.
    std::vector<std::pair<std::string, std::uint16_t>> asked;

    // The returned function keeps a pointer to this object, so the object must outlive it and stay
    // where it is. In return, answers and asked can still be changed after the resolver has been
    // handed out.
    llm::Resolver resolver() {
        return [this](const std::string &host, std::uint16_t port) {
            asked.emplace_back(host, port);
            auto it = answers.find(host);
            // An unknown name yields an error text and no addresses. That differs from a table
            // entry with an empty list and no error, and the guard words the two refusals
            // differently.
            if (it == answers.end())
                return llm::Resolution{{}, std::string("Name or service not known")};
            return it->second;
        };
    }
};

// Folds both results into one string so that a table can compare them. The "ok " prefix keeps an
// accepted URL apart from a refusal message, and the text after it is the normalised URL.
std::string outcome(const std::variant<FetchUrl, GuardRefusal> &result) {
    if (const auto *refusal = std::get_if<GuardRefusal>(&result))
        return refusal->message;
    return "ok " + std::get<FetchUrl>(result).text;
}

TEST(UrlGuard, ChecksInOrderWithTheirTexts) {
    TableResolver dns;
    dns.answers["public.test"] = {{ip("93.184.216.34")}, {}};
    // One allowed and one forbidden address, in both orders, so looking at just the first or just
    // the last address would fail one of the two names.
    dns.answers["mixed-a.test"] = {{ip("93.184.216.34"), ip("10.0.0.5")}, {}};
    dns.answers["mixed-b.test"] = {{ip("10.0.0.5"), ip("93.184.216.34")}, {}};
    dns.answers["mapped.test"] = {{ip("::ffff:127.0.0.1")}, {}};
    dns.answers["empty.test"] = {{}, {}};
    // The key is the ASCII form because the guard converts the host before the lookup; under
    // "bücher.test" the name would not be found.
    dns.answers["xn--bcher-kva.test"] = {{ip("93.184.216.34")}, {}};
    const auto resolve = dns.resolver();

    struct Case {
        std::string url;
        std::string expected;
        // Literal addresses, refused schemes and unparsable URLs must be settled without a lookup,
        // so they expect 0.
        std::size_t lookups;
    };
    const std::vector<Case> cases = {
        {"http://10.1.2.3/", "blocked host: private/loopback address", 0},
        {"http://1.2.3.4/", "ok http://1.2.3.4/", 0},
        {"http://2130706433/", "blocked host: private/loopback address", 0},
        {"http://0x7f.1/", "blocked host: private/loopback address", 0},
        {"http://0.0.0.0:8080/", "blocked host: private/loopback address", 0},
        {"http://100.64.0.1/", "blocked host: private/loopback address", 0},
        {"http://169.254.1.1/", "blocked host: private/loopback address", 0},
        {"http://192.0.2.1/", "blocked host: private/loopback address", 0},
        {"http://224.0.0.1/", "ok http://224.0.0.1/", 0},
        {"https://198.18.0.1/a?b", "ok https://198.18.0.1/a?b", 0},
        {"http://[::1]:8080/", "blocked host: private/loopback address", 0},
        {"http://[::ffff:10.0.0.1]/", "blocked host: private/loopback address", 0},
        {"http://[2001:db8::1]/", "ok http://[2001:db8::1]/", 0},
        {"ftp://public.test/", "blocked URL scheme: ftp", 0},
        {"file:///etc/hosts", "blocked URL scheme: file", 0},
        {"public.test", "invalid URL: Bad scheme", 0},
        {"http://256.1.1.1/", "invalid URL: IPv4 address out of range", 0},
        {"http://Public.TEST:8080/x", "ok http://public.test:8080/x", 1},
        {"http://mixed-a.test/", "blocked host: resolves to a private/loopback address", 1},
        {"http://mixed-b.test/", "blocked host: resolves to a private/loopback address", 1},
        {"http://mapped.test/", "blocked host: resolves to a private/loopback address", 1},
        {"http://empty.test/", "host did not resolve", 1},
        {"http://unknown.test/", "DNS resolution failed: Name or service not known", 1},
        {"https://bücher.test/", "ok https://xn--bcher-kva.test/", 1},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so that the size below counts the lookups of this URL alone.
        dns.asked.clear();
        EXPECT_EQ(outcome(llm::validate_fetch_url(c.url, resolve)), c.expected) << c.url;
        EXPECT_EQ(dns.asked.size(), c.lookups) << c.url;
    }
    // The port goes with the name: explicit, else the scheme's.
    dns.asked.clear();
    llm::validate_fetch_url("http://public.test/", resolve);
    llm::validate_fetch_url("https://public.test/", resolve);
    llm::validate_fetch_url("https://public.test:8443/", resolve);
    EXPECT_EQ(dns.asked, (std::vector<std::pair<std::string, std::uint16_t>>{
                             {"public.test", 80}, {"public.test", 443}, {"public.test", 8443}}));
}

TEST(UrlGuard, LocalhostIsRefusedAfterTheSystemLookup) {
    int lookups = 0;
    // Wraps the real system lookup just to count it. The expected text says "resolves to", so
    // localhost is refused for its addresses and not for its name.
    const llm::Resolver counting = [&](const std::string &host, std::uint16_t port) {
        ++lookups;
        return llm::system_resolver()(host, port);
    };
    EXPECT_EQ(outcome(llm::validate_fetch_url("http://localhost:8080/", counting)),
              "blocked host: resolves to a private/loopback address");
    EXPECT_EQ(lookups, 1);
}

TEST(UrlGuard, RedirectPolicyFollowsFourAndStopsAtRefusedTargets) {
    TableResolver dns;
    dns.answers["next.test"] = {{ip("93.184.216.34")}, {}};
    const auto policy = llm::ssrf_redirect_policy(dns.resolver());
    // The list starts with the first URL, so it holds one entry before the first hop and five
    // after four follows. That is the point where the next hop fails.
    std::vector<std::string> visited{"http://start.test/"};
    for (int i = 0; i < 4; ++i) {
        auto decision = policy("http://next.test/" + std::to_string(i), visited);
        ASSERT_TRUE(std::holds_alternative<llm::RedirectFollow>(decision)) << i;
        // The decision to follow brings the approved addresses of the new target along, so each
        // hop can be pinned like the first URL.
        EXPECT_EQ(std::get<llm::RedirectFollow>(decision).target.approved.size(), 1u);
        visited.push_back("http://next.test/" + std::to_string(i));
    }
    auto fifth = policy("http://next.test/4", visited);
    ASSERT_TRUE(std::holds_alternative<llm::RedirectFail>(fifth));
    EXPECT_EQ(std::get<llm::RedirectFail>(fifth).error, "too many redirects");

    // A list of one keeps the hop count out of play, so these results come from the target alone.
    // A refused target gives a stop, which is a different outcome from the failure for too many
    // hops.
    const std::vector<std::string> one{"http://start.test/"};
    EXPECT_TRUE(std::holds_alternative<llm::RedirectStop>(policy("http://127.0.0.1/", one)));
    EXPECT_TRUE(std::holds_alternative<llm::RedirectStop>(policy("ftp://next.test/", one)));
}

TEST(UrlGuard, PinsTheApprovedAddresses) {
    TableResolver dns;
    dns.answers["two.test"] = {{ip("93.184.216.34"), ip("2606:4700::1111")}, {}};
    // std::get throws if the URL was refused, which ends the test here instead of checking pins of
    // nothing.
    auto url = std::get<FetchUrl>(llm::validate_fetch_url("https://two.test/", dns.resolver()));
    // The entry has the host:port:addresses form that curl takes for fixed name resolution. The
    // port 443 comes from the scheme, both addresses share one entry, and the IPv6 one is put in
    // brackets.
    EXPECT_EQ(llm::pinned_addresses(url),
              std::vector<std::string>{"two.test:443:93.184.216.34,[2606:4700::1111]"});
    auto literal = std::get<FetchUrl>(llm::validate_fetch_url("http://1.2.3.4/", dns.resolver()));
    // A literal address has no name to look up, so there is nothing to pin.
    EXPECT_TRUE(llm::pinned_addresses(literal).empty());
}

// The check made before every connection of a guarded request: a loopback server is never
// reached, whatever the address the client was about to use.
TEST(UrlGuard, ConnectionCheckRefusesForbiddenAddresses) {
    test::FakeHttpServer server;
    server.get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("secret", "text/plain");
    });
    http::Request request;
    request.url = server.url() + "/";
    // The URL goes straight to perform without validate_fetch_url, so this hook is the one thing
    // that can refuse the loopback address.
    request.allow_connect = llm::allows_connection;
    try {
        http::perform(request);
        FAIL() << "the loopback server was reached";
    } catch (const http::TransportError &e) {
        // The refusal reaches the caller as a failed connection, and the zero count below shows
        // that no request arrived.
        EXPECT_TRUE(e.connect_failed()) << e.what();
    }
    EXPECT_EQ(server.count(), 0u);
}

TEST(UrlGuard, ResolvesReferencesAsBrowsersDo) {
    // The base has a query and a fragment to show what survives: an empty reference keeps the
    // query and drops the fragment, while a path reference drops both. "../up" is taken from /dir/
    // and so lands at /up. Backslashes are read as slashes, so "\\evil.test\x" names another host
    // just as "//Other.TEST/x" does.
    const std::string base = "http://site.test/dir/page.html?a=b#frag";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "http://site.test/dir/page.html?a=b"},
        {"#top", "http://site.test/dir/page.html?a=b#top"},
        {"other.html", "http://site.test/dir/other.html"},
        {"../up", "http://site.test/up"},
        {"//Other.TEST/x", "http://other.test/x"},
        {"\\\\evil.test\\x", "http://evil.test/x"},
        {"/robots.txt", "http://site.test/robots.txt"},
    };
    for (const auto &[reference, expected] : cases)
        EXPECT_EQ(llm::resolve_reference(base, reference).value_or("<none>"), expected)
            << reference;
    EXPECT_FALSE(llm::resolve_reference(base, "mailto:a@b.test"));
}

} // namespace
} // namespace lumora
