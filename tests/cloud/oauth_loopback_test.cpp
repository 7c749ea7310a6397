/*
 * Checks the local listener that catches the browser's redirect at the end of an OAuth sign-in. A
 * listener takes one connection, reads code and error from the query, answers with a fixed page
 * and emits one "oauth-callback" event; if nobody connects before its deadline, the event carries
 * the error "timeout". The parsing is tested alone on strings, and the rest goes over real
 * loopback sockets. Events arrive from the background, so tests wait for them in the recording
 * app, and tear-down stops all listeners.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/oauth_loopback.hpp"
#include "commands/registry.hpp"
#include "http/client.hpp"
#include "main/command_table.hpp"
#include "support/recording_app.hpp"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using oauth_loopback::OAuthCallback;

nlohmann::json callback_json(std::optional<std::string> code, std::optional<std::string> error) {
    return oauth_loopback::to_json(OAuthCallback{std::move(code), std::move(error)});
}

TEST(OAuthLoopback, ParsesTheQuery) {
    // The UTF-8 form of U+FFFD, which takes the place of a byte that is not valid UTF-8, such as
    // the decoded %FF.
    const std::string fffd = "\xEF\xBF\xBD";
    // An absent parameter is nullopt, but one present without a value is "". The last repeat wins,
    // names are case-sensitive, and "code%3D" decodes to the name "code=", which is not "code".
    // Incomplete or non-hex escapes stay as written. Only the first "?" starts the query, so a
    // later one belongs to the value.
    const std::pair<std::string, OAuthCallback> cases[] = {
        {"/callback?code=ab%2Fc+d&state=x", {"ab/c d", std::nullopt}},
        {"/?error=access_denied", {std::nullopt, "access_denied"}},
        {"/?code", {"", std::nullopt}},
        {"/?code=&error=", {"", ""}},
        {"/?code=1&code=2", {"2", std::nullopt}},
        {"/?CODE=1&code%3D=2", {std::nullopt, std::nullopt}},
        {"/callback", {std::nullopt, std::nullopt}},
        {"", {std::nullopt, std::nullopt}},
        {"/?code=%41%2B+", {"A+ ", std::nullopt}},
        {"/?code=ab%4", {"ab%4", std::nullopt}},
        {"/?code=%zz1", {"%zz1", std::nullopt}},
        {"/?code=%4g%", {"%4g%", std::nullopt}},
        {"/?code=%FFok", {fffd + "ok", std::nullopt}},
        {"/?a=1&code=x%20y?z=1", {"x y?z=1", std::nullopt}},
    };
    for (const auto &[target, want] : cases)
        EXPECT_EQ(oauth_loopback::parse_callback(target), want) << target;

    EXPECT_EQ(oauth_loopback::request_target("GET /cb?code=1 HTTP/1.1\r\nHost: x\r\n\r\n"),
              "/cb?code=1");
    // Any run of spaces or tabs separates the parts of the request line.
    EXPECT_EQ(oauth_loopback::request_target("GET    /a \t HTTP/1.1"), "/a");
    // The search ends with the first line: a request line without a target gives "" and does not
    // pick up "/b" from the next line.
    EXPECT_EQ(oauth_loopback::request_target("GET\r\n/b c"), "");
    EXPECT_EQ(oauth_loopback::request_target(""), "");
}

class ListenerTest : public ::testing::Test {
  protected:
    // Listeners emit into rec.events, so they must stop while rec still exists. TearDown runs
    // before the fixture's members are destroyed.
    void TearDown() override { oauth_loopback::stop_all(); }
    test::RecordingApp rec;

    std::string base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_F(ListenerTest, AnswersTheBrowserAndEmitsOneEvent) {
    std::uint16_t port = oauth_loopback::start_listener(rec.events, 10s);
    http::Request req;
    req.url = base(port) + "/auth/callback?code=4%2F0Ab+x&state=s";
    auto resp = http::perform(req);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(resp.header("Connection"), "close");
    EXPECT_EQ(resp.body, oauth_loopback::kPage);
    EXPECT_NE(resp.body.find("Sign-in complete"), std::string::npos);

    ASSERT_TRUE(rec.events.wait_for(1));
    // The code arrives decoded: %2F becomes "/" and "+" a space, so "4%2F0Ab+x" reads "4/0Ab x".
    // The state parameter is not part of the event.
    EXPECT_EQ(rec.events.events()[0],
              (std::pair<std::string, nlohmann::json>{"oauth-callback",
                                                      callback_json("4/0Ab x", std::nullopt)}));

    // The listener served its one connection and is gone.
    req.timeouts = {1s, 1s};
    EXPECT_THROW(http::perform(req), http::TransportError);
    // The pause gives a wrongly sent second event time to arrive; counting at once could miss it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.events.events().size(), 1u);
}

TEST_F(ListenerTest, EmptyRequestStillGetsThePage) {
    std::uint16_t port = oauth_loopback::start_listener(rec.events, 10s);
    // A plain socket is used so that the request can be truly empty. Shutting down the write side
    // tells the listener that no bytes will come, while the read side stays open for its answer.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    // The answer may come in several pieces. The loop ends when recv returns 0, that is when the
    // listener closes the connection, or on an error.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + std::string(oauth_loopback::kPage)), std::string::npos);
    ASSERT_TRUE(rec.events.wait_for(1));
    EXPECT_EQ(rec.events.events()[0].second, callback_json(std::nullopt, std::nullopt));
}

TEST_F(ListenerTest, TwoListenersOwnPortsAndDeadlines) {
    // The first listener has ample time to be answered; the second is left alone so that its 400
    // ms deadline passes.
    std::uint16_t answered = oauth_loopback::start_listener(rec.events, 10s);
    std::uint16_t waiting = oauth_loopback::start_listener(rec.events, 400ms);
    EXPECT_NE(answered, waiting);

    http::Request req;
    req.url = base(answered) + "/?error=access_denied";
    EXPECT_EQ(http::perform(req).status, 200);
    ASSERT_TRUE(rec.events.wait_for(2, 5s));
    std::this_thread::sleep_for(200ms);
    auto events = rec.events.events();
    ASSERT_EQ(events.size(), 2u);
    // One event depends on a request and the other on a timer, so their order is not relied on and
    // each payload is searched for.
    std::vector<nlohmann::json> payloads = {events[0].second, events[1].second};
    EXPECT_NE(
        std::find(payloads.begin(), payloads.end(), callback_json(std::nullopt, "access_denied")),
        payloads.end());
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), callback_json(std::nullopt, "timeout")),
              payloads.end());
}

TEST_F(ListenerTest, CommandAnswersThePort) {
    commands::Registry registry(rec.app, main::command_table());
    commands::Outcome out;
    // The callback writes to out by reference and out is read right after the call, so the test
    // relies on the answer arriving before dispatch_or_reject returns.
    registry.dispatch_or_reject({"oauth_start_loopback", nlohmann::json::object(),
                                 [&](commands::Outcome o) { out = std::move(o); }});
    ASSERT_TRUE(out.ok) << out.value;
    // Checked before the value is read as a 16-bit port, so a reply of another type fails here
    // with a clear message.
    ASSERT_TRUE(out.value.is_number_unsigned());
    http::Request req;
    req.url = base(out.value.get<std::uint16_t>()) + "/cb?code=xyz";
    EXPECT_EQ(http::perform(req).status, 200);
    ASSERT_TRUE(rec.events.wait_for(1));
    EXPECT_EQ(rec.events.events()[0].second, callback_json("xyz", std::nullopt));
}

} // namespace
} // namespace lumora
