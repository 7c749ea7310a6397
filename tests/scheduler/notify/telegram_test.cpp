// The bot channel against a loopback HTTPS server holding a certificate of the test authority.
#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "http/client.hpp"
#include "scheduler/notify/notify.hpp"
#include "support/fake_http_server.hpp"
#include "support/tls_fixture.hpp"

namespace lumora::notify {
namespace {

namespace fs = std::filesystem;

// Sends messages through send_telegram() and compares the error text, where an empty string means
// success. The fixture makes the HTTP client trust the test authority for the length of one test,
// so that local TLS servers are accepted. The tests cover the request that goes out, the reading
// of replies, network failures and addresses refused before sending. Throughout, the token must
// stay out of errors and logs, which is why it ends in a part that is easy to search for.
constexpr std::string_view kToken = "123456:AAE-secret_Token";

struct TelegramDelivery : ::testing::Test {
    void SetUp() override {
        if (!test::TestCa::instance().ok())
            SKIP_WITHOUT_DEPENDENCY() << test::TestCa::instance().error();
        http::set_trusted_ca_file(test::TestCa::instance().ca_file());
    }
    // The trusted file is set outside the fixture object and would outlast it. GoogleTest runs
    // this step even when SetUp skipped the test.
    void TearDown() override { http::set_trusted_ca_file(""); }

    // Chat ID, title and body are fixed, so a caller varies just the address and the token.
    static std::string send_to(const std::string &base, std::string_view token = kToken) {
        return test::error_of([&] { send_telegram(base, token, "-100", "Title", "Body"); }, "");
    }
};

TEST_F(TelegramDelivery, PathBodyAndTheOkMember) {
    std::string answer = test::TlsHttpServer::json_answer(500, "Internal Server Error",
                                                          R"({"ok":true,"result":{}})");
    // The handler captures answer by reference, so assigning a new reply below changes what this
    // same server sends next.
    test::TlsHttpServer server([&](const auto &) { return answer; });

    // "ok" true decides, whatever the status.
    EXPECT_EQ(send_to(server.url()), "");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")),
              "POST /bot123456:AAE-secret_Token/sendMessage HTTP/1.1");
    EXPECT_NE(seen[0].head.find("Content-Type: application/json"), std::string::npos);
    // Title and body travel as one text, joined by a newline.
    EXPECT_EQ(seen[0].body, R"({"chat_id":"-100","text":"Title\nBody"})");

    // Success needs a boolean true: a missing "ok" and the string "true" both fail. A description
    // that is absent or not a string, such as 5, becomes "unknown error".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {test::TlsHttpServer::json_answer(400, "Bad Request",
                                          R"({"ok":false,"description":"chat not found"})"),
         "telegram API (400 Bad Request): chat not found"},
        {test::TlsHttpServer::json_answer(200, "OK", R"({"result":1})"),
         "telegram API (200 OK): unknown error"},
        {test::TlsHttpServer::json_answer(401, "Unauthorized", R"({"ok":"true","description":5})"),
         "telegram API (401 Unauthorized): unknown error"},
        // A service that echoes the token has it masked.
        {test::TlsHttpServer::json_answer(
             404, "Not Found", R"({"ok":false,"description":"no bot 123456:AAE-secret_Token"})"),
         "telegram API (404 Not Found): no bot [redacted]"},
    };
    for (const auto &[raw, expected] : cases) {
        answer = raw;
        EXPECT_EQ(send_to(server.url()), expected);
    }
    answer = test::TlsHttpServer::json_answer(200, "OK", "<html>");
    // A body that is not JSON is an error even with status 200, and has its own prefix.
    EXPECT_EQ(send_to(server.url()).rfind("telegram response: ", 0), 0u);
}

TEST_F(TelegramDelivery, NetworkFailuresNeverShowTheToken) {
    const auto dir = test::make_temp_dir("lumora-log");
    logging::init({.log_dir = dir, .console = nullptr});
    auto http_log = logging::logger("lumora_lib::http");
    // Debug level lets the request address reach the log, which the last check of this test relies
    // on.
    http_log->set_level(spdlog::level::debug);
    // One second for each limit keeps the silent server from holding up the test. The earlier
    // values are returned here and put back at the end.
    const auto before =
        set_network_timeouts({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});

    // Refused: a port that had a listener a moment ago.
    int port = 0;
    ::close(test::listen_on_loopback(port));
    const std::string refused = send_to("https://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(refused.rfind("telegram request: ", 0), 0u) << refused;

    // Silent: the handshake never completes, and the time-out ends the wait.
    int silent_port = 0;
    const int silent = test::listen_on_loopback(silent_port);
    const auto started = std::chrono::steady_clock::now();
    const std::string timed_out = send_to("https://127.0.0.1:" + std::to_string(silent_port));
    // Five seconds lies well above the one-second limits set here and well below the default total
    // of thirty, so it shows that the shorter limits were used.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(timed_out.rfind("telegram request: ", 0), 0u) << timed_out;
    EXPECT_TRUE(test::says_timed_out(timed_out)) << timed_out;
    ::close(silent);

    // A certificate from no trusted authority is refused.
    http::set_trusted_ca_file("");
    test::TlsHttpServer untrusted(
        [](const auto &) { return test::TlsHttpServer::json_answer(200, "OK", R"({"ok":true})"); });
    const std::string tls = send_to(untrusted.url());
    EXPECT_EQ(tls.rfind("telegram request: ", 0), 0u) << tls;
    // The handshake fails on the certificate, so no HTTP request, and with it no token, reaches
    // the server.
    EXPECT_TRUE(untrusted.requests().empty());

    set_network_timeouts(before);
    http_log->set_level(spdlog::level::info);
    logging::shutdown();
    // The log is read after shutdown, when nothing more is written, and before its folder is
    // removed.
    const std::string log = test::read_file(dir / logging::kLogFileName);
    fs::remove_all(dir);
    for (const auto &text : {refused, timed_out, tls, log})
        EXPECT_EQ(text.find("secret_Token"), std::string::npos) << text;
    // Finding the masked address proves that the request was logged at all; an empty log would
    // pass the search above.
    EXPECT_NE(log.find("/bot[redacted]/sendMessage"), std::string::npos) << log;
}

TEST_F(TelegramDelivery, MalformedTokensAndPlainAddressesAreRefusedBeforeAnyRequest) {
    test::FakeHttpServer plain; // loopback http is allowed, so a refusal here is the token's
    plain.post("/.*", [](const auto &, auto &res) {
        res.set_content(R"({"ok":true})", "application/json");
    });
    // A slash, question mark or hash would change the address the token is placed in. The others
    // lack digits before the colon, lack one half, contain a space or are empty.
    for (std::string_view token :
         {"1:abc/../getMe", "1:abc?x=1", "abc:def", "1:", ":abc", "1:ab c", "1:abc#x", ""})
        EXPECT_EQ(send_to(plain.url(), token),
                  "telegram request: the stored bot token is malformed")
            << token;
    EXPECT_EQ(plain.count(), 0u);
    // The same server accepts a well-formed token, so its address was not the reason for the
    // refusals.
    EXPECT_EQ(send_to(plain.url()), "");
    EXPECT_EQ(plain.requests().at(0).path, "/bot123456:AAE-secret_Token/sendMessage");
    EXPECT_EQ(send_to("http://bot.example"),
              "telegram request: the Bot API address must use https");
}

TEST(TelegramRequest, BodyAndAddress) {
    // The chat ID keeps its spaces, and Korean text and asterisks pass unchanged; just the quotes
    // and the newline are escaped for JSON.
    EXPECT_EQ(telegram_body(" 007 ", "복습", "*bold* \"q\""),
              R"({"chat_id":" 007 ","text":"복습\n*bold* \"q\""})");
    EXPECT_EQ(telegram_send_url("https://api.telegram.org", "1:a"),
              "https://api.telegram.org/bot1:a/sendMessage");
    const NetworkTimeouts defaults;
    EXPECT_EQ(defaults.connect, std::chrono::seconds(10));
    EXPECT_EQ(defaults.total, std::chrono::seconds(30));
}

} // namespace
} // namespace lumora::notify
