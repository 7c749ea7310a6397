/*
 * Checks streaming speech over a WebSocket against a fake vendor whose script answers each
 * message. Sentences go into a SentenceQueue; drive_turn sends them under the reply's context id
 * and hands the audio that comes back to a sink until the vendor is done, the turn is interrupted
 * or the connection fails. One connection serves many turns. CartesiaWebSocket adds a mutex around
 * the stream and ensure_alive, which pings and, if that fails, connects again with the same key or
 * a new proxy token. The lock is held for a turn and released before ensure_alive is called.
 */
#include "voice/cartesia_ws/cartesia_ws.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "base/percent.hpp"
#include "cloud/access_token_client.hpp"
#include "http/client.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_ws_server.hpp"

namespace lumora::cartesia_ws {
namespace {

using test::FakeWsServer;
using Json = nlohmann::json;

// The decoded value of `key` in a request target's query.
std::string query_param(const std::string &target, const std::string &key) {
    // Without a question mark find gives npos, and npos + 1 wraps to 0, so the whole target is
    // searched.
    const auto query = target.substr(target.find('?') + 1);
    std::size_t at = 0;
    // After the last pair, at becomes one more than the size and the loop ends: "a=1&b=2" has size
    // 7 and is read at 0 and 4, then stops at 8.
    while (at <= query.size()) {
        auto end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        const auto pair = query.substr(at, end - at);
        // The equals sign is part of the match, so a longer name that begins with key is not taken
        // for it.
        if (pair.starts_with(key + "="))
            return percent::decode(pair.substr(key.size() + 1));
        at = end + 1;
    }
    return "(absent)";
}

struct Recorded {
    std::vector<std::vector<float>> chunks;
    // The sink holds a pointer to this object, which therefore has to outlive the turn and stay
    // where it is.
    AudioSink sink() {
        return [this](std::vector<float> samples) { chunks.push_back(std::move(samples)); };
    }
};

class CartesiaSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::TestCa::instance().ok()) << test::TestCa::instance().error();
        http::set_trusted_ca_file(test::TestCa::instance().ca_file());
    }
    void TearDown() override { http::set_trusted_ca_file(""); }

    // The context id tells the replies on one connection apart, so turns that share a stream use
    // different ones.
    static Wire wire(std::string context = "ctx-1") { return Wire{"v1", "en", context, {}, 200}; }
    // nullopt marks the end of the reply. With end false the queue stays open, and the caller has
    // to push more or close it.
    static void feed(SentenceQueue &q, const std::vector<std::string> &sentences, bool end = true) {
        for (const auto &s : sentences)
            q.push(s);
        if (end)
            q.push(std::nullopt);
    }
    static std::string error_of(const std::function<void()> &f) {
        try {
            f();
        } catch (const std::exception &e) {
            return e.what();
        }
        return "(no error)";
    }

    // Declared before base_, whose initializer needs the server's address. Members are destroyed
    // in reverse order, so the variable is restored before the server goes.
    FakeWsServer server_;
    test::ScopedEnv base_{"CARTESIA_BASE_URL", server_.base_url()};
    std::atomic<bool> interrupt_{false};
};

TEST_F(CartesiaSocket, ChunksReachTheSinkInOrderAndPingsAreAnswered) {
    // Runs for each message from the client and sees the text as it was sent, already trimmed.
    server_.set_script([](FakeWsServer::Conn &c, const Json &m) {
        const std::string ctx = m["context_id"];
        const std::string text = m["transcript"];
        // Left over from an earlier reply, and a kind of message nobody reads.
        c.send_text(FakeWsServer::chunk("ctx-0", {9.0f}));
        c.send_text(R"({"type":"timestamps","context_id":")" + ctx + "\"}");
        if (text == "One.") {
            c.ping("p1");
            c.send_text(FakeWsServer::chunk(ctx, {1.0f, 1.5f}));
            // Audio may come as text messages or as bare floats in a binary one. The binary form
            // carries no context id and is taken as part of the current reply.
            c.send_binary(FakeWsServer::f32_bytes({2.0f}));
        } else if (text == "Two.") {
            c.send_text(FakeWsServer::chunk(ctx, {3.0f}));
        } else if (!m["continue"]) {
            c.send_text(FakeWsServer::done(ctx));
        }
    });
    auto stream = open_stream("key");
    SentenceQueue q;
    // The first sentence is sent without its outer blanks and the blank one is skipped, so the
    // count is 4 + 4 = 8 characters.
    feed(q, {" One. ", "  ", "Two."});
    Recorded got;
    const auto outcome = drive_turn(*stream, wire(), q, interrupt_, got.sink());
    EXPECT_FALSE(outcome.interrupted);
    EXPECT_EQ(outcome.chars_sent, 8u);
    EXPECT_EQ(got.chunks, (std::vector<std::vector<float>>{{1.0f, 1.5f}, {2.0f}, {3.0f}}));
    const auto sent = server_.messages();
    // Two sentences and a closing message with an empty transcript, which tells the vendor that no
    // more text follows.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["transcript"], "One.");
    EXPECT_EQ(sent[0]["continue"], true);
    EXPECT_EQ(sent[2]["continue"], false);
    EXPECT_EQ(sent[2]["transcript"], "");
    // The pong may reach the server's thread after the turn is over, so it is waited for.
    EXPECT_TRUE(server_.wait_until([&] { return server_.pong_count() >= 1; }));
    EXPECT_EQ(server_.pongs(), std::vector<std::string>{"p1"});

    // The same connection serves the next reply, sentences pushed while it runs.
    SentenceQueue next;
    std::thread producer([&] {
        // The turn starts on an empty queue and has to wait for the producer instead of taking
        // emptiness for the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        feed(next, {"Two."});
    });
    Recorded more;
    EXPECT_EQ(drive_turn(*stream, wire("ctx-2"), next, interrupt_, more.sink()).chars_sent, 4u);
    // The producer uses next by reference and must be finished before the queue is destroyed.
    producer.join();
    EXPECT_EQ(more.chunks, std::vector<std::vector<float>>{{3.0f}});
}

TEST_F(CartesiaSocket, BargeInCancelsOnlyWhatWasSentAndEmptyRepliesSendNothing) {
    auto stream = open_stream("key");
    // Raised before the first sentence: nothing goes out.
    {
        SentenceQueue q;
        feed(q, {"One."});
        // Raised before the turn starts, so the flag has to be checked before the waiting sentence
        // is sent.
        interrupt_ = true;
        Recorded got;
        const auto outcome = drive_turn(*stream, wire(), q, interrupt_, got.sink());
        EXPECT_TRUE(outcome.interrupted);
        EXPECT_EQ(outcome.chars_sent, 0u);
        interrupt_ = false;
    }
    // Blank sentences and the end, or a queue closed by its producer: success, 0 characters.
    for (bool closed : {false, true}) {
        SentenceQueue q;
        // In the second round no end marker is pushed; closing the queue has to end the turn in
        // its place.
        feed(q, {"  ", ""}, !closed);
        if (closed)
            q.close();
        Recorded got;
        const auto outcome = drive_turn(*stream, wire(), q, interrupt_, got.sink());
        EXPECT_FALSE(outcome.interrupted);
        EXPECT_EQ(outcome.chars_sent, 0u);
    }
    // Covers all three turns above: with no sentence sent, neither a closing message nor a cancel
    // goes out.
    EXPECT_TRUE(server_.messages().empty());

    // Raised after sentences went out (here by the first chunk): exactly one cancel, no wait for
    // "done", which this vendor never sends.
    server_.set_script([](FakeWsServer::Conn &c, const Json &m) {
        // The cancel message has no "continue" key, and reading a missing key from a const object
        // is not allowed, so "cancel" is tested first.
        if (!m.contains("cancel") && m["continue"])
            c.send_text(FakeWsServer::chunk(m["context_id"], {0.5f}));
    });
    SentenceQueue q;
    feed(q, {"One.", "Two."});
    bool raised = false;
    const auto outcome = drive_turn(*stream, wire("ctx-3"), q, interrupt_, [&](std::vector<float>) {
        // raised makes sure the flag goes up once, at the first chunk, even if a second one
        // arrives.
        if (!raised)
            interrupt_ = raised = true;
    });
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(outcome.chars_sent, 8u);
    // Two sentences, the closing message and the cancel make four. The last may arrive after
    // drive_turn has returned.
    ASSERT_TRUE(server_.wait_until([&] { return server_.message_count() >= 4; }));
    // Leaves time for a second cancel to show up; without the pause the exact count below could
    // pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto sent = server_.messages();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].dump(), R"({"cancel":true,"context_id":"ctx-3"})");
}

TEST_F(CartesiaSocket, ServerEndingsAndVendorErrorsFailTheTurn) {
    struct Case {
        FakeWsServer::Script script;
        std::string error;
    } cases[] = {
        {[](FakeWsServer::Conn &c, const Json &) { c.close(); }, "Cartesia WS closed by server"},
        {[](FakeWsServer::Conn &c, const Json &) { c.drop(); }, "Cartesia WS closed unexpectedly"},
        {[](FakeWsServer::Conn &c, const Json &) {
             c.send_text(R"({"type":"error","error":"quota"})");
         },
         "Cartesia error: quota"},
        {[](FakeWsServer::Conn &c, const Json &) {
             c.send_text(R"({"type":"chunk","data":"AACAPw"})");
         },
         "base64 decode: Invalid padding"},
    };
    for (const auto &c : cases) {
        server_.set_script(c.script);
        // A new connection for each case, since the earlier scripts end theirs.
        auto stream = open_stream("key");
        SentenceQueue q;
        feed(q, {"One."});
        Recorded got;
        EXPECT_EQ(error_of([&] { drive_turn(*stream, wire(), q, interrupt_, got.sink()); }),
                  c.error);
    }
}

TEST_F(CartesiaSocket, KeyTravelsEncodedAndStaysOutOfErrorsAndLogs) {
    const auto dir = test::make_temp_dir("lumora-log");
    logging::init({.log_dir = dir, .console = nullptr});
    // At debug level more lines reach the log file, so the search for the key at the end covers
    // those as well.
    logging::logger("lumora_lib::cartesia_ws")->set_level(spdlog::level::debug);
    // Characters with a meaning of their own in a URL: unescaped, the ampersand would start a new
    // parameter, the hash sign would end the query and %41 would decode to "A".
    const std::string key = "sk&api_key=x#frag+ /%41";

    testing::internal::CaptureStderr();
    auto socket = CartesiaWebSocket::connect_with_key("v1", "en", key);
    socket->ensure_alive(); // healthy: no new connection
    ASSERT_EQ(server_.targets().size(), 1u);
    const std::string target = server_.targets()[0];
    EXPECT_TRUE(target.starts_with("/tts/websocket?api_key=")) << target;
    EXPECT_EQ(query_param(target, "api_key"), key);
    EXPECT_EQ(query_param(target, "cartesia_version"), "2026-03-01");

    // The server ends the connection; the next ping fails and the same key opens a new one.
    server_.set_script([](FakeWsServer::Conn &c, const Json &) { c.close(); });
    {
        // The stream belongs to whoever holds mu. The block ends before ensure_alive is called
        // below, so the lock is free by then.
        std::lock_guard lock(socket->mu);
        SentenceQueue q;
        feed(q, {"One."});
        Recorded got;
        EXPECT_EQ(error_of([&] { drive_turn(*socket->stream, wire(), q, interrupt_, got.sink()); }),
                  "Cartesia WS closed by server");
    }
    socket->ensure_alive();
    const std::string lines = testing::internal::GetCapturedStderr();
    // The full text is compared: the healthy check printed nothing, and reconnecting adds only its
    // own line, without a second "connected".
    EXPECT_EQ(lines, "[cartesia_ws] connected (static key)\n"
                     "[cartesia_ws] ping failed — reconnecting\n");
    ASSERT_EQ(server_.targets().size(), 2u);
    // An identical target means that the same key and version were sent again.
    EXPECT_EQ(server_.targets()[1], target);
    server_.set_script(&FakeWsServer::vendor);
    {
        std::lock_guard lock(socket->mu);
        SentenceQueue q;
        feed(q, {"Again."});
        Recorded got;
        drive_turn(*socket->stream, wire(), q, interrupt_, got.sink());
        EXPECT_EQ(got.chunks.size(), 1u);
    }
    // The end of the session: a close frame without a code.
    socket->close();
    // The close frame is handled on the server's side after close() returns, so it is waited for.
    // The recorded 0 stands for a frame without a code.
    EXPECT_TRUE(server_.wait_until([&] { return server_.close_count() >= 1; }));
    EXPECT_EQ(server_.closes(), std::vector<int>{0});

    // Failures to connect name their cause, never the address's query.
    int port = 0;
    ::close(test::listen_on_loopback(port));
    std::string refused, untrusted;
    {
        // Limited to this block, so that the next attempt goes to the running server again and
        // fails on its certificate, not on a dead port.
        test::ScopedEnv gone("CARTESIA_BASE_URL", "https://127.0.0.1:" + std::to_string(port));
        refused = error_of([&] { open_stream(key); });
    }
    http::set_trusted_ca_file("");
    untrusted = error_of([&] { open_stream(key); });
    EXPECT_TRUE(refused.starts_with("Cartesia WS connect: ")) << refused;
    EXPECT_TRUE(untrusted.starts_with("Cartesia WS connect: TLS: ")) << untrusted;
    {
        test::ScopedEnv plain("CARTESIA_BASE_URL", "http://127.0.0.1:1");
        EXPECT_EQ(error_of([&] { open_stream(key); }),
                  "Cartesia WS connect: CARTESIA_BASE_URL must be an https URL");
    }

    logging::logger("lumora_lib::cartesia_ws")->set_level(spdlog::level::info);
    // Shut down before the file is read, so that buffered lines are in it.
    logging::shutdown();
    const std::string log = test::read_file(dir / logging::kLogFileName);
    std::filesystem::remove_all(dir);
    // Shows that the address was logged at all; otherwise the search for the key would also pass
    // on an empty log.
    EXPECT_NE(log.find("wss://127.0.0.1:"), std::string::npos) << log;
    // Both forms are searched for, the raw key and its encoded beginning, where the ampersand is
    // %26.
    for (const auto &text : {refused, untrusted, lines, log}) {
        EXPECT_EQ(text.find("sk&"), std::string::npos) << text;
        EXPECT_EQ(text.find("sk%26"), std::string::npos) << text;
    }
}

TEST_F(CartesiaSocket, ProxySocketReconnectsWithAFreshToken) {
    test::FakeHttpServer proxy;
    // Numbers the tokens, so "t1" and "t2" show which request each connection's token came from.
    // Both values are atomic because the handler runs on the proxy's thread.
    std::atomic<int> issued{0};
    std::atomic<int> status{200};
    proxy.post("/v1/token", [&](const httplib::Request &, httplib::Response &res) {
        res.status = status;
        res.set_content(Json{{"token", "t" + std::to_string(++issued)}}.dump(), "application/json");
    });
    test::ScopedEnv proxy_url("NORVANE_PROXY_URL", proxy.url());
    // The token cache outlives a test; a token left from before would be used without asking this
    // proxy.
    access_token_client::clear();

    testing::internal::CaptureStderr();
    auto socket = CartesiaWebSocket::connect_via_proxy("v1", "en", "jwt");
    server_.set_script([](FakeWsServer::Conn &c, const Json &) { c.drop(); });
    {
        std::lock_guard lock(socket->mu);
        SentenceQueue q;
        feed(q, {"One."});
        Recorded got;
        EXPECT_EQ(error_of([&] { drive_turn(*socket->stream, wire(), q, interrupt_, got.sink()); }),
                  "Cartesia WS closed unexpectedly");
    }
    // The cached token is young, yet the reconnect asks for a new one.
    socket->ensure_alive();
    // Reconnecting through the proxy prints the same single line as with a static key.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[cartesia_ws] connected (proxy token)\n"
                                                      "[cartesia_ws] ping failed — reconnecting\n");
    const auto targets = server_.targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(query_param(targets[0], "api_key"), "t1");
    EXPECT_EQ(query_param(targets[1], "api_key"), "t2");
    // The sign-in token goes only to the proxy; the vendor's address carries the token issued in
    // exchange.
    EXPECT_EQ(proxy.requests().at(0).authorization, "Bearer jwt");
    // Without this the cached "t2" could serve the next connection, and the 401 would never be
    // seen.
    access_token_client::clear();

    // A token that cannot be had is the error as the token client words it.
    status = 401;
    EXPECT_EQ(error_of([] { CartesiaWebSocket::connect_via_proxy("v1", "en", "jwt"); }),
              "AUTH_REQUIRED: sign in to use cloud voice");
}

} // namespace
} // namespace lumora::cartesia_ws
