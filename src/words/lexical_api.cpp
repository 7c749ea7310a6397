/*
 * Sends cue sentences to the analysis service as JSON and turns the replies back into items. A
 * batched call slices its input, and each slice passes through building the body, posting it,
 * checking the status and decoding the reply. A failed send, a refused status and an unreadable
 * reply leave as different kinds of LexicalError. The only changeable state shared between calls
 * is the test override of the time limits, kept behind a mutex.
 */
#include "words/lexical_api.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_reply.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace lumora::commands {

using json_reply::member;

// Optional members of the reply that read as their empty value when absent; present, they must
// have the right type (a null included).
template <typename T> T member_or_empty(const nlohmann::json &obj, std::string_view key) {
    auto it = json_reply::object(obj).find(key);
    return it == obj.end() ? T{} : Decode<T>::from(*it);
}

// The braces fill LexItem by position, so this order must follow the struct's field order. Four of
// the members are plain strings, so swapping two of them would still compile and silently mix up
// the values.
template <> struct Decode<lexical_api::LexItem> {
    static constexpr bool optional = false;
    static lexical_api::LexItem from(const nlohmann::json &v) {
        return {member<std::string>(v, "kind"),
                member<std::int64_t>(v, "start_ms"),
                member<std::optional<std::int64_t>>(v, "subtitle_id"),
                member<std::string>(v, "lemma"),
                member<std::string>(v, "pos"),
                member_or_empty<std::string>(v, "surface")};
    }
};

template <> struct Decode<lexical_api::LexicalResponse> {
    static constexpr bool optional = false;
    static lexical_api::LexicalResponse from(const nlohmann::json &v) {
        return {member_or_empty<std::vector<lexical_api::LexItem>>(v, "items")};
    }
};

} // namespace lumora::commands

namespace lumora::lexical_api {

namespace {

std::mutex g_timeouts_mu;
std::optional<http::Timeouts> g_test_timeouts;

// Returns a copy made under the lock. Each request asks again, so a changed override takes effect
// from the next batch, even in the middle of a run.
http::Timeouts request_timeouts() {
    std::lock_guard lock(g_timeouts_mu);
    return g_test_timeouts.value_or(kTimeouts);
}

} // namespace

LexicalError LexicalError::transport(std::string text) {
    return LexicalError(Kind::Transport, 0, "transport: " + text);
}

// The status is kept both as a number and in the text: 503 with the body "busy" reads "503: busy".
LexicalError LexicalError::status(std::uint16_t status, std::string body) {
    return LexicalError(Kind::Status, status, std::to_string(status) + ": " + body);
}

LexicalError LexicalError::parse(std::string text) {
    return LexicalError(Kind::Parse, 0, "parse: " + text);
}

// The ordered JSON type keeps keys in the order they are added, where the plain one would sort
// them by name.
std::string request_body(std::span<const SentenceIn> sentences) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &s : sentences) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        // A cue without an id still sends the key, as null, so every sentence has the same three
        // members.
        item["id"] = s.id ? nlohmann::ordered_json(*s.id) : nlohmann::ordered_json(nullptr);
        item["text"] = s.text;
        item["start_ms"] = s.start_ms;
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["language"] = "en";
    body["sentences"] = std::move(list);
    return json_text::dump(body);
}

LexicalResponse read_response(std::string_view body) {
    return json_reply::read<LexicalResponse>(body);
}

LexicalClient::LexicalClient(std::string_view base_url, std::string access_token)
    : access_token_(std::move(access_token)) {
    // The path constant begins with "/", so a slash left here would double it. The empty test
    // comes first because a base made only of slashes shrinks to nothing.
    while (!base_url.empty() && base_url.back() == '/')
        base_url.remove_suffix(1);
    base_url_ = std::string(base_url);
}

std::vector<LexItem> LexicalClient::analyze_batched(std::span<const SentenceIn> sentences) const {
    std::vector<LexItem> items;
    // With 1,200 sentences the slices start at 0, 500 and 1000 and hold 500, 500 and 200. The
    // minimum keeps the last slice inside the span.
    for (std::size_t at = 0; at < sentences.size(); at += kBatchSize) {
        auto batch = analyze(sentences.subspan(at, std::min(kBatchSize, sentences.size() - at)));
        items.insert(items.end(), std::make_move_iterator(batch.begin()),
                     std::make_move_iterator(batch.end()));
    }
    return items;
}

std::vector<LexItem> LexicalClient::analyze(std::span<const SentenceIn> batch) const {
    auto request = http::json_post(base_url_ + std::string(kAnalysesPath), request_body(batch),
                                   access_token_, request_timeouts());
    http::Response response;
    try {
        response = http::perform(request);
    } catch (const http::TransportError &e) {
        throw LexicalError::transport(e.what());
    }
    // The body of a failed reply can hold any bytes, so it is made valid UTF-8 before it becomes
    // part of the error text.
    if (!response.success())
        throw LexicalError::status(static_cast<std::uint16_t>(response.status),
                                   utf8::lossy(response.body));
    try {
        return read_response(response.body).items;
    } catch (const std::exception &e) {
        throw LexicalError::parse(e.what());
    }
}

namespace testing {
void set_timeouts(std::optional<http::Timeouts> timeouts) {
    std::lock_guard lock(g_timeouts_mu);
    g_test_timeouts = timeouts;
}
} // namespace testing

} // namespace lumora::lexical_api
