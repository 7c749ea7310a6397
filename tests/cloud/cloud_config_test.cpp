/*
 * Checks how the cloud addresses are found: the proxy URL from the environment, an override that
 * skips discovery, the parsing of the discovery answer, and the cache in front of it. The lookups
 * share a cache that outlives a single call, so the fixture clears it around each test. A local
 * fake server plays the proxy and counts requests, which shows whether an answer came from the
 * cache. Time points are passed in, so expiry is tested without waiting.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "cloud/cloud_config.hpp"
#include "support/fake_http_server.hpp"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

class CloudConfigTest : public ::testing::Test {
  protected:
    void SetUp() override { cloud_config::testing::reset_cache(); }
    void TearDown() override { cloud_config::testing::reset_cache(); }
    // Keeps the override unset for the length of each test. A value left in the environment of the
    // test run would otherwise win over discovery and the fake server would not be asked.
    ScopedEnv no_override{"PROSODY_API_BASE_URL", std::nullopt};
};

TEST_F(CloudConfigTest, ProxyUrlAndBaseCleaning) {
    struct Case {
        std::optional<std::string> env;
        std::string url;
        std::optional<std::string> base;
    };
    const std::string def(cloud_config::kDefaultProxyUrl);
    // The URL loses only its outer spaces, while the base also loses trailing slashes. Unset,
    // blank or non-UTF-8 text falls back to the default. A lone "/" does not: it stays as the URL
    // and leaves no base at all.
    const Case cases[] = {
        {"  http://proxy.test//  ", "http://proxy.test//", "http://proxy.test"},
        {"   ", def, def},
        {std::nullopt, def, def},
        {"/", "/", std::nullopt},
        {"\xff\xfe", def, def},
    };
    for (const auto &c : cases) {
        ScopedEnv env("NORVANE_PROXY_URL", c.env);
        EXPECT_EQ(cloud_config::norvane_proxy_url(), c.url) << c.env.value_or("<unset>");
        EXPECT_EQ(cloud_config::norvane_proxy_base(), c.base) << c.env.value_or("<unset>");
    }
}

TEST_F(CloudConfigTest, OverrideWinsWithoutAnyRequest) {
    test::FakeHttpServer fake;
    fake.get("/v1/prosody-endpoint", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(R"({"base_url":"http://discovered"})", "application/json");
    });
    ScopedEnv proxy("NORVANE_PROXY_URL", fake.url());
    // The server would answer with a different address, so both the value and the request count of
    // 0 show that discovery was skipped. No lexical address comes with the override.
    ScopedEnv over("PROSODY_API_BASE_URL", "  http://prosody.local/ ");
    EXPECT_EQ(cloud_config::endpoints(),
              (cloud_config::Endpoints{"http://prosody.local", std::nullopt}));
    EXPECT_EQ(cloud_config::prosody_base_url(), "http://prosody.local");
    EXPECT_EQ(fake.count(), 0u);
}

TEST_F(CloudConfigTest, ParsingDiscoveryAnswers) {
    // A base counts only if it is a string that still has text after spaces and trailing slashes
    // are removed. Everything else, from "///" to a number or broken JSON, gives nullopt and does
    // not throw.
    const std::pair<std::string, std::optional<std::string>> bases[] = {
        {R"({"base_url":" http://a.test/ ","x":1})", "http://a.test"},
        {R"({"base_url":null})", std::nullopt},
        {R"({"other":"x"})", std::nullopt},
        {R"({"base_url":""})", std::nullopt},
        {R"({"base_url":"///"})", std::nullopt},
        {R"({"base_url":5})", std::nullopt},
        {"not json", std::nullopt},
        {R"(["http://a"])", std::nullopt},
    };
    for (const auto &[body, want] : bases)
        EXPECT_EQ(cloud_config::parse_prosody_endpoint(body), want) << body;

    std::string body = R"({"base_url":"http://p.test/","lexical_base_url":""})";
    cloud_config::Endpoints e{*cloud_config::parse_prosody_endpoint(body),
                              cloud_config::parse_lexical_endpoint(body)};
    EXPECT_EQ(e, (cloud_config::Endpoints{"http://p.test", std::nullopt}));
    // The lexical address is chosen in order: the explicit value, then the discovered lexical
    // address, then the prosody address. A blank explicit value counts as none given.
    EXPECT_EQ(cloud_config::pick_lexical(std::nullopt, e), "http://p.test");
    EXPECT_EQ(cloud_config::pick_lexical(" http://lex/ ", e), "http://lex");
    EXPECT_EQ(cloud_config::pick_lexical("  ", e), "http://p.test");
    e.lexical_base_url = "http://l.test";
    EXPECT_EQ(cloud_config::pick_lexical(std::nullopt, e), "http://l.test");
}

TEST_F(CloudConfigTest, CacheBoundaryAndStaleFallback) {
    test::FakeHttpServer fake;
    // The handler runs on the server's thread while the test changes these values, hence the
    // atomics.
    std::atomic<int> status{200};
    std::atomic<int> answer{1};
    fake.get("/v1/prosody-endpoint", [&](const httplib::Request &, httplib::Response &res) {
        res.status = status;
        res.set_content(R"({"base_url":"http://p)" + std::to_string(answer.load()) +
                            R"(/","lexical_base_url":"http://lex/"})",
                        "application/json");
    });
    // Trailing slashes of the proxy URL are dropped before the path is appended.
    ScopedEnv proxy("NORVANE_PROXY_URL", fake.url() + "//");

    auto t0 = cloud_config::Clock::now();
    EXPECT_EQ(cloud_config::endpoints(t0), (cloud_config::Endpoints{"http://p1", "http://lex"}));
    ASSERT_EQ(fake.count(), 1u);
    EXPECT_EQ(fake.requests()[0].path, "/v1/prosody-endpoint");

    answer = 2;
    // An answer is fresh for less than 600 seconds: at 599 the old p1 still comes from the cache,
    // at 600 the server is asked again and gives p2.
    EXPECT_EQ(cloud_config::prosody_base_url(t0 + 599s), "http://p1");
    EXPECT_EQ(fake.count(), 1u);
    EXPECT_EQ(cloud_config::prosody_base_url(t0 + 600s), "http://p2");
    EXPECT_EQ(fake.count(), 2u);

    // A failed discovery falls back to the last answer however old, and is retried next time.
    status = 500;
    EXPECT_EQ(cloud_config::prosody_base_url(t0 + 5000s), "http://p2");
    EXPECT_EQ(cloud_config::prosody_base_url(t0 + 5001s), "http://p2");
    // Each of the two failed lookups made its own request, taking the count from 2 to 4; a failure
    // does not renew the age of the cached answer.
    EXPECT_EQ(fake.count(), 4u);
    // The answer was fetched at t0 + 600s, so it is 4401 seconds old here, and this call does not
    // hand it out as the lookups above did.
    EXPECT_EQ(cloud_config::cached_prosody(false, t0 + 5001s), std::nullopt);
}

TEST_F(CloudConfigTest, UnreachableSinceStartGivesNothing) {
    // Nothing is expected to listen on port 1, so the request fails, and the cleared cache holds
    // no older answer to fall back on.
    ScopedEnv proxy("NORVANE_PROXY_URL", "http://127.0.0.1:1");
    EXPECT_EQ(cloud_config::endpoints(), std::nullopt);
    EXPECT_EQ(cloud_config::prosody_base_url(), std::nullopt);
}

} // namespace
} // namespace lumora
