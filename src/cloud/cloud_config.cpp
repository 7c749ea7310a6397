/*
 * Resolves the base addresses of the proxy and of the services behind it from environment
 * variables, a built-in default and a discovery request. endpoints tries the prosody override, the
 * fresh cache, the network and finally the stale cache; a successful discovery refills the one
 * slot that the mutex guards. A failed discovery yields an absent value instead of a transport
 * error, and pick_lexical then chooses the lexical base from an override and the endpoints found.
 */
#include "cloud/cloud_config.hpp"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "base/utf8.hpp"

namespace lumora::cloud_config {

namespace {

struct CacheEntry {
    Endpoints endpoints;
    Instant discovered;
};

std::mutex g_cache_mu;
std::optional<CacheEntry> g_cache;

std::optional<std::string> env_utf8(std::string_view name) {
    // The copy into a std::string supplies the terminating null that getenv needs and a
    // string_view does not promise.
    const char *v = std::getenv(std::string(name).c_str());
    if (!v || !utf8::is_valid(v))
        return std::nullopt;
    return std::string(v);
}

std::optional<std::string> parse_member(std::string_view body, const char *key) {
    auto j = json_strict::parse_or_discarded(body);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    // Cleaning makes a blank member read like a missing one: " / " is trimmed to "/", loses its
    // slash and becomes nullopt.
    return clean(it->get_ref<const std::string &>());
}

std::optional<Endpoints> discover_prosody() {
    std::string url = norvane_proxy_url();
    // Trailing slashes go first so that the joined path has no doubled one.
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    http::Request req;
    req.url = url + "/v1/prosody-endpoint";
    req.timeouts = kDiscoveryTimeouts;
    try {
        auto resp = http::perform(req);
        if (!resp.success())
            return std::nullopt;
        auto base = parse_prosody_endpoint(resp.body);
        // The prosody base is required for a discovery to count, while the lexical base may be
        // absent.
        if (!base)
            return std::nullopt;
        return Endpoints{*base, parse_lexical_endpoint(resp.body)};
    } catch (const http::TransportError &) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> clean(std::string_view url) {
    std::string_view s = utf8::trim(url);
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    if (s.empty())
        return std::nullopt;
    return std::string(s);
}

std::string norvane_proxy_url() {
    if (auto v = env_utf8(kProxyUrlEnv)) {
        auto t = utf8::trim(*v);
        if (!t.empty())
            return std::string(t);
    }
    return std::string(kDefaultProxyUrl);
}

// A blank variable already yields the default, so this is absent only when the variable consists
// of slashes alone.
std::optional<std::string> norvane_proxy_base() { return clean(norvane_proxy_url()); }

std::optional<std::string> env_prosody_override() {
    auto v = env_utf8(kProsodyOverrideEnv);
    return v ? clean(*v) : std::nullopt;
}

std::optional<std::string> env_lexical_override() {
    const char *v = std::getenv(std::string(kLexicalOverrideEnv).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<Endpoints> cached_prosody(bool allow_stale, Instant now) {
    std::lock_guard lock(g_cache_mu);
    if (!g_cache)
        return std::nullopt;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - g_cache->discovered);
    // Ages are cut to whole seconds, so 599.9 s still passes as 599 while 600 s is stale.
    if (!allow_stale && age >= kCacheLifetime)
        return std::nullopt;
    return g_cache->endpoints;
}

std::optional<Endpoints> endpoints(Instant now) {
    // The override bypasses cache and network and names no lexical base, so pick_lexical falls
    // back to this same base unless it has an override of its own.
    if (auto base = env_prosody_override())
        return Endpoints{*base, std::nullopt};
    if (auto fresh = cached_prosody(false, now))
        return fresh;
    // The lock is not held across the request: concurrent misses each discover.
    auto found = discover_prosody();
    // The old entry keeps its discovery time, so the next call tries the network again before
    // settling for it.
    if (!found)
        return cached_prosody(true, now);
    std::lock_guard lock(g_cache_mu);
    g_cache = CacheEntry{*found, now};
    return found;
}

std::optional<std::string> prosody_base_url(Instant now) {
    auto e = endpoints(now);
    return e ? std::optional<std::string>(e->base_url) : std::nullopt;
}

std::string pick_lexical(const std::optional<std::string> &override_url,
                         const Endpoints &endpoints) {
    if (override_url) {
        // An override that is blank or only slashes counts as none, and the choice falls through
        // to the discovered lexical base, then to the prosody base.
        if (auto c = clean(*override_url))
            return *c;
    }
    if (endpoints.lexical_base_url)
        return *endpoints.lexical_base_url;
    return endpoints.base_url;
}

std::optional<std::string> parse_prosody_endpoint(std::string_view body) {
    return parse_member(body, "base_url");
}

std::optional<std::string> parse_lexical_endpoint(std::string_view body) {
    return parse_member(body, "lexical_base_url");
}

namespace testing {
void reset_cache() {
    std::lock_guard lock(g_cache_mu);
    g_cache.reset();
}
} // namespace testing

} // namespace lumora::cloud_config
