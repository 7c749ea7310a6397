/*
 * Checks the two token clients, one for voice and one for speech, which fetch short-lived tokens
 * from the same proxy route and cache them. FakeTokenProxy points NORVANE_PROXY_URL at a local
 * server, and the fixture empties both caches around each test because they outlive single calls.
 * Times are passed in as arguments, so expiry is tested without waiting. A lookup uses a fresh
 * cached token first and otherwise needs a configured proxy and then a sign-in token.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "cloud/access_token_client.hpp"
#include "cloud/azure_token_client.hpp"
#include "support/fake_http_server.hpp"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

// A token endpoint whose next answer the test sets.
struct FakeTokenProxy {
    test::FakeHttpServer server;
    std::mutex mu;
    int status = 200;
    std::string body = R"({"token":"t1","region":"westeurope"})";
    // Declared after server because it is built from the server's URL, and members are initialized
    // in this order. The constructor's own initializer replaces the default given here.
    ScopedEnv env{"NORVANE_PROXY_URL", std::nullopt};

    FakeTokenProxy() : env("NORVANE_PROXY_URL", server.url()) {
        // Both clients post to this one path and name the service they want in the body; the fake
        // ignores that and gives either of them the same answer.
        server.post("/v1/token", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(mu);
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    void answer(int s, std::string b) {
        std::lock_guard lock(mu);
        status = s;
        body = std::move(b);
    }
};

class TokenClientsTest : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // The caches belong to the process and not to a client object, so a token left by one test
    // would be served to the next.
    static void clear() {
        access_token_client::clear();
        azure_token_client::clear();
    }
    // Returns the exception's text, or a marker when nothing was thrown, so success and failure
    // can sit in the same table.
    template <typename F> static std::string error_of(F &&f) {
        try {
            f();
        } catch (const std::exception &e) {
            return e.what();
        }
        return "<no error>";
    }
};

TEST_F(TokenClientsTest, ErrorTable) {
    FakeTokenProxy proxy;
    std::string long_body;
    for (int i = 0; i < 300; ++i)
        long_body += "\xC3\xA9"; // 300 characters, 600 bytes
    // The quoted body is cut at 200 characters, here 400 bytes, with no ellipsis. Two-byte
    // characters make a cut by bytes show up as a mismatch.
    std::string first_200;
    for (int i = 0; i < 200; ++i)
        first_200 += "\xC3\xA9";

    struct Case {
        int status;
        std::string body;
        std::string voice;
        std::string speech;
    };
    // 401, 429 and 503 give fixed texts whatever the body says. The last two rows separate the
    // clients: voice needs only the token, while speech also needs a region.
    const Case cases[] = {
        {401, "nope", "AUTH_REQUIRED: sign in to use cloud voice",
         "AUTH_REQUIRED: sign in to use cloud voice"},
        {429, "{\"detail\":\"whatever\"}", "RATE_LIMITED: usage limit reached, try again later",
         "RATE_LIMITED: usage limit reached, try again later"},
        {503, "", "TEMPORARILY_UNAVAILABLE: service is busy, try again shortly",
         "TEMPORARILY_UNAVAILABLE: service is busy, try again shortly"},
        {500, long_body, "Token proxy 500: " + first_200, "Token proxy 500: " + first_200},
        {200, R"({"token":"","region":"r"})", "Token proxy returned empty token",
         "Azure token proxy returned empty token or region"},
        {200, R"({"token":"t","region":""})", "<no error>",
         "Azure token proxy returned empty token or region"},
    };
    for (const auto &c : cases) {
        proxy.answer(c.status, c.body);
        // fetch_and_cache contacts the proxy even when a token is cached. That matters because the
        // last row stores one for voice, and a cached lookup would then hide the bad answers tried
        // after the loop.
        EXPECT_EQ(error_of([] { access_token_client::fetch_and_cache("jwt"); }), c.voice)
            << c.status;
        EXPECT_EQ(error_of([] { azure_token_client::fetch_and_cache("jwt"); }), c.speech)
            << c.status;
    }

    // Answers that do not match the record.
    proxy.answer(200, R"({"token":"t"})");
    EXPECT_EQ(error_of([] {
                  azure_token_client::fetch_and_cache("jwt");
              }).rfind("Azure token proxy returned invalid JSON: ", 0),
              0u);
    proxy.answer(200, "<html>");
    EXPECT_EQ(error_of([] {
                  access_token_client::fetch_and_cache("jwt");
              }).rfind("Token proxy returned invalid JSON: ", 0),
              0u);
    proxy.answer(200, R"({"token":7})");
    EXPECT_EQ(error_of([] {
                  access_token_client::fetch_and_cache("jwt");
              }).rfind("Token proxy returned invalid JSON: ", 0),
              0u);
}

TEST_F(TokenClientsTest, MissingSignInOrProxy) {
    FakeTokenProxy proxy;
    EXPECT_EQ(error_of([] { access_token_client::get_access_token(std::nullopt); }),
              "AUTH_REQUIRED: sign in to use cloud voice");
    EXPECT_EQ(error_of([] { azure_token_client::get_token(std::nullopt); }),
              "AUTH_REQUIRED: sign in to use pronunciation");
    // Neither client contacts the proxy when there is no sign-in token to send.
    EXPECT_EQ(proxy.server.count(), 0u);

    // A lone slash counts as no address at all. This setting overrides the one made by proxy until
    // the end of the test.
    ScopedEnv unconfigured("NORVANE_PROXY_URL", "/");
    EXPECT_FALSE(access_token_client::proxy_configured());
    EXPECT_FALSE(azure_token_client::proxy_configured());
    // The first call lacks a sign-in token as well, yet the missing proxy is what gets reported,
    // so that check comes first.
    for (auto text : {error_of([] { access_token_client::get_access_token(std::nullopt); }),
                      error_of([] { azure_token_client::get_token("jwt"); })})
        EXPECT_EQ(text, "NORVANE_PROXY_URL not set in config/dev.env");
}

TEST_F(TokenClientsTest, SignInTokenNeverTravelsOverPlainHttpToAnotherHost) {
    ScopedEnv insecure("NORVANE_PROXY_URL", "http://proxy.example.invalid");
    // The refusal is worded as an unreachable proxy, so callers see one kind of failure whether
    // the request was refused locally or lost on the way.
    EXPECT_EQ(error_of([] { access_token_client::get_access_token("jwt"); }),
              "Token proxy unreachable: the sign-in token is sent only over https or to a loopback "
              "address");
    EXPECT_EQ(error_of([] {
                  azure_token_client::get_token("jwt");
              }).rfind("Azure token proxy unreachable: ", 0),
              0u);
}

TEST_F(TokenClientsTest, ReuseUntil539SecondsThenRefetch) {
    FakeTokenProxy proxy;
    // Later calls pass t0 plus an offset as the current time, which moves them past expiry without
    // any real delay.
    auto t0 = access_token_client::Clock::now();
    EXPECT_EQ(access_token_client::get_access_token("jwt", t0), "t1");
    EXPECT_EQ(azure_token_client::get_token("jwt", t0),
              (azure_token_client::Token{"t1", "westeurope"}));
    ASSERT_EQ(proxy.server.count(), 2u);
    auto seen = proxy.server.requests();
    EXPECT_EQ(seen[0].authorization, "Bearer jwt");
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"service", "cartesia"}}));
    EXPECT_EQ(nlohmann::json::parse(seen[1].body), (nlohmann::json{{"service", "azure"}}));

    // The new answer shows where a token came from: t1 can only be the cached one and t2 only a
    // new fetch.
    proxy.answer(200, R"({"token":"t2","region":"eastus"})");
    // Served from the cache, even without a sign-in token.
    EXPECT_EQ(access_token_client::get_access_token(std::nullopt, t0 + 539s), "t1");
    EXPECT_EQ(azure_token_client::get_token(std::nullopt, t0 + 539s).token, "t1");
    EXPECT_EQ(proxy.server.count(), 2u);
    // The limit is exclusive: 539 s still reuses the token and 540 s fetches again, once for each
    // client, which brings the count from 2 to 4.
    EXPECT_EQ(access_token_client::get_access_token("jwt", t0 + 540s), "t2");
    EXPECT_EQ(azure_token_client::get_token("jwt", t0 + 540s),
              (azure_token_client::Token{"t2", "eastus"}));
    EXPECT_EQ(proxy.server.count(), 4u);

    // A failed fetch keeps the cached entry; clear forgets it.
    proxy.answer(503, "");
    auto t1 = t0 + 540s;
    // fetch_and_cache skips the lookup, so the 503 is really met although t2 is only a second old.
    EXPECT_THROW(access_token_client::fetch_and_cache("jwt", t1 + 1s), Error);
    EXPECT_EQ(access_token_client::get_access_token("jwt", t1 + 2s), "t2");
    access_token_client::clear();
    azure_token_client::clear();
    EXPECT_THROW(access_token_client::get_access_token("jwt", t1 + 3s), Error);
    EXPECT_THROW(azure_token_client::get_token("jwt", t1 + 3s), Error);
    // Four earlier requests, one failed refresh and one failed fetch for each client after
    // clearing make seven; the lookup at t1 + 2 s came from the cache.
    EXPECT_EQ(proxy.server.count(), 7u);
}

TEST_F(TokenClientsTest, UnresponsiveProxyFailsWithinTheTimeout) {
    test::SilentServer silent;
    ScopedEnv proxy("NORVANE_PROXY_URL", silent.url());
    // This test measures real time, since the limits of 300 and 500 ms act on an actual
    // connection.
    auto start = std::chrono::steady_clock::now();
    std::string text = error_of([] {
        access_token_client::get_access_token("jwt", access_token_client::Clock::now(),
                                              {300ms, 500ms});
    });
    // Running out of time is reported in the same way as a proxy that cannot be reached.
    EXPECT_EQ(text.rfind("Token proxy unreachable: ", 0), 0u) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s); // a guard, far above the limits
}

} // namespace
} // namespace lumora
