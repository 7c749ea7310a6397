/*
 * Turns a URL text into a FetchUrl or a refusal, and decides which addresses a request for it may
 * connect to. parse() does the syntax work with libcurl's URL handle and libidn2;
 * validate_fetch_url() then judges the host itself when it is a literal address, or else the
 * answer of one resolver call. The addresses that pass travel in FetchUrl::approved, which
 * pinned_addresses() turns into a resolve-list entry, while allows_connection() applies
 * is_forbidden_ip() once more to the address being connected to. The redirect policies check the
 * number of URLs visited first and then hand the target to validate_fetch_url() or
 * parse_web_url().
 */
#include "http/url_guard.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/utf8.hpp"

namespace lumora::llm {

namespace {

// Ties a libcurl URL handle to a unique_ptr, so the early returns in parse() release it too.
struct UrlDeleter {
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

UrlHandle new_url() {
    // The initialiser of the static runs once, even when several threads arrive together, so
    // libcurl is set up before the first curl_url() here.
    static const bool initialised = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)initialised;
    UrlHandle u(curl_url());
    if (!u)
        throw std::bad_alloc();
    return u;
}

// Copies one part out of the handle. None stands both for an error and for a part the URL lacks.
// The text belongs to libcurl, so it is copied before curl_free().
std::optional<std::string> get_part(CURLU *u, CURLUPart part, unsigned flags = 0) {
    char *value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value)
        return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

using utf8::ascii_lower;

// A URL text as a browser's address parser takes it: leading and trailing C0 controls and spaces
// dropped, tabs and line breaks removed anywhere, and in http(s) URLs a backslash before the query
// read as a slash.
std::string prepare(std::string_view text) {
    // Without the cast a byte of 0x80 or more would be negative where char is signed and count as
    // blank, which would strip UTF-8 characters from the ends.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    return out;
}

void slashes_for_backslashes(std::string &text) {
    const auto end = text.find_first_of("?#");
    for (std::size_t i = 0; i < std::min(end, text.size()); ++i)
        if (text[i] == '\\')
            text[i] = '/';
}

bool is_special(std::string_view text) {
    const std::string head = ascii_lower(text.substr(0, 6));
    return head.rfind("http:", 0) == 0 || head.rfind("https:", 0) == 0;
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host whose last label is a number is an IPv4 address to a browser, and fails when it is not a
// valid one (libcurl takes "256.1.1.1" for a name).
bool ends_in_number(std::string_view host) {
    // Drops the dot that closes a fully qualified name; otherwise the last label of "1.2.3.4."
    // would be empty and the host would pass for a name.
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (all_digits(last))
        return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    return false;
}

using ParseResult = std::variant<FetchUrl, GuardRefusal>;

GuardRefusal invalid(std::string_view why) { return {fmt::format("invalid URL: {}", why)}; }

// With `base` the text is resolved against a copy of that handle, so relative references work and
// the caller's handle stays unchanged; without it the text must bring its own scheme. No lookup
// happens here, and `approved` stays empty.
ParseResult parse(std::string_view raw, const UrlHandle *base = nullptr) {
    std::string text = prepare(raw);
    if (base || is_special(text)) // the bases here are http(s) URLs
        slashes_for_backslashes(text);
    UrlHandle u = base ? UrlHandle(curl_url_dup(base->get())) : new_url();
    if (!u)
        throw std::bad_alloc();
    // The flag lets libcurl accept schemes it does not support, so the check below can refuse them
    // by name instead of with a general parse error.
    const CURLUcode rc =
        curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return invalid(curl_url_strerror(rc));
    FetchUrl out;
    out.scheme = ascii_lower(get_part(u.get(), CURLUPART_SCHEME).value_or(""));
    if (out.scheme != "http" && out.scheme != "https")
        return GuardRefusal{fmt::format("blocked URL scheme: {}", out.scheme)};
    auto host = get_part(u.get(), CURLUPART_HOST);
    if (!host || host->empty())
        return GuardRefusal{std::string(kNoHost)};
    if (host->front() == '[') {
        // libcurl keeps the zone apart from the host, so without this check it would silently be
        // missing from `out.host`.
        if (get_part(u.get(), CURLUPART_ZONEID))
            return invalid("IPv6 zone identifiers are not allowed");
        out.host = ascii_lower(*host);
    } else {
        std::string ascii = *host;
        // A name with non-ASCII characters becomes its ASCII form ("bücher.example" turns into
        // "xn--bcher-kva.example"), so the lookup, the pins and the written URL share one
        // spelling.
        if (std::any_of(ascii.begin(), ascii.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            char *converted = nullptr;
            const int idn = idn2_lookup_u8(reinterpret_cast<const uint8_t *>(ascii.c_str()),
                                           reinterpret_cast<uint8_t **>(&converted),
                                           IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
            if (idn != IDN2_OK)
                return invalid(idn2_strerror(idn));
            ascii = converted;
            idn2_free(converted);
        }
        ascii = ascii_lower(ascii);
        if (ends_in_number(ascii) && !IpAddress::parse(ascii))
            return invalid("IPv4 address out of range");
        // Puts a changed host back into the handle; otherwise the URL written out below would keep
        // the old spelling while `out.host` has the new one.
        if (ascii != *host && curl_url_set(u.get(), CURLUPART_HOST, ascii.c_str(), 0) != CURLUE_OK)
            return invalid("bad host name");
        out.host = std::move(ascii);
    }
    const auto port = get_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    out.port = static_cast<std::uint16_t>(port ? std::stoul(*port) : 0);
    out.path = get_part(u.get(), CURLUPART_PATH).value_or("/");
    auto full = get_part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!full)
        return invalid("cannot write the URL back");
    out.text = std::move(*full);
    return out;
}

// Brackets must hold an IPv6 address and a bare host an IPv4 one. None means a name to look up, or
// a bracketed host that is no address, which validate_fetch_url() refuses separately.
std::optional<IpAddress> literal_host(const FetchUrl &url) {
    if (url.host.size() > 2 && url.host.front() == '[' && url.host.back() == ']') {
        auto a = IpAddress::parse(std::string_view(url.host).substr(1, url.host.size() - 2));
        return a && a->v6 ? a : std::nullopt;
    }
    auto a = IpAddress::parse(url.host);
    return a && !a->v6 ? a : std::nullopt;
}

bool in_v4(const std::uint8_t *b, std::uint32_t net, int bits) {
    const std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                            (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
    // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 bits gets its mask separately.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (v & mask) == (net & mask);
}

constexpr std::uint32_t ip4(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
           std::uint32_t(d);
}

bool forbidden_v4(const std::uint8_t *b) {
    struct Range {
        std::uint32_t net;
        int bits;
    };
    static constexpr Range kForbidden[] = {
        {ip4(0, 0, 0, 0), 8},      {ip4(10, 0, 0, 0), 8},         {ip4(100, 64, 0, 0), 10},
        {ip4(127, 0, 0, 0), 8},    {ip4(169, 254, 0, 0), 16},     {ip4(172, 16, 0, 0), 12},
        {ip4(192, 0, 2, 0), 24},   {ip4(192, 168, 0, 0), 16},     {ip4(198, 51, 100, 0), 24},
        {ip4(203, 0, 113, 0), 24}, {ip4(255, 255, 255, 255), 32},
    };
    return std::any_of(std::begin(kForbidden), std::end(kForbidden),
                       [&](const Range &r) { return in_v4(b, r.net, r.bits); });
}

bool zeros(const std::uint8_t *b, int n) {
    return std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; });
}

} // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton() reads up to a terminator, which a string_view need not have.
    const std::string s(text);
    IpAddress a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1)
        return a;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.v6 = true;
        return a;
    }
    return std::nullopt;
}

// `address` must be the head of a complete sockaddr_in or sockaddr_in6, as its family says,
// because the whole structure is copied. Any other family answers none.
std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr &address) {
    IpAddress a;
    if (address.sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &address, sizeof in);
        std::memcpy(a.bytes.data(), &in.sin_addr, 4);
        return a;
    }
    if (address.sa_family == AF_INET6) {
        sockaddr_in6 in{};
        std::memcpy(&in, &address, sizeof in);
        std::memcpy(a.bytes.data(), &in.sin6_addr, 16);
        a.v6 = true;
        return a;
    }
    return std::nullopt;
}

// The other twelve bytes stay zero, as they do in parse(), so the same address compares equal
// however it was made.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress out;
    out.bytes[0] = a;
    out.bytes[1] = b;
    out.bytes[2] = c;
    out.bytes[3] = d;
    return out;
}

std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {0};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

bool is_forbidden_ip(const IpAddress &address) {
    const std::uint8_t *b = address.bytes.data();
    if (!address.v6)
        return forbidden_v4(b);
    // Forms that carry an IPv4 address are judged by it (::, ::1 and ::ffff:0:0/96 among them).
    if (zeros(b, 10) && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0)))
        return forbidden_v4(b + 12);
    // The IPv4 address sits in the last four bytes: 64:ff9b::a00:1 is judged as 10.0.0.1.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(b + 4, 8))
        return forbidden_v4(b + 12);
    // Here it follows the two prefix bytes: 2002:7f00:1:: is judged as 127.0.0.1.
    if (b[0] == 0x20 && b[1] == 0x02)
        return forbidden_v4(b + 2);
    if ((b[0] & 0xfe) == 0xfc) // unique local
        return true;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) // link-local
        return true;
    return false;
}

Resolver system_resolver() {
    return [](const std::string &host, std::uint16_t port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Naming one socket type keeps getaddrinfo() from listing an address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *list = nullptr;
        const std::string service = std::to_string(port);
        const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        Resolution out;
        if (rc != 0) {
            // EAI_SYSTEM means the real cause is in errno, which must be read before another call
            // changes it.
            out.error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc);
            return out;
        }
        for (addrinfo *p = list; p; p = p->ai_next)
            if (p->ai_addr)
                if (auto a = IpAddress::from_sockaddr(*p->ai_addr))
                    out.addresses.push_back(*a);
        freeaddrinfo(list);
        return out;
    };
}

std::variant<FetchUrl, GuardRefusal> validate_fetch_url(std::string_view text,
                                                        const Resolver &resolve) {
    auto parsed = parse(text);
    if (auto *refusal = std::get_if<GuardRefusal>(&parsed))
        return *refusal;
    auto url = std::get<FetchUrl>(std::move(parsed));
    // A literal address needs no lookup. `approved` stays empty, so pinned_addresses() yields no
    // entry for it.
    if (auto literal = literal_host(url)) {
        if (is_forbidden_ip(*literal))
            return GuardRefusal{std::string(kBlockedLiteral)};
        return url;
    }
    if (url.host.front() == '[') // an IPv6 host that is not an address
        return GuardRefusal{"invalid URL: invalid IPv6 address"};
    const Resolution found = resolve(url.host, url.port);
    if (found.error)
        return GuardRefusal{fmt::format("DNS resolution failed: {}", *found.error)};
    if (found.addresses.empty())
        return GuardRefusal{std::string(kNoAddresses)};
    // One forbidden address refuses the whole name, even beside public ones, since a connection
    // could go to any address in the list.
    for (const auto &a : found.addresses)
        if (is_forbidden_ip(a))
            return GuardRefusal{std::string(kBlockedResolved)};
    url.approved = found.addresses;
    return url;
}

std::variant<FetchUrl, GuardRefusal> validate_fetch_url(std::string_view text) {
    return validate_fetch_url(text, system_resolver());
}

std::optional<FetchUrl> parse_web_url(std::string_view text) {
    auto parsed = parse(text);
    if (auto *url = std::get_if<FetchUrl>(&parsed))
        return std::move(*url);
    return std::nullopt;
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
    UrlHandle b = new_url();
    if (curl_url_set(b.get(), CURLUPART_URL, std::string(base).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return std::nullopt;
    std::string ref = prepare(reference);
    // libcurl resolves these two against the folder; a browser keeps the document.
    if (ref.empty() || ref.front() == '#') {
        // A null value removes the fragment, so an empty reference gives the base without one; "+
        // 1" skips the "#", which is not part of the fragment's text.
        curl_url_set(b.get(), CURLUPART_FRAGMENT, ref.empty() ? nullptr : ref.c_str() + 1, 0);
        return get_part(b.get(), CURLUPART_URL);
    }
    auto parsed = parse(ref, &b);
    if (auto *url = std::get_if<FetchUrl>(&parsed))
        return url->text;
    return std::nullopt;
}

RedirectPolicy ssrf_redirect_policy(Resolver resolve) {
    return [resolve =
                std::move(resolve)](const std::string &target,
                                    const std::vector<std::string> &visited) -> RedirectDecision {
        // `visited` starts with the requested URL, so it holds four entries at the fourth redirect
        // and five at the fifth, which fails. Counting first spares the lookup for a chain that is
        // already too long.
        if (visited.size() > 4)
            return RedirectFail{std::string(kTooManyRedirects)};
        auto checked = validate_fetch_url(target, resolve);
        if (auto *url = std::get_if<FetchUrl>(&checked))
            return RedirectFollow{std::move(*url)};
        // Every refusal ends here, a failed lookup as much as a blocked address, and its message
        // is dropped.
        return RedirectStop{};
    };
}

RedirectPolicy ssrf_redirect_policy() { return ssrf_redirect_policy(system_resolver()); }

RedirectPolicy ordinary_redirect_policy() {
    return
        [](const std::string &target, const std::vector<std::string> &visited) -> RedirectDecision {
            // Counted the same way: ten entries at the tenth redirect still pass, eleven do not.
            if (visited.size() > 10)
                return RedirectFail{std::string(kTooManyRedirects)};
            if (auto url = parse_web_url(target))
                return RedirectFollow{std::move(*url)};
            return RedirectStop{};
        };
}

std::vector<std::string> pinned_addresses(const FetchUrl &url) {
    if (url.approved.empty())
        return {};
    std::string entry = fmt::format("{}:{}:", url.host, url.port);
    for (std::size_t i = 0; i < url.approved.size(); ++i) {
        if (i > 0)
            entry += ',';
        const auto &a = url.approved[i];
        entry += a.v6 ? "[" + a.text() + "]" : a.text();
    }
    return {entry};
}

bool allows_connection(const sockaddr &address) {
    const auto a = IpAddress::from_sockaddr(address);
    // An address of another family than IPv4 or IPv6 cannot be judged and is refused.
    return a && !is_forbidden_ip(*a);
}

} // namespace lumora::llm
