// The one-shot and the streamed completion against a loopback vendor speaking both dialects.
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include "providers/complete.hpp"
#include "providers/openai_compat.hpp"
#include "support/fake_llm_server.hpp"

namespace lumora::llm_provider {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace reply = test::llm_reply;

// Two messages, because the dialects part ways here: the Anthropic body lifts the system text into
// a member of its own, while the user text is what the fake server echoes back when it has no
// reply queued.
const std::vector<llm::AgentMessage> kHello = {llm::AgentMessage::system("Be brief."),
                                               llm::AgentMessage::user("hello")};

// The retry count and the time limit are not set here, so a test that uses these options as they
// are gets the default policy. Tests that need other limits change their own copy.
CompletionOpts opts() {
    CompletionOpts o;
    o.max_tokens = 64;
    o.temperature = 0.2f;
    return o;
}

// Records the waits instead of sleeping.
struct Waits {
    std::vector<std::chrono::nanoseconds> seen;
    // The returned function holds a pointer to this object, so a Waits must stay in place until
    // the call that uses it has returned. Since no time passes, a test can go through the 700 ms
    // and 1400 ms waits at once.
    error::Sleep sleep() {
        return [this](std::chrono::nanoseconds d) { seen.push_back(d); };
    }
};

// Turns the outcome of a call into text that can be compared. A call that succeeds gives "(no
// error)", so a failure that does not happen shows up as a mismatch; an exception that is not an
// Error passes through and fails the test.
std::string message_of(const std::function<void()> &call) {
    try {
        call();
    } catch (const Error &e) {
        return e.what();
    }
    return "(no error)";
}

// Gives an address where a connection is refused: the helper listens on a port and stores its
// number in port, and closing the socket leaves that port without a listener.
std::string closed_port_url() {
    int port = 0;
    int fd = test::listen_on_loopback(port);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(port) + "/v1";
}

// GoogleTest builds a new fixture for each test, so the reply queue, the request log and the
// recorded waits start empty. Within one test they add up over the calls, which is why later
// checks read request 1 or expect an unchanged total.
class CompleteTest : public ::testing::Test {
  protected:
    test::FakeLlmServer vendor;
    Waits waits;

    // An empty base means the fake server. Tests pass a base of their own to try trailing slashes
    // or a closed port.
    ProviderConfig openai(std::string base = "") {
        return {base.empty() ? vendor.base_url() : base, "gpt-4o", "sk-test", Provider::OpenAi};
    }
    // Shares the base URL with the OpenAI configuration; the request path, /v1/messages or
    // /v1/chat/completions, shows which dialect was spoken.
    ProviderConfig claude() {
        return {vendor.base_url(), "claude-sonnet-4-5", "ak-test", Provider::Anthropic};
    }
    // Has no key and names a model file, yet the body must give the model as "local" and the
    // request must go out without an Authorization header.
    ProviderConfig local(std::string base = "") {
        return {base.empty() ? vendor.base_url() : base, "/m/a.gguf", std::nullopt,
                Provider::Local};
    }
};

TEST_F(CompleteTest, OpenAiCompatibleRequestAndReply) {
    // The reply has neither text nor a finish reason. Missing text must stay absent rather than
    // become an empty string, and a missing reason is reported as "stop".
    vendor.push(reply::openai_text(
        std::nullopt, std::nullopt,
        {{"c1", "function", {"search", R"({"q":1})"}}, {"c2", "function", {"play", "{}"}}}));
    // Two extra slashes end the base URL, and the path below must still be "/v1/chat/completions",
    // so trailing slashes have to go before the endpoint is appended.
    auto result = complete(openai(vendor.base_url() + "//"), kHello, opts());
    EXPECT_EQ(result.content, std::nullopt);
    ASSERT_EQ(result.tool_calls.size(), 2u);
    EXPECT_EQ(result.tool_calls[1].function.name, "play");
    EXPECT_EQ(result.finish_reason, "stop");

    const auto seen = vendor.requests().at(0);
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.authorization, "Bearer sk-test");
    EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json");
    // Both sides are compared as parsed JSON, so member order does not matter. The check ties
    // complete() to the body builder with streaming off; what the builder puts in the body is
    // tested with the dialects.
    EXPECT_EQ(json::parse(seen.body), openai_compat::build_body(openai(), kHello, opts(), false));

    // Spaces around the text belong to the reply and must come back untouched.
    vendor.push(reply::openai_text("  Hi there  ", "length"));
    auto text = complete(local(), kHello, opts());
    EXPECT_EQ(text.content, "  Hi there  ");
    EXPECT_EQ(text.finish_reason, "length");
    EXPECT_EQ(vendor.requests().at(1).headers.count("Authorization"), 0u);
    EXPECT_EQ(vendor.body(1)["model"], "local");
}

TEST_F(CompleteTest, AnthropicRequestAndReply) {
    // Two text blocks are joined without a separator: "Hel" and "lo" give "Hello".
    vendor.push(reply::anthropic_text({"Hel", "lo"}, "end_turn"));
    auto result = complete(claude(), kHello, opts());
    EXPECT_EQ(result.content, "Hello");
    EXPECT_EQ(result.finish_reason, "end_turn");
    const auto seen = vendor.requests().at(0);
    EXPECT_EQ(seen.path, "/v1/messages");
    EXPECT_EQ(seen.headers.find("x-api-key")->second, "ak-test");
    EXPECT_EQ(seen.headers.find("anthropic-version")->second, "2023-06-01");
    EXPECT_EQ(seen.authorization, "");
    EXPECT_EQ(json::parse(seen.body)["system"], "Be brief.");

    vendor.push(reply::json_body({{"stop_reason", "end_turn"}}));
    EXPECT_EQ(message_of([&] { complete(claude(), kHello, opts(), waits.sleep()); }),
              "Parse error: missing field `content`");
    EXPECT_EQ(vendor.count(), 2u) << "an unreadable reply is not repeated";

    auto keyless = claude();
    // A key made of spaces counts as missing. The request count stays at 2 afterwards, so the
    // refusal comes before anything is sent.
    keyless.api_key = "  ";
    EXPECT_EQ(message_of([&] { complete(keyless, kHello, opts()); }),
              "No API key set for Anthropic. Add it in Settings → AI Providers.");
    EXPECT_EQ(vendor.count(), 2u);
}

TEST_F(CompleteTest, FailuresTheirMessagesAndRepeats) {
    // Longer than the part of a body that an error message quotes: of these 1000 characters the
    // message keeps 400 and then an ellipsis.
    const std::string big(1000, 'x');
    // Each row queues its replies and states the message, the number of requests and the waits
    // between them. By default there are three attempts, with 700 ms before the second and 1400 ms
    // before the third. A wait named by a 429 replaces that schedule: 3 s is waited for, while 30
    // s is too long and ends the call with an error that tells the user the time.
    const struct {
        const char *name;
        std::vector<test::LlmReply> replies;
        std::string message; // empty: success
        std::size_t requests;
        std::vector<std::chrono::nanoseconds> waits;
        // Comes last with a default so that most rows can leave it out. No value keeps the default
        // policy; 0 means a single attempt.
        std::optional<std::uint32_t> max_retries = std::nullopt;
    } cases[] = {
        {"503 then 200", {reply::status(503), reply::openai_text("ok")}, "", 2, {700ms}},
        {"three 503",
         {reply::status(503, "a"), reply::status(503, "b"), reply::status(503, "busy")},
         "OpenAI server error 503: busy",
         3,
         {700ms, 1400ms}},
        {"no retries",
         {reply::status(500, big)},
         "OpenAI server error 500: " + std::string(400, 'x') + "…",
         1,
         {},
         0u},
        {"401",
         {reply::status(401)},
         "OpenAI auth failed — check your API key in Settings → AI Providers.",
         1,
         {}},
        {"429 short wait", {reply::status(429, "", "3"), reply::openai_text("ok")}, "", 2, {3s}},
        {"429 long wait",
         {reply::status(429, "", "30")},
         "OpenAI rate-limited — try again in about 30s.",
         1,
         {}},
        {"context",
         {reply::status(400, "maximum context length exceeded")},
         "OpenAI rejected the request as too long for the model's context window. Shorten the "
         "conversation or switch to a model with a larger context.",
         1,
         {}},
        {"empty choices",
         {reply::json_body({{"choices", json::array()}})},
         "OpenAI returned a reply with no choices.",
         1,
         {}},
        {"not json", {reply::status(200, "<html>")}, "OpenAI reply could not be read: ", 1, {}},
        {"an error object, no choices",
         {reply::json_body({{"error", {{"message", "overloaded"}}}})},
         "OpenAI reply could not be read: ",
         1,
         {}},
        {"duplicate member",
         {reply::status(200, R"({"choices":[],"choices":[]})")},
         "OpenAI reply could not be read: duplicate field `choices`",
         1,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each row, so that replies left over from one row cannot answer the next and
        // the request count starts at zero.
        test::FakeLlmServer server;
        for (const auto &r : c.replies)
            server.push(r);
        Waits w;
        CompletionOpts o = opts();
        o.max_retries = c.max_retries;
        const std::string got = message_of([&] {
            complete({server.base_url(), "gpt-4o", "sk", Provider::OpenAi}, kHello, o, w.sleep());
        });
        // Only the beginning of a message is compared, because rows such as "not json" leave the
        // parser's own wording open. Success needs its own branch: an empty expected text is a
        // prefix of whatever comes back and would match a failure too.
        if (c.message.empty())
            EXPECT_EQ(got, "(no error)");
        else
            EXPECT_EQ(got.substr(0, c.message.size()), c.message);
        EXPECT_EQ(server.count(), c.requests);
        EXPECT_EQ(w.seen, c.waits);
    }
}

TEST_F(CompleteTest, UnreachableAndSlowServers) {
    // A stopped local server is reported at once and not repeated.
    const std::string msg =
        message_of([&] { complete(local(closed_port_url()), kHello, opts(), waits.sleep()); });
    // rfind with position 0 can match only at the start, which makes it a test for a prefix. The
    // text stops after the opening bracket because what follows is the detail of the refused
    // connection.
    EXPECT_EQ(msg.rfind("Local model is not running — start it from Settings → AI Providers. (", 0),
              0u)
        << msg;
    EXPECT_TRUE(waits.seen.empty());
    // A refused cloud vendor is a network failure and is repeated.
    EXPECT_EQ(message_of([&] {
                  complete(openai(closed_port_url()), kHello, opts(), waits.sleep());
              }).rfind("OpenAI request failed: ", 0),
              0u);
    // Both waits belong to the cloud call, since the local call before it left the list empty. Two
    // waits mean three attempts.
    EXPECT_EQ(waits.seen.size(), 2u);

    // A server that never answers: each attempt ends at the limit.
    test::SilentServer silent;
    CompletionOpts limited = opts();
    // The limit is one second and retries are off, so the call makes one attempt. The bound of 5 s
    // below leaves room for a slow machine and still catches a limit that is not applied.
    limited.timeout_secs = 1;
    limited.max_retries = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([&] {
                  complete(openai(silent.url()), kHello, limited);
              }).rfind("OpenAI request failed: ", 0),
              0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // A 200 whose body outlasts the limit is an unreadable reply, not repeated.
    auto slow = reply::stream_of({"{\"choices\":", "[]", "}"}, 700ms);
    // The pieces form {"choices":[]} but come 700 ms apart, so the last one arrives later than the
    // limit of 1 s. The content type is set to JSON because the reply was built with the helper
    // for event streams.
    slow.content_type = "application/json";
    vendor.push(slow);
    // Retries go back to the default, so that the single request counted below shows a decision
    // not to repeat and not a limit of 0.
    limited.max_retries = std::nullopt;
    EXPECT_EQ(message_of([&] {
                  complete(openai(), kHello, limited, waits.sleep());
              }).rfind("OpenAI reply could not be read: ", 0),
              0u);
    EXPECT_EQ(vendor.count(), 1u);
}

TEST_F(CompleteTest, KeysThatCannotTravelSafelyAreRefused) {
    // A key never travels in clear to another machine, nor with a line break in it.
    ProviderConfig plain{"http://api.example.test/v1", "gpt-4o", "sk", Provider::OpenAi};
    // The other tests send keys over plain HTTP to the loopback server, so it is the combination
    // of HTTP and another host that is refused.
    EXPECT_EQ(message_of([&] { complete(plain, kHello, opts(), waits.sleep()); }),
              "OpenAI would receive the API key over plain HTTP — use an https base URL.");
    auto injected = openai();
    // Inside a header value the line break would end the Authorization line and make "X-Evil: 1" a
    // header of its own. The user sees the same message as for a key the vendor rejects.
    injected.api_key = "sk\r\nX-Evil: 1";
    EXPECT_EQ(message_of([&] { complete(injected, kHello, opts(), waits.sleep()); }),
              "OpenAI auth failed — check your API key in Settings → AI Providers.");
    auto claude_injected = claude();
    claude_injected.api_key = "ak\nX: 1";
    // Checks only that the streamed path refuses such a key as well; the wording is left open. The
    // empty request log below shows that none of the three keys was sent.
    EXPECT_NE(message_of([&] {
                  complete_stream(claude_injected, kHello, opts(), nullptr,
                                  [](std::string_view) {});
              }),
              "(no error)");
    EXPECT_EQ(vendor.count(), 0u);
}

// ---- streaming --------------------------------------------------------------------------------

struct Collected {
    std::vector<std::string> pieces;
    // Each piece is copied into a string, so the view handed to the callback is not needed after
    // it returns. The callback points at this object, which must outlive the streamed call.
    OnDelta on_delta() {
        return [this](std::string_view p) { pieces.emplace_back(p); };
    }
};

TEST(EventStreamFraming, SplitsEventsAsBytesArrive) {
    // A blank line ends an event, and without it the last event is lost. Unlike the event-stream
    // standard, which joins the data lines of one event with a newline, this reader hands on each
    // data line as a payload of its own, so JSON broken over two lines arrives as two fragments.
    const struct {
        const char *name;
        std::vector<std::string> chunks;
        std::vector<std::string> payloads;
    } cases[] = {
        {"two events in one chunk", {"data: a\n\ndata: b\n\n"}, {"a", "b"}},
        {"one event over chunks", {"da", "ta: {\"x\"", ":1}\n", "\n"}, {"{\"x\":1}"}},
        {"names, comments, no space", {"event: delta\n: keep-alive\nid: 7\ndata:x\n\n"}, {"x"}},
        {"two data lines stay apart", {"data: {\"a\":\ndata: 1}\n\n"}, {"{\"a\":", "1}"}},
        {"last event without blank line dropped", {"data: a\n\ndata: b\n"}, {"a"}},
        {"carriage returns", {"data: a\r\n\r\ndata: b\r\n", "\r\n"}, {"a", "b"}},
        {"lone carriage returns", {"data: a\r\rdata: b\r", "\r"}, {"a", "b"}},
        {"CR LF split between chunks", {"data: a\r", "\n\r", "\n"}, {"a"}},
        {"split character", {"data: caf\xC3", "\xA9\n\n"}, {"caf\xC3\xA9"}},
        {"invalid byte", {"data: a\xFF\n\n"}, {"a\xEF\xBF\xBD"}},
        {"blank payload", {"data:\n\n"}, {""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The reader keeps unfinished input between feeds, so each row needs a new one. "da" and
        // then "ta: ..." must join into one line, and C3 followed by A9 in the next chunk must
        // become one character, whereas a byte that can never be valid, FF, is replaced by U+FFFD
        // (EF BF BD).
        EventStream events;
        std::vector<std::string> got;
        for (const auto &chunk : c.chunks)
            events.feed(chunk, [&](std::string_view p) { got.emplace_back(p); });
        EXPECT_EQ(got, c.payloads);
    }
}

TEST_F(CompleteTest, StreamsBothDialects) {
    // A payload after "[DONE]" is still applied; a multi-byte character split between writes
    // arrives whole.
    auto oa = reply::openai_stream({"Hel", "lo"}, "length");
    oa.pieces.push_back(reply::openai_delta("!"));
    // Position 1 is just after "Hel", and the other half goes in at position 2, before "lo". The
    // cut falls between the two bytes of the accented letter and also inside the JSON string, so
    // neither part can be read alone.
    oa.pieces.insert(oa.pieces.begin() + 1,
                     "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3");
    oa.pieces.insert(oa.pieces.begin() + 2, "\xA9\"}}]}\n\n");
    vendor.push(oa);
    Collected got;
    auto out = complete_stream(openai(), kHello, opts(), nullptr, got.on_delta());
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"Hel", "caf\xC3\xA9", "lo", "!"}));
    EXPECT_EQ(out.content, "Helcaf\xC3\xA9lo!");
    // The reason stays "length" although another delta is applied after it.
    EXPECT_EQ(out.finish_reason, "length");
    EXPECT_FALSE(out.cancelled);
    EXPECT_EQ(vendor.body(0)["stream"], true);

    vendor.push(reply::anthropic_stream({"Bon", "jour"}, "max_tokens"));
    Collected got2;
    auto an = complete_stream(claude(), kHello, opts(), nullptr, got2.on_delta());
    EXPECT_EQ(got2.pieces, (std::vector<std::string>{"Bon", "jour"}));
    EXPECT_EQ(an.content, "Bonjour");
    EXPECT_EQ(an.finish_reason, "max_tokens");
    const auto seen = vendor.requests().at(1);
    EXPECT_EQ(seen.path, "/v1/messages");
    EXPECT_EQ(seen.headers.find("x-api-key")->second, "ak-test");
    EXPECT_EQ(vendor.body(1)["stream"], true);

    // Tool calls only: no text piece at all, and no finish reason named.
    vendor.push(reply::stream_of(
        {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})"
         "\n\n"},
        0ms));
    Collected none;
    auto tools = complete_stream(local(), kHello, opts(), nullptr, none.on_delta());
    EXPECT_TRUE(none.pieces.empty());
    EXPECT_EQ(tools.content, "");
    EXPECT_EQ(tools.tool_calls.size(), 1u);
    // "stop" stands in whenever the stream names no reason, even if the reply consists of tool
    // calls. Callers have to look at tool_calls itself.
    EXPECT_EQ(tools.finish_reason, "stop");
}

TEST_F(CompleteTest, StreamRetriesOnlyBeforeTheFirstPiece) {
    // Broken off after a text piece: the error at once, what arrived stays with the caller.
    auto broken = reply::openai_stream({"partial"}, std::nullopt);
    broken.pieces.pop_back(); // no "[DONE]"
    broken.break_off = true;
    vendor.push(broken);
    Collected got;
    const std::string msg = message_of(
        [&] { complete_stream(openai(), kHello, opts(), nullptr, got.on_delta(), waits.sleep()); });
    EXPECT_EQ(msg.rfind("OpenAI stream error: ", 0), 0u) << msg;
    EXPECT_EQ(got.pieces, std::vector<std::string>{"partial"});
    // A second attempt would send its text from the beginning to a caller that already holds
    // "partial", so the first delivered piece rules out a repeat.
    EXPECT_EQ(vendor.count(), 1u);
    EXPECT_TRUE(waits.seen.empty());

    // Broken off before any text (a tool fragment only), then a 429, then a 503, then a reply:
    // each repeated, after the policy's waits.
    auto early = reply::stream_of(
        {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})"
         "\n\n"},
        0ms);
    early.break_off = true;
    vendor.push(early);
    // Together these replies use up the default three attempts: the broken stream, the 503 after
    // 700 ms, and the good reply after 1400 ms.
    vendor.push(reply::status(503, "busy"));
    vendor.push(reply::openai_stream({"fine"}));
    Collected again;
    auto out = complete_stream(openai(), kHello, opts(), nullptr, again.on_delta(), waits.sleep());
    EXPECT_EQ(out.content, "fine");
    EXPECT_TRUE(out.tool_calls.empty()) << "nothing of a failed attempt survives";
    EXPECT_EQ(waits.seen, (std::vector<std::chrono::nanoseconds>{700ms, 1400ms}));

    vendor.push(reply::status(401));
    EXPECT_EQ(message_of([&] {
                  complete_stream(claude(), kHello, opts(), nullptr, again.on_delta(),
                                  waits.sleep());
              }),
              "Anthropic auth failed — check your API key in Settings → AI Providers.");
    // Still the two waits of the call before, so the 401 caused none. The stopped local server
    // below must leave the total unchanged too.
    EXPECT_EQ(waits.seen.size(), 2u);

    const std::string stopped = message_of([&] {
        complete_stream(local(closed_port_url()), kHello, opts(), nullptr, again.on_delta(),
                        waits.sleep());
    });
    EXPECT_EQ(stopped.rfind("Local model is not running", 0), 0u) << stopped;
    EXPECT_EQ(waits.seen.size(), 2u);
}

TEST_F(CompleteTest, CancelStopsAtTheNextChunk) {
    // The pause of 50 ms keeps the pieces in separate chunks. The callback raises the flag while
    // it handles "one ", so the flag is up before "two " arrives.
    vendor.push(reply::openai_stream({"one ", "two ", "three"}, "stop", 50ms));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> pieces;
    auto out = complete_stream(openai(), kHello, opts(), cancel, [&](std::string_view p) {
        pieces.emplace_back(p);
        cancel->store(true);
    });
    EXPECT_TRUE(out.cancelled);
    EXPECT_EQ(out.content, "one ");
    // The stream was left before its finish reason, so this is the value used when none was read.
    // Only the cancelled flag tells such a result from a complete one.
    EXPECT_EQ(out.finish_reason, "stop");
    EXPECT_EQ(pieces, std::vector<std::string>{"one "});

    // Raised after the last chunk: a normal outcome.
    vendor.push(reply::anthropic_stream({"done"}));
    auto late = std::make_shared<std::atomic<bool>>(false);
    auto whole = complete_stream(claude(), kHello, opts(), late, [](std::string_view) {});
    late->store(true);
    EXPECT_FALSE(whole.cancelled);
    EXPECT_EQ(whole.content, "done");

    // A callback that throws ends the call with its own exception.
    vendor.push(reply::openai_stream({"x"}));
    EXPECT_THROW(complete_stream(openai(), kHello, opts(), nullptr,
                                 [](std::string_view) { throw std::runtime_error("caller"); }),
                 std::runtime_error);
}

TEST_F(CompleteTest, ErrorEventsEndTheAttempt) {
    const std::string openai_error = reply::sse({{"error", {{"message", "overloaded"}}}});
    // The Anthropic form also names the event, but the framing hands on just the data, so the
    // payload's own "type" has to identify the error.
    const std::string anthropic_error = reply::sse(
        {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}},
        "error");

    // Before any text: repeated like a broken stream.
    vendor.push(reply::stream_of({openai_error}, 0ms));
    vendor.push(reply::openai_stream({"fine"}));
    EXPECT_EQ(complete_stream(
                  openai(), kHello, opts(), nullptr, [](std::string_view) {}, waits.sleep())
                  .content,
              "fine");
    EXPECT_EQ(waits.seen, std::vector<std::chrono::nanoseconds>{700ms});

    // After a piece: the error at once, never a short success.
    auto late = reply::openai_stream({"Hal"}, std::nullopt);
    // Position 1 is right after "Hal", ahead of the end of the stream. If the error were skipped,
    // the remaining events would make "Hal" look like a finished reply.
    late.pieces.insert(late.pieces.begin() + 1, openai_error);
    vendor.push(late);
    auto an = reply::anthropic_stream({"Hal"});
    // An Anthropic stream opens with other events before its text, so position 3 corresponds to
    // position 1 above; "Hal" is delivered before the error here too.
    an.pieces.insert(an.pieces.begin() + 3, anthropic_error);
    vendor.push(an);
    Collected got;
    EXPECT_EQ(message_of([&] {
                  complete_stream(openai(), kHello, opts(), nullptr, got.on_delta(), waits.sleep());
              }),
              "OpenAI stream error: overloaded");
    EXPECT_EQ(message_of([&] {
                  complete_stream(claude(), kHello, opts(), nullptr, got.on_delta(), waits.sleep());
              }),
              "Anthropic stream error: Overloaded");
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"Hal", "Hal"}));
    // Two requests for the repeated call and one for each of the calls that failed after a piece,
    // which also added no wait.
    EXPECT_EQ(vendor.count(), 4u);
    EXPECT_EQ(waits.seen.size(), 1u);
}

TEST_F(CompleteTest, CancelEndsAStalledCallQuickly) {
    using Stall = test::LlmReply::Stall;
    auto headers_never_come = reply::openai_stream({"x"});
    headers_never_come.stall = Stall::BeforeHeaders;
    auto silent_mid_stream = reply::openai_stream({"Hello"}, std::nullopt, 0ms);
    silent_mid_stream.pieces.pop_back(); // no "[DONE]"
    silent_mid_stream.stall = Stall::AfterPieces;
    // One row for each place where a call can block. The text that arrived before the silence must
    // still be returned, hence "Hello" in the second row.
    const struct {
        const char *name;
        test::LlmReply reply;
        std::string content;
    } cases[] = {
        {"waiting for the headers", headers_never_come, ""},
        {"waiting for a chunk", silent_mid_stream, "Hello"},
        {"waiting to repeat", reply::status(429, "", "8"), ""}, // an 8 s wait, the longest
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeLlmServer server;
        server.push(c.reply);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        // The calling thread is blocked inside complete_stream, so the flag has to be raised from
        // another one. It uses cancel by reference and therefore is joined before the end of the
        // loop body; the time is taken before the join.
        std::thread raiser([&] {
            std::this_thread::sleep_for(300ms);
            cancel->store(true);
        });
        const auto started = std::chrono::steady_clock::now();
        // The idle limit turns a cancel that is never heard into a failure rather than a hang.
        auto out = complete_stream(
            {server.base_url(), "gpt-4o", "sk", Provider::OpenAi}, kHello, opts(), cancel,
            [](std::string_view) {}, error::sleep_for, 30s);
        const auto took = std::chrono::steady_clock::now() - started;
        raiser.join();
        EXPECT_TRUE(out.cancelled);
        EXPECT_EQ(out.content, c.content);
        // Well before any wait could have ended by itself (the idle limit, the 8 s to repeat).
        EXPECT_LT(took, 6s) << "the cancel was not heard while the call waited";
        // In the last row a second request would mean that the cancel cut the wait short but the
        // call was repeated anyway.
        EXPECT_EQ(server.count(), 1u);
    }
}

TEST_F(CompleteTest, ASilentStreamEndsAtTheIdleLimit) {
    // Quiet before any text: a stream error, repeated; quiet after a piece: returned at once.
    auto quiet = reply::stream_of({}, 0ms);
    quiet.stall = test::LlmReply::Stall::AfterPieces;
    auto quiet_later = reply::openai_stream({"Hi"}, std::nullopt, 0ms);
    // Drops the closing "[DONE]", so that after "Hi" the stream neither ends nor sends more.
    quiet_later.pieces.pop_back();
    quiet_later.stall = test::LlmReply::Stall::AfterPieces;
    vendor.push(quiet);
    vendor.push(quiet_later);
    Collected got;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([&] {
                  complete_stream(openai(), kHello, opts(), nullptr, got.on_delta(), waits.sleep(),
                                  300ms);
              }),
              "OpenAI stream error: nothing received for 0.3 s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(got.pieces, std::vector<std::string>{"Hi"});
    // One wait for two attempts: the silence before any text was repeated after 700 ms, and the
    // silence after "Hi" was not. Since waits are only recorded, the real time is about two idle
    // limits of 300 ms.
    EXPECT_EQ(waits.seen, std::vector<std::chrono::nanoseconds>{700ms});
    EXPECT_EQ(kStreamIdleLimit, 300s);
}

// With an empty queue the fake answers in the dialect and mode of the request. A test that queues
// too few replies therefore gets an echo instead of an error, and has to notice it by the content
// or the request count.
TEST_F(CompleteTest, FakeEchoesWhenNothingIsQueued) {
    EXPECT_EQ(complete(openai(), kHello, opts()).content, "echo: hello");
    EXPECT_EQ(complete(claude(), kHello, opts()).content, "echo: hello");
    EXPECT_EQ(complete_stream(local(), kHello, opts(), nullptr, [](std::string_view) {}).content,
              "echo: hello");
    EXPECT_EQ(complete_stream(claude(), kHello, opts(), nullptr, [](std::string_view) {}).content,
              "echo: hello");
}

} // namespace
} // namespace lumora::llm_provider
