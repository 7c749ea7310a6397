/*
 * Checks how usage events are merged, buffered and sent to the proxy named by NORVANE_PROXY_URL.
 * The pure steps (merge, payload_json, push_and_take) are called directly with fixed values and
 * clock times, while the sending paths run against a local HTTP server whose received requests are
 * the evidence. The environment variable is process-wide state, so each sending test sets it
 * through a ScopedEnv before it builds a Reporter or calls send.
 */
#include <gtest/gtest.h>

#include "cloud/usage_reporter.hpp"
#include "support/fake_http_server.hpp"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using usage_reporter::Service;
using usage_reporter::UsageEvent;

struct FakeUsageProxy {
    test::FakeHttpServer server;
    // Declared after server because members are built in declaration order and the constructor
    // needs server.url(). The constructor's own initialiser replaces the nullopt default given
    // here.
    ScopedEnv env{"NORVANE_PROXY_URL", std::nullopt};
    FakeUsageProxy() : env("NORVANE_PROXY_URL", server.url()) {
        server.post("/v1/usage",
                    [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
    }
    // The events of one received request.
    nlohmann::json events(std::size_t i) {
        // The first at() throws for a request that has not arrived, so callers wait for it or
        // check the count first.
        return nlohmann::json::parse(server.requests().at(i).body).at("events");
    }
};

TEST(UsageReporter, MergeAndPayload) {
    std::vector<UsageEvent> events = {
        {Service::Cartesia, 10, 1, std::nullopt},
        {Service::Azure, 2.5, 1, std::nullopt},
        {Service::Cartesia, 5, 1, 1.0},
    };
    auto merged = usage_reporter::merge(events);
    ASSERT_EQ(merged.size(), 2u);
    // Services keep the order of their first appearance. 10 + 5 units and 1 + 1 counts give 15 and
    // 2, and an absent units_aux joined with 1.0 gives 1.0.
    EXPECT_EQ(merged[0], (UsageEvent{Service::Cartesia, 15, 2, 1.0}));
    EXPECT_EQ(merged[1], (UsageEvent{Service::Azure, 2.5, 1, std::nullopt}));
    // nlohmann::json sorts object keys, so the exact text can be compared. An absent units_aux is
    // left out, not written as null.
    EXPECT_EQ(usage_reporter::payload_json(merged).dump(),
              R"({"events":[{"count":2,"service":"cartesia","units":15.0,"units_aux":1.0},)"
              R"({"count":1,"service":"azure","units":2.5}]})");

    // Sums of units_aux, and the 32-bit count wraps.
    auto wrapped = usage_reporter::merge(
        {{Service::Runpod, 1, 0xFFFFFFFFu, 2.0}, {Service::Runpod, 1, 2, 3.0}});
    // The count is 0xFFFFFFFF + 2 = 1 modulo 2^32, while units (1 + 1) and units_aux (2 + 3) add
    // up as usual.
    EXPECT_EQ(wrapped[0], (UsageEvent{Service::Runpod, 2, 1, 5.0}));

    // Nine bytes of UTF-8 at three bytes a character, so a count of bytes would give 9.
    EXPECT_EQ(usage_reporter::char_count("\xEC\x95\x88\xEB\x85\x95\xED\x95\x98"),
              3u); // three syllables
}

TEST(UsageReporter, BatchIsTakenAtTwentyEventsOrTwoMinutes) {
    auto t0 = usage_reporter::Clock::now();
    usage_reporter::Buffer buffer;
    for (int i = 0; i < 19; ++i)
        EXPECT_FALSE(usage_reporter::push_and_take(buffer, {Service::Azure, 1}, t0 + 100s));
    // The twentieth event triggers the batch by number alone, as the oldest one is only 19 s old.
    auto batch = usage_reporter::push_and_take(buffer, {Service::Cartesia, 4}, t0 + 119s);
    ASSERT_TRUE(batch);
    EXPECT_TRUE(buffer.empty());
    ASSERT_EQ(batch->size(), 2u);
    EXPECT_EQ((*batch)[0], (UsageEvent{Service::Azure, 19, 19}));
    EXPECT_EQ((*batch)[1], (UsageEvent{Service::Cartesia, 4, 1}));

    // The buffer starts again at t0. Age runs from its oldest event: 119.999 s is too young and
    // 120 s is enough, though the event before came only 1 ms earlier.
    EXPECT_FALSE(usage_reporter::push_and_take(buffer, {Service::Runpod, 1}, t0));
    EXPECT_FALSE(usage_reporter::push_and_take(buffer, {Service::Runpod, 1}, t0 + 119s + 999ms));
    batch = usage_reporter::push_and_take(buffer, {Service::Runpod, 1}, t0 + 120s);
    ASSERT_TRUE(batch);
    EXPECT_EQ(*batch, (std::vector<UsageEvent>{{Service::Runpod, 3, 3}}));
}

TEST(UsageReporter, FullBatchIsSentInTheBackground) {
    FakeUsageProxy proxy;
    usage_reporter::Reporter reporter;
    for (int i = 0; i < 19; ++i)
        reporter.record({Service::Cartesia, 2}, i == 0 ? "jwt-1" : std::optional<std::string>());
    reporter.record({Service::Azure, 1.5}, "jwt-2");
    // record() can return before the request has arrived, so this wait must come before seen[0] is
    // read; the ASSERT stops the test rather than index an empty list.
    ASSERT_TRUE(proxy.server.wait_for(1));
    auto seen = proxy.server.requests();
    EXPECT_EQ(seen[0].path, "/v1/usage");
    EXPECT_EQ(seen[0].authorization, "Bearer jwt-2"); // the latest sign-in token seen
    EXPECT_EQ(proxy.events(0),
              nlohmann::json::parse(R"([{"service":"cartesia","units":38.0,"count":19},
                                                         {"service":"azure","units":1.5,"count":1}])"));
}

TEST(UsageReporter, NineteenEventsWaitForTheExitFlush) {
    FakeUsageProxy proxy;
    usage_reporter::Reporter reporter;
    for (int i = 0; i < 19; ++i)
        reporter.record({Service::Runpod, 10}, "jwt");
    EXPECT_TRUE(usage_reporter::flush_at_exit(reporter, 5s));
    // One request carrying all 19: nothing was sent before the exit.
    ASSERT_EQ(proxy.server.count(), 1u);
    EXPECT_EQ(proxy.events(0),
              nlohmann::json::parse(R"([{"service":"runpod","units":190.0,"count":19}])"));

    // An exit with an empty buffer sends nothing.
    EXPECT_TRUE(usage_reporter::flush_at_exit(reporter, 5s));
    EXPECT_EQ(proxy.server.count(), 1u);
}

TEST(UsageReporter, NothingIsSentWithoutProxyOrSignInToken) {
    FakeUsageProxy proxy;
    {
        usage_reporter::Reporter never_signed_in;
        // 25 events exceed the batch size of 20, so the missing token has to stop a full batch
        // too, not just the explicit flush.
        for (int i = 0; i < 25; ++i)
            never_signed_in.record({Service::Azure, 1}, std::nullopt);
        never_signed_in.flush_pending();
        // The events are gone, not kept for a later token.
        never_signed_in.flush_now("jwt");
    }
    {
        // A bare "/" counts as no proxy. It hides the server's URL for this block; send() reports
        // that by throwing, while record() and flush_pending() stay quiet.
        ScopedEnv unconfigured("NORVANE_PROXY_URL", "/");
        usage_reporter::Reporter reporter;
        for (int i = 0; i < 3; ++i)
            reporter.record({Service::Azure, 1}, "jwt");
        reporter.flush_pending();
        EXPECT_THROW(usage_reporter::send({{Service::Azure, 1}}, "jwt"), Error);
    }
    std::this_thread::sleep_for(200ms); // room for a background batch, were one wrongly sent
    EXPECT_EQ(proxy.server.count(), 0u);
}

TEST(UsageReporter, SendReportsStatusWithReasonPhrase) {
    test::FakeHttpServer server;
    server.post("/v1/usage",
                [](const httplib::Request &, httplib::Response &res) { res.status = 500; });
    ScopedEnv env("NORVANE_PROXY_URL", server.url());
    try {
        usage_reporter::send({{Service::Azure, 1}}, "jwt");
        // FAIL() returns from the test at once, so a send() that does not throw cannot pass.
        FAIL();
    } catch (const Error &e) {
        EXPECT_STREQ(e.what(), "usage proxy 500 Internal Server Error");
    }
    try {
        // The server would answer 500 here too, so the different text shows that the missing token
        // is what gets reported.
        usage_reporter::send({{Service::Azure, 1}}, std::nullopt);
        FAIL();
    } catch (const Error &e) {
        EXPECT_STREQ(e.what(), "no jwt");
    }
}

TEST(UsageReporter, ExitFlushIsBoundedWhenTheProxyHangs) {
    test::SilentServer silent;
    ScopedEnv env("NORVANE_PROXY_URL", silent.url());
    // Static: the flush task may outlive this test by its own time-out.
    static usage_reporter::Reporter reporter;
    reporter.record({Service::Azure, 1}, "jwt");
    auto start = std::chrono::steady_clock::now();
    // False means that the flush had not finished when its 300 ms ran out.
    EXPECT_FALSE(usage_reporter::flush_at_exit(reporter, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s); // a guard, far above the bound
}

} // namespace
} // namespace lumora
