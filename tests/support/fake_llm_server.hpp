#pragma once
// A fake model vendor on 127.0.0.1 speaking both wire dialects under "/v1": chat completions
// (POST "/v1/chat/completions", whole replies or server-sent event streams) and Messages (POST
// "/v1/messages"), with "/v1/models" and "/health" beside them. Answers come from a queue the test
// fills (status, headers, body, or body pieces written one by one with pauses, optionally broken
// off or stalled); with the queue empty a fallback answers, by default an echo of the last user
// message in the dialect and form (whole or streamed) the request asked for. Every request is
// recorded.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/llm/messages.hpp"
#include "support/fake_http_server.hpp"

namespace lumora::test {

struct LlmReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/json";
    std::string body;                 // the whole body, when `pieces` is empty
    std::vector<std::string> pieces;  // a chunked body, each piece written on its own
    std::chrono::milliseconds gap{0}; // pause before each piece after the first
    bool break_off = false;           // after the pieces, drop the connection mid-body
    // Hold the connection open and silent until the server stops: before the status line (headers
    // that never come), or after the pieces (a stream that goes quiet).
    enum class Stall { None, BeforeHeaders, AfterPieces };
    Stall stall = Stall::None;
    // Called with each piece's index just before it is written (timing a client's reading).
    std::function<void(std::size_t)> before_write;
};

namespace llm_reply {

using nlohmann::json;

inline LlmReply json_body(const json &body, int status = 200) {
    LlmReply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

inline LlmReply status(int code, std::string body = "",
                       std::optional<std::string> retry_after = std::nullopt) {
    LlmReply r;
    r.status = code;
    r.content_type = "text/plain";
    r.body = std::move(body);
    if (retry_after)
        r.headers.emplace_back("Retry-After", *retry_after);
    return r;
}

inline json tool_call_json(const llm::ToolCallEntry &c) { return llm::to_json(c); }

// A chat-completions reply with one choice.
inline LlmReply openai_text(const std::optional<std::string> &text,
                            const std::optional<std::string> &finish = "stop",
                            const std::vector<llm::ToolCallEntry> &calls = {}) {
    json message = {{"role", "assistant"}, {"content", text ? json(*text) : json()}};
    if (!calls.empty()) {
        message["tool_calls"] = json::array();
        for (const auto &c : calls)
            message["tool_calls"].push_back(tool_call_json(c));
    }
    json choice = {{"index", 0}, {"message", message}};
    choice["finish_reason"] = finish ? json(*finish) : json();
    return json_body({{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"choices", {choice}}});
}

// A Messages reply: text blocks, then tool_use blocks with their input objects.
inline LlmReply anthropic_text(const std::vector<std::string> &texts,
                               const std::optional<std::string> &stop_reason = "end_turn",
                               const std::vector<llm::ToolCallEntry> &calls = {}) {
    json content = json::array();
    for (const auto &t : texts)
        content.push_back({{"type", "text"}, {"text", t}});
    for (const auto &c : calls)
        content.push_back({{"type", "tool_use"},
                           {"id", c.id},
                           {"name", c.function.name},
                           {"input", json::parse(c.function.arguments)}});
    return json_body({{"id", "msg_1"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"content", content},
                      {"stop_reason", stop_reason ? json(*stop_reason) : json()}});
}

// One server-sent event carrying `data` (an "event:" line first when named).
inline std::string sse(const json &data, const std::string &event = "") {
    return (event.empty() ? "" : "event: " + event + "\n") + "data: " + data.dump() + "\n\n";
}

inline LlmReply stream_of(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
    LlmReply r;
    r.content_type = "text/event-stream";
    r.pieces = std::move(pieces);
    r.gap = gap;
    return r;
}

inline std::string openai_delta(const std::string &text) {
    return sse({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}});
}

inline std::string openai_finish(const std::string &finish) {
    return sse(
        {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", finish}}}}});
}

// A chat-completions stream: one event per text piece, one network write each, then the finish
// reason (when given) and "[DONE]".
inline LlmReply openai_stream(const std::vector<std::string> &texts,
                              const std::optional<std::string> &finish = "stop",
                              std::chrono::milliseconds gap = std::chrono::milliseconds(5)) {
    std::vector<std::string> pieces;
    for (const auto &t : texts)
        pieces.push_back(openai_delta(t));
    if (finish)
        pieces.push_back(openai_finish(*finish));
    pieces.push_back("data: [DONE]\n\n");
    return stream_of(std::move(pieces), gap);
}

inline std::string anthropic_text_delta(const std::string &text, int index = 0) {
    return sse({{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "text_delta"}, {"text", text}}}},
               "content_block_delta");
}

// A Messages stream: message_start, one text block whose deltas are the pieces, the stop reason.
inline LlmReply anthropic_stream(const std::vector<std::string> &texts,
                                 const std::string &stop_reason = "end_turn",
                                 std::chrono::milliseconds gap = std::chrono::milliseconds(5)) {
    std::vector<std::string> pieces;
    pieces.push_back(
        sse({{"type", "message_start"}, {"message", {{"id", "msg_1"}}}}, "message_start"));
    pieces.push_back(sse({{"type", "content_block_start"},
                          {"index", 0},
                          {"content_block", {{"type", "text"}, {"text", ""}}}},
                         "content_block_start"));
    for (const auto &t : texts)
        pieces.push_back(anthropic_text_delta(t));
    pieces.push_back(sse({{"type", "content_block_stop"}, {"index", 0}}, "content_block_stop"));
    pieces.push_back(sse({{"type", "message_delta"}, {"delta", {{"stop_reason", stop_reason}}}},
                         "message_delta"));
    pieces.push_back(sse({{"type", "message_stop"}}, "message_stop"));
    return stream_of(std::move(pieces), gap);
}

// The text of the last "user" message of a request body (both dialects write it as a string).
inline std::string last_user_text(const json &body) {
    std::string out;
    if (body.contains("messages") && body["messages"].is_array())
        for (const auto &m : body["messages"])
            if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
                out = m["content"].get<std::string>();
    return out;
}

} // namespace llm_reply

class FakeLlmServer {
  public:
    using Fallback = std::function<LlmReply(const SeenRequest &)>;

    FakeLlmServer(const FakeLlmServer &) = delete;
    FakeLlmServer &operator=(const FakeLlmServer &) = delete;
    ~FakeLlmServer() {
        // Stalled handlers let go first, or stopping the server would wait for them for ever.
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        released_cv_.notify_all();
    }

    FakeLlmServer() {
        auto serve = [this](const httplib::Request &req, httplib::Response &res) {
            answer(next(req), res);
        };
        http_.post("/v1/chat/completions", serve);
        http_.post("/v1/messages", serve);
        http_.get("/v1/models", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(R"({"object":"list","data":[]})", "application/json");
        });
        http_.get("/health", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(R"({"status":"ok"})", "application/json");
        });
    }

    // The API root a ProviderConfig (or test::ScopedBaseUrl) points at.
    std::string base_url() const { return http_.url() + "/v1"; }
    std::string url() const { return http_.url(); }

    void push(LlmReply reply) {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(reply));
    }
    void set_fallback(Fallback fallback) {
        std::lock_guard lock(mu_);
        fallback_ = std::move(fallback);
    }

    std::vector<SeenRequest> requests() { return http_.requests(); }
    std::size_t count() { return http_.count(); }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return http_.wait_for(n, timeout);
    }
    // The JSON body of the i-th request.
    nlohmann::json body(std::size_t i) { return nlohmann::json::parse(requests().at(i).body); }

    // The default fallback: "echo: " and the last user message, whole or streamed in two pieces.
    static LlmReply echo(const SeenRequest &req) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        const std::string text = "echo: " + llm_reply::last_user_text(body);
        const bool stream = body.is_object() && body.value("stream", false);
        const bool messages = req.path == "/v1/messages";
        const std::string head = text.substr(0, text.size() / 2), tail = text.substr(head.size());
        if (messages)
            return stream ? llm_reply::anthropic_stream({head, tail})
                          : llm_reply::anthropic_text({text});
        return stream ? llm_reply::openai_stream({head, tail}) : llm_reply::openai_text(text);
    }

  private:
    LlmReply next(const httplib::Request &req) {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
            LlmReply r = std::move(queue_.front());
            queue_.pop_front();
            return r;
        }
        return fallback_({req.method, req.path, req.body, "", req.headers});
    }

    void hold() {
        std::unique_lock lock(mu_);
        released_cv_.wait(lock, [this] { return released_; });
    }

    void answer(LlmReply reply, httplib::Response &res) {
        if (reply.stall == LlmReply::Stall::BeforeHeaders)
            hold();
        res.status = reply.status;
        for (const auto &[k, v] : reply.headers)
            res.set_header(k, v);
        if (reply.pieces.empty() && reply.stall != LlmReply::Stall::AfterPieces) {
            res.set_content(reply.body, reply.content_type);
            return;
        }
        res.set_chunked_content_provider(
            reply.content_type, [this, reply = std::move(reply),
                                 i = std::size_t{0}](std::size_t, httplib::DataSink &sink) mutable {
                if (i == reply.pieces.size()) {
                    if (reply.stall == LlmReply::Stall::AfterPieces) {
                        hold();
                        return false;
                    }
                    if (reply.break_off)
                        return false; // the connection closes without the last chunk
                    sink.done();
                    return true;
                }
                if (i > 0 && reply.gap.count() > 0)
                    std::this_thread::sleep_for(reply.gap);
                if (reply.before_write)
                    reply.before_write(i);
                const std::string &piece = reply.pieces[i++];
                return sink.write(piece.data(), piece.size());
            });
    }

    std::mutex mu_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::deque<LlmReply> queue_;
    Fallback fallback_ = echo;
    FakeHttpServer http_; // last: stopped before the queue its handlers read goes away
};

} // namespace lumora::test
