#pragma once
// The client of the maker's lexical-analysis service: a video's cues go out as sentences, in
// batches of at most 500 sent one after another, and come back as word and phrase items with
// their lemmas and parts of speech. Each request keeps the HTTP client's connect and total
// limits, so a stalled service ends as a transport failure instead of hanging word extraction.
// Replies are read strictly (a repeated key, a missing required member or a member of the wrong
// type fails the whole reply). Nothing is retried or logged here.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/client.hpp"

namespace lumora::lexical_api {

inline constexpr std::size_t kBatchSize = 500;
inline constexpr std::string_view kAnalysesPath = "/v1/lexical-analyses";
inline constexpr http::Timeouts kTimeouts{std::chrono::seconds(10), std::chrono::seconds(60)};

// One cue as sent: {"id", "text", "start_ms"}.
struct SentenceIn {
    std::optional<std::int64_t> id;
    std::string text;
    std::int64_t start_ms = 0;
};

// One item of a reply.
struct LexItem {
    std::string kind; // "word" for a single token; anything else is a multi-word item
    std::int64_t start_ms = 0;
    std::optional<std::int64_t> subtitle_id;
    std::string lemma;
    std::string pos;
    std::string surface; // "" when absent
};

struct LexicalResponse {
    std::vector<LexItem> items; // empty when absent
};

// A failure of the cloud road: transport (not sent, or no reply), status (outside 200-299, with
// the body as text) or parse (a 2xx body that does not read as a reply). what() is detail().
class LexicalError : public Error {
  public:
    enum class Kind { Transport, Status, Parse };

    static LexicalError transport(std::string text);
    static LexicalError status(std::uint16_t status, std::string body);
    static LexicalError parse(std::string text);

    Kind kind() const { return kind_; }
    std::uint16_t status_code() const { return status_; }
    // "transport: {}", "{status}: {body}" or "parse: {}".
    std::string detail() const { return what(); }

  private:
    LexicalError(Kind kind, std::uint16_t status, std::string detail)
        : Error(std::move(detail)), kind_(kind), status_(status) {}
    Kind kind_;
    std::uint16_t status_ = 0;
};

// The request body of one batch: {"language": "en", "sentences": [...]}.
std::string request_body(std::span<const SentenceIn> sentences);
// A reply body; throws the reader's error (its text says what was wrong).
LexicalResponse read_response(std::string_view body);

class LexicalClient {
  public:
    // Every trailing "/" of the base URL is removed.
    LexicalClient(std::string_view base_url, std::string access_token);

    // The whole analysis in order, batch after batch; the first failure ends it (earlier items
    // are dropped) and no later batch is sent. No sentences: no request.
    std::vector<LexItem> analyze_batched(std::span<const SentenceIn> sentences) const;
    // One request. Throws LexicalError.
    std::vector<LexItem> analyze(std::span<const SentenceIn> batch) const;

    const std::string &base_url() const { return base_url_; }

  private:
    std::string base_url_;
    std::string access_token_;
};

namespace testing {
// Shorter limits for tests of a service that never answers; none restores kTimeouts.
void set_timeouts(std::optional<http::Timeouts> timeouts);
} // namespace testing

} // namespace lumora::lexical_api
