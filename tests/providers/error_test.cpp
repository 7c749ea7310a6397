/*
 * Checks how a failed provider call becomes a typed error with text for the user, and how that
 * error decides whether and when the call is repeated. Tables of HTTP replies go through from_http
 * and retry_after_of, and retry_decision then gives a wait or no repeat. The loop tests hand
 * retry_operation a callable that fails on purpose and a sleep that records or ignores the wait,
 * so no test really pauses. The log test changes shared logging state and restores the level, and
 * the connection test uses a real loopback port.
 */
#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "providers/error.hpp"
#include "support/test_support.hpp"

#include <unistd.h>

namespace lumora::llm_provider::error {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace fs = std::filesystem;

// Passes the raw header value through retry_after_of instead of taking parsed seconds, so one
// table row covers header parsing, the message and the wait together.
ProviderError http_error(std::uint16_t status, std::string_view body = "",
                         std::optional<std::string> retry_after = std::nullopt) {
    http::Headers headers;
    // Without a value the header list stays empty, which is a different input from a header that
    // is present but blank.
    if (retry_after)
        headers.emplace_back("Retry-After", *retry_after);
    return from_http("OpenAI", status, body, retry_after_of(headers));
}

TEST(ProviderErrors, FromHttpAndTheirRetries) {
    // Six rows expect this same text: for a context error the provider's own wording is replaced,
    // not quoted.
    const std::string context_text =
        "OpenAI rejected the request as too long for the model's context window. Shorten the "
        "conversation or switch to a model with a larger context.";
    // After trimming, the first 400 characters are 399 x and one é, which takes two bytes. The
    // expected message keeps the whole é before the ellipsis, so the limit counts characters; a
    // cut at 400 bytes would split it.
    const std::string long_body = "  " + std::string(399, 'x') + "\xC3\xA9" + std::string(600, 'y');
    // The context phrases count only with status 400: the same words under 413 stay a plain Http
    // error. A Retry-After of 0 reads "about 1s" in the message although the wait is 0ns, and a
    // date is treated like a missing header.
    const struct {
        const char *name;
        ProviderError error;
        Kind kind;
        std::string message;
        std::optional<nanoseconds> first_wait; // after the first failure, default policy
    } cases[] = {
        {"context code", http_error(400, R"({"error":{"code":"context_length_exceeded"}})"),
         Kind::ContextTooLong, context_text, std::nullopt},
        {"context any case", http_error(400, "Maximum Context Length is 8192"),
         Kind::ContextTooLong, context_text, std::nullopt},
        {"context window", http_error(400, "exceeds the CONTEXT WINDOW"), Kind::ContextTooLong,
         context_text, std::nullopt},
        {"prompt too long", http_error(400, "prompt is too long"), Kind::ContextTooLong,
         context_text, std::nullopt},
        {"too many tokens", http_error(400, "Too many tokens"), Kind::ContextTooLong, context_text,
         std::nullopt},
        {"reduce", http_error(400, "Please reduce the length of the messages."),
         Kind::ContextTooLong, context_text, std::nullopt},
        {"other 400", http_error(400, " bad field \n"), Kind::Http, "OpenAI error 400: bad field",
         std::nullopt},
        {"413 with a phrase", http_error(413, "context window"), Kind::Http,
         "OpenAI error 413: context window", std::nullopt},
        {"401", http_error(401, "nope"), Kind::Auth,
         "OpenAI auth failed — check your API key in Settings → AI Providers.", std::nullopt},
        {"403", http_error(403), Kind::Auth,
         "OpenAI auth failed — check your API key in Settings → AI Providers.", std::nullopt},
        {"429 no header", http_error(429), Kind::RateLimited,
         "OpenAI rate-limited — try again shortly.", 700ms},
        {"429 zero", http_error(429, "", "0"), Kind::RateLimited,
         "OpenAI rate-limited — try again in about 1s.", 0ns},
        {"429 plus eight", http_error(429, "", " +8 "), Kind::RateLimited,
         "OpenAI rate-limited — try again in about 8s.", 8s},
        {"429 thirty", http_error(429, "", "30"), Kind::RateLimited,
         "OpenAI rate-limited — try again in about 30s.", std::nullopt},
        {"429 date", http_error(429, "", "Wed, 21 Oct 2015 07:28:00 GMT"), Kind::RateLimited,
         "OpenAI rate-limited — try again shortly.", 700ms},
        {"502 long body", http_error(502, long_body), Kind::Server,
         "OpenAI server error 502: " + std::string(399, 'x') + "\xC3\xA9\xE2\x80\xA6", 700ms},
        {"503 empty", http_error(503), Kind::Server, "OpenAI server error 503: ", 700ms},
        {"404", http_error(404, "no route"), Kind::Http, "OpenAI error 404: no route",
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(std::string(c.error.what()), c.message);
        // The last argument says that one attempt has failed. A server delay replaces the default
        // 700ms: 8s is used as given, while 30s means no repeat at all, not a shortened wait.
        EXPECT_EQ(retry_decision(c.error, RetryPolicy::for_call(std::nullopt), 1), c.first_wait);
        // With no retries allowed nothing is repeated, whatever the kind.
        EXPECT_EQ(retry_decision(c.error, RetryPolicy::for_call(0), 1), std::nullopt);
    }
}

TEST(ProviderErrors, RetryAfterReading) {
    // The whole trimmed value must be a number, with one leading plus allowed, so "1.5" and "3é"
    // give nothing instead of 1 and 3. Of two headers the first wins, and the name matches in any
    // case.
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        // Unsigned 64 bits are needed to hold the largest accepted value, 18446744073709551615;
        // one more overflows and must read as no value.
        std::optional<std::uint64_t> secs;
    } cases[] = {
        {{}, std::nullopt},
        {{{"retry-after", "12"}}, 12},
        {{{"Retry-After", "\t7 "}}, 7},
        {{{"Retry-After", "5"}, {"Retry-After", "9"}}, 5},
        {{{"Retry-After", "+"}}, std::nullopt},
        {{{"Retry-After", ""}}, std::nullopt},
        {{{"Retry-After", "1.5"}}, std::nullopt},
        {{{"Retry-After", "-1"}}, std::nullopt},
        {{{"Retry-After", "18446744073709551615"}}, 18446744073709551615ull},
        {{{"Retry-After", "18446744073709551616"}}, std::nullopt},
        {{{"Retry-After", "3\xC3\xA9"}}, std::nullopt},
    };
    for (const auto &c : cases) {
        auto got = retry_after_of(c.headers);
        // The row without headers needs the empty() check, since calling front() on an empty
        // vector is undefined.
        EXPECT_EQ(got ? std::optional(got->count()) : std::nullopt, c.secs)
            << (c.headers.empty() ? "" : c.headers.front().second);
    }
}

TEST(ProviderErrors, RetryOperationWaitsThenGivesTheLastError) {
    std::vector<nanoseconds> waits;
    int calls = 0;
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    // The call number goes into the body so that the caught message shows which failure was passed
    // on.
    auto failing = [&]() -> int {
        ++calls;
        throw http_error(503, "busy " + std::to_string(calls));
    };
    auto sleep = [&](nanoseconds d) { waits.push_back(d); };
    try {
        retry_operation(RetryPolicy::for_call(std::nullopt), failing, sleep);
        FAIL();
    } catch (const ProviderError &e) {
        EXPECT_EQ(std::string(e.what()), "OpenAI server error 503: busy 3");
    }
    EXPECT_EQ(calls, 3);
    // Three calls have only two waits between them: the last failure is thrown without sleeping
    // first.
    EXPECT_EQ(waits, (std::vector<nanoseconds>{700ms, 1400ms}));

    // The waits grow to the cap.
    waits.clear();
    calls = 0;
    EXPECT_THROW(retry_operation(RetryPolicy::for_call(6), failing, sleep), ProviderError);
    // Each wait doubles the one before until 5600ms would become 11200ms, which is cut to 8s. Six
    // repeats make six waits.
    EXPECT_EQ(waits, (std::vector<nanoseconds>{700ms, 1400ms, 2800ms, 5600ms, 8s, 8s}));

    // Only the call count is checked from here on, so the recorded waits are left to pile up.
    calls = 0;
    EXPECT_THROW(retry_operation(RetryPolicy::for_call(0), failing, sleep), ProviderError);
    EXPECT_EQ(calls, 1);

    // A success after a failure is returned; a kind that is not repeated is thrown at once.
    calls = 0;
    auto flaky = [&]() -> int {
        if (++calls == 1)
            throw http_error(429, "", "0");
        return 42;
    };
    EXPECT_EQ(retry_operation(RetryPolicy::for_call(std::nullopt), flaky, sleep), 42);
    calls = 0;
    // An auth failure ends the loop after one call even though the default policy would allow
    // repeats.
    auto denied = [&]() -> int {
        ++calls;
        throw http_error(401);
    };
    EXPECT_THROW(retry_operation(RetryPolicy::for_call(std::nullopt), denied, sleep),
                 ProviderError);
    EXPECT_EQ(calls, 1);
}

TEST(ProviderErrors, OneDebugLineBeforeEachRepeat) {
    const test::TempDir dir_tmp{"lumora-log"};
    const std::filesystem::path &dir = dir_tmp.path();
    logging::init({.log_dir = dir, .console = nullptr});
    // The lines under test are written at debug level, so the level has to be lowered before the
    // loop runs.
    auto logger = logging::logger("lumora_lib::llm_provider::error");
    logger->set_level(spdlog::level::debug);
    int calls = 0;
    auto failing = [&]() -> int {
        if (++calls == 3)
            return 1;
        // The body carries a token and a line break, to show that neither reaches the log file as
        // it is.
        throw http_error(500, "Bearer sk-secret\nforged line");
    };
    retry_operation(RetryPolicy::for_call(std::nullopt), failing, [](nanoseconds) {});
    logger->set_level(spdlog::level::info);
    // Logging is shut down before the file is read and its folder removed, so the logger is done
    // with both by then.
    logging::shutdown();
    const std::string text = test::read_file(dir / logging::kLogFileName);
    fs::remove_all(dir);
    EXPECT_NE(text.find("[lumora_lib::llm_provider::error][DEBUG] provider call failed (attempt "
                        "1), retrying in 700ms: OpenAI server error 500: Bearer [redacted]\\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(attempt 2), retrying in 1400ms"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    // Two failures give two lines. A raw line break from the body would raise the count; it is
    // written as a backslash and an n instead.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(ProviderErrors, RefusedConnections) {
    // A port that had a listener a moment ago and has none now refuses at once.
    int port = 0;
    // The helper stores the chosen port in its argument, and the URL below is built from it after
    // the socket is closed.
    int fd = test::listen_on_loopback(port);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    try {
        http::Request r;
        r.url = url;
        http::perform(r);
        FAIL() << "connected";
    } catch (const http::TransportError &e) {
        EXPECT_TRUE(e.connect_failed());
        // The last argument marks a local server. The same refused connection is Unavailable and
        // not repeated for a local model, but Network with a 700ms wait for a cloud provider.
        const auto local = from_transport_error("Local model", e, true);
        EXPECT_EQ(local.kind(), Kind::Unavailable);
        EXPECT_EQ(std::string(local.what()),
                  "Local model is not running — start it from Settings → AI Providers. (" +
                      std::string(e.what()) + ")");
        EXPECT_EQ(retry_decision(local, RetryPolicy::for_call(std::nullopt), 1), std::nullopt);
        const auto cloud = from_transport_error("Grok", e, false);
        EXPECT_EQ(cloud.kind(), Kind::Network);
        EXPECT_EQ(std::string(cloud.what()), "Grok request failed: " + std::string(e.what()));
        EXPECT_EQ(retry_decision(cloud, RetryPolicy::for_call(std::nullopt), 1), 700ms);
    }
    // A time-out is no refused connection: the local server is running but slow.
    const http::TransportError slow("Operation timed out", true);
    EXPECT_EQ(from_transport_error("Local model", slow, true).kind(), Kind::Network);
}

} // namespace
} // namespace lumora::llm_provider::error
