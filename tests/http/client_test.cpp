/*
 * Runs the HTTP client against small servers started inside the tests, and its URL, status and
 * redaction helpers on plain strings. The transfer tests build a request, pass it to perform, and
 * look either at the returned response or at the type and flags of the exception. A complete
 * answer with an error status comes back as a response, while time-outs, refused connections and
 * oversized bodies throw.
 */
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/fake_http_server.hpp"

namespace lumora {
namespace {

TEST(HttpClient, SendsRequestAndReadsAnswer) {
    test::FakeHttpServer fake;
    // The handler echoes what it received, so one answer proves both the request that was sent and
    // the reading of status, header and body.
    fake.post("/echo", [](const httplib::Request &req, httplib::Response &res) {
        res.status = 418;
        res.set_header("X-Seen", req.get_header_value("Content-Type"));
        res.set_content("got " + req.body, "text/plain");
    });
    auto resp =
        http::perform(http::json_post(fake.url() + "/echo", R"({"a":1})", std::string("tok"), {}));
    // 418 is a complete answer, so perform returns it instead of throwing, and success() is what
    // reports it as a failure.
    EXPECT_EQ(resp.status, 418);
    EXPECT_FALSE(resp.success());
    EXPECT_EQ(resp.body, R"(got {"a":1})");
    // The server sets X-Seen and the lookup asks for x-seen, so names match without regard to
    // case. The value shows that json_post adds the JSON content type although no extra headers
    // were given.
    EXPECT_EQ(resp.header("x-seen"), "application/json");
    // An assertion, because the next line reads the first recorded request and must not run on an
    // empty list.
    ASSERT_EQ(fake.count(), 1u);
    EXPECT_EQ(fake.requests()[0].authorization, "Bearer tok");
}

TEST(HttpClient, BodyOverTheBoundFailsAndTheUserAgentIsTheRequests) {
    test::FakeHttpServer fake;
    fake.get("/big", [](const httplib::Request &req, httplib::Response &res) {
        res.set_content(std::string(1000, 'b') + req.get_header_value("User-Agent"), "text/plain");
    });
    http::Request req;
    req.url = fake.url() + "/big";
    req.user_agent = "Agent/1";
    // The body is 1000 bytes plus the 7 of "Agent/1". A bound of 1007 is met exactly and passes,
    // 1006 is one byte short and throws.
    req.max_body_bytes = 1007;
    EXPECT_EQ(http::perform(req).body, std::string(1000, 'b') + "Agent/1");
    req.max_body_bytes = 1006;
    EXPECT_THROW(http::perform(req), http::BodyTooLarge);
}

TEST(HttpClient, UnresponsiveServerFailsWithinTheTimeout) {
    test::SilentServer silent;
    http::Request req;
    req.url = silent.url() + "/";
    req.timeouts = {std::chrono::milliseconds(300), std::chrono::milliseconds(400)};
    auto start = std::chrono::steady_clock::now();
    try {
        http::perform(req);
        FAIL() << "expected a time-out";
    } catch (const http::TransportError &e) {
        EXPECT_TRUE(e.timed_out()) << e.what();
    }
    // A guard against a client that waits for ever; far above the 700 ms of limits, so a busy
    // machine does not fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// With no total limit, a peer that takes the upload and then never answers is ended by the
// low-speed limit.
TEST(HttpClient, StalledTransferEndsByTheLowSpeedLimit) {
    test::SilentServer silent;
    http::Request req;
    req.method = "POST";
    req.url = silent.url() + "/";
    req.body = "x";
    // The second value, 0, switches the total limit off, so the one second of low speed in the
    // third has to end the transfer.
    req.timeouts = {std::chrono::seconds(2), std::chrono::milliseconds(0), std::chrono::seconds(1)};
    auto start = std::chrono::steady_clock::now();
    try {
        http::perform(req);
        FAIL() << "expected a time-out";
    } catch (const http::TransportError &e) {
        EXPECT_TRUE(e.timed_out()) << e.what();
    }
    // curl averages the speed over a few seconds, so the end comes some seconds after the stall.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(HttpClient, RefusedConnectionAndOtherSchemesAreTransportErrors) {
    // The first URL fails on connecting; the other two fail on their scheme, and callers see the
    // same exception type.
    for (std::string url : {"http://127.0.0.1:1/", "file:///etc/passwd", "ftp://127.0.0.1/"}) {
        http::Request req;
        req.url = url;
        req.timeouts = {std::chrono::seconds(2), std::chrono::seconds(2)};
        EXPECT_THROW(http::perform(req), http::TransportError) << url;
    }
}

TEST(HttpClient, SecureOrLoopbackUrls) {
    const std::pair<const char *, bool> cases[] = {
        {"https://api.example.com/v1", true},
        {"HTTPS://api.example.com", true},
        {"http://127.0.0.1:8080/v1", true},
        {"http://127.4.5.6/", true},
        {"http://localhost:3000", true},
        {"http://[::1]:9/", true},
        {"http://api.example.com/v1", false},
        {"http://128.0.0.1/", false},
        {"http://localhost.evil.com/", false},
        {"ftp://127.0.0.1/", false},
        {"not a url", false},
        {"", false},
    };
    for (auto [url, secure] : cases)
        EXPECT_EQ(http::is_secure_or_loopback(url), secure) << url;
}

TEST(HttpClient, StatusText) {
    EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
    // A code without a known reason phrase gives the number alone, with no trailing space.
    EXPECT_EQ(http::status_text(599), "599");
}

TEST(HttpRedaction, SecretsNeverSurvive) {
    EXPECT_EQ(http::redact_header("Authorization", "Bearer eyJhbGciOi.xyz"),
              "Authorization: Bearer [redacted]");
    EXPECT_EQ(http::redact_header("x-api-key", "sk-123"), "x-api-key: [redacted]");
    EXPECT_EQ(http::redact_header("Ocp-Apim-Subscription-Key", "abc"),
              "Ocp-Apim-Subscription-Key: [redacted]");
    EXPECT_EQ(http::redact_header("Content-Type", "application/json"),
              "Content-Type: application/json");

    // The user part is replaced as one piece, the query parameter by parameter: lang keeps its
    // value, and so does the fragment.
    EXPECT_EQ(http::redact_url("https://u:p@h.example/v1/x?api_key=SECRET&lang=en&token=T#f"),
              "https://[redacted]@h.example/v1/x?api_key=[redacted]&lang=en&token=[redacted]#f");
    EXPECT_EQ(http::redact_url("http://127.0.0.1:5/cb?code=abc&state=s"),
              "http://127.0.0.1:5/cb?code=[redacted]&state=s");
    EXPECT_EQ(http::redact_url("https://h/v1/usage"), "https://h/v1/usage");

    // Covers a header, a JSON field and key-value pairs inside free text. The last row has similar
    // words without a key and value, and must come back unchanged.
    const std::pair<std::string, std::string> texts[] = {
        {"failed: Authorization: Bearer abc.def-ghi", "failed: Authorization: Bearer [redacted]"},
        {R"({"api_key":"sk-live-1","model":"x"})", R"({"api_key":"[redacted]","model":"x"})"},
        {"token=xyz&keep=1 password: hunter2", "token=[redacted]&keep=1 password: [redacted]"},
        {"no secrets here: 42 tokens left", "no secrets here: 42 tokens left"},
    };
    for (const auto &[in, out] : texts)
        EXPECT_EQ(http::redact_text(in), out) << in;
}

} // namespace
} // namespace lumora
